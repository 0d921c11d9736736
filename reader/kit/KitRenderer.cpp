// Renderers: view settings, screens and page turns, painting into host surfaces, hit tests,
// range boxes and link activation.
#include <algorithm>
#include <cmath>

#include "reader/kit/KitInternal.h"

namespace dpkit {
namespace {

fz_matrix ToFz(const dpdoc::Matrix& m) {
  return fz_make_matrix(static_cast<float>(m.a), static_cast<float>(m.b), static_cast<float>(m.c),
                        static_cast<float>(m.d), static_cast<float>(m.e), static_cast<float>(m.f));
}
dpdoc::Matrix FromFz(const fz_matrix& m) { return {m.a, m.b, m.c, m.d, m.e, m.f}; }

// Holds the boxes of one getRangeInfo() call. They are copies in layout units taken for the screen
// shown at that moment, so a later page turn or font change does not update them.
class RangeInfoImpl : public dpdoc::RangeInfo {
 public:
  std::vector<fz_rect> boxes;
  fz_matrix transform = fz_identity;
  int getBoxCount() override { return static_cast<int>(boxes.size()); }
  bool getBox(int index, int, dpdoc::Rectangle* box) override {
    if (index < 0 || index >= getBoxCount() || !box) return false;
    const fz_rect& r = boxes[index];
    *box = {r.x0, r.y0, r.x1, r.y1};
    return true;
  }
  // All boxes share one transform; the index is only checked for range.
  bool getBoxTransform(int index, dpdoc::Matrix* m) override {
    if (index < 0 || index >= getBoxCount() || !m) return false;
    *m = FromFz(transform);
    return true;
  }
};

// The place in the book is kept in two forms. anchor_ is a text position that survives a new
// layout, while unit_ and page_ name the screen and hold only for the layout in placedKey_.
// Setters that affect layout clear placed_, and settle() finds the screen again from the anchor,
// so it must run before unit_ or page_ is read. Private helpers take no DocGuard themselves; the
// public methods that use them hold it.
class RendererImpl : public dpdoc::Renderer {
 public:
  RendererImpl(std::shared_ptr<DocState> state, dpdoc::RendererClient* client)
      : state_(std::move(state)), client_(client) {
    // placed_ stays false here, so the first call that needs a screen makes settle() find it.
    anchor_ = state_->beginning();
  }

  void setViewport(double width, double height, bool) override {
    DocGuard guard(*state_);
    viewW_ = std::max(1.0, width);
    viewH_ = std::max(1.0, height);
    relaid();
  }
  void setFontSize(double size) override {
    DocGuard guard(*state_);
    fontSize_ = std::clamp(size, 1.0, 200.0);
    relaid();
  }
  void setMargins(double l, double t, double r, double b) override {
    DocGuard guard(*state_);
    margins_ = {std::max(0.0, l), std::max(0.0, t), std::max(0.0, r), std::max(0.0, b)};
    relaid();
  }
  // The matrix only enters ctm(), not the layout key, so the pages keep their breaks and a repaint
  // is enough.
  void setNavigationMatrix(const dpdoc::Matrix& m) override {
    DocGuard guard(*state_);
    nav_ = ToFz(m);
    repaint();
  }
  dpdoc::Matrix getNavigationMatrix() override {
    DocGuard guard(*state_);
    return FromFz(nav_);
  }
  void setDeviceMatrix(const dpdoc::Matrix& m) override {
    DocGuard guard(*state_);
    device_ = ToFz(m);
  }
  void setLayoutOption(int) override {}
  void setRenderingOptions(const void* record, size_t size) override {
    DocGuard guard(*state_);
    const auto* bytes = static_cast<const uint8_t*>(record);
    // A null record gives an empty range whatever size says, which clears the stored options.
    options_.assign(bytes, bytes + (record ? size : 0));
  }
  dpdoc::Rectangle getNaturalSize() override {
    DocGuard guard(*state_);
    if (state_->reflowable()) return {0, 0, viewW_, viewH_};
    settle();
    return pageSize();
  }

