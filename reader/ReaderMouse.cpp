// Mouse input: clicks and multi-clicks, drag selection, word and sentence selection, notes under
// the pointer, cursors and the click reports to the page.
#include <cwctype>
#include <chrono>
#include <cstdlib>

#include "foundation/StringHelpers.h"
#include "reader/kithost/Surface.h"
#include "port/Locks.h"
#include "reader/Document.h"
#include "reader/Reader.h"

namespace {

using KitLock = TMUtil::MutexLock;
// Limits the selected text sent along with a click report.
constexpr size_t kNoteTextLimit = 40;
constexpr int kCursorNote = 4;
constexpr int kCursorSelecting = 20;
constexpr int kCursorSelectingTurned = 21;
// LoadCursorTable fills only kinds 0 to 30; the remaining slots stay empty, and ShowCursorKind
// falls back to slot 0 for them.
constexpr size_t kCursorSlots = 500;

// The first code point of a UTF-8 unit.
wchar_t FirstChar(const dp::String& unit) {
  const std::string& s = unit.str();
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return c;
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  // The mask keeps the payload bits of the lead byte, 0x0F for three bytes. E2 80 9D gives 2, then
  // 0x80, then 0x201D, the closing quote tested below.
  uint32_t cp = c & (0x3F >> (len - 1));
  for (int i = 1; i < len && i < static_cast<int>(s.size()); ++i)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return static_cast<wchar_t>(cp);
}

// The plain quote has no left or right form, so it counts as closing too.
bool IsClosingQuote(wchar_t ch) { return ch == 0x201D || ch == 0x0022; }

// Compares only the tail, with case. "Ph" and "D" together cover both dots of "Ph.D.".
bool EndsWithAbbreviation(const std::wstring& text) {
  static const wchar_t* kAbbreviations[] = {L"Dr", L"Mr",  L"Mrs", L"Ms",
                                            L"St", L"Ave", L"Ph",  L"D"};
  for (const wchar_t* a : kAbbreviations) {
    std::wstring s(a);
    if (text.size() >= s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0)
      return true;
  }
  return false;
}

// Sentence classification of one character met while extending a selection: 0 stop, 1 take,
// 2 take (a sentence end on the end side), 3 take then stop (closing quote after an end), 4+n
// the start side passed a sentence end followed by n spaces.
int ClassifySentenceChar(wchar_t ch, const std::wstring& textSoFar, dpdoc::ContentIterator* it,
                         bool startSide, bool afterEnd) {
  // Once the end side has taken its mark, only a closing quote may still follow.
  if (afterEnd) return IsClosingQuote(ch) ? 3 : 0;
  if (ch != L'.' && ch != L'?' && ch != L'!') return 1;
  if (ch == L'.' && !startSide) {
    // textSoFar on the end side runs in reading order.
    return EndsWithAbbreviation(textSoFar) ? 1 : 2;
  }
  // Walking backward, the letters before the dot have not been read yet, so up to three units are
  // peeked, enough for "Mrs" or "Ave". The iterator is then moved forward by the same number of
  // steps to restore its place. In "Dr. Smith" the dot is found to belong to "Dr" and is taken.
  if (ch == L'.' && startSide && it) {
    std::wstring before;
    int stepped = 0;
    for (; stepped < 3; ++stepped) {
      dp::String unit = it->previous(0);
      if (unit.isNull()) break;
      before.insert(before.begin(), FirstChar(unit));
    }
    for (int i = 0; i < stepped; ++i) it->next(0);
    if (EndsWithAbbreviation(before)) return 1;
  }
  if (!startSide) return 2;
  // textSoFar on the start side holds what was passed, nearest the mark last.
  if (textSoFar.empty()) return 0;
  size_t i = textSoFar.size();
  bool quoted = IsClosingQuote(textSoFar[i - 1]);
  if (quoted) --i;
  int spaces = 0;
  while (i > 0 && std::iswspace(textSoFar[i - 1])) {
    ++spaces;
    --i;
  }
  if (quoted) return 4 + spaces;
  // ExtendToUnit undoes kind - 3 steps. In "End. Next" one space gives 4, and that space is
  // undone. With a quote after the dot the result is 5, and both space and quote are undone. In
  // "3.5" there is neither, so the walk stops with nothing to undo.
  return spaces ? 3 + spaces : 0;
}

// The flag ok separates a range without information from one that has no boxes.
int BoxCount(dpdoc::Renderer* renderer, dpdoc::Location* start, dpdoc::Location* end, bool* ok) {
  dp::ref<dpdoc::RangeInfo> info = renderer->getRangeInfo(start, end);
  *ok = static_cast<bool>(info);
  return info ? info->getBoxCount() : 0;
}

}  // namespace

