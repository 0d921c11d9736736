/*
 * Computes book overlay colours and blends boxes into a pixel buffer, with the wheel and render
 * scheduling rules beside them. PaintOverlays picks a colour per list, and PaintBoxesOverBook
 * tints each covered pixel by the brightness of the page beneath and blends it into the target.
 */
#include "shell/core/BookPaint.h"

#include <algorithm>
#include <cmath>

namespace lumo::shell {

BookRgb BlendIntoWhite(BookRgb c, int w) {
  if (c == BookRgb{203, 249, 203}) return c;
  // At weight 80, {255, 128, 0} becomes {255, 153, 51}: white gives 51 and the channels add 204,
  // 102 and 0.
  auto ch = [w](int v) { return uint8_t((255 * (100 - w)) / 100 + (v * w) / 100); };
  return {ch(c.r), ch(c.g), ch(c.b)};
}

int BoxAlpha(int kind) { return kind == 1 ? 190 : 110; }

uint32_t TintPixel(BookRgb c, int alpha, uint32_t page) {
  int sum = int(page & 0xFF) + int((page >> 8) & 0xFF) + int((page >> 16) & 0xFF);
  double lum = sum / 765.0;  // a real number: integer division would give only 0 or 1
  int a = int(alpha * lum);
  // The scale never exceeds a / 255, so no channel is larger than the alpha, as premultiplied
  // pixels require. A black page pixel gives 0, which leaves the target's colour unchanged.
  double scale = lum * a / 255.0;
  auto ch = [scale](uint8_t v) { return uint32_t(int(v * scale)); };
  return (uint32_t(a) << 24) | (ch(c.r) << 16) | (ch(c.g) << 8) | ch(c.b);
}

namespace {

// The source is already multiplied by its alpha, so only the destination is weighted: s 110, a 110
// over d 255 gives 110 + 145 = 255.
uint32_t Over(uint32_t src, uint32_t dst) {
  uint32_t a = src >> 24;
  auto ch = [&](int shift) {
    uint32_t s = (src >> shift) & 0xFF, d = (dst >> shift) & 0xFF;
    return std::min<uint32_t>(255, s + d * (255 - a) / 255) << shift;
  };
  return 0xFF000000u | ch(16) | ch(8) | ch(0);
}

}  // namespace

void PaintBoxesOverBook(BookImage& target, const BookImage& page, const std::vector<BookBox>& boxes,
                        BookRgb listColour, int originX, int originY) {
  for (const BookBox& box : boxes) {
    BookRgb colour = box.hasColour ? box.colour : listColour;
    if (colour == BookRgb{255, 255, 255} || box.width == 0 || box.height == 0) continue;
    int alpha = BoxAlpha(box.kind);
    // Edges are truncated, with right and bottom exclusive: x 10.6 and width 5.5 cover columns 10
    // to 15.
    int left = int(box.x), top = int(box.y);
    int right = int(box.x + box.width), bottom = int(box.y + box.height);
    // Page coordinates are view coordinates; the target is offset by the element's origin.
    for (int y = std::max(0, top); y < std::min(bottom, page.height); ++y) {
      for (int x = std::max(0, left); x < std::min(right, page.width); ++x) {
        int tx = x + originX, ty = y + originY;
        // The loops clip to the page only; the origin can still move a pixel outside the target.
        if (tx < 0 || ty < 0 || tx >= target.width || ty >= target.height) continue;
        uint32_t& dst = target.pixels[size_t(ty) * target.width + tx];
        dst = Over(TintPixel(colour, alpha, page.At(x, y)), dst);
      }
    }
  }
}

void PaintOverlays(BookImage& target, const BookImage& page, const BookOverlays& o,
                   BookRgb systemHighlight, int originX, int originY) {
  PaintBoxesOverBook(target, page, o.highlights, BlendIntoWhite({255, 128, 0}, 80), originX,
                     originY);
  PaintBoxesOverBook(target, page, o.searchHits, BlendIntoWhite({255, 255, 0}, 80), originX,
                     originY);
  BookRgb sel = BlendIntoWhite(systemHighlight, 40);
  PaintBoxesOverBook(target, page, o.selection, sel, originX, originY);
  PaintBoxesOverBook(target, page, o.annotations, sel, originX, originY);
}

WheelOutcome WheelStep(int delta, bool ctrl, bool hasDocument, double currentFontSize) {
  WheelOutcome out;
  // Deltas from -29 to 29 give 0 and count as handled; 75 gives 2 steps.
  int q = delta / 30;
  if (q == 0 || !hasDocument) return out;
  if (!ctrl) {
    out.handled = false;
    return out;
  }
  out.changeFont = true;
  out.fontSize = currentFontSize + q;
  return out;
}

void RenderScheduler::Request() {
  if (inFlight_) {
    pending_ = true;
    return;
  }
  // Set before start_ so that a render completing inside the call can clear it again.
  inFlight_ = true;
  start_();
}

void RenderScheduler::Completed() {
  inFlight_ = false;
  if (pending_) {
    // Cleared first, so a request made while the new render starts is not lost.
    pending_ = false;
    Request();
  }
}

}  // namespace lumo::shell
