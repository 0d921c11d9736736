/*
 * Speaks text for several voices through the engine that SpeechEngine::Get returns, and carries
 * its word and end events back to them. TMRVP_Speak drops the voice's earlier job and starts a new
 * one; the engine callbacks post each event, with voice id and job number, to the UI thread, where
 * Deliver discards those that no longer match. When a chunk ends for a voice that reads aloud, its
 * owner is asked for the next one, until an empty chunk stops the reading. Owners and page hooks
 * are called with gLock held, so a slow one holds up the other voices.
 */
#include "platform/Speech.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "platform/PlatformProvider.h"
#include "port/SpeechEngine.h"
#include "port/Text.h"

using lumo::port::SpeechEngine;

struct TMRVP_Voice {
  uint64_t id = 0;
  TMRVP_SpeechOwner* owner = nullptr;
  // Set by TMRVP_SpeakNext; cleared by an empty chunk, a failed job or TMRVP_StopSpeaking.
  bool readingAloud = false;
  uint64_t job = 0;  // the engine's job for this voice's text; 0 when none
  // Set at the first job and not cleared again, so that TMRVP_GetSpeakingState can tell "nothing
  // queued yet" from "done".
  bool spoke = false;
  bool finished = false;
  bool paused = false;
  bool markup = false;
  std::string text;       // the text last given to the voice
  uint32_t base = 0;      // UTF-16 offset in text where the spoken part starts (after a resume)
  uint32_t lastWord = 0;  // UTF-16 offset in text of the last word spoken
};

namespace {

// Voices by id: events that arrive for a released voice find nothing. Recursive, because an
// owner called from here may call back into the voice.
std::recursive_mutex gLock;
std::map<uint64_t, TMRVP_Voice*> gVoices;
uint64_t gNextVoice = 0;
std::function<void()> gPageSpoken, gDropPending;

struct SpeechEvent {
  enum Kind { kWord, kEnd, kFailed } kind;
  uint64_t voice;
  uint64_t job;
  uint32_t offset = 0;
  uint32_t length = 0;
};

void OnEndOfStream(TMRVP_Voice* v);

void Deliver(void* context) {
  std::unique_ptr<SpeechEvent> e(static_cast<SpeechEvent*>(context));
  std::lock_guard<std::recursive_mutex> hold(gLock);
  auto it = gVoices.find(e->voice);
  if (it == gVoices.end()) return;
  TMRVP_Voice* v = it->second;
  if (v->job != e->job) return;  // a purged text's event
  if (e->kind == SpeechEvent::kWord) {
    v->lastWord = v->base + e->offset;
    if (v->owner) v->owner->OnSpeechWordBoundary(v->base + e->offset, e->length);
    return;
  }
  v->finished = true;
  // Must come before OnEndOfStream, which may start the next chunk and store its job here.
  v->job = 0;
  if (e->kind == SpeechEvent::kFailed) {
    // Nothing was heard: reading on would run through the book in silence.
    v->readingAloud = false;
    if (!v->owner && gPageSpoken) gPageSpoken();
    return;
  }
  OnEndOfStream(v);
}

// Engine events come on the engine's thread; users get them on the UI thread.
void Post(SpeechEvent event) {
  auto* e = new SpeechEvent(event);
  TMRVP_IPlatformProvider* provider = TMRVP_GetPlatformProvider();
  // Deliver frees the event, so it is freed here only when the UI thread did not take it.
  if (!provider || !provider->RunOnUiThread(0, &Deliver, e)) delete e;
}

// Walks the UTF-8 text counting UTF-16 units; a four-byte sequence counts as two, being a
// surrogate pair. With "a", one emoji and "b", unit 3 gives byte 5. The final min keeps a sequence
// cut off at the end from pointing past the text.
uint32_t ByteOffsetOfUnit(const std::string& text, uint32_t unit) {
  size_t byte = 0;
  uint32_t units = 0;
  while (byte < text.size() && units < unit) {
    size_t len = lumo::port::Utf8SequenceLength(static_cast<unsigned char>(text[byte]));
    units += len == 4 ? 2 : 1;
    byte += len;
  }
  return static_cast<uint32_t>(std::min(byte, text.size()));
}

// Call with gLock held: an event that comes at once then waits in Deliver until the job number is
// stored. The callbacks capture the id, not the pointer, since the voice may be released before
// they run.
void StartJob(TMRVP_Voice* v, const std::string& text) {
  SpeechEngine* engine = SpeechEngine::Get();
  if (!engine) return;
  const uint64_t id = v->id;
  v->finished = false;
  v->spoke = true;
  v->job = engine->Speak(
      text, v->markup,
      [id](uint64_t job, uint32_t offset, uint32_t length) {
        Post({SpeechEvent::kWord, id, job, offset, length});
      },
      [id](uint64_t job, bool spoken) {
        Post({spoken ? SpeechEvent::kEnd : SpeechEvent::kFailed, id, job});
      });
}

void Purge(TMRVP_Voice* v) {
  SpeechEngine* engine = SpeechEngine::Get();
  // The engine may be speaking for another voice, whose text must not be cut off.
  if (engine && v->job && engine->CurrentJob() == v->job) engine->Purge();
  v->job = 0;
  v->paused = false;
}

void OnEndOfStream(TMRVP_Voice* v) {
  if (!v->owner) {
    if (gPageSpoken) gPageSpoken();
    return;
  }
  if (!v->readingAloud) return;
  std::string chunk;
  v->owner->SpeakNextChunk(chunk, true);
  if (!chunk.empty()) {
    TMRVP_SpeakText(v, chunk, 0);
  } else {
    v->readingAloud = false;
    TMRVP_Speak(0, v, nullptr);
  }
}

}  // namespace