int64_t TMRVU_Reader::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch())
      .count();
}

// Measured per axis from the press. With a drag distance of 4, a move of 3 is still near and a
// move of 4 is a drag.
bool TMRVU_Reader::Near(int x, int y) const {
  return std::abs(pressX_ - x) < mouse_.dragDistance && std::abs(pressY_ - y) < mouse_.dragDistance;
}

// Counts presses that follow closely in time and place as 1, 2, 3. A third press is not remembered
// by RegisterPress, so a fourth starts again at 1.
void TMRVU_Reader::HandleMouseDown(int x, int y, int modifiers) {
  int kind = 1;
  if (lastPressTime_ != -1) {
    int64_t now = NowMs();
    int64_t last = lastPressTime_;
    lastPressTime_ = -1;
    if (now - last > mouse_.doubleClickMs || std::abs(lastPressX_ - x) >= mouse_.dragDistance ||
        std::abs(lastPressY_ - y) >= mouse_.dragDistance)
      kind = 1;
    else
      kind = clickCount_ == 1 ? 2 : 3;
  }
  RegisterPress(kind, x, y);
  DispatchMouseEvent(x, y, modifiers, dpdoc::kMouseDown);
}

void TMRVU_Reader::RegisterPress(int kind, int x, int y) {
  // Set before BeginPress, which reads it to select a word or sentence at once.
  clickCount_ = kind;
  if (BeginPress(x, y)) {
    moveCount_ = 0;
    InvalidateOverlays(true);
  }
  if (kind != 3) {
    lastPressX_ = x;
    lastPressY_ = y;
    lastPressTime_ = NowMs();
  }
  // A third press withdraws the double-click report still waiting in the timer, so a triple click
  // is not reported twice.
  if (kind != 2) CancelTimer(clickTimer_);
}

// Starts a selection at the pointed text and returns true. A press on a note or away from text
// starts none.
bool TMRVU_Reader::BeginPress(int x, int y) {
  if (!IsDocumentOpen()) return false;
  ClearSelection();
  // A place far outside any page makes Near fail until a valid press is stored.
  pressX_ = pressY_ = -999999999;
  dp::ref<dpdoc::Location> at;
  {
    KitLock lock(TMRVU_ReaderKitLock);
    at = renderer_->hitTest(x, y, 6);
  }
  std::vector<int> notes;
  if (!at || IsNoteClicked(x, y, notes)) {
    ClearSelection();
    return false;
  }
  pressX_ = x;
  pressY_ = y;
  {
    KitLock lock(TMRVU_ReaderKitLock);
    selectionAnchor_ = at;
    selectionStart_ = at;
  }
  selecting_ = true;
  if (clickCount_ > 1) ExtendDrag(x, y, nullptr);
  return true;
}

