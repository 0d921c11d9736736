// Range rectangles, the selection, highlights and the annotation highlights of the screen.
#include <algorithm>
#include <atomic>
#include <cctype>

#include "platform/AppDataLayout.h"
#include "platform/SystemInfo.h"
#include "port/Locks.h"
#include "reader/Document.h"
#include "reader/Reader.h"

namespace {

using KitLock = TMUtil::MutexLock;

// Atomic, so the colours can be read and set without the kit lock. A new value is picked up when
// rectangles are next built; those already built keep theirs.
std::atomic<uint32_t> g_findColour{0x99FF8000};
std::atomic<uint32_t> g_findAllColour{0x99FFFF00};

}  // namespace

uint32_t TMRVU_GetFindColor() { return g_findColour.load(); }
void TMRVU_SetFindColor(uint32_t colour) { g_findColour.store(colour); }
uint32_t TMRVU_GetFindAllColor() { return g_findAllColour.load(); }
void TMRVU_SetFindAllColor(uint32_t colour) { g_findAllColour.store(colour); }

// --- OverlayRect --------------------------------------------------------------------------------

OverlayRect::OverlayRect(double left, double top, double w, double h)
    : x(left),
      y(top),
      width(w),
      height(h),
      rawX(left),
      rawY(top),
      savedBox{left, top, w, h, left, top},
      colour(TMRVU_GetFindColor()) {}

// Underlines are drawn as a thin strip, but the mouse should find the whole text box, so the box
// saved before thinning wins when there is one.
OverlayBox OverlayRect::HitBox() const {
  if (hasSavedBox) return savedBox;
  return {x, y, width, height, rawX, rawY};
}

// Points on the border do not count: a box at x 10 with width 5 is hit from 11 to 14 in whole
// pixels, not at 10 or 15.
bool OverlayRect::Contains(double px, double py) const {
  OverlayBox b = HitBox();
  return px > b.x && px < b.x + b.width && py > b.y && py < b.y + b.height;
}

// A handle is a strip 4 units wide along the edge where the range begins or ends. An end cut off
// by the screen has no handle, because the real end of the range lies elsewhere.
bool OverlayRect::HitsHandle(bool isStart, double px, double py) const {
  if (isStart ? startClipped : endClipped) return false;
  OverlayBox b = HitBox();
  double left = b.x, top = b.y, right = b.x + b.width, bottom = b.y + b.height;
  auto inX = [&](double lo, double hi) { return px >= lo && px < hi; };
  auto inY = [&](double lo, double hi) { return py >= lo && py < hi; };
  // Which edge carries the handle turns with the page.
  int edge = (rotation % 4 + 4) % 4;
  // The end handle sits on the opposite edge. Unrotated, the start is on the left (0) and the end
  // on the right (2); at rotation 1 they are on the top (1) and the bottom (3).
  if (!isStart) edge = (edge + 2) % 4;
  switch (edge) {
    case 0: return inX(left, left + 4) && inY(top, bottom);
    case 1: return inX(left, right) && inY(top, top + 4);
    case 2: return inX(right - 4, right) && inY(top, bottom);
    default: return inX(left, right) && inY(bottom - 4, bottom);
  }
}

// --- Ranges -------------------------------------------------------------------------------------

bool TMRVU_CompareLocationRanges(bool* startOnScreen, dpdoc::Location* a, dpdoc::Location* b,
                                 dpdoc::Location* c, dpdoc::Location* d, bool* endBeyond) {
  // The flags are cleared before the null check, so a caller never reads a stale value when a
  // location is missing.
  if (startOnScreen) *startOnScreen = false;
  if (endBeyond) *endBeyond = false;
  if (!a || !b || !c || !d) return false;
  KitLock lock(TMRVU_ReaderKitLock);
  if (startOnScreen) *startOnScreen = b->compare(a) <= 0;
  if (endBeyond) *endBeyond = c->compare(d) <= 0;
  // GetRangeRects passes range start, screen start, screen end, range end. For a range 10-50 on a
  // screen 30-80 this tests 10 < 80 and 30 <= 50, so they overlap; startOnScreen is false because
  // 30 <= 10 fails, and endBeyond is false because 80 <= 50 fails. The visible part is then 30-50.
  return a->compare(c) < 0 && b->compare(d) <= 0;
}