TMRVP_Voice* TMRVP_CreateVoice(TMRVP_SpeechOwner* owner) {
  if (!SpeechEngine::Get()) return nullptr;
  std::lock_guard<std::recursive_mutex> hold(gLock);
  auto* v = new TMRVP_Voice;
  // Ids are not reused, so a late event of a released voice cannot reach a newer one.
  v->id = ++gNextVoice;
  v->owner = owner;
  gVoices[v->id] = v;
  return v;
}

TMRVP_Voice* TMRVP_GetSharedVoice() {
  static std::mutex lock;
  static TMRVP_Voice* voice = nullptr;
  std::lock_guard<std::mutex> hold(lock);
  if (!voice) voice = TMRVP_CreateVoice(nullptr);
  return voice;
}

bool TMRVP_IsSpeechAvailable() { return SpeechEngine::Get() != nullptr; }

void TMRVP_ReleaseVoice(TMRVP_Voice* v) {
  if (!v) return;
  std::lock_guard<std::recursive_mutex> hold(gLock);
  Purge(v);
  gVoices.erase(v->id);
  delete v;
}

void TMRVP_Speak(uint32_t flags, TMRVP_Voice* v, const std::u16string* text) {
  if (!v) return;
  std::lock_guard<std::recursive_mutex> hold(gLock);
  Purge(v);
  if (!text) return;
  // Only the markup bit of flags is looked at; the purge above happens whatever the flags say.
  v->markup = (flags & TMRVP_SPEAK_MARKUP) != 0;
  v->text = TMRVP_WideToUtf8(*text);
  v->base = 0;
  v->lastWord = 0;
  StartJob(v, v->text);
}

void TMRVP_SpeakText(TMRVP_Voice* v, const std::string& text, uint32_t flags) {
  if (!v) return;
  std::u16string wide = TMRVP_Utf8ToWide(text);
  TMRVP_Speak(flags, v, &wide);
}

void TMRVP_SpeakPlainText(TMRVP_Voice* v, const std::string& text) { TMRVP_SpeakText(v, text, 0); }

void TMRVP_SpeakPrompt(TMRVP_Voice* v, const std::string& text) {
  {
    std::lock_guard<std::recursive_mutex> hold(gLock);
    if (gDropPending) gDropPending();
  }
  TMRVP_SpeakText(v, text, TMRVP_SPEAK_MARKUP);
}

int TMRVP_GetSpeakingState(TMRVP_Voice* v) {
  if (!v) return 0;
  std::lock_guard<std::recursive_mutex> hold(gLock);
  if (!v->spoke) return 3;
  // A paused voice has no job but still counts as speaking here; TMRVP_GetReadingState gives it a
  // state of its own.
  if (v->paused || (v->job && !v->finished)) return 1;
  return 2;
}

int TMRVP_GetReadingState(TMRVP_Voice* v) {
  if (!v) return 0;
  std::lock_guard<std::recursive_mutex> hold(gLock);
  if (v->paused) return 3;
  return v->job && !v->finished ? 1 : 2;
}

void TMRVP_PauseSpeaking(TMRVP_Voice* v) {
  if (!v) return;
  std::lock_guard<std::recursive_mutex> hold(gLock);
  if (v->paused || !v->job || v->finished) return;
  SpeechEngine* engine = SpeechEngine::Get();
  if (engine && engine->CurrentJob() == v->job) engine->Purge();
  v->job = 0;
  // Unlike Purge this leaves paused set; text, lastWord and readingAloud stay as they are for the
  // resume.
  v->paused = true;
}

void TMRVP_ResumeSpeaking(TMRVP_Voice* v) {
  if (!v) return;
  std::lock_guard<std::recursive_mutex> hold(gLock);
  if (!v->paused) return;
  v->paused = false;
  // Markup cannot be cut at a word: a prompt starts again from its beginning.
  uint32_t from = v->markup ? 0 : ByteOffsetOfUnit(v->text, v->lastWord);
  // The engine counts from the start of the cut text. Resumed at unit 10, its offset 4 is reported
  // to the owner as 14.
  v->base = v->markup ? 0 : v->lastWord;
  StartJob(v, v->text.substr(from));
}

void TMRVP_StopSpeaking(TMRVP_Voice* v) {
  if (!v) return;
  std::lock_guard<std::recursive_mutex> hold(gLock);
  // Purging alone leaves this flag set, and TMRVP_IsReadingAloud would go on answering true.
  v->readingAloud = false;
  TMRVP_Speak(0, v, nullptr);
}

void TMRVP_SpeakNext(TMRVP_Voice* v) {
  if (!v) return;
  std::lock_guard<std::recursive_mutex> hold(gLock);
  if (!v->owner) return;
  v->readingAloud = true;
  // Also works in mid-chunk: the next chunk's TMRVP_Speak purges the one being spoken.
  OnEndOfStream(v);
}

bool TMRVP_IsReadingAloud(TMRVP_Voice* v) {
  if (!v) return false;
  std::lock_guard<std::recursive_mutex> hold(gLock);
  return v->readingAloud;
}

void TMRVP_OpenSpeechControlPanel() {}

void TMRVP_SetPageSpeechHooks(std::function<void()> spoken, std::function<void()> dropPending) {
  std::lock_guard<std::recursive_mutex> hold(gLock);
  gPageSpoken = std::move(spoken);
  gDropPending = std::move(dropPending);
}