// A move without the button held means that the release was missed, so the drag is ended here. The
// first move after a press is not used to extend the selection.
void TMRVU_Reader::HandleMouseMove(int x, int y, const TMRVP_Rect& viewRect, int modifiers,
                                   bool buttonHeld) {
  ++moveCount_;
  bool changed = false;
  if (selecting_ && !buttonHeld) changed = EndDrag(x, y);
  if (selecting_ && moveCount_ > 1) changed |= ExtendDrag(x, y, nullptr);
  DispatchMouseEvent(x, y, modifiers, dpdoc::kMouseMove);
  if (x >= viewRect.left && x <= viewRect.right && y >= viewRect.top && y <= viewRect.bottom)
    changed |= HoverAnnotations(x, y);
  if (changed) InvalidateOverlays(false);
}

// During a real drag, or over a note, only the cursor changes; the renderer sees the event in the
// remaining cases.
void TMRVU_Reader::DispatchMouseEvent(int x, int y, int modifiers, int type) {
  if (selecting_ && (std::abs(pressX_ - x) >= mouse_.dragDistance ||
                     std::abs(pressY_ - y) >= mouse_.dragDistance)) {
    ShowCursorKind(rotation_ % 2 == 0 ? kCursorSelecting : kCursorSelectingTurned);
    return;
  }
  std::vector<int> notes;
  if (IsNoteClicked(x, y, notes)) {
    ShowCursorKind(kCursorNote);
    return;
  }
  if (renderer_) {
    TMRVU_ReaderMouseEvent event(type, modifiers, x, y);
    KitLock lock(TMRVU_ReaderKitLock);
    renderer_->handleEvent(&event);
  }
}

void TMRVU_Reader::LoadCursorTable() {
  // The table is built on first use only.
  if (!cursors_.empty()) return;
  cursors_.resize(kCursorSlots);
  for (int kind = 0; kind <= 30; ++kind)
    if (const char* name = TMRVP_LoadCursor(kind)) cursors_[kind].name = name;
  defaultCursors_ = cursors_;
}

void TMRVU_Reader::ShowCursorKind(int kind) {
  LoadCursorTable();
  const TMRVU_Cursor* cursor = &cursors_[0];
  if (kind >= 0 && static_cast<size_t>(kind) < cursors_.size() && !cursors_[kind].empty())
    cursor = &cursors_[kind];
  shownCursor_ = *cursor;
  if (cursorSink_) cursorSink_(shownCursor_);
}

// Returns true when the selection changed and needs drawing. A single press must first leave the
// drag distance, while a double or triple press extends at once.
bool TMRVU_Reader::ExtendDrag(int x, int y, dpdoc::Location* hint) {
  if (!selecting_) return false;
  bool near = Near(x, y);
  KitLock lock(TMRVU_ReaderKitLock);
  if (clickCount_ < 2 && near) return false;
  // Dragging after a double click makes it a selection of more words, so a waiting report is
  // dropped.
  if (!near && clickCount_ == 2 && clickTimer_) CancelTimer(clickTimer_);
  dp::ref<dpdoc::Location> at =
      hint ? dp::ref<dpdoc::Location>::share(hint) : renderer_->hitTest(x, y, 6);
  if (!at) return false;
  // The pointer is still on the same location, so rebuilding would change nothing. ClearSelection
  // resets this at each press.
  if (dragFocus_ && at->compare(dragFocus_.get()) == 0) return false;
  dragFocus_ = document_->GetKitDocument()->getLocationFromBookmark(at->getBookmark());
  SetSelectionFromAnchor(at.get());
  RebuildSelectionInColour();
  return true;
}

// A multiple click or a real drag fixes the selection, and a single click in place clears it. The
// drag is over in either case, even when the pointer is not on text.
bool TMRVU_Reader::EndDrag(int x, int y) {
  bool result = false;
  if (selecting_ && renderer_) {
    bool near = Near(x, y);
    dp::ref<dpdoc::Location> at;
    {
      KitLock lock(TMRVU_ReaderKitLock);
      at = renderer_->hitTest(x, y, 6);
    }
    if (at) {
      if (clickCount_ > 1 || !near) {
        SetSelectionFromAnchor(at.get());
        RebuildSelectionInColour();
        result = true;
      } else {
        ClearSelection();
      }
    }
  }
  selecting_ = false;
  return result;
}