// Shared by the find hits, the selection, highlights and annotations. It cuts the range to the
// screen, asks the renderer for its boxes and appends one rectangle for each usable box. Existing
// entries in out are kept, so callers that want a fresh list clear it first. False means that
// nothing was added.
bool TMRVU_Reader::GetRangeRects(const std::string& id, dpdoc::Location* start,
                                 dpdoc::Location* end, std::vector<OverlayRect>& out,
                                 uint32_t colour, int style) {
  if (!IsDocumentOpen() || !start || !end) return false;
  // Held to the end of the method. TMRVU_CompareLocationRanges takes the same lock again, so the
  // lock has to allow re-entry by its owner.
  KitLock lock(TMRVU_ReaderKitLock);
  // An empty range or one with its ends swapped gives no rectangles.
  if (start->compare(end) >= 0) return false;
  if (colour == 0) colour = kDefaultRangeColour;
  dp::ref<dpdoc::Location> screenStart = renderer_->getScreenBeginning();
  dp::ref<dpdoc::Location> screenEnd = renderer_->getScreenEnd();
  if (!screenStart || !screenEnd) return false;
  bool startOnScreen = false, endBeyond = false;
  if (!TMRVU_CompareLocationRanges(&startOnScreen, start, screenStart.get(), screenEnd.get(), end,
                                   &endBeyond))
    return false;
  dpdoc::Location* from = startOnScreen ? start : screenStart.get();
  dpdoc::Location* to = endBeyond ? screenEnd.get() : end;
  dp::ref<dpdoc::RangeInfo> info = renderer_->getRangeInfo(from, to);
  if (!info) return false;
  bool reflowable = IsReflowable();
  size_t first = out.size();
  int count = info->getBoxCount();
  for (int i = 0; i < count; ++i) {
    dpdoc::Rectangle box;
    if (!info->getBox(i, 1, &box)) continue;
    dpdoc::Matrix m;
    if (!info->getBoxTransform(i, &m)) m = dpdoc::Matrix();
    // A box without width would show nothing and could not be hit.
    if (box.xMax == box.xMin) continue;
    // Two opposite corners go through the matrix, and min and max then put them in order, because
    // a turned page can swap them. With a=0, b=1, c=-1, d=0, e=100, f=0 the box (10,20)-(30,40)
    // gives the corners (80,10) and (60,30), so left is 60, top is 10 and both sides are 20.
    double x1 = m.a * box.xMin + m.c * box.yMin + m.e, y1 = m.b * box.xMin + m.d * box.yMin + m.f;
    double x2 = m.a * box.xMax + m.c * box.yMax + m.e, y2 = m.b * box.xMax + m.d * box.yMax + m.f;
    double left = std::min(x1, x2), right = std::max(x1, x2);
    double top = std::min(y1, y2), bottom = std::max(y1, y2);
    OverlayRect r(left, top, right - left, bottom - top);
    r.rotation = rotation_;
    r.transform = {m.a, m.b, m.c, m.d, m.e, m.f};
    // The raw values are the box corner before the transform. The constructor filled them with the
    // screen position, so they are replaced here and in the saved box as well.
    r.rawX = box.xMin;
    r.rawY = reflowable ? box.yMin : box.yMax;
    r.savedBox.rawX = r.rawX;
    r.savedBox.rawY = r.rawY;
    r.colour = colour;
    r.style = style;
    r.id = id;
    out.push_back(r);
  }
  info = {};
  if (out.size() == first) return false;
  // Only the rectangles added by this call are marked, which is why their first index was
  // remembered. A single rectangle can carry both flags, and HitsHandle then offers no handle on
  // either side.
  out[first].startClipped = !startOnScreen;
  out.back().endClipped = endBeyond;
  return true;
}

// Replaces the content of out, unlike GetRangeRects. The colour 0 selects the default range
// colour.
bool TMRVU_Reader::GetBoundingBoxes(const PagePosition& start, const PagePosition& end,
                                    const std::string& id, std::vector<OverlayRect>& out) {
  out.clear();
  if (!IsDocumentOpen()) return false;
  dp::ref<dpdoc::Location> s = PagePosition_GetKitLocation(start, document_);
  dp::ref<dpdoc::Location> e = PagePosition_GetKitLocation(end, document_);
  return GetRangeRects(id, s.get(), e.get(), out, 0, 0);
}

