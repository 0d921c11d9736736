// The book window's pixel work that needs no display: the box colours, the tinted boxes
// blended over the page image, the wheel rule and the one-render-in-flight scheduling.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace lumo::shell {

struct BookRgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const BookRgb&) const = default;
};

// Per channel 255*(100-w)/100 + c*w/100, each quotient truncated; the range green stays as is.
BookRgb BlendIntoWhite(BookRgb colour, int weight);

struct BookBox {
  double x = 0, y = 0, width = 0, height = 0;
  bool hasColour = false;  // otherwise the list's colour applies
  BookRgb colour;
  int kind = 0;  // 1 marks a strong box
};

// 190 for a strong box, else 110.
int BoxAlpha(int kind);

// A 32-bit pixel image, 0xAARRGGBB per pixel, rows of `width` pixels.
struct BookImage {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  BookImage() = default;
  BookImage(int w, int h, uint32_t fill) : width(w), height(h), pixels(size_t(w) * h, fill) {}
  uint32_t At(int x, int y) const { return pixels[size_t(y) * width + x]; }
};

// The premultiplied tint pixel for one page pixel: the page's luminance (a real number in
// 0..1) scales the alpha, so dark text under a box stays uncovered and paper takes the tint.
uint32_t TintPixel(BookRgb colour, int alpha, uint32_t pagePixel);

// Draws the boxes over target (which already holds the page copy at originX/Y), reading the
// luminance from page. Skips white and empty boxes.
void PaintBoxesOverBook(BookImage& target, const BookImage& page, const std::vector<BookBox>& boxes,
                        BookRgb listColour, int originX, int originY);

// The four lists in the order they are drawn, with their colours.
struct BookOverlays {
  std::vector<BookBox> highlights, searchHits, selection, annotations;
};
void PaintOverlays(BookImage& target, const BookImage& page, const BookOverlays& overlays,
                   BookRgb systemHighlight, int originX, int originY);

// Wheel: q = delta / 30 truncated. handled=false lets the page scroll.
struct WheelOutcome {
  bool handled = true;
  bool changeFont = false;
  double fontSize = 0;
};
WheelOutcome WheelStep(int delta, bool ctrl, bool hasDocument, double currentFontSize);

// One render in flight: a request while one runs is remembered and started once, when the
// running one completes.
class RenderScheduler {
 public:
  explicit RenderScheduler(std::function<void()> start) : start_(std::move(start)) {}
  void Request();
  // The running render finished; starts the coalesced one when there is one.
  void Completed();
  bool InFlight() const { return inFlight_; }

 private:
  std::function<void()> start_;
  bool inFlight_ = false;
  bool pending_ = false;
};

}  // namespace lumo::shell