// Puts the ends in reading order whichever way the user drags. With the anchor at 50 and the
// pointer at 30 the selection becomes 30-50 and the result is false; true means that the drag went
// forward.
bool TMRVU_Reader::SetSelectionFromAnchor(dpdoc::Location* location) {
  bool result;
  {
    KitLock lock(TMRVU_ReaderKitLock);
    selectionStart_ = {};
    selectionEnd_ = {};
    int c = selectionAnchor_ ? selectionAnchor_->compare(location) : 0;
    if (c < 0) {
      selectionStart_ = selectionAnchor_;
      selectionEnd_ = dp::ref<dpdoc::Location>::share(location);
      result = true;
    } else {
      selectionStart_ = dp::ref<dpdoc::Location>::share(location);
      selectionEnd_ = selectionAnchor_ ? selectionAnchor_ : selectionStart_;
      result = false;
    }
  }
  if (clickCount_ > 1) {
    if (!selectionEnd_) selectionEnd_ = selectionStart_;
    ExtendToUnit(true);
    ExtendToUnit(false);
  }
  return result;
}

// Moves one end of the selection outward, a character at a time, to the edge of the word, or of
// the sentence from the third click on. It needs both ends set and the click count current, as
// SetSelectionFromAnchor arranges.
void TMRVU_Reader::ExtendToUnit(bool startSide) {
  if (!IsDocumentOpen()) return;
  bool sentence = clickCount_ >= 3;
  KitLock lock(TMRVU_ReaderKitLock);
  dpdoc::Document* kit = document_->GetKitDocument();
  // A reference to the member itself, so each assignment to edge moves the selection.
  dp::ref<dpdoc::Location>& edge = startSide ? selectionStart_ : selectionEnd_;
  if (!edge) return;
  bool pdf = !IsReflowable();
  dp::ref<dpdoc::ContentIterator> it = kit->getContentIterator(1, edge.get());
  // In a document that does not reflow, the start side begins one unit later, so that the
  // character at the edge is read too.
  if (it && pdf && startSide) {
    it->next(0);
    dp::ref<dpdoc::Location> step = it->currentPosition();
    it = step ? kit->getContentIterator(1, step.get()) : dp::ref<dpdoc::ContentIterator>();
  }
  if (!it) return;
  // The selection does not grow past the visible screen.
  dp::ref<dpdoc::Location> limitLocation =
      startSide ? renderer_->getScreenBeginning() : renderer_->getScreenEnd();
  if (!limitLocation) return;
  dpdoc::ExactPosition le = limitLocation->getExactPosition();
  PositionKey limit{le.position, static_cast<uint64_t>(le.sub1), static_cast<uint64_t>(le.sub2)};
  std::vector<dp::ref<dpdoc::Location>> backups;
  std::wstring passed;
  bool afterEnd = false;
  bool first = true;
  for (;;) {
    dp::String unit = startSide ? it->previous(0) : it->next(0);
    if (unit.isNull()) break;
    wchar_t ch = FirstChar(unit);
    int kind;
    if (sentence) {
      kind = ClassifySentenceChar(ch, passed, it.get(), startSide, afterEnd);
    } else {
      // Letters and digits only: a double click at the start of "don't" selects "don".
      kind = std::iswalnum(static_cast<wint_t>(ch)) ? 1 : 0;
    }
    bool firstPdfStart = first && pdf && startSide;
    first = false;
    if (kind == 1 || kind == 2 || kind == 3) {
      dp::ref<dpdoc::Location> position = it->currentPosition();
      if (!position) break;
      dpdoc::ExactPosition pe = position->getExactPosition();
      PositionKey key{pe.position, static_cast<uint64_t>(pe.sub1), static_cast<uint64_t>(pe.sub2)};
      double d = PagePosition_Difference(limit, key);
      // The small margin absorbs rounding, so a character right at the screen edge is still taken.
      bool inside = startSide ? d >= -0.001 : d <= 0.001;
      if (!inside) break;
      // Each earlier edge is kept, so that steps can be undone below.
      backups.push_back(edge);
      edge = position;
      passed.push_back(ch);
      if (kind == 3) break;
      afterEnd = kind == 2;
      continue;
    }
    if (kind == 0) {
      // Because of the shift above, this first unit may lie after the word, so it is passed over
      // instead of ending the walk.
      if (firstPdfStart) continue;
      break;
    }
    // The start side passed a sentence end: step back over the spaces and the mark.
    size_t back = static_cast<size_t>(kind - 4) + 1;
    // A kind of 5 gives two steps to undo. The mark itself was never taken, so it needs none.
    while (back-- > 0 && !backups.empty()) {
      edge = backups.back();
      backups.pop_back();
    }
    break;
  }
  if (!backups.empty() && backups.back() && edge && backups.back()->compare(edge.get()) != 0) {
    bool ok1 = false, ok2 = false;
    int b1 = BoxCount(renderer_.get(), selectionStart_.get(), selectionEnd_.get(), &ok1);
    dp::ref<dpdoc::Location> moved = edge;
    // The edge is set back for a moment, because BoxCount measures the stored selection ends.
    edge = backups.back();
    int b2 = BoxCount(renderer_.get(), selectionStart_.get(), selectionEnd_.get(), &ok2);
    // The last step is taken back only when the selection without it covers more boxes.
    if (!(ok2 && ok1 && b1 < b2)) edge = moved;
  }
}