bool TMRVU_Reader::GetAnnotationItemRects(std::vector<OverlayRect>& out,
                                          const TMRVU_AnnotationItem& item) {
  out.clear();
  if (!IsDocumentOpen()) return false;
  dp::ref<dpdoc::Location> s = PagePosition_GetKitLocation(item.start, document_);
  dp::ref<dpdoc::Location> e = PagePosition_GetKitLocation(item.end, document_);
  return GetRangeRects("", s.get(), e.get(), out, TMRVU_GetHighlightColor(), 0);
}

// --- Selection ----------------------------------------------------------------------------------

void TMRVU_Reader::ReleaseSelectionLocations() {
  KitLock lock(TMRVU_ReaderKitLock);
  selectionStart_ = {};
  selectionEnd_ = {};
  selectionAnchor_ = {};
  dragFocus_ = {};
}

// The result tells whether both ends were set, so it is read before they are released. Overlays
// are redrawn only if rectangles were showing.
bool TMRVU_Reader::ClearSelection() {
  bool existed = selectionStart_ && selectionEnd_;
  selecting_ = false;
  ReleaseSelectionLocations();
  if (!selectionRects_.empty()) {
    selectionRects_.clear();
    InvalidateOverlays(true);
  }
  return existed;
}

// ClearSelection drops the stored ends first, so the caller must hold its own references to start
// and end. The anchor is placed at the start.
void TMRVU_Reader::SelectRange(dpdoc::Location* start, dpdoc::Location* end) {
  ClearSelection();
  if (!document_) return;
  selectionAnchor_ = document_->ResolveLocation(start);
  selectionStart_ = document_->ResolveLocation(start);
  selectionEnd_ = document_->ResolveLocation(end);
  GetRangeRects("", start, end, selectionRects_, TMRVU_GetHighlightColor(), 0);
  if (!selectionRects_.empty()) InvalidateOverlays(true);
}

bool TMRVU_Reader::SetSelection(const PagePosition& start, const PagePosition& end) {
  if (!document_) return false;
  dp::ref<dpdoc::Location> s = PagePosition_GetKitLocation(start, document_);
  dp::ref<dpdoc::Location> e = PagePosition_GetKitLocation(end, document_);
  if (!s || !e) return false;
  SelectRange(s.get(), e.get());
  return true;
}

// Hands out new locations made from the bookmarks rather than the stored ones. Both outputs are
// emptied first, so they are null whenever this fails. A selection whose ends are equal counts as
// none.
bool TMRVU_Reader::GetSelectionLocations(dp::ref<dpdoc::Location>* start,
                                         dp::ref<dpdoc::Location>* end) {
  if (start) *start = {};
  if (end) *end = {};
  if (!document_ || !document_->GetKitDocument()) return false;
  KitLock lock(TMRVU_ReaderKitLock);
  if (!selectionStart_ || !selectionEnd_ || selectionStart_->compare(selectionEnd_.get()) == 0)
    return false;
  dpdoc::Document* kit = document_->GetKitDocument();
  if (start) *start = kit->getLocationFromBookmark(selectionStart_->getBookmark());
  if (end) *end = kit->getLocationFromBookmark(selectionEnd_->getBookmark());
  return true;
}

// Both ends of the selection count as inside.
bool TMRVU_Reader::IsPointInSelection(int x, int y) {
  if (!IsDocumentOpen()) return false;
  KitLock lock(TMRVU_ReaderKitLock);
  dp::ref<dpdoc::Location> at = renderer_->hitTest(x, y, 2);
  if (!at) return false;
  dp::ref<dpdoc::Location> s, e;
  if (!GetSelectionLocations(&s, &e)) return false;
  return at->compare(s.get()) >= 0 && at->compare(e.get()) <= 0;
}

