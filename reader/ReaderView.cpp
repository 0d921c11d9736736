// View geometry handed to the kit, repaint requests, overlay invalidation, painting, the screen
// cache and page images.
#include <algorithm>
#include <cmath>

#include "platform/SystemInfo.h"
#include "port/Locks.h"
#include "reader/Document.h"
#include "reader/Reader.h"

namespace {
using KitLock = TMUtil::MutexLock;
// When a ninth page is to be stored, SetSurface first evicts the entry with the lowest stamp.
constexpr size_t kSurfaceCacheSize = 8;
}  // namespace

// Orders the cache keys by their place in the document, not by pointer, so two Location objects
// for the same place find the same cached image. The comparison takes the kit lock itself, so the
// map can be searched without holding it.
bool TMRVU_Reader::LocationLess::operator()(const dp::ref<dpdoc::Location>& a,
                                            const dp::ref<dpdoc::Location>& b) const {
  KitLock lock(TMRVU_ReaderKitLock);
  return a->compare(b.get()) < 0;
}

// Returns the size now in force, so a request for 60 returns 48. A request that clamps to the
// current size changes nothing and keeps the cached images.
double TMRVU_Reader::SetFontSize(double size) {
  size = std::clamp(size, 8.0, 48.0);
  if (size != fontSize_) {
    fontSize_ = size;
    ApplyViewSettings(true);
    screenChanged_ = true;
  }
  return fontSize_;
}

// Returns the margin that was in force before the call, unlike SetFontSize, which returns the new
// value.
int TMRVU_Reader::SetPageMargin(int margin) {
  int previous = pageMargin_;
  if (margin != pageMargin_) {
    pageMargin_ = margin;
    ApplyViewSettings(true);
  }
  return previous;
}

bool TMRVU_Reader::Rotate(int n) {
  if (n == 0) return true;
  if (!IsDocumentOpen()) return false;
  // The remainder keeps the sign of n, so with rotation_ in 0..3 the sum lies in -3..6 and a
  // single correction by 4 is enough. From rotation_ 1, n = -6 adds -2, giving -1 and then 3.
  rotation_ += n % 4;
  if (rotation_ < 0) rotation_ += 4;
  if (rotation_ > 3) rotation_ -= 4;
  // Turning by an even number of quarters, or turning a square page, leaves the outer width and
  // height as they were, so the provider needs no new size.
  if (n % 2 == 0 || naturalWidth_ == naturalHeight_) {
    ApplyViewSettings(false);
  } else {
    // The turned matrix must reach the renderer now: the natural size of the page does not
    // change, so the layout refresh below would not hand it over.
    rotationPending_ = true;
    ApplyViewSettings(false);
    // The natural size is unswapped and unchanged here; rotationPending_ is what makes this call
    // report the exchanged width and height.
    UpdateViewport();
  }
  return true;
}

// Hands rotation, font size, margins and view size to the renderer together. Images drawn under
// the old settings are dropped first. Without a renderer or a valid view nothing is sent; the
// values stay in the members and go out with the next successful call.
void TMRVU_Reader::ApplyViewSettings(bool repaint) {
  if (!renderer_ || !surfaceProxy_ || !surfaceProxy_->IsViewValid()) return;
  ClearSurfaceCache();
  TMRVP_Rect client;
  surfaceProxy_->GetViewRect(client);
  // View pixels become layout units here, and ApplyScaleToRenderer multiplies them back: 1200
  // pixels at scale_ 1.5 are laid out as 800 units.
  float w = static_cast<float>(client.width() / scale_);
  float h = static_cast<float>(client.height() / scale_);
  if (!IsReflowable() && naturalWidth_ > 0) {
    // Fits the page's natural width to the view side it lies along: the width when upright or
    // upside down, the height after a quarter turn. A natural width of 600 in a view 900 units
    // wide gives 1.5.
    double d = (rotation_ % 2 == 0 ? w : h) / naturalWidth_;
    dpdoc::Matrix m;
    // Turning about the origin would move the page to negative coordinates, so the last two
    // numbers shift it back into view. The page's origin lands at (w, 0) for 1, at (w, h) for 2
    // and at (0, h) for 3.
    switch (rotation_) {
      case 0: m = {d, 0, 0, d, 0, 0}; break;
      case 1: m = {0, d, -d, 0, w, 0}; break;
      case 2: m = {-d, 0, 0, -d, w, h}; break;
      default: m = {0, -d, d, 0, 0, h}; break;
    }
    KitLock lock(TMRVU_ReaderKitLock);
    renderer_->setNavigationMatrix(m);
  }
  layoutChanged_ = true;
  {
    KitLock lock(TMRVU_ReaderKitLock);
    renderer_->setFontSize(fontSize_);
    double margin = pageMargin_;
    renderer_->setMargins(margin, margin, margin, margin);
    renderer_->setViewport(w, h, false);
  }
  if (repaint) repaintArea(0, 0, client.width(), client.height());
}