// Ends the drag and reports the click. When there is a selection the renderer does not see the
// release.
void TMRVU_Reader::HandleMouseUp(int x, int y, int clientX, int clientY, const TMRVP_Rect& viewRect,
                                 int modifiers) {
  if (!IsDocumentOpen()) return;
  // EndDrag clears the flag, so it is read first.
  bool wasSelecting = selecting_;
  if (EndDrag(x, y)) InvalidateOverlays(true);
  bool hasSelection = false;
  {
    KitLock lock(TMRVU_ReaderKitLock);
    hasSelection =
        selectionStart_ && selectionEnd_ && selectionStart_->compare(selectionEnd_.get()) != 0;
  }
  if (hasSelection) {
    // A double click may still become a triple one, so its report waits for the double-click time;
    // single and triple clicks are reported right away.
    if (clickCount_ != 2) {
      ReportClick(x, y, clientX, clientY, wasSelecting, kMouseLeft);
    } else {
      pendingClickX_ = clientX;
      pendingClickY_ = clientY;
      pendingClickSelecting_ = wasSelecting;
      CancelTimer(clickTimer_);
      clickTimer_ = ScheduleTimer(
          mouse_.doubleClickMs, [this] { return OnDoubleClickTimeout(); }, false);
    }
    return;
  }
  if (clientX >= viewRect.left && clientX <= viewRect.right && clientY >= viewRect.top &&
      clientY <= viewRect.bottom) {
    TMRVU_ReaderMouseEvent event(dpdoc::kMouseUp, modifiers, x, y);
    KitLock lock(TMRVU_ReaderKitLock);
    renderer_->handleEvent(&event);
  }
  // Asked again, since handling the event may have closed the document.
  if (IsDocumentOpen()) ReportClick(x, y, clientX, clientY, false, kMouseLeft);
}

// A count still at 2 means that no third press came. The positions saved at the release are used,
// and returning false ends the timer.
bool TMRVU_Reader::OnDoubleClickTimeout() {
  if (clickCount_ == 2) {
    clickTimer_ = nullptr;
    ReportClick(lastPressX_, lastPressY_, pendingClickX_, pendingClickY_, pendingClickSelecting_,
                kMouseLeft);
    clickCount_ = 0;
  }
  clickTimer_ = nullptr;
  return false;
}

