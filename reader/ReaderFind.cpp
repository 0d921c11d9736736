// Find forward and backward, the find-all hits of the screen searched in small timer steps, and
// the words of full-text search results.
#include "port/Locks.h"
#include "port/Text.h"
#include "reader/Document.h"
#include "reader/Reader.h"

namespace {
using KitLock = TMUtil::MutexLock;
constexpr int64_t kFindLimitMs = 60000;
constexpr int64_t kHitStepLimitMs = 200;
constexpr int64_t kResultWordLimitMs = 10000;
}  // namespace

ReaderSearchState::ReaderSearchState(TMRVU_Reader* reader, std::string startText,
                                     std::string endText, std::string pattern, int flags)
    : reader_(reader),
      startText_(std::move(startText)),
      endText_(std::move(endText)),
      pattern_(std::move(pattern)),
      flags_(flags) {
  currentText_ = startText_;
}

// A stopped state is not started again. Clearing reader_ leaves a tick still queued in the timer
// with nothing to touch.
void ReaderSearchState::Stop() {
  running_ = false;
  stopped_ = true;
  reader_ = nullptr;
}

// The result decides whether the timer ticks again. Step returns true even when it has ended its
// own search through StopSearchTask, so stopped_ is tested again afterwards.
bool ReaderSearchState::TimerTick() {
  if (stopped_) return false;
  return Step() && !stopped_;
}

// Finds one hit per call, adds its rectangles and moves currentText_ to the end of the hit. A
// location that does not resolve, a failed search or reaching the end location ends the task.
bool ReaderSearchState::Step() {
  // StopSearchTask calls back into Stop, which nulls reader_, so the step works from a local copy.
  TMRVU_Reader* reader = reader_;
  if (!reader || !reader->IsDocumentOpen()) {
    Stop();
    return false;
  }
  dp::ref<dpdoc::Location> current = reader->GetLocationFromString(currentText_);
  dp::ref<dpdoc::Location> end = reader->GetLocationFromString(endText_);
  bool before = false;
  if (current && end) {
    KitLock lock(TMRVU_ReaderKitLock);
    before = current->compare(end.get()) < 0;
  }
  if (before) {
    dpdoc::Range found;
    running_ = reader->document_->FindText(current.get(), end.get(), flags_, pattern_, &found,
                                           kHitStepLimitMs);
    if (running_ && found.beginning && found.end) {
      KitLock lock(TMRVU_ReaderKitLock);
      reader->AddSearchHitRects(found.beginning.get(), found.end.get());
      reader->InvalidateOverlays(true);
      currentText_ = found.end->getBookmark().str();
      // A hit that does not move on would search the same place for ever.
      if (found.end->compare(current.get()) <= 0) reader->StopSearchTask(this);
    } else {
      reader->StopSearchTask(this);
    }
  } else {
    reader->StopSearchTask(this);
  }
  return true;
}

// Continues from the last hit: backward from its start, forward from its end. With no stored hit,
// or when isFresh is set, it starts at an edge of the screen or of the document. A new hit goes
// into findRange_ for the next call and out as a ClickInfo.
bool TMRVU_Reader::FindText(bool backward, ClickInfo& out) {
  if (document_) document_->CancelSearch();
  if (!IsDocumentOpen()) return false;
  dp::ref<dpdoc::Location> from;
  {
    KitLock lock(TMRVU_ReaderKitLock);
    if (!findRange_.isFresh && findRange_.start && findRange_.end) {
      // Takes its own reference, because findRange_ is cleared on the next line.
      from = backward ? findRange_.start : findRange_.end;
      KitRange_Clear(findRange_);
    } else {
      findRange_.isFresh = false;
      dpdoc::Document* kit = document_->GetKitDocument();
      if (backward)
        from = findRange_.startOnCurrentPage ? renderer_->getScreenEnd() : kit->getEnd();
      else
        from =
            findRange_.startOnCurrentPage ? renderer_->getScreenBeginning() : kit->getBeginning();
    }
  }
  ClearHighlights();
  if (findRange_.text.empty() || !from) return false;
  int flags = dpdoc::kFindWrap;
  if (backward) flags |= dpdoc::kFindBackward;
  if (findRange_.caseSensitive) flags |= dpdoc::kFindMatchCase;
  if (findRange_.wholeWord) flags |= dpdoc::kFindWholeWord;
  dpdoc::Range found;
  if (!document_->FindText(from.get(), from.get(), flags, findRange_.text, &found, kFindLimitMs) ||
      !found.beginning || !found.end)
    return false;
  KitRange_Clear(findRange_);
  findRange_.start = found.beginning;
  findRange_.end = found.end;
  out = ClickInfo(this, found.beginning.get(), found.end.get(), "", {});
  return true;
}