bool TMRVU_Reader::IsSelectionOnScreen() {
  dp::ref<dpdoc::Location> screenStart, screenEnd, s, e;
  GetCurrentScreenLocations(screenStart, screenEnd);
  if (!screenStart || !screenEnd || !GetSelectionLocations(&s, &e)) return false;
  KitLock lock(TMRVU_ReaderKitLock);
  // Merely touching the top of the screen is enough: a selection 10-30 on a screen 30-60 passes,
  // since 10 < 60 and 30 <= 30.
  return s->compare(screenEnd.get()) < 0 && screenStart->compare(e.get()) <= 0;
}

// With no selection GetRangeRects refuses the null ends, and the list simply stays empty.
void TMRVU_Reader::RebuildSelectionInColour() {
  selectionRects_.clear();
  GetRangeRects("", selectionStart_.get(), selectionEnd_.get(), selectionRects_,
                TMRVU_GetHighlightColor(), 0);
}

// True means that a selection exists, not that part of it is on the screen.
bool TMRVU_Reader::RebuildSelectionRects() {
  if (!selectionStart_ || !selectionEnd_) return false;
  RebuildSelectionInColour();
  return true;
}

ReturnCode TMRVU_Reader::CopySelectionToClipboard(const std::string& pages) {
  dp::ref<dpdoc::Location> s, e;
  if (!document_ || !GetSelectionLocations(&s, &e))
    return ReturnCode(kReturnCode_NoTextSelected, __FILE__, __LINE__);
  return document_->CopySelectionToClipboard(s.get(), e.get(), pages);
}

// --- Highlights ---------------------------------------------------------------------------------

bool TMRVU_Reader::AddHighlightRange(dpdoc::Location* start, dpdoc::Location* end,
                                     uint32_t colour) {
  if (!start || !end) return false;
  highlightStarts_.push_back(dp::ref<dpdoc::Location>::share(start));
  highlightEnds_.push_back(dp::ref<dpdoc::Location>::share(end));
  uint32_t c = colour ? colour : TMRVU_GetFindColor();
  std::vector<OverlayRect> rects;
  bool any = GetRangeRects("", start, end, rects, c, 0);
  // GetRangeRects replaces a colour of 0 by its default; if the find colour itself is set to 0,
  // this puts it back.
  for (OverlayRect& r : rects) r.colour = c;
  highlightRects_.insert(highlightRects_.end(), rects.begin(), rects.end());
  InvalidateOverlays(true);
  return any;
}

bool TMRVU_Reader::AddHighlight(const PagePosition& start, const PagePosition& end,
                                uint32_t colour) {
  if (!document_) return false;
  dp::ref<dpdoc::Location> s = PagePosition_GetKitLocation(start, document_);
  dp::ref<dpdoc::Location> e = PagePosition_GetKitLocation(end, document_);
  if (!s || !e) return false;
  // The highlight also becomes the current find range, so a later FindText that is not fresh
  // continues from here.
  KitRange_Clear(findRange_);
  findRange_.start = s;
  findRange_.end = e;
  return AddHighlightRange(s.get(), e.get(), colour);
}

// Forgets the current find range as well, so a caller that wants to search on from it must copy
// the location first, as FindText does.
void TMRVU_Reader::ClearHighlights() {
  highlightRects_.clear();
  KitRange_Clear(findRange_);
  KitLock lock(TMRVU_ReaderKitLock);
  highlightStarts_.clear();
  highlightEnds_.clear();
}

// Computes the rectangles again for the current screen from the stored locations. Colours are not
// stored with the locations; they are carried over from the old rectangles.
bool TMRVU_Reader::RebuildHighlightRects() {
  if (highlightStarts_.empty() || highlightStarts_.size() != highlightEnds_.size() || !document_ ||
      !document_->IsOpen())
    return false;
  std::vector<OverlayRect> old = std::move(highlightRects_);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  highlightRects_.clear();
  size_t taken = 0;
  for (size_t i = 0; i < highlightStarts_.size(); ++i) {
    std::vector<OverlayRect> rects;
    GetRangeRects("", highlightStarts_[i].get(), highlightEnds_[i].get(), rects,
                  TMRVU_GetFindColor(), 0);
    for (OverlayRect& r : rects) {
      // Colours go by rectangle order across all highlights. With two old rectangles and three new
      // ones, the third gets the find colour.
      r.colour = taken < old.size() ? old[taken].colour : TMRVU_GetFindColor();
      ++taken;
      highlightRects_.push_back(r);
    }
  }
  // UpdateSearchHits tests the same flag and does nothing after this until it is set again.
  layoutChanged_ = false;
  return true;
}