  bool navigateToLocation(dpdoc::Location* location) override {
    DocGuard guard(*state_);
    Pos pos;
    if (!LocationPos(location, state_.get(), &pos)) return false;
    goTo(pos);
    return true;
  }
  dp::ref<dpdoc::Location> getCurrentLocation() override {
    DocGuard guard(*state_);
    // This is the anchor, not the start of the screen: after a jump into the middle of a page it
    // is the target itself, and after a page turn it is the first character shown.
    return MakeLocation(state_, anchor_);
  }
  dp::ref<dpdoc::Location> getScreenBeginning() override {
    DocGuard guard(*state_);
    settle();
    return MakeLocation(state_, {unit_, screenStart()});
  }
  dp::ref<dpdoc::Location> getScreenEnd() override {
    DocGuard guard(*state_);
    settle();
    // After a PDF page with text comes the next page's start: its length is not needed.
    if (!state_->reflowable()) {
      // The last shown page, or a page without text, falls through to the general case below.
      int next = state_->shownAfter(unit_);
      if (next >= 0 && state_->hasText(unit_)) return MakeLocation(state_, {next, 0});
    }
    // The list of starts has one entry more than there are pages, so page_ + 1 is valid on the
    // last page too. With starts 0, 900, 1750 the screen of page 1 ends at 1750.
    return MakeLocation(state_, {unit_, starts()[page_ + 1]});
  }
  bool nextPage() override {
    DocGuard guard(*state_);
    settle();
    int u = unit_, p = page_;
    if (!step(&u, &p, true)) return false;
    // The old size has to be taken before unit_ changes, because sizeCheck() compares it with the
    // size of the new page.
    dpdoc::Rectangle before = naturalNow();
    unit_ = u;
    page_ = p;
    turned(before);
    return true;
  }
  bool previousPage() override {
    DocGuard guard(*state_);
    settle();
    int u = unit_, p = page_;
    if (!step(&u, &p, false)) return false;
    dpdoc::Rectangle before = naturalNow();
    unit_ = u;
    page_ = p;
    turned(before);
    return true;
  }
  bool isAtBeginning() override {
    DocGuard guard(*state_);
    settle();
    int u = unit_, p = page_;
    // Tries the step on copies and throws the result away, so blank screens at the edge do not
    // count as somewhere to go.
    return !step(&u, &p, false);
  }
  bool isAtEnd() override {
    DocGuard guard(*state_);
    settle();
    int u = unit_, p = page_;
    return !step(&u, &p, true);
  }

  void paint(int xMin, int yMin, int xMax, int yMax, dpdoc::Surface* surface) override;
  dp::ref<dpdoc::Location> hitTest(double x, double y, int flags) override;
  void handleEvent(dpdoc::Event* event) override;
  dp::ref<dpdoc::RangeInfo> getRangeInfo(dpdoc::Location* start, dpdoc::Location* end) override;