bool TMRVU_Reader::EnterFindAllMode() {
  if (document_) document_->CancelSearch();
  findRange_.findAllMode = true;
  // UpdateSearchHits returns at once unless this flag is set.
  layoutChanged_ = true;
  bool result = UpdateSearchHits();
  InvalidateOverlays(true);
  return result;
}

void TMRVU_Reader::ExitFindAllMode() {
  findRange_.findAllMode = false;
  layoutChanged_ = true;
  // With findAllMode off and a document open, this only stops the running task and drops its
  // rectangles.
  UpdateSearchHits();
  InvalidateOverlays(true);
}

// Uses up layoutChanged_, so one layout change starts at most one search. False means that nothing
// had changed or that the screen has no location; true does not promise that a search was started.
bool TMRVU_Reader::UpdateSearchHits() {
  if (!layoutChanged_) return false;
  layoutChanged_ = false;
  if (!IsDocumentOpen()) return true;
  // The timer callback also holds the state, so dropping the pointer alone would leave the old
  // search ticking.
  if (searchTask_) searchTask_->Stop();
  searchTask_.reset();
  searchRects_.clear();
  if (!findRange_.findAllMode || findRange_.text.empty()) return true;
  std::string startText, endText;
  {
    KitLock lock(TMRVU_ReaderKitLock);
    dp::ref<dpdoc::Location> start = renderer_->getScreenBeginning();
    dp::ref<dpdoc::Location> end = renderer_->getScreenEnd();
    if (!start && !end) return false;
    // With one end missing, both become the same place; the first step then finds that current is
    // not before end and stops.
    if (!start) start = end;
    if (!end) end = start;
    startText = start->getBookmark().str();
    endText = end->getBookmark().str();
  }
  int flags = dpdoc::kFindWrap;
  if (findRange_.caseSensitive) flags |= dpdoc::kFindMatchCase;
  if (findRange_.wholeWord) flags |= dpdoc::kFindWholeWord;
  StartSearchTask(
      std::make_shared<ReaderSearchState>(this, startText, endText, findRange_.text, flags));
  return true;
}

void TMRVU_Reader::AddSearchHitRects(dpdoc::Location* start, dpdoc::Location* end) {
  GetRangeRects("", start, end, searchRects_, TMRVU_GetFindAllColor(), 0);
  if (surfaceProxy_) surfaceProxy_->ScheduleRedraw();
}

void TMRVU_Reader::StartSearchTask(std::shared_ptr<ReaderSearchState> state) {
  if (searchTask_) searchTask_->Stop();
  searchTask_ = state;
  // The timer holds the state, so a stopped search is freed at its last tick.
  ScheduleTimer(
      0, [state] { return state->TimerTick(); }, true);
}

// A null state stops whichever search is current. The reset cannot free a state that calls this
// from its own tick, because the timer callback still owns a share.
void TMRVU_Reader::StopSearchTask(ReaderSearchState* state) {
  if (searchTask_ && (state == nullptr || state == searchTask_.get())) searchTask_->Stop();
  if (state && state != searchTask_.get()) state->Stop();
  searchTask_.reset();
}

// Each word is searched from the end of the previous hit, so repeated words map to successive
// places. For the text "the cat the" with spans 0-3 and 8-11, the second "the" is looked for after
// the first. A word that is not found leaves the starting place unchanged.
void TMRVU_Reader::LocateSearchResult(const SearchResultWords& result,
                                      std::vector<ClickInfo>& out) {
  if (!IsDocumentOpen()) return;
  dp::ref<dpdoc::Location> from, to;
  {
    KitLock lock(TMRVU_ReaderKitLock);
    from = document_->GetKitDocument()->getLocationFromPagePosition(result.position);
    to = document_->GetKitDocument()->getEnd();
  }
  for (const auto& [start, end] : result.spans) {
    if (!from) break;
    // Spans are half-open, so an end equal to the text length is still valid.
    if (start < 0 || end <= start || static_cast<size_t>(end) > result.text.size()) continue;
    std::string word =
        TMRVP_WideToUtf8(std::u16string_view(result.text)
                             .substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
    dpdoc::Range found;
    if (document_->FindText(from.get(), to.get(), dpdoc::kFindMatchCase, word, &found,
                            kResultWordLimitMs) &&
        found.beginning && found.end) {
      out.emplace_back(this, found.beginning.get(), found.end.get(), word,
                       std::vector<TMRVU_AnnotationItem>{});
      from = found.end;
    }
  }
}

bool TMRVU_Reader::GetFindRangeRects(std::vector<OverlayRect>& out) {
  return GetRangeRects("", findRange_.start.get(), findRange_.end.get(), out, TMRVU_GetFindColor(),
                       0);
}