// Adopts the renderer's natural size when it differs from the one last seen, or in any case with
// force, and then sends the view settings again.
void TMRVU_Reader::RefreshLayout(bool force) {
  if (!renderer_) return;
  dpdoc::Rectangle natural;
  {
    KitLock lock(TMRVU_ReaderKitLock);
    natural = renderer_->getNaturalSize();
  }
  double width = natural.xMax - natural.xMin, height = natural.yMax - natural.yMin;
  if (force || width != lastNaturalWidth_ || height != lastNaturalHeight_) {
    lastNaturalWidth_ = naturalWidth_ = width;
    lastNaturalHeight_ = naturalHeight_ = height;
    screenChanged_ = true;
    {
      KitLock lock(TMRVU_ReaderKitLock);
      renderer_->setLayoutOption(0);
    }
    // Must be set before ApplyViewSettings, which divides the view size by it.
    scale_ = IsReflowable() ? 1.0 : TMRVP_GetScreenPointScale();
    ApplyViewSettings(false);
  }
  ApplyScaleToRenderer();
}

// Reports the page size in pixels to the provider when the size has changed or an odd turn is
// pending. A 600 by 800 page at scale_ 1.5 and rotation_ 1 is reported as 1200 by 900.
void TMRVU_Reader::UpdateViewport() {
  if (IsReflowable()) return;
  RefreshLayout(false);
  if (reportedWidth_ != naturalWidth_ || reportedHeight_ != naturalHeight_ || rotationPending_) {
    // Recorded before the callback, so a provider that calls back into this method for the same
    // size does not cause a second report.
    reportedWidth_ = naturalWidth_;
    reportedHeight_ = naturalHeight_;
    rotationPending_ = false;
    if (readerProvider_) {
      if (rotation_ % 2 == 0)
        readerProvider_->OnNaturalSizeChange(naturalWidth_ * scale_, naturalHeight_ * scale_);
      else
        readerProvider_->OnNaturalSizeChange(naturalHeight_ * scale_, naturalWidth_ * scale_);
    }
  }
}

void TMRVU_Reader::ResizeToSurface() {
  if (!surfaceProxy_) return;
  TMRVP_Rect client;
  surfaceProxy_->GetViewRect(client);
  repaintArea(0, 0, client.width(), client.height());
}

void TMRVU_Reader::ApplyScaleToRenderer() {
  if (!renderer_) return;
  KitLock lock(TMRVU_ReaderKitLock);
  renderer_->setDeviceMatrix({scale_, 0, 0, scale_, 0, 0});
}

// Gives the size in the renderer's units, neither multiplied by scale_ nor swapped for rotation,
// unlike the size sent to the provider. Both values are 0 without a renderer.
void TMRVU_Reader::GetViewSize(double& width, double& height) {
  width = height = 0;
  if (!renderer_) return;
  KitLock lock(TMRVU_ReaderKitLock);
  dpdoc::Rectangle natural = renderer_->getNaturalSize();
  width = natural.xMax - natural.xMin;
  height = natural.yMax - natural.yMin;
}