dp::ref<dpdoc::Location> TMRVU_Reader::GetLocationFromString(const std::string& text) {
  if (!document_) return {};
  KitLock lock(TMRVU_ReaderKitLock);
  return document_->GetLocationFromKitString(dp::String(text));
}

dp::ref<dpdoc::Location> TMRVU_Reader::GetLocationForPosition(double position) {
  if (!document_) return {};
  return document_->GetLocationForPosition(position);
}

// Without an open document both this and IsAtEnd are false.
bool TMRVU_Reader::IsAtStart() {
  if (!IsDocumentOpen()) return false;
  KitLock lock(TMRVU_ReaderKitLock);
  return renderer_->isAtBeginning();
}

bool TMRVU_Reader::IsAtEnd() {
  if (!IsDocumentOpen()) return false;
  KitLock lock(TMRVU_ReaderKitLock);
  return renderer_->isAtEnd();
}

// --- Annotation highlights ----------------------------------------------------------------------

bool TMRVU_Reader::AuthorFilterAccepts(const TMRVU_AnnotationItem& item) const {
  std::string author = item.GetField("author");
  return std::find(annotationAuthorFilter_.begin(), annotationAuthorFilter_.end(), author) !=
         annotationAuthorFilter_.end();
}

// Builds the rectangles in a local list and swaps it in under the lock that the hover and click
// tests also take. The old list is cleared first, so each early return leaves no annotations.
// Darkened copies are lost here and come back with the next ApplyDarkening.
void TMRVU_Reader::UpdateAnnotationBoundingBoxes() {
  {
    KitLock lock(TMRVU_ReaderKitLock);
    annotationRects_.clear();
  }
  if (!IsDocumentOpen()) return;
  dp::ref<dpdoc::Location> screenStart, screenEnd;
  GetCurrentScreenLocations(screenStart, screenEnd);
  if (!screenStart || !screenEnd) return;
  // Copy the items first: the manager's and the collection's locks come before the kit lock.
  std::vector<TMRVU_AnnotationItem> items;
  TMRVU_DocumentManager::GetAnnotations(document_, items);
  std::vector<OverlayRect> rects;
  for (const TMRVU_AnnotationItem& item : items) {
    if (!AuthorFilterAccepts(item)) continue;
    std::string styleText = item.GetField("style");
    int style =
        TMRVU_IsUnderlineHighlightStyle(styleText) && !TMRVU_IsSolidHighlightStyle(styleText) ? 1
                                                                                              : 0;
    uint32_t colour = TMRVU_ParseHexString(item.GetField("color"));
    dp::ref<dpdoc::Location> s = PagePosition_GetKitLocation(item.start, document_);
    dp::ref<dpdoc::Location> e = PagePosition_GetKitLocation(item.end, document_);
    if (s && e) GetRangeRects(item.GetUid(), s.get(), e.get(), rects, colour, style);
  }
  KitLock lock(TMRVU_ReaderKitLock);
  for (OverlayRect& r : rects) {
    if (r.style != 1) continue;
    // Kept before thinning, so that hit tests and darkening still use the full text box.
    r.savedBox = {r.x, r.y, r.width, r.height, r.rawX, r.rawY};
    r.hasSavedBox = true;
    // One line per rotation, to compare them.
    // clang-format off
    switch (r.rotation) {
      // With y 100 and height 20 the line moves to 114.8 and becomes 2 high. The offsets are
      // worked out before the size is overwritten, so that order matters. The other rotations do
      // the same along the axis and side that the turned text needs.
      case 0: r.y += r.height * 74 / 100; r.rawY += r.height * 74 / 100; r.height = r.height * 10 / 100; break;
      case 1: r.x += r.width * 16 / 100; r.rawX += r.width * 16 / 100; r.width = r.width * 10 / 100; break;
      case 2: r.y += r.height * 16 / 100; r.rawY += r.height * 16 / 100; r.height = r.height * 10 / 100; break;
      default: r.x += r.width * 74 / 100; r.rawX += r.width * 74 / 100; r.width = r.width * 10 / 100; break;
    }
    // clang-format on
  }
  annotationRects_ = std::move(rects);
}