 private:
  // Private because renderers are counted: the last release() deletes them.
  ~RendererImpl() override = default;
  // Identifies the layout. Fixed pages use the default key, so font size and margins have no
  // effect on them. For reflowed text the margins come off the viewport, with 72 as the floor: a
  // width of 600 with side margins of 40 gives 520, but a width of 100 gives 72 instead of 20.
  LayoutKey key() const {
    if (!state_->reflowable()) return {};
    float w = static_cast<float>(std::max(72.0, viewW_ - margins_[0] - margins_[2]));
    float h = static_cast<float>(std::max(72.0, viewH_ - margins_[1] - margins_[3]));
    return {w, h, static_cast<float>(fontSize_)};
  }
  const std::vector<int>& starts() { return state_->pageStarts(key(), unit_); }
  // The offset of the screen's first character; a PDF page's is 0 without reading its text.
  int screenStart() { return state_->reflowable() ? starts()[page_] : 0; }
  // Layout pages of unit u; a PDF page is one.
  int pagesOf(const LayoutKey& k, int u) {
    // The list holds page starts plus the end of the unit, so three entries mean two pages.
    return state_->reflowable() ? static_cast<int>(state_->pageStarts(k, u).size()) - 1 : 1;
  }
  // The screen after (before) page p of unit u, passing over units and pages that show nothing;
  // false at the edge of the book.
  bool step(int* u, int* p, bool forward) {
    LayoutKey k = key();
    int unit = *u, page = *p;
    // Moves at least once and then goes on while the screen reached is blank. The caller's values
    // are written only on success, so a failed step leaves them as they were.
    do {
      int pages = pagesOf(k, unit);
      if (forward && page + 1 < pages) {
        ++page;
      } else if (!forward && page > 0) {
        --page;
      } else {
        unit = forward ? state_->shownAfter(unit) : state_->shownBefore(unit);
        if (unit < 0) return false;
        // Going back enters the previous unit at its last page: from page 0 of a unit whose
        // predecessor has three pages, the step tries page 2 first, then page 1 if that one is
        // blank.
        page = forward ? 0 : pagesOf(k, unit) - 1;
      }
    } while (state_->blankPage(k, unit, page));
    *u = unit;
    *p = page;
    return true;
  }
  std::shared_ptr<PageText> screenText() { return state_->pageText(key(), unit_, page_); }
  // Layout units of the screen to view pixels.
  fz_matrix ctm() {
    // fz_concat applies its left matrix first, so a point goes through the margin or page-origin
    // shift, then nav_, then device_. toLayout() inverts this same product, which keeps hit tests
    // in line with what is painted.
    fz_matrix base = fz_identity;
    if (state_->reflowable()) {
      base = fz_translate(static_cast<float>(margins_[0]), static_cast<float>(margins_[1]));
    } else {
      fz_rect b = state_->pageBounds(unit_);
      // A page box need not start at 0,0; the shift brings its top left corner there.
      base = fz_translate(-b.x0, -b.y0);
    }
    return fz_concat(fz_concat(base, nav_), device_);
  }
  // Finds the screen that shows the anchor after the layout changed.
  void settle() {
    LayoutKey k = key();
    // Cheap when nothing changed, so callers can run it freely. The key is compared as well as the
    // flag.
    if (placed_ && placedKey_ == k) return;
    placed_ = true;
    placedKey_ = k;
    // The normalized copy is used and anchor_ stays untouched. Repeated font or viewport changes
    // therefore start from the same text position and do not drift towards page starts.
    Pos a = state_->normalize(anchor_);
    unit_ = a.unit;
    if (!state_->reflowable()) {
      page_ = 0;
      return;
    }
    const auto& s = starts();
    int pages = static_cast<int>(s.size()) - 1;
    // Pages are half-open ranges, so the end of the unit matches none of them and keeps this
    // default. With starts 0, 900, 1750, 2600 the offset 900 is on page 1, and 2600 gets page 2.
    page_ = pages - 1;
    for (int i = 0; i < pages; ++i) {
      if (s[i] <= a.offset && a.offset < s[i + 1]) {
        page_ = i;
        break;
      }
    }
    // The end of a unit may fall on a page that shows nothing: show the last one that does.
    while (page_ > 0 && state_->blankPage(k, unit_, page_)) --page_;
  }
  void goTo(Pos pos) {
    dpdoc::Rectangle before = naturalNow();
    anchor_ = state_->normalize(pos);
    // The key is unchanged by a jump, so without this settle() would return early and keep the old
    // screen.
    placed_ = false;
    settle();
    sizeCheck(before);
    repaint();
  }
  // The screen moved to (unit_, page_); before is the natural size of the screen it left.
  void turned(const dpdoc::Rectangle& before) {
    anchor_ = state_->normalize({unit_, screenStart()});
    placedKey_ = key();
    sizeCheck(before);
    repaint();
  }
  dpdoc::Rectangle naturalNow() {
    // Before the first placement there is no size to report. A first jump in a fixed-page book
    // therefore compares with zeros and tells the client about the page size.
    if (state_->reflowable() || !placed_) return {};
    return pageSize();
  }
  dpdoc::Rectangle pageSize() {
    fz_rect b = state_->pageBounds(unit_);
    return {0, 0, b.x1 - b.x0, b.y1 - b.y0};
  }
  void sizeCheck(const dpdoc::Rectangle& before) {
    if (state_->reflowable() || !client_) return;
    dpdoc::Rectangle now = naturalNow();
    if (now.xMax != before.xMax || now.yMax != before.yMax) client_->documentSizeChanged();
  }
  // Only marks the screen as stale. The layout is worked out by the next settle(), so several
  // setters in a row need not each paginate the book.
  void relaid() {
    placed_ = false;
    repaint();
  }
  void repaint() {
    if (!client_) return;
    // nav_ is left out because it moves the content inside the viewport, not the viewport itself.
    // Rounding goes outwards so that partly covered pixels are included: 0.5 to 600.2 becomes 0 to
    // 601.
    fz_rect view = fz_transform_rect(
        fz_make_rect(0, 0, static_cast<float>(viewW_), static_cast<float>(viewH_)), device_);
    client_->repaintArea(
        static_cast<int>(std::floor(view.x0)), static_cast<int>(std::floor(view.y0)),
        static_cast<int>(std::ceil(view.x1)), static_cast<int>(std::ceil(view.y1)));
  }
  // Index of the glyph of the screen under (or, with nearest, closest to) a layout point.
  int glyphAt(const PageText& text, fz_point p, bool nearest) {
    // Stays -1 when no glyph contains the point, and with nearest only when the screen has no
    // glyphs at all.
    int best = -1;
    float bestDistance = 0;
    for (size_t i = 0; i < text.glyphs.size(); ++i) {
      const fz_rect& r = text.glyphs[i].box;
      if (fz_is_point_inside_rect(p, r)) return static_cast<int>(i);
      if (!nearest) continue;
      // Each distance is 0 while the point lies within the box on that axis. A glyph 10 units to
      // the side scores 10 and one 4 units above or below scores 16, so the one on the same line
      // wins.
      float dx = p.x < r.x0 ? r.x0 - p.x : p.x > r.x1 ? p.x - r.x1 : 0;
      float dy = p.y < r.y0 ? r.y0 - p.y : p.y > r.y1 ? p.y - r.y1 : 0;
      // Distance across lines weighs more than along a line.
      float d = dx + dy * 4;
      if (best < 0 || d < bestDistance) {
        best = static_cast<int>(i);
        bestDistance = d;
      }
    }
    return best;
  }
  // The result points into text, so the caller has to keep its shared pointer while using the
  // link.
  const PageLink* linkAt(const PageText& text, fz_point p) {
    for (const PageLink& l : text.links)
      if (fz_is_point_inside_rect(p, l.box)) return &l;
    return nullptr;
  }
  fz_point toLayout(double x, double y) {
    return fz_transform_point(fz_make_point(static_cast<float>(x), static_cast<float>(y)),
                              fz_invert_matrix(ctm()));
  }