// The area only decides whether anything visible is affected; the whole page image is then
// rendered again. Calls are dropped while an image is being made off screen, and also while an
// earlier request is still running, which stops recursion.
void TMRVU_Reader::repaintArea(int xMin, int yMin, int xMax, int yMax) {
  if (paintSuspended_ || inRepaintRequest_) return;
  inRepaintRequest_ = true;
  if (surfaceProxy_) {
    TMRVP_Rect client;
    surfaceProxy_->GetViewRect(client);
    int w = client.width(), h = client.height();
    // The area must overlap the view by at least one pixel each way: xMin -50 with xMax 0 gives 0
    // < 0 and is ignored.
    bool counts = std::max(xMin, 0) < std::min(w, xMax) && std::max(yMin, 0) < std::min(h, yMax);
    if (counts && document_ && document_->IsOpen()) {
      surfaceProxy_->ScheduleRender();
      RebuildHighlightRects();
      ClearOverlayRects();
    }
  }
  inRepaintRequest_ = false;
}

// Stores left, top, right and bottom cut to whole pixels, the order in which InvalidateOverlays
// unpacks them. The far edge is added up before it is cut: x 10.5 with width 5.75 gives 10 and 16.
void TMRVU_Reader::AddRectsToSet(const std::vector<OverlayRect>& rects,
                                 std::set<std::tuple<int, int, int, int>>& set) {
  for (const OverlayRect& r : rects)
    set.insert({static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.x + r.width),
                static_cast<int>(r.y + r.height)});
}

// A partial update invalidates both the places where overlays were drawn and those where they are
// now, so that moved or removed ones are wiped. The set merges equal rectangles. Each drawn list
// may be overwritten only after its old contents are in the set.
bool TMRVU_Reader::InvalidateOverlays(bool full) {
  if (!surfaceProxy_) return true;
  if (full) {
    drawnAnnotationRects_ = annotationRects_;
    drawnSelectionRects_ = selectionRects_;
    TMRVP_Rect client;
    surfaceProxy_->GetViewRect(client);
    surfaceProxy_->InvalidateArea(client);
  } else {
    std::set<std::tuple<int, int, int, int>> set;
    // Keeps the set from being empty, so one small area is invalidated even when there are no
    // overlays.
    set.insert({1, 2, 3, 4});
    AddRectsToSet(annotationRects_, set);
    AddRectsToSet(drawnAnnotationRects_, set);
    drawnAnnotationRects_ = annotationRects_;
    AddRectsToSet(selectionRects_, set);
    AddRectsToSet(drawnSelectionRects_, set);
    drawnSelectionRects_ = selectionRects_;
    for (const auto& [l, t, r, b] : set) surfaceProxy_->InvalidateArea({l, t, r, b});
  }
  surfaceProxy_->ScheduleRedraw();
  return true;
}

void TMRVU_Reader::PaintRect(int xMin, int yMin, int xMax, int yMax, dpdoc::Surface* surface) {
  if (!renderer_) return;
  {
    KitLock lock(TMRVU_ReaderKitLock);
    renderer_->paint(xMin, yMin, xMax, yMax, surface);
  }
  // Runs after the paint and outside the lock scope, so the overlays are computed for the page
  // just drawn.
  RefreshOverlays();
}

void TMRVU_Reader::RefreshOverlays() {
  UpdateSearchHits();
  RebuildSelectionRects();
  UpdateAnnotationBoundingBoxes();
}

void TMRVU_Reader::Repaint(bool force) {
  if (force || screenChanged_) {
    // The flag stays set when ReportScreen fails, so the next call tries again.
    if (ReportScreen()) screenChanged_ = false;
  }
}

// --- Screen cache -------------------------------------------------------------------------------

void TMRVU_Reader::RemoveCacheEntry(
    std::map<dp::ref<dpdoc::Location>, TMRVU_Surface*, LocationLess>::iterator it) {
  // The stamp is keyed by the raw pointer that the map entry owns, so it has to go before the
  // entry is erased.
  surfaceStamps_.erase(it->first.get());
  TMRVP_SurfaceRegistry::Release(it->second);
  // Erasing the entry drops a reference to a kit object, hence the lock.
  KitLock lock(TMRVU_ReaderKitLock);
  surfaceCache_.erase(it);
}

