// Read aloud: the current screen, the selection or from a position to the screen's end, in
// chunks of about a sentence, with the word being spoken highlighted on the page.
#include "port/Locks.h"
#include "port/Text.h"
#include "reader/Document.h"
#include "reader/Reader.h"

namespace {

using KitLock = TMUtil::MutexLock;

// Since the space stays on its word, units can be joined end to end without a separator.
constexpr int kUnitFlags = dpdoc::kIterJoinAlphanumeric | dpdoc::kIterTrailingSpace |
                           dpdoc::kIterSkipLeadingSpace;  // 19: words with their trailing space
constexpr int64_t kWordSearchMs = 10000;

bool IsBlankChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// --- SpeechText ---------------------------------------------------------------------------------

void SpeechText::Clear() {
  // offsets holds counted references to kit locations, so they are dropped under the kit lock.
  // Clear and Append take it themselves; callers here don't hold it around them.
  KitLock lock(TMRVU_ReaderKitLock);
  text.clear();
  offsets.clear();
}

// An empty text counts as blank too.
bool SpeechText::IsBlank() const {
  for (char c : text)
    if (!IsBlankChar(c)) return false;
  return true;
}

void SpeechText::Append(const std::string& unit, dpdoc::Location* location) {
  KitLock lock(TMRVU_ReaderKitLock);
  // The key is the byte length before the unit is added, which is where the unit starts. Appending
  // "Hello " and then "world" gives the keys 0 and 6; OnSpeechWordBoundary looks words up by them.
  offsets[static_cast<int>(text.size())] = dp::ref<dpdoc::Location>::share(location);
  text += unit;
}

// --- Reader -------------------------------------------------------------------------------------

bool TMRVU_Reader::IsSentenceEnd(const std::string& unit) {
  // The kit's units carry their trailing white space; the mark alone decides.
  std::string mark = unit;
  while (!mark.empty() && IsBlankChar(mark.back())) mark.pop_back();
  // The whole unit has to be one mark: ". " ends a sentence, while "3.14" and "..." do not.
  return mark == "." || mark == ";" || mark == ":" || mark == "!" || mark == "?";
}

// The voice is made on first use and again after ReleaseSpeech. It can be null, so StartSpeaking
// and StopSpeaking test it.
TMRVP_Voice* TMRVU_Reader::GetVoice() {
  if (!voice_) voice_ = TMRVP_CreateVoice(this);
  return voice_;
}

void TMRVU_Reader::ReleaseSpeech() {
  if (voice_) {
    TMRVP_ReleaseVoice(voice_);
    voice_ = nullptr;
  }
  speaking_ = false;
  ResetSpeechState();
}

void TMRVU_Reader::ResetSpeechState() {
  {
    KitLock lock(TMRVU_ReaderKitLock);
    textIterator_ = {};
    speechRangeStart_ = {};
    speechRangeEnd_ = {};
    chunkStart_ = {};
    unitStart_ = {};
    unitEnd_ = {};
    nextPosition_ = {};
  }
  speechText_.Clear();
  {
    KitLock lock(TMRVU_ReaderKitLock);
    spokenHistory_.clear();
    replayQueue_.clear();
  }
  reachedEnd_ = false;
  // A screen end not yet delivered belongs to the reading that is over.
  CancelTimer(screenEndTimer_);
  // Lets the next reading report its own screen end; SpeakNextChunk sends one per reset.
  screenEndSent_ = false;
}

void TMRVU_Reader::StartSpeakingCurrentPage() {
  if (!IsDocumentOpen()) return;
  dp::ref<dpdoc::Location> start, end;
  {
    KitLock lock(TMRVU_ReaderKitLock);
    start = renderer_->getScreenBeginning();
    end = renderer_->getScreenEnd();
  }
  StartSpeaking(start.get(), end.get(), true);
}

void TMRVU_Reader::StartSpeakingSelection() {
  if (!IsDocumentOpen()) return;
  dp::ref<dpdoc::Location> start, end;
  if (!GetSelectionLocations(&start, &end)) return;
  StartSpeaking(start.get(), end.get(), false);
}

// A position that does not resolve gives a null start, and StartSpeaking then returns before it
// stops anything, so a reading in progress goes on.
void TMRVU_Reader::StartSpeakingFromLocation(const PagePosition& position) {
  if (!IsDocumentOpen()) return;
  dp::ref<dpdoc::Location> start = PagePosition_GetKitLocation(position, document_);
  dp::ref<dpdoc::Location> end;
  {
    KitLock lock(TMRVU_ReaderKitLock);
    end = renderer_->getScreenEnd();
  }
  StartSpeaking(start.get(), end.get(), true);
}

// The order matters: StopSpeaking and ResetSpeechState empty the range, so it is stored after
// them. Callers hold their own references to start and end, which keeps both alive across the
// reset. In page mode a unit crossing the end is read whole and the screen end is reported;
// otherwise that unit is cut and nothing is reported.
void TMRVU_Reader::StartSpeaking(dpdoc::Location* start, dpdoc::Location* end, bool pageMode) {
  if (!document_ || !start || !end) return;
  StopSpeaking();
  speaking_ = false;
  pageMode_ = pageMode;
  ResetSpeechState();
  {
    KitLock lock(TMRVU_ReaderKitLock);
    speechRangeStart_ = dp::ref<dpdoc::Location>::share(start);
    speechRangeEnd_ = dp::ref<dpdoc::Location>::share(end);
  }
  unitStart_ = document_->ResolveLocation(start);
  TMRVP_Voice* voice = GetVoice();
  if (voice && speechRangeStart_ && speechRangeEnd_) {
    // Has to be set before the voice is asked to speak, because SpeakNextChunk hands out no text
    // while it is false.
    speaking_ = true;
    TMRVP_SpeakNext(voice);
  }
}

void TMRVU_Reader::StopSpeaking() {
  // Cleared first, so a request for text that arrives while the voice is stopping gets an empty
  // string.
  speaking_ = false;
  if (TMRVP_Voice* voice = GetVoice()) TMRVP_StopSpeaking(voice);
  ResetSpeechState();
  ClearHighlights();
  InvalidateOverlays(true);
}

void TMRVU_Reader::PauseSpeaking() {
  speaking_ = false;
  TMRVP_PauseSpeaking(voice_);
}

void TMRVU_Reader::ContinueSpeaking() {
  speaking_ = true;
  TMRVP_ResumeSpeaking(voice_);
}

void TMRVU_Reader::SkipSpeakingForward(int count) {
  if (!speaking_ || !speechRangeStart_ || !speechRangeEnd_ || !voice_) return;
  speaking_ = true;
  SpeakNextChunk(count);
  TMRVP_SpeakNext(voice_);
}

void TMRVU_Reader::SkipSpeakingBackward(int count) {
  if (!speaking_ || !speechRangeStart_ || !speechRangeEnd_ || !voice_) return;
  speaking_ = true;
  // Moves chunks from the history to the replay queue, both used from the back. With history A, B
  // and current chunk C, a count of 2 leaves the queue as C, B and makes A current; SpeakNextChunk
  // then replays B before C. Going back past the first chunk leaves the current text empty.
  for (int i = 0; i < count; ++i) {
    if (!speechText_.IsEmpty()) replayQueue_.push_back(speechText_);
    if (spokenHistory_.empty()) {
      speechText_.Clear();
      break;
    }
    speechText_ = spokenHistory_.back();
    KitLock lock(TMRVU_ReaderKitLock);
    spokenHistory_.pop_back();
  }
  TMRVP_SpeakNext(voice_);
}

bool TMRVU_Reader::IsAfterRangeEnd(dpdoc::Location* location) {
  // An unset location or range end counts as not past, which lets the first chunk through before
  // any position is known. A location equal to the end is not past it either.
  if (!location || !speechRangeEnd_) return false;
  KitLock lock(TMRVU_ReaderKitLock);
  return speechRangeEnd_->compare(location) < 0;
}

std::string TMRVU_Reader::SpeakNextChunk(int count) {
  std::string result;
  // The steps sit in a lambda so that each early return still reaches the screen-end check below.
  [&] {
    if (!speaking_ || !speechRangeStart_ || !document_) return;
    // A count of 0 gives the current chunk again without moving or touching the history.
    if (count == 0) {
      if (!speechText_.IsEmpty()) result = speechText_.text;
      return;
    }
    if (!speechText_.IsEmpty()) spokenHistory_.push_back(speechText_);
    // Chunks put back by SkipSpeakingBackward come before new text, and the iterator stays where
    // it was.
    if (!replayQueue_.empty()) {
      speechText_ = replayQueue_.back();
      {
        KitLock lock(TMRVU_ReaderKitLock);
        replayQueue_.pop_back();
      }
      result = speechText_.text;
      return;
    }
    if (!textIterator_) {
      KitLock lock(TMRVU_ReaderKitLock);
      textIterator_ = document_->CreateTextIterator(speechRangeStart_.get());
    }
    if (!textIterator_) return;
    if (IsAfterRangeEnd(chunkStart_.get())) {
      reachedEnd_ = true;
      return;
    }
    bool exhausted = false;
    for (int i = 0; i < count && !exhausted; ++i) {
      // Each pass starts afresh, so with a count of 3 the third chunk alone is returned, and the
      // two passed over do not enter the history.
      speechText_.Clear();
      speaking_ = false;
      if (IsAfterRangeEnd(nextPosition_.get())) {
        reachedEnd_ = true;
        break;
      }
      dp::ref<dpdoc::Location> here;
      {
        KitLock lock(TMRVU_ReaderKitLock);
        here = textIterator_->currentPosition();
      }
      chunkStart_ = document_->ResolveLocation(here.get());
      unitEnd_ = chunkStart_;
      unitStart_ = chunkStart_;
      nextPosition_ = chunkStart_;
      std::string lastUnit;
      bool readUnit = false;
      for (;;) {
        // Tested before the range end, so a chunk closes with its mark. "Stop", "! " and "Go" give
        // one chunk, "Stop! ", and "Go" opens the next.
        if (readUnit && IsSentenceEnd(lastUnit)) break;
        if (IsAfterRangeEnd(nextPosition_.get())) {
          reachedEnd_ = true;
          break;
        }
        unitStart_ = nextPosition_;
        std::string unit;
        {
          KitLock lock(TMRVU_ReaderKitLock);
          dp::String next = textIterator_->next(kUnitFlags);
          if (!next.isNull()) unit = next.str();
          here = textIterator_->currentPosition();
        }
        unitEnd_ = document_->ResolveLocation(here.get());
        nextPosition_ = unitEnd_;
        if (!pageMode_ && IsAfterRangeEnd(nextPosition_.get())) {
          // The selection's last word is cut where the selection ends.
          reachedEnd_ = true;
          unit.clear();
          document_->GetText(unit, 0, unitStart_.get(), speechRangeEnd_.get());
        }
        if (unit.empty()) {
          speaking_ = false;
          exhausted = true;
          break;
        }
        speechText_.Append(unit, unitStart_.get());
        readUnit = true;
        lastUnit = unit;
      }
      // A chunk of white space alone is emptied, so it is neither spoken nor kept in the history
      // later.
      if (speechText_.IsBlank()) speechText_.Clear();
      result = speechText_.text;
    }
    const bool past = IsAfterRangeEnd(nextPosition_.get());
    if (past) reachedEnd_ = true;
    speaking_ = !past;
  }();
  // The chunk that reaches the end still has text, so it reports nothing; the next request comes
  // back empty and does. The flag keeps further empty requests from reporting again.
  if (pageMode_ && reachedEnd_ && result.empty() && !screenEndSent_) {
    screenEndSent_ = true;
    screenEndTimer_ = ScheduleTimer(
        0,
        [this] {
          // Forgotten before the page is told: if OnScreenEnd starts a new reading, its reset must
          // not cancel the timer that is now running.
          screenEndTimer_ = nullptr;
          if (readerProvider_) readerProvider_->OnScreenEnd();
          return false;
        },
        false);
  }
  return result;
}

void TMRVU_Reader::SpeakNextChunk(std::string& text, bool /*forward*/) { text = SpeakNextChunk(1); }

void TMRVU_Reader::OnSpeechWordBoundary(uint32_t offset, uint32_t length) {
  if (!IsDocumentOpen()) return;
  const std::u16string wide = TMRVP_Utf8ToWide(speechText_.text);
  // A word of a text no longer being spoken (after a skip or a purge) lies beyond this one.
  if (static_cast<uint64_t>(offset) + length > wide.size()) return;
  const std::string word = TMRVP_WideToUtf8(wide.substr(offset, length));
  // The voice counts UTF-16 units but offsets is keyed by UTF-8 bytes, so the text before the word
  // is converted and measured. In "Émile ran" the word "ran" is at 6 for the voice and at byte 7
  // here.
  const int byteOffset = static_cast<int>(TMRVP_WideToUtf8(wide.substr(0, offset)).size());
  dp::ref<dpdoc::Location> location, screenEnd;
  {
    KitLock lock(TMRVU_ReaderKitLock);
    // Just a word that begins a unit has an entry; one starting inside a unit gets no highlight,
    // and the previous one stays.
    auto it = speechText_.offsets.find(byteOffset);
    if (it != speechText_.offsets.end()) location = it->second;
    screenEnd = renderer_->getScreenEnd();
  }
  if (word.empty() || !location || !screenEnd) return;
  dpdoc::Range found;
  bool matched;
  {
    KitLock lock(TMRVU_ReaderKitLock);
    matched = document_->FindText(location.get(), screenEnd.get(), dpdoc::kFindMatchCase, word,
                                  &found, kWordSearchMs);
  }
  if (!matched) return;
  // The old word goes first, so highlightRects_ holds the new word alone when it is passed to the
  // page.
  ClearHighlights();
  AddHighlightRange(location.get(), found.end.get(), TMRVU_GetFindColor());
  if (readerProvider_) readerProvider_->OnBouncingBallUpdate(highlightRects_);
}