void TMRVU_Reader::HandleRightButtonUp(int x, int y, int clientX, int clientY,
                                       const TMRVP_Rect& viewRect) {
  if (clientX >= viewRect.left && clientX <= viewRect.right && clientY >= viewRect.top &&
      clientY <= viewRect.bottom)
    ReportClick(x, y, clientX, clientY, false, kMouseRight);
}

// A click on neither a note nor the selection clears the selection and goes out as OnClick.
// Otherwise OnMouseEvent carries the selected text and the notes hit.
void TMRVU_Reader::ReportClick(int x, int y, int clientX, int clientY, bool selectionMade,
                               TMRVU_MouseButton button) {
  if (!IsDocumentOpen()) return;
  std::vector<int> indexes;
  bool noteHit = IsNoteClicked(x, y, indexes);
  bool inSelection = selectionMade || IsPointInSelection(x, y);
  if (!noteHit && !inSelection) {
    ClearSelection();
    if (readerProvider_) readerProvider_->OnClick(x, y, button == kMouseLeft);
    return;
  }
  dp::ref<dpdoc::Location> start, end;
  GetSelectionLocations(&start, &end);
  std::string text;
  if (start && end) document_->GetText(text, kNoteTextLimit, start.get(), end.get());
  std::vector<TMRVU_AnnotationItem> notes = CollectNoteItems(indexes);
  if (readerProvider_)
    readerProvider_->OnMouseEvent(clientX, clientY, noteHit, inSelection, button, start.get(),
                                  end.get(), text, clickCount_, notes);
}

namespace {
// Collects the indexes of the items whose uid is in the set and whose ends resolve.
class NoteFinder : public TMRVU_INotesIteratorHelper {
 public:
  // Keeps a reference to the set, which must outlive the finder.
  NoteFinder(TMRVU_Document* document, const std::set<std::string>& ids)
      : document_(document), ids_(ids) {}
  void Begin(int) override {}
  bool Visit(int position, const TMRVU_AnnotationItem& item) override {
    if (!ids_.count(item.GetUid())) return true;
    dp::ref<dpdoc::Location> s = document_->GetLocationFromString(item.start.location);
    dp::ref<dpdoc::Location> e = document_->GetLocationFromString(item.end.location);
    if (!s || !e) return true;
    indexes.push_back(position);
    // With several matching notes, the ends of the last one visited remain.
    start = s;
    end = e;
    return true;
  }
  std::vector<int> indexes;
  dp::ref<dpdoc::Location> start, end;

 private:
  TMRVU_Document* document_;
  const std::set<std::string>& ids_;
};
}  // namespace

// Adds to indexes without clearing it. It first looks for rectangles under the point, then maps
// their uids to positions in the annotation list.
bool TMRVU_Reader::IsNoteClicked(unsigned long x, unsigned long y, std::vector<int>& indexes,
                                 dp::ref<dpdoc::Location>* start, dp::ref<dpdoc::Location>* end) {
  if (!IsDocumentOpen()) return false;
  std::set<std::string> ids;
  if (!GetAnnotationIdsAtPoint(ids, static_cast<int>(x), static_cast<int>(y))) return false;
  NoteFinder finder(document_, ids);
  TMRVU_DocumentManager::VisitAnnotations(document_, finder);
  indexes.insert(indexes.end(), finder.indexes.begin(), finder.indexes.end());
  if (finder.indexes.empty()) return false;
  if (start) *start = finder.start;
  if (end) *end = finder.end;
  return true;
}

std::vector<TMRVU_AnnotationItem> TMRVU_Reader::CollectNoteItems(const std::vector<int>& indexes) {
  std::vector<TMRVU_AnnotationItem> out;
  for (int index : indexes) {
    TMRVU_AnnotationItem item;
    if (!TMRVU_DocumentManager::GetAnnotationAt(document_, index, item)) continue;
    // Fills the rectangles of the copy itself, and only for the part on the current screen.
    GetAnnotationItemRects(item.rects, item);
    out.push_back(item);
  }
  return out;
}