// Entries go one at a time because each holds a surface reference that a plain clear() would not
// release.
void TMRVU_Reader::ClearSurfaceCache() {
  while (!surfaceCache_.empty()) RemoveCacheEntry(surfaceCache_.begin());
  surfaceStamps_.clear();
}

// Finds the image of the page the renderer is on now. The caller receives its own reference and
// must release it. A hit renews the stamp, which makes eviction go by last use.
TMRVU_Surface* TMRVU_Reader::GetSurface() {
  if (!renderer_) return nullptr;
  dp::ref<dpdoc::Location> key;
  {
    KitLock lock(TMRVU_ReaderKitLock);
    key = renderer_->getScreenBeginning();
  }
  if (!key) return nullptr;
  auto it = surfaceCache_.find(key);
  if (it == surfaceCache_.end()) return nullptr;
  surfaceStamps_[it->first.get()] = surfaceCounter_++;
  TMRVP_SurfaceRegistry::AddRef(it->second);
  return it->second;
}

// Files the image under the renderer's current page, so call it before navigating away. The cache
// adds its own reference and the caller keeps the one it has.
void TMRVU_Reader::SetSurface(TMRVU_Surface* surface) {
  if (!renderer_) return;
  dp::ref<dpdoc::Location> key;
  {
    KitLock lock(TMRVU_ReaderKitLock);
    key = renderer_->getScreenBeginning();
  }
  if (!key) return;
  auto it = surfaceCache_.find(key);
  // Only a new page can push out an old one; replacing an image does not grow the map. With stamps
  // 5, 2 and 9 the entry stamped 2 goes.
  if (it == surfaceCache_.end() && surfaceCache_.size() >= kSurfaceCacheSize) {
    auto oldest = surfaceCache_.begin();
    for (auto e = surfaceCache_.begin(); e != surfaceCache_.end(); ++e)
      if (surfaceStamps_[e->first.get()] < surfaceStamps_[oldest->first.get()]) oldest = e;
    RemoveCacheEntry(oldest);
  }
  // Taken before the old surface is released, so storing the same surface again cannot drop its
  // count to zero in between.
  TMRVP_SurfaceRegistry::AddRef(surface);
  if (it != surfaceCache_.end()) {
    // The entry keeps its own key reference; the new key goes when this function ends.
    TMRVP_SurfaceRegistry::Release(it->second);
    it->second = surface;
  } else {
    it = surfaceCache_.emplace(key, surface).first;
  }
  surfaceStamps_[it->first.get()] = surfaceCounter_++;
  KitLock lock(TMRVU_ReaderKitLock);
  // Cleared by hand because the lock, declared later, would otherwise be gone before key is
  // destroyed.
  key = {};
}

// --- Page images --------------------------------------------------------------------------------

bool TMRVU_Reader::RenderPageImage(const std::string& path, TMRVP_Rect& rect) {
  if (!document_ || !document_->IsOpen() || !renderer_) return false;
  paintSuspended_ = true;
  KitLock lock(TMRVU_ReaderKitLock);
  // Page n is addressed as n + 0.1, so this is the first page.
  dp::ref<dpdoc::Location> first = document_->GetLocationForPosition(0.1);
  if (first) renderer_->navigateToLocation(first.get());
  dpdoc::Rectangle natural = renderer_->getNaturalSize();
  double nw = natural.xMax - natural.xMin, nh = natural.yMax - natural.yMin;
  double boxW = nw, boxH = nh;
  // Reflowable text gets a box 300 units wide with the natural proportions: 600 by 900 becomes 300
  // by 450. A zero width gives a zero height, and nothing is drawn.
  if (IsReflowable()) {
    boxW = 300;
    boxH = nw > 0 ? nh * 300 / nw : 0;
  }
  bool result = false;
  if (boxW > 0 && boxH > 0) {
    float tw = static_cast<float>(rect.width() / scale_),
          th = static_cast<float>(rect.height() / scale_);
    // The smaller factor lets the whole box fit. With scale_ 1, a box of 300 by 600 in a 150 by
    // 150 target gives 0.25, and rect shrinks to 75 by 150.
    double s = std::min(th / boxH, tw / boxW);
    renderer_->setNavigationMatrix({s, 0, 0, s, 0, 0});
    rect.right = static_cast<int>(s * boxW);
    rect.bottom = static_cast<int>(s * boxH);
    renderer_->setLayoutOption(0);
    renderer_->setFontSize(9);
    renderer_->setMargins(15, 15, 15, 15);
    renderer_->setViewport(boxW, boxH, false);
    result = TMRVP_DrawPageImage(rect, path, renderer_.get(), true, nullptr);
  }
  paintSuspended_ = false;
  return result;
}