  std::shared_ptr<DocState> state_;
  // Not owned and may be null, so it is checked before each use. It has to outlive the renderer's
  // calls.
  dpdoc::RendererClient* client_;
  double viewW_ = 600, viewH_ = 800, fontSize_ = 12;
  // Left, top, right, bottom.
  std::vector<double> margins_{0, 0, 0, 0};
  fz_matrix nav_ = fz_identity, device_ = fz_identity;
  std::vector<uint8_t> options_;
  // Where the reader is, independent of layout; changed only by jumps and page turns.
  Pos anchor_;
  int unit_ = 0, page_ = 0;
  bool placed_ = false;
  LayoutKey placedKey_{};
  // Target of the link under the last mouse press, empty when there was none. The text is kept
  // instead of a PageLink pointer because the screen may change before the release.
  std::string pressedLink_;
};

void RendererImpl::paint(int xMin, int yMin, int xMax, int yMax, dpdoc::Surface* surface) {
  DocGuard guard(*state_);
  if (!surface || xMax <= xMin || yMax <= yMin) return;
  int layout = surface->getPixelLayout();
  if (surface->getSurfaceKind() != dpdoc::kSurfaceRaster ||
      (layout != dpdoc::kPixelBGR && layout != dpdoc::kPixelBGRA))
    return;
  size_t stride = 0;
  uint8_t* pixels = surface->checkOut(xMin, yMin, xMax, yMax, &stride);
  // Nothing was checked out, so there is nothing to check in. From here on the function must not
  // return early, or the surface would stay checked out.
  if (!pixels) return;
  settle();
  fz_context* ctx = Ctx();
  fz_matrix m = ctm();
  fz_page* page = state_->loadPage(key(), unit_, page_);
  // Declared outside the lambda so that they can be dropped after it; they stay null if it stopped
  // before creating them.
  fz_pixmap* pix = nullptr;
  fz_device* dev = nullptr;
  int alpha = layout == dpdoc::kPixelBGRA ? 1 : 0;
  int rowBytes = static_cast<int>(stride);
  Try(ctx, [&] {
    // The pixmap wraps the surface's own memory, so drawing lands there directly and dropping the
    // pixmap does not free the pixels.
    pix = fz_new_pixmap_with_data(ctx, fz_device_bgr(ctx), xMax - xMin, yMax - yMin, nullptr, alpha,
                                  rowBytes, pixels);
    // Places the pixmap at its spot in the view. The same matrix then serves any part: painting
    // 100..200 shows exactly that strip of the screen.
    pix->x = xMin;
    pix->y = yMin;
    // Filling with 255 gives white and, in the BGRA layout, full opacity. It is also all that is
    // painted when the page could not be loaded.
    fz_clear_pixmap_with_value(ctx, pix, 255);
    if (page) {
      dev = fz_new_draw_device(ctx, fz_identity, pix);
      fz_run_page(ctx, page, dev, m, nullptr);
      // Closing flushes pending drawing and has to come before the device is dropped.
      fz_close_device(ctx, dev);
    }
  });
  state_->reportMessages();
  if (dev) fz_drop_device(ctx, dev);
  if (pix) fz_drop_pixmap(ctx, pix);
  if (page) fz_drop_page(ctx, page);
  surface->checkIn(pixels);
}

dp::ref<dpdoc::Location> RendererImpl::hitTest(double x, double y, int flags) {
  DocGuard guard(*state_);
  settle();
  auto text = screenText();
  fz_point p = toLayout(x, y);
  int index = glyphAt(*text, p, flags & dpdoc::kHitNearest);
  if (index < 0) return {};
  const fz_rect& r = text->glyphs[index].box;
  // For a glyph from 100 to 110 the middle is 105, so a point at 107 yields the place after the
  // character.
  if ((flags & dpdoc::kHitCaretSide) && p.x > (r.x0 + r.x1) / 2) ++index;
  std::vector<int> offsets = state_->glyphOffsets(key(), unit_, page_);
  // The step past the last glyph may leave the list, so the index is held at the last offset.
  return MakeLocation(state_, {unit_, offsets[std::min<size_t>(index, offsets.size() - 1)]});
}

dp::ref<dpdoc::RangeInfo> RendererImpl::getRangeInfo(dpdoc::Location* start, dpdoc::Location* end) {
  DocGuard guard(*state_);
  Pos s, e;
  if (!LocationPos(start, state_.get(), &s) || !LocationPos(end, state_.get(), &e)) return {};
  // The two ends may come in either order.
  if (e < s) std::swap(s, e);
  settle();
  auto* info = new RangeInfoImpl;
  dp::ref<dpdoc::RangeInfo> result(info);
  // Taken after settle(), since the matrix depends on the current unit.
  info->transform = ctm();
  auto text = screenText();
  std::vector<int> offsets = state_->glyphOffsets(key(), unit_, page_);
  int lastLine = -1;
  for (size_t i = 0; i < text->glyphs.size() && i < offsets.size(); ++i) {
    Pos at = state_->normalize({unit_, offsets[i]});
    // The start is included and the end is not, so an empty range gives no boxes.
    if (at < s || !(at < e)) continue;
    const Glyph& g = text->glyphs[i];
    // Neighbouring glyphs of one line grow a single box. A range over five glyphs of one line and
    // three of the next gives two boxes.
    if (g.line == lastLine && !info->boxes.empty()) {
      info->boxes.back() = fz_union_rect(info->boxes.back(), g.box);
    } else {
      info->boxes.push_back(g.box);
      lastLine = g.line;
    }
  }
  return result;
}

void RendererImpl::handleEvent(dpdoc::Event* event) {
  DocGuard guard(*state_);
  auto* mouse = dynamic_cast<dpdoc::MouseEvent*>(event);
  if (!mouse || !client_) return;
  // The layout may have changed since the last paint; links and glyphs must come from the current
  // screen.
  settle();
  auto text = screenText();
  fz_point p = toLayout(mouse->getX(), mouse->getY());
  const PageLink* link = linkAt(*text, p);
  int type = mouse->getEventType();
  if (type == dpdoc::kMouseMove) {
    dpdoc::CursorInfo info;
    info.kind = link                            ? dpdoc::kCursorHand
                : glyphAt(*text, p, false) >= 0 ? dpdoc::kCursorText
                                                : dpdoc::kCursorArrow;
    client_->showCursorInfo(info);
    return;
  }
  if (type == dpdoc::kMouseDown) {
    pressedLink_ = link ? link->uri : "";
    if (link) mouse->setHandled();
    return;
  }
  if (type != dpdoc::kMouseUp) return;
  std::string uri = link ? link->uri : "";
  // Press and release must meet the same target. Comparing the text lets a link that wraps over
  // two lines work across its boxes, while dragging off a link cancels it.
  bool activate = link && uri == pressedLink_;
  pressedLink_.clear();
  if (!activate) return;
  mouse->setHandled();
  if (fz_is_external_link(Ctx(), uri.c_str())) {
    client_->openLink(dp::String(uri), dp::String());
    return;
  }
  Pos target;
  // An inner target that cannot be resolved is dropped without asking the client, although the
  // event already counts as handled.
  if (!state_->resolveUri(key(), uri.c_str(), &target)) return;
  // The client is asked first and the renderer moves only if it agrees.
  if (client_->confirmInternalJump(dp::String(LocationText(*state_, target)))) goTo(target);
}

}  // namespace

// The new object starts with one reference, which the returned ref adopts. The renderer shares the
// state and so keeps it alive.
dp::ref<dpdoc::Renderer> MakeRenderer(const std::shared_ptr<DocState>& state,
                                      dpdoc::RendererClient* client) {
  return dp::ref<dpdoc::Renderer>(new RendererImpl(state, client));
}

}  // namespace dpkit
