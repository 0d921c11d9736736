// Text to speech for the reader, the dialogs and the page: voices over the port's speech engine.
// Speech events reach their users on the UI thread, through the platform provider.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// What a reader offers to read aloud through a voice.
class TMRVP_SpeechOwner {
 public:
  virtual ~TMRVP_SpeechOwner() = default;
  // The next text to read; empty when the book has no more.
  virtual void SpeakNextChunk(std::string& text, bool forward) = 0;
  // The word being spoken, as UTF-16 offsets into the text last given to the voice.
  virtual void OnSpeechWordBoundary(uint32_t offset, uint32_t length) = 0;
};

struct TMRVP_Voice;

enum : uint32_t {
  TMRVP_SPEAK_ASYNC = 1,
  TMRVP_SPEAK_PURGE_BEFORE = 2,
  TMRVP_SPEAK_MARKUP = 8,
};

// Null when no voice can be made.
TMRVP_Voice* TMRVP_CreateVoice(TMRVP_SpeechOwner* owner);
// The voice of the alert and confirm dialogs, made on first use; null while none can be made
// (the next call tries again).
TMRVP_Voice* TMRVP_GetSharedVoice();
bool TMRVP_IsSpeechAvailable();
// Stops the voice's speech and frees it; events still on their way are dropped.
void TMRVP_ReleaseVoice(TMRVP_Voice* voice);

void TMRVP_SpeakText(TMRVP_Voice* voice, const std::string& text, uint32_t flags);
// Purges what the voice speaks, then speaks text when given.
void TMRVP_Speak(uint32_t flags, TMRVP_Voice* voice, const std::u16string* text);
void TMRVP_SpeakPlainText(TMRVP_Voice* voice, const std::string& text);
// Drops the page's pending speech callback first; the text is speech markup.
void TMRVP_SpeakPrompt(TMRVP_Voice* voice, const std::string& text);
// Pausing stops the engine and remembers the last word; resuming speaks on from that word.
void TMRVP_PauseSpeaking(TMRVP_Voice* voice);
void TMRVP_ResumeSpeaking(TMRVP_Voice* voice);
void TMRVP_StopSpeaking(TMRVP_Voice* voice);
// 0 no voice, 1 speaking, 2 done, 3 nothing queued yet.
int TMRVP_GetSpeakingState(TMRVP_Voice* voice);
// The same on the page's scale: 0 no voice, 1 reading, 2 not reading (nothing spoken yet, done,
// or the engine made no audio), 3 paused.
int TMRVP_GetReadingState(TMRVP_Voice* voice);
// Starts reading the owner's text aloud, chunk after chunk.
void TMRVP_SpeakNext(TMRVP_Voice* voice);
bool TMRVP_IsReadingAloud(TMRVP_Voice* voice);
// The speech engine has no settings window of its own here; nothing opens.
void TMRVP_OpenSpeechControlPanel();

// The page's speech object: called on the UI thread when a voice without owner has finished its
// text, and when a prompt drops the page's pending callback.
void TMRVP_SetPageSpeechHooks(std::function<void()> spoken, std::function<void()> dropPending);