bool TMRVU_Reader::RenderSnapshotImage(const std::string& locationText, int pageIndex,
                                       const std::string& offset, const std::string& path,
                                       const TMRVU_SnapshotCrop* crop) {
  if (!document_ || !document_->IsOpen() || !renderer_) return false;
  // Held to the end, so no other holder of the lock can move the renderer between navigating,
  // drawing and going back. GetSurface and SetSurface take it again on this thread, so it must
  // allow nesting.
  KitLock lock(TMRVU_ReaderKitLock);
  dp::ref<dpdoc::Location> kept = renderer_->getCurrentLocation();
  if (!kept) return false;
  dp::ref<dpdoc::Location> target;
  if (pageIndex == -1) {
    if (!locationText.empty()) target = document_->GetLocationFromString(locationText);
  } else {
    target = document_->GetLocationForPosition(pageIndex + 0.1);
  }
  if (!target) return false;
  TMRVP_Rect client;
  if (surfaceProxy_) surfaceProxy_->GetViewRect(client);
  dpdoc::Rectangle n1 = renderer_->getNaturalSize();
  // Set only after the last early return; from here the code runs through to the line that clears
  // it.
  paintSuspended_ = true;
  renderer_->navigateToLocation(target.get());
  bool draw = true;
  // Any text other than "forward" means the previous page. If there is no such page, nothing is
  // drawn, but the position is still restored.
  if (!offset.empty())
    draw = offset == "forward" ? renderer_->nextPage() : renderer_->previousPage();
  bool result = false;
  if (draw) {
    TMRVP_Rect rect = client;
    TMRVU_Surface* surface = nullptr;
    bool cachedPath = false;
    if (crop) {
      rect = {crop->left, crop->top, crop->right, crop->bottom};
    } else {
      // A page of another size keeps the zoom of the page on view: 800 pixels for 400 units gives
      // k = 2, so a 500 by 300 page becomes 1000 by 600. Such images, like cropped ones, bypass
      // the cache.
      dpdoc::Rectangle n2 = renderer_->getNaturalSize();
      double w1 = n1.xMax - n1.xMin, h1 = n1.yMax - n1.yMin;
      double w2 = n2.xMax - n2.xMin, h2 = n2.yMax - n2.yMin;
      if (w2 != w1 || h2 != h1) {
        double k = w1 > 0 ? client.width() / w1 : 1.0;
        rect = {0, 0, static_cast<int>(w2 * k), static_cast<int>(h2 * k)};
      } else {
        surface = GetSurface();
        cachedPath = true;
      }
    }
    result = TMRVP_DrawPageImage(rect, path, renderer_.get(), false, &surface);
    // A surface handed back carries one reference for us: the cache takes its own.
    if (surface) {
      // Must happen before navigating back, because SetSurface takes its key from the renderer's
      // current page.
      if (result && cachedPath) SetSurface(surface);
      TMRVP_SurfaceRegistry::Release(surface);
    }
  }
  // Repaints are still suspended here, so the jump back does not disturb the view.
  renderer_->navigateToLocation(kept.get());
  paintSuspended_ = false;
  return result;
}