void TMRVU_Reader::SetAnnotationAuthorFilter(const std::vector<std::string>& authors) {
  annotationAuthorFilter_ = authors;
  if (IsDocumentOpen()) UpdateAnnotationBoundingBoxes();
  InvalidateOverlays(true);
}

// Does not redraw, unlike SetAnnotationAuthorFilter; the caller has to invalidate the overlays.
void TMRVU_Reader::RefreshAnnotationHighlights() {
  if (IsDocumentOpen()) UpdateAnnotationBoundingBoxes();
}

// An empty uid leaves the set empty, which removes the present darkening.
bool TMRVU_Reader::DarkenAnnotation(const std::string& uid) {
  if (!IsDocumentOpen()) return false;
  std::set<std::string> set;
  if (!uid.empty()) set.insert(uid);
  bool changed = ApplyDarkening(set);
  if (changed) InvalidateOverlays(true);
  return changed;
}

// Only tries the lock, so the pointer does not wait while the kit is busy. If it is taken, the
// darkening stays as it is until a later move.
bool TMRVU_Reader::HoverAnnotations(int x, int y) {
  KitLock lock(TMRVU_ReaderKitLock, true);
  if (!lock.IsHeld()) return false;
  std::set<std::string> ids;
  for (const OverlayRect& r : annotationRects_)
    if (r.Contains(x, y)) ids.insert(r.id);
  return ApplyDarkening(ids);
}

// A busy lock gives the same answer as an empty spot: false with an empty set.
bool TMRVU_Reader::GetAnnotationIdsAtPoint(std::set<std::string>& out, int x, int y) {
  out.clear();
  KitLock lock(TMRVU_ReaderKitLock, true);
  if (!lock.IsHeld()) return false;
  for (const OverlayRect& r : annotationRects_)
    if (r.Contains(x, y)) out.insert(r.id);
  return !out.empty();
}

// Darkening adds a second, darkened copy of a rectangle and leaves the plain one in place. With A,
// its copy A' and B in the list and only B wanted, A' is dropped and B' added, giving A, B, B'. A
// second call with B finds B' present and reports no change.
bool TMRVU_Reader::ApplyDarkening(const std::set<std::string>& uids) {
  bool changed = false;
  std::set<std::string> darkened;
  std::vector<std::string> toDarken;
  std::vector<OverlayRect> kept;
  for (const OverlayRect& r : annotationRects_) {
    if (r.darkened) {
      // During a selection drag all darkened copies are removed, and the test further down adds no
      // new ones.
      if (selecting_ || !uids.count(r.id)) {
        changed = true;
        continue;
      }
      darkened.insert(r.id);
    } else if (uids.count(r.id)) {
      toDarken.push_back(r.id);
    }
    kept.push_back(r);
  }
  std::set<std::string> listed;
  // Checked after the loop, because copies are appended behind the plain rectangles and may be met
  // later than them.
  for (const std::string& id : toDarken)
    if (!darkened.count(id)) listed.insert(id);
  if (!listed.empty() && !selecting_) {
    std::vector<OverlayRect> copies;
    for (const OverlayRect& r : kept) {
      if (r.darkened || !listed.count(r.id)) continue;
      OverlayRect copy = r;
      // The copy of an underline takes the saved box, so the whole text is darkened rather than
      // the thin line.
      if (r.hasSavedBox) {
        copy.x = r.savedBox.x;
        copy.y = r.savedBox.y;
        copy.width = r.savedBox.width;
        copy.height = r.savedBox.height;
        copy.rawX = r.savedBox.rawX;
        copy.rawY = r.savedBox.rawY;
      }
      copy.darkened = true;
      copy.style = 0;
      copy.colour = kDarkeningColour;
      copies.push_back(copy);
    }
    // The copies are gathered apart, since adding to kept while looping over it would invalidate
    // the loop.
    kept.insert(kept.end(), copies.begin(), copies.end());
    changed = true;
  }
  if (changed) annotationRects_ = std::move(kept);
  return changed;
}
