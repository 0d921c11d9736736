#include "shell/core/BookPaint.h"

#include <gtest/gtest.h>

namespace lumo::shell {
namespace {

TEST(BookPaintTest, BlendTable) {
  struct Case {
    BookRgb in;
    int weight;
    BookRgb out;
  } cases[] = {
      {{255, 128, 0}, 80, {255, 153, 51}},    {{255, 255, 0}, 80, {255, 255, 51}},
      {{51, 153, 255}, 40, {173, 214, 255}},  {{0, 0, 0}, 40, {153, 153, 153}},
      {{203, 249, 203}, 40, {203, 249, 203}},  // the range green is never blended
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BlendIntoWhite(c.in, c.weight), c.out) << int(c.in.r) << "," << c.weight;
  }
}

TEST(BookPaintTest, AlphaFollowsPageLuminance) {
  BookRgb tint{255, 153, 51};
  // Black text keeps no tint, white paper the full alpha of its kind.
  EXPECT_EQ(TintPixel(tint, BoxAlpha(0), 0xFF000000u), 0u);
  EXPECT_EQ(TintPixel(tint, BoxAlpha(1), 0xFFFFFFFFu) >> 24, 190u);
  EXPECT_EQ(TintPixel(tint, BoxAlpha(0), 0xFFFFFFFFu) >> 24, 110u);
  // Mid grey: a real luminance gives part of the alpha, not 0 or all of it.
  uint32_t grey = TintPixel(tint, 190, 0xFF808080u);
  EXPECT_EQ(grey >> 24, uint32_t(int(190 * (3 * 128 / 765.0))));
  EXPECT_GT(grey >> 24, 0u);
  EXPECT_LT(grey >> 24, 190u);
}

TEST(BookPaintTest, BoxesOverPage) {
  BookImage page(20, 10, 0xFFFFFFFFu);
  page.pixels[size_t(2) * 20 + 3] = 0xFF000000u;  // one black text pixel
  BookImage target(30, 20, 0xFF777777u);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) target.pixels[size_t(y + 5) * 30 + x + 4] = page.At(x, y);
  BookOverlays o;
  o.highlights.push_back({2, 1, 5, 3});
  BookBox white{10, 1, 3, 3, true, {255, 255, 255}, 0};
  BookBox empty{10, 6, 0, 3};
  o.searchHits = {white, empty};
  PaintOverlays(target, page, o, {51, 153, 255}, 4, 5);
  EXPECT_EQ(target.At(3 + 4, 2 + 5), 0xFF000000u);  // text stays black
  uint32_t tinted = target.At(2 + 4, 1 + 5);
  EXPECT_NE(tinted, 0xFFFFFFFFu);
  EXPECT_EQ(tinted & 0xFF0000, 0xFF0000u);           // red stays full on white paper
  EXPECT_EQ(target.At(11 + 4, 2 + 5), 0xFFFFFFFFu);  // white box never drawn
  EXPECT_EQ(target.At(0, 0), 0xFF777777u);           // outside the element untouched
}

TEST(BookPaintTest, WheelSteps) {
  struct Case {
    int delta;
    bool ctrl, doc;
    bool handled, font;
    int size;
  } cases[] = {
      {29, true, true, true, false, 0},    {-29, true, true, true, false, 0},
      {120, true, true, true, true, 16},   {-120, true, true, true, true, 8},
      {120, false, true, false, false, 0}, {120, true, false, true, false, 0},
  };
  for (const Case& c : cases) {
    WheelOutcome w = WheelStep(c.delta, c.ctrl, c.doc, 12);
    EXPECT_EQ(w.handled, c.handled) << c.delta;
    EXPECT_EQ(w.changeFont, c.font) << c.delta;
    if (c.font) {
      EXPECT_EQ(w.fontSize, c.size);
    }
  }
}

TEST(BookPaintTest, OneRenderInFlightRequestsCoalesce) {
  int started = 0;
  RenderScheduler s([&] { ++started; });
  s.Request();
  s.Request();
  s.Request();
  EXPECT_EQ(started, 1);
  s.Completed();  // the three later requests became one
  EXPECT_EQ(started, 2);
  EXPECT_TRUE(s.InFlight());
  s.Completed();
  EXPECT_FALSE(s.InFlight());
  EXPECT_EQ(started, 2);
}

}  // namespace
}  // namespace lumo::shell
