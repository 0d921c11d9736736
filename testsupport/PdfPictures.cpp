/*
 * Renders the pages of a PDF into 24-bit buffers and searches the resulting pictures for dark
 * pixels. DrawPdfPages hands the kit a client for its callbacks and a surface to paint into, walks
 * the pages with one renderer and copies each buffer out in red, green, blue order. FindInkLines
 * and FrameFoot work on the finished pictures alone and need neither the kit nor its lock.
 */
#include "testsupport/PdfPictures.h"

#include <cmath>

#include "port/Locks.h"
#include "reader/kit/dpdoc.h"

namespace lumo::test {
namespace {

// A document and renderer client that asks for nothing and answers nothing.
struct QuietClient : dpdoc::DocumentClient, dpdoc::RendererClient {
  int queryInterfaceId() override { return dp::kDocumentClientId; }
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
  double screenDotsPerInch() override { return 72; }
  void repaintArea(int, int, int, int) override {}
  void openLink(const dp::String&, const dp::String&) override {}
  bool confirmInternalJump(const dp::String&) override { return false; }
  void showCursorInfo(const dpdoc::CursorInfo&) override {}
  void documentSizeChanged() override {}
};

// 24-bit rows the kit paints into.
struct RgbSurface : dpdoc::Surface {
  // The buffer starts white, so a pixel the kit leaves unpainted does not count as ink.
  RgbSurface(int w, int h) : width(w), bgr(size_t(w) * h * 3, 255) {}
  int getSurfaceKind() override { return dpdoc::kSurfaceRaster; }
  int getPixelLayout() override { return dpdoc::kPixelBGR; }
  const uint8_t* getDitheringDepth(int) override { return nullptr; }
  const uint8_t* getDitheringClipMap(int) override { return nullptr; }
  const uint8_t* getTransferMap(int) override { return nullptr; }
  // Hands out a pointer straight into the buffer, so checkIn has nothing to copy back. At width
  // 100, the pixel x 2, y 1 starts at byte (100 + 2) * 3 = 306.
  uint8_t* checkOut(int x, int y, int, int, size_t* stride) override {
    *stride = size_t(width) * 3;
    return bgr.data() + (size_t(y) * width + x) * 3;
  }
  void checkIn(uint8_t*) override {}
  int width;
  std::vector<uint8_t> bgr;
};

}  // namespace

// right and bottom may lie beyond the picture and are cut to it; left and top are used as given
// and must not be negative.
InkLines FindInkLines(const PdfPicture& picture, int left, int top, int right, int bottom) {
  InkLines ink;
  bool inRun = false;
  for (int y = top; y < bottom && y < picture.height; ++y) {
    bool any = false;
    for (int x = left; x < right && x < picture.width; ++x) {
      const uint8_t* p = picture.At(x, y);
      if (p[0] < 128 && p[1] < 128 && p[2] < 128) {
        any = true;
        ink.right = x > ink.right ? x : ink.right;
      }
    }
    // With ink on rows 10 to 12 and 15, row 10 opens {10, 10}, rows 11 and 12 move its end to 12,
    // row 13 ends the run and row 15 opens {15, 15}.
    if (any && !inRun) ink.rows.push_back({y, y});
    if (any) ink.rows.back().second = y;
    inRun = any;
  }
  return ink;
}

int FrameFoot(const PdfPicture& picture) {
  int foot = -1;
  // Looks at the second column only and keeps the last dark row, so gaps in the line do not
  // matter; a picture one pixel wide gives -1.
  for (int y = 0; picture.width > 1 && y < picture.height; ++y)
    if (picture.At(1, y)[0] < 128) foot = y;
  return foot;
}

std::vector<PdfPicture> DrawPdfPages(const std::string& path, double pixelsPerPoint) {
  std::vector<PdfPicture> pages;
  QuietClient client;
  // Declared after the client but before the document and renderer, so on every return those two
  // are released while the lock is still held and the client still exists.
  TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
  dp::ref<dpdoc::Document> doc = dpdoc::Document::createDocument(
      static_cast<dpdoc::DocumentClient*>(&client), "application/pdf");
  if (!doc) return pages;
  doc->setURL(dpio::pathToFileURL(path));
  const int count = static_cast<int>(doc->getPageCount());
  if (count <= 0) return pages;
  dp::ref<dpdoc::Renderer> renderer =
      doc->createRenderer(static_cast<dpdoc::RendererClient*>(&client));
  if (!renderer) return pages;
  renderer->setNavigationMatrix({pixelsPerPoint, 0, 0, pixelsPerPoint, 0, 0});
  for (int i = 0; i < count; ++i) {
    // The renderer begins on the first page, so only later rounds step forward. A failed step ends
    // the loop, and the pages drawn so far are returned.
    if (i > 0 && !renderer->nextPage()) break;
    dpdoc::Rectangle size = renderer->getNaturalSize();
    // Rounded up so that a part of a pixel at the edge still has room: 595.3 points at scale 1
    // give 596 pixels.
    const int w = static_cast<int>(std::ceil((size.xMax - size.xMin) * pixelsPerPoint));
    const int h = static_cast<int>(std::ceil((size.yMax - size.yMin) * pixelsPerPoint));
    if (w <= 0 || h <= 0) break;
    RgbSurface surface(w, h);
    renderer->paint(0, 0, w, h, &surface);
    PdfPicture picture;
    picture.width = w;
    picture.height = h;
    picture.rgb.resize(surface.bgr.size());
    // The kit paints blue first, while PdfPicture holds red first, so the outer bytes of each
    // pixel change places.
    for (size_t p = 0; p + 2 < surface.bgr.size(); p += 3) {
      picture.rgb[p] = surface.bgr[p + 2];
      picture.rgb[p + 1] = surface.bgr[p + 1];
      picture.rgb[p + 2] = surface.bgr[p];
    }
    pages.push_back(std::move(picture));
  }
  return pages;
}

}  // namespace lumo::test
