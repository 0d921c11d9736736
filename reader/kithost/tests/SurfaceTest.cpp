// The kit's drawing surface, its registry, the back buffer, page images and cursors.
#include <gtest/gtest.h>

#include <algorithm>

#include "reader/kithost/Surface.h"
#include "reader/kit/dpdoc.h"
#include "testsupport/BookFixtures.h"
#include "testsupport/TempDir.h"

namespace {

using lumo::test::TempDir;

// Checks the drawing surface from its memory layout up to a saved page image. The early tests fix
// the row rounding, the bounds rule of checkOut, the counting of shared holders and the growth of
// the back buffer; the last one puts these under a real document, where the renderer paints into a
// surface, the export writes it as PNG and the pixels are read back. A cache pointer carries a
// surface from one export to the next.
TEST(KitSurface, RowsAreRoundedToFourPixelsAndAccessAddressesThePixel) {
  TMRVP_WindowsScreenSurface s(5, 3);
  ASSERT_TRUE(s.IsValid());
  EXPECT_EQ(s.RowPixels(), 8);
  EXPECT_EQ(s.getSurfaceKind(), 0);
  EXPECT_EQ(s.getPixelLayout(), 2);
  EXPECT_EQ(s.queryInterfaceId(), 40);
  EXPECT_EQ(s.getDitheringDepth(0), nullptr);
  size_t stride = 0;
  // Width 5 is rounded to 8 pixels of 3 bytes, giving a stride of 24. Pixel (1, 2) is then (1 + 2
  // * 8) * 3 = 51 bytes from the start.
  EXPECT_EQ(s.checkOut(1, 2, 5, 3, &stride), s.Bits() + (1 + 2 * 8) * 3);
  EXPECT_EQ(stride, 24u);
  // Columns beyond the requested width exist; beyond the row they do not.
  EXPECT_NE(s.checkOut(7, 0, 8, 1, &stride), nullptr);
  EXPECT_EQ(s.checkOut(8, 0, 9, 1, &stride), nullptr);
  EXPECT_EQ(s.checkOut(0, 3, 1, 4, &stride), nullptr);
  // A rectangle that runs past the surface is refused as a whole.
  EXPECT_EQ(s.checkOut(0, 0, 9, 3, &stride), nullptr);
  EXPECT_EQ(s.checkOut(0, 0, 8, 4, &stride), nullptr);
  // Left equals right here, so the rectangle is empty and is refused even though its corner lies
  // inside the surface.
  EXPECT_EQ(s.checkOut(2, 2, 2, 3, &stride), nullptr);
}

TEST(KitSurface, FailedCreationHandsOutNoPixels) {
  // The last pair asks for 2^40 pixels, about three terabytes at 3 bytes a pixel, and more than a
  // 32-bit product can hold. Construction must end in an invalid surface, not in an exception.
  for (auto [w, h] : {std::pair{0, 10}, {10, 0}, {-4, 5}, {1 << 20, 1 << 20}}) {
    TMRVP_WindowsScreenSurface s(w, h);
    EXPECT_FALSE(s.IsValid());
    size_t stride = 99;
    EXPECT_EQ(s.checkOut(0, 0, 1, 1, &stride), nullptr);
    s.FillRect(0, 0, 10, 10, 0xFFFFFF);  // no effect, no fault
  }
}

// Probe sets a flag in its destructor, so the test can tell the moment of deletion without
// touching the freed surface.
TEST(KitSurface, RegistryDeletesWithTheLastHolder) {
  struct Probe : TMRVP_WindowsScreenSurface {
    explicit Probe(bool* gone) : TMRVP_WindowsScreenSurface(4, 4), gone_(gone) {}
    ~Probe() override { *gone_ = true; }
    bool* gone_;
  };
  bool gone = false;
  // Once AddRef has been called the registry owns the object; the test must not delete it, because
  // the Release that reaches 0 does.
  auto* s = new Probe(&gone);
  EXPECT_EQ(TMRVP_SurfaceRegistry::AddRef(s), 1);
  EXPECT_EQ(TMRVP_SurfaceRegistry::AddRef(s), 2);
  EXPECT_EQ(TMRVP_SurfaceRegistry::Release(s), 1);
  EXPECT_FALSE(gone);
  EXPECT_EQ(TMRVP_SurfaceRegistry::Release(s), 0);
  EXPECT_TRUE(gone);
  EXPECT_EQ(TMRVP_SurfaceRegistry::AddRef(nullptr), 0);
  EXPECT_EQ(TMRVP_SurfaceRegistry::Release(nullptr), 0);
  TMRVP_WindowsScreenSurface unknown(2, 2);
  // This surface lives on the stack and was never added, so deleting it would be fatal; the
  // registry answers -1 and leaves it alone.
  EXPECT_EQ(TMRVP_SurfaceRegistry::Release(&unknown), -1);
}

TEST(KitSurface, BackBufferGrowsButNeverShrinks) {
  TMRVP_OffscreenBitmap buffer([] { return TMRVP_Rect{0, 0, 40, 30}; });
  ASSERT_TRUE(buffer.Create(0, 0, 0, 0, 0x0000FF));  // empty: the window's rectangle
  EXPECT_EQ(buffer.Width(), 40);
  EXPECT_EQ(buffer.Height(), 30);
  // Colours are 0x00BBGGRR, so 0x0000FF is red and the 0x00FF00 used below is green.
  EXPECT_EQ(buffer.PixelAt(5, 5), 0x0000FFu);
  TMRVP_WindowsScreenSurface s(10, 10);
  s.FillRect(0, 0, 10, 10, 0x00FF00);
  // The blit covers 2 to 6 in both directions, so (3, 3) turns green while (7, 7) keeps the
  // background, although the source surface has pixels there too.
  s.BlitTo(buffer, 2, 2, 6, 6);
  EXPECT_EQ(buffer.PixelAt(3, 3), 0x00FF00u);
  EXPECT_EQ(buffer.PixelAt(7, 7), 0x0000FFu);
  ASSERT_TRUE(buffer.Create(0, 0, 20, 20, 0xFFFFFF));  // smaller: untouched, contents kept
  EXPECT_EQ(buffer.Width(), 40);
  EXPECT_EQ(buffer.PixelAt(3, 3), 0x00FF00u);
  // One dimension that is too small is enough for a new buffer: 50 exceeds the present width of
  // 40, although the height of 20 would have fitted.
  ASSERT_TRUE(buffer.Create(0, 0, 50, 20, 0xFFFFFF));  // wider: new, filled
  EXPECT_EQ(buffer.Width(), 50);
  EXPECT_EQ(buffer.PixelAt(3, 3), 0xFFFFFFu);
  buffer.Release();
  EXPECT_EQ(buffer.Bits(), nullptr);
}

TEST(KitSurface, CursorKinds) {
  EXPECT_EQ(TMRVP_LoadCursor(31), nullptr);
  EXPECT_EQ(TMRVP_LoadCursor(-1), nullptr);
  EXPECT_STREQ(TMRVP_LoadCursor(21), "default");
  EXPECT_STREQ(TMRVP_LoadCursor(4), "pointer");
  EXPECT_STREQ(TMRVP_LoadCursor(20), "text");
  EXPECT_STREQ(TMRVP_LoadCursor(28), "not-allowed");
  TempDir dir;
  EXPECT_EQ(TMRVP_LoadCursorFromImage(dir.File("none.png"), 1, 1), nullptr);
  EXPECT_EQ(TMRVP_LoadCursorFromImage(dir.Write("bad.png", "not a png"), 1, 1), nullptr);
  // Half-transparent red shows over opaque black.
  auto cursor =
      TMRVP_LoadImageAsBitmap(dir.Write("c.png", lumo::test::SolidPng(8, 6, 255, 0, 0, 128)), 3, 4);
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(cursor->width, 8);
  EXPECT_EQ(cursor->height, 6);
  EXPECT_EQ(cursor->hotX, 3);
  EXPECT_EQ(cursor->hotY, 4);
  // Index 2 is red in BGRA order: 255 * 128 / 255 over black gives 128, with a tolerance of 2 for
  // rounding. The alpha at index 3 is 255 because the blended image is opaque.
  EXPECT_NEAR(cursor->bgra[2], 128, 2);
  EXPECT_EQ(cursor->bgra[0], 0);
  EXPECT_EQ(cursor->bgra[3], 255);
}

// Supplies the callbacks a document and its renderer need, with neutral answers: loading may
// continue, streams pass through unfiltered and no extra resources are offered. It has two client
// bases, so the calls below cast to the one they mean.
struct Host : dpdoc::DocumentClient, dpdoc::RendererClient {
  int queryInterfaceId() override { return 0; }
  dpio::Stream* openResourceStream(const dp::String&, unsigned) override { return nullptr; }
  dpio::Stream* openResourceStreamFor(const dp::String&, const dp::String&, unsigned) override {
    return nullptr;
  }
  dpio::Stream* filterResourceStream(const dp::String&, dpio::Stream* s) override { return s; }
  bool mayContinue(int) override { return true; }
  void onLoadingState(int) override {}
  void onDocumentError(const dp::String&) override {}
  void onErrorListChanged() override {}
  void onPasswordRequest() override {}
  void onDocumentSerialized() override {}
  double screenDotsPerInch() override { return 96; }
  void repaintArea(int, int, int, int) override {}
  void openLink(const dp::String&, const dp::String&) override {}
  bool confirmInternalJump(const dp::String&) override { return false; }
  void showCursorInfo(const dpdoc::CursorInfo&) override {}
  void documentSizeChanged() override {}
};

TEST(KitSurface, PageImageIsSavedAndTheCachedSurfaceServesOnce) {
  TempDir dir;
  lumo::test::PdfSpec spec;
  spec.pages = {{{"Page one text"}, {}}, {{"Other words on page two", "and more"}, {}}};
  std::string pdf = dir.Write("b.pdf", lumo::test::MakePdf(spec));
  Host host;
  auto doc = dpdoc::Document::createDocument(static_cast<dpdoc::DocumentClient*>(&host),
                                             "application/pdf");
  doc->setURL(dpio::pathToFileURL(pdf));
  auto r = doc->createRenderer(static_cast<dpdoc::RendererClient*>(&host));
  ASSERT_TRUE(r);
  r->setNavigationMatrix({0.5, 0, 0, 0.5, 0, 0});

  TMRVP_Rect rect{10, 10, 300, 396};
  TMRVU_Surface* cache = nullptr;
  ASSERT_TRUE(TMRVP_DrawPageImage(rect, dir.File("one.png"), r.get(), true, &cache));
  ASSERT_NE(cache, nullptr);
  int w = 0, h = 0;
  std::vector<uint8_t> first, second, fresh;
  ASSERT_TRUE(TMRVP_ReadPng(dir.File("one.png"), &w, &h, &first));
  // The image has the size of the rectangle, not of the screen up to its right and bottom edges:
  // 300 - 10 = 290 and 396 - 10 = 386.
  EXPECT_EQ(w, 290);
  EXPECT_EQ(h, 386);
  // The frame is grey 102 at the image's edge; inside, text on white.
  EXPECT_EQ(first[0], 102);
  // Pixel (5, 5) lies inside the one-pixel frame; at 4 bytes a pixel its blue byte is at (5 * w +
  // 5) * 4, and 255 is expected for the white page.
  EXPECT_EQ(first[(5 * w + 5) * 4], 255);
  size_t ink = 0;
  for (size_t i = 0; i < first.size(); i += 4) ink += first[i] < 128;
  EXPECT_GT(ink, 50u);

  // The next export uses the cached screen, although the renderer now shows page two.
  r->nextPage();
  ASSERT_TRUE(TMRVP_DrawPageImage(rect, dir.File("two.png"), r.get(), true, &cache));
  EXPECT_EQ(cache, nullptr);
  ASSERT_TRUE(TMRVP_ReadPng(dir.File("two.png"), &w, &h, &second));
  EXPECT_EQ(first, second);
  // Without a cache the renderer has to paint again, so this export shows page two and differs
  // from the first.
  ASSERT_TRUE(TMRVP_DrawPageImage(rect, dir.File("three.png"), r.get(), true, nullptr));
  ASSERT_TRUE(TMRVP_ReadPng(dir.File("three.png"), &w, &h, &fresh));
  EXPECT_NE(first, fresh);

  // A paint larger than the surface draws nothing (and writes nothing beyond it).
  TMRVP_WindowsScreenSurface small(50, 50);
  // The surface is 50 by 50 with rows of 52 pixels. A 400 by 400 area fails the bounds check of
  // checkOut, so the bytes stay zero; the 52 by 50 paint below fits exactly and leaves marks.
  r->paint(0, 0, 400, 400, &small);
  EXPECT_TRUE(std::all_of(small.Bits(), small.Bits() + small.Stride() * 50,
                          [](uint8_t b) { return b == 0; }));
  r->paint(0, 0, 52, 50, &small);  // the row is 52 pixels wide
  EXPECT_FALSE(std::all_of(small.Bits(), small.Bits() + small.Stride() * 50,
                           [](uint8_t b) { return b == 0; }));

  // The cache is null on entry, so a new surface is made for this call; as the folder does not
  // exist the save fails, and the caller has nothing to release.
  EXPECT_FALSE(TMRVP_DrawPageImage(rect, dir.File("no/such/folder/x.png"), r.get(), false, &cache));
  EXPECT_EQ(cache, nullptr);  // a failed save hands nothing to the holder
  EXPECT_FALSE(TMRVP_DrawPageImage(rect, dir.File("x.png"), nullptr, false, nullptr));
}

}  // namespace
