/*
 * Holds the pixel buffers that pages are painted into and moves their content to the screen bitmap
 * or a PNG file. The renderer paints into a surface with three bytes per pixel in blue, green, red
 * order; BlitTo copies that into a four-byte offscreen bitmap, and TMRVP_DrawPageImage reorders it
 * to RGBA for the file. Surfaces kept between calls are counted in a registry guarded by its own
 * lock, which deletes them at the last release. Cursor names and images are provided here too.
 */
#include "reader/kithost/Surface.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>

#include "port/File.h"
#include "port/Locks.h"
#include "reader/kit/KitImage.h"

namespace {

// Larger surfaces are refused rather than allocated (about 1 GB of pixels).
constexpr int64_t kMaxSurfaceBytes = int64_t{1} << 30;

// Reference counts by surface. A surface has an entry only after its first AddRef; callers hold
// TMRVP_SurfaceRegistryLock.
std::map<TMRVU_Surface*, int32_t>& Registry() {
  static std::map<TMRVU_Surface*, int32_t> registry;
  return registry;
}

bool WritePng(const std::string& path, int width, int height, const std::vector<uint8_t>& rgba) {
  // A cover or page picture is the user's alone, as the book it shows.
  lumo::port::KeepFileToOwner(path, true);
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = false;
  // libpng reports an error by jumping back to this setjmp, which then returns nonzero. The block
  // is skipped, ok stays false, and the partly written file is removed below.
  if (png && info && !setjmp(png_jmpbuf(png))) {
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
      png_write_row(png, const_cast<png_bytep>(rgba.data() + static_cast<size_t>(y) * width * 4));
    png_write_end(png, nullptr);
    ok = true;
  }
  png_destroy_write_struct(&png, &info);
  // fclose comes first in the condition so that it runs after a failure too; an error while
  // flushing the last bytes also counts as failed.
  ok = std::fclose(file) == 0 && ok;
  if (!ok) std::remove(path.c_str());
  return ok;
}

}  // namespace

TMRVP_WindowsScreenSurface::TMRVP_WindowsScreenSurface(int width, int height)
    : width_(width), height_(height) {
  if (width <= 0 || height <= 0 || width > std::numeric_limits<int>::max() - 3) return;
  // Rows are padded to a multiple of four pixels, which also keeps them four-byte aligned: a width
  // of 101 gives 104 pixels or 312 bytes. Code that steps through rows must use rowPixels_, not
  // width_.
  rowPixels_ = (width + 3) / 4 * 4;
  int64_t bytes = int64_t{rowPixels_} * height * 3;
  if (bytes > kMaxSurfaceBytes) return;
  try {
    bits_.assign(static_cast<size_t>(bytes), 0);
  } catch (const std::bad_alloc&) {
    bits_.clear();
  }
}

// Bounds are checked against the padded row, so painting may reach into the padding. The answer is
// the address of pixel (x, y): with 104 pixels a row, (2, 1) lies at (2 + 104) * 3 = 318 bytes.
uint8_t* TMRVP_WindowsScreenSurface::checkOut(int x, int y, int xMax, int yMax, size_t* stride) {
  // The kit writes the whole rectangle from the answered address: one that does not fit gets none.
  if (!IsValid() || x < 0 || y < 0 || x >= xMax || y >= yMax || xMax > rowPixels_ || yMax > height_)
    return nullptr;
  if (stride) *stride = Stride();
  return bits_.data() + (static_cast<size_t>(x) + static_cast<size_t>(y) * rowPixels_) * 3;
}

void TMRVP_WindowsScreenSurface::FillRect(int left, int top, int right, int bottom,
                                          TMRVP_Colour colour) {
  if (!IsValid()) return;
  left = std::max(left, 0), top = std::max(top, 0);
  right = std::min(right, rowPixels_), bottom = std::min(bottom, height_);
  // Colours hold red in the lowest byte, while the buffer starts with blue: 0x0000FF is red and is
  // stored as 0, 0, 255.
  uint8_t b = (colour >> 16) & 0xFF, g = (colour >> 8) & 0xFF, r = colour & 0xFF;
  for (int y = top; y < bottom; ++y) {
    uint8_t* p = bits_.data() + (static_cast<size_t>(y) * rowPixels_ + left) * 3;
    for (int x = left; x < right; ++x, p += 3) p[0] = b, p[1] = g, p[2] = r;
  }
}

// Draws a border one pixel wide inside the rectangle; right and bottom are exclusive, hence the -
// 1.
void TMRVP_WindowsScreenSurface::FrameRect(int left, int top, int right, int bottom,
                                           TMRVP_Colour colour) {
  if (right <= left || bottom <= top) return;
  FillRect(left, top, right, top + 1, colour);
  FillRect(left, bottom - 1, right, bottom, colour);
  FillRect(left, top, left + 1, bottom, colour);
  FillRect(right - 1, top, right, bottom, colour);
}

// Copies to the same coordinates in the target, clipped to both buffers. The surface has no alpha,
// so each copied pixel is made opaque.
void TMRVP_WindowsScreenSurface::BlitTo(TMRVP_OffscreenBitmap& target, int left, int top, int right,
                                        int bottom) const {
  if (!IsValid() || !target.Bits()) return;
  left = std::max(left, 0), top = std::max(top, 0);
  right = std::min({right, rowPixels_, target.Width()});
  bottom = std::min({bottom, height_, target.Height()});
  for (int y = top; y < bottom; ++y) {
    const uint8_t* s = bits_.data() + (static_cast<size_t>(y) * rowPixels_ + left) * 3;
    uint8_t* d = target.Bits() + y * target.Stride() + static_cast<size_t>(left) * 4;
    for (int x = left; x < right; ++x, s += 3, d += 4)
      d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 0xFF;
  }
}

int TMRVP_SurfaceRegistry::AddRef(TMRVU_Surface* surface) {
  if (!surface) return 0;
  TMUtil::MutexLock lock(TMRVP_SurfaceRegistryLock);
  // A missing entry is created with 0, so the first AddRef answers 1.
  return ++Registry()[surface];
}

int TMRVP_SurfaceRegistry::Release(TMRVU_Surface* surface) {
  if (!surface) return 0;
  int count;
  {
    TMUtil::MutexLock lock(TMRVP_SurfaceRegistryLock);
    auto it = Registry().find(surface);
    // An unregistered surface is not deleted; its owner still has to do that.
    if (it == Registry().end()) return -1;
    count = --it->second;
    if (count > 0) return count;
    Registry().erase(it);
  }
  // The entry is already gone and the lock released, so the destructor does not run while the
  // registry is locked.
  delete surface;
  return count;
}

TMRVP_OffscreenBitmap::TMRVP_OffscreenBitmap(std::function<TMRVP_Rect()> windowRect)
    : windowRect_(std::move(windowRect)) {}

bool TMRVP_OffscreenBitmap::Create(int left, int top, int right, int bottom,
                                   TMRVP_Colour background) {
  // An empty rectangle stands for the current window rectangle, if a callback for it was given.
  if (right == left && bottom == top && windowRect_) {
    TMRVP_Rect r = windowRect_();
    left = r.left, top = r.top, right = r.right, bottom = r.bottom;
  }
  int w = right - left, h = bottom - top;
  // A bitmap that is large enough is kept with its pixels and size, and background is not applied.
  // Asking for 400 by 300 when 800 by 600 exists leaves it at 800 by 600.
  if (!bits_.empty() && width_ >= w && height_ >= h) return true;
  Release();
  if (w <= 0 || h <= 0 || int64_t{w} * h * 4 > kMaxSurfaceBytes) return false;
  try {
    bits_.resize(static_cast<size_t>(w) * h * 4);
  } catch (const std::bad_alloc&) {
    return false;
  }
  width_ = w, height_ = h;
  uint8_t b = (background >> 16) & 0xFF, g = (background >> 8) & 0xFF, r = background & 0xFF;
  for (size_t i = 0; i < bits_.size(); i += 4)
    bits_[i] = b, bits_[i + 1] = g, bits_[i + 2] = r, bits_[i + 3] = 0xFF;
  return true;
}

void TMRVP_OffscreenBitmap::Release() {
  // Swapping with an empty vector gives the memory back, which clear() need not do.
  std::vector<uint8_t>().swap(bits_);
  width_ = height_ = 0;
}

TMRVP_Colour TMRVP_OffscreenBitmap::PixelAt(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  const uint8_t* p = bits_.data() + y * Stride() + static_cast<size_t>(x) * 4;
  return TMRVP_Colour{p[2]} | (TMRVP_Colour{p[1]} << 8) | (TMRVP_Colour{p[0]} << 16);
}

// Saves the page area as a PNG, and with cache works in two steps. While *cache is null, the page
// is painted and, if saving succeeds, its surface is left there with one reference. The next call
// saves that surface without painting, then releases it and resets *cache, whether or not the file
// was written.
bool TMRVP_DrawPageImage(const TMRVP_Rect& rect, const std::string& path, dpdoc::Renderer* renderer,
                         bool drawFrame, TMRVU_Surface** cache) {
  if (!renderer) return false;
  TMRVP_WindowsScreenSurface* surface = nullptr;
  bool fromCache = cache && *cache;
  if (fromCache) {
    surface = dynamic_cast<TMRVP_WindowsScreenSurface*>(*cache);
  } else {
    // Sized by right and bottom, not by width and height, because the page is painted at its own
    // position: left 10 and right 110 need 110 columns, though the picture has 100.
    surface = new TMRVP_WindowsScreenSurface(rect.right, rect.bottom);
    surface->FillRect(0, 0, rect.right, rect.bottom, 0xFFFFFF);
    if (surface->IsValid()) renderer->paint(rect.left, rect.top, rect.right, rect.bottom, surface);
  }
  bool saved = false;
  if (surface && surface->IsValid()) {
    if (drawFrame) surface->FrameRect(rect.left, rect.top, rect.right, rect.bottom, 0x666666);
    int w = rect.width(), h = rect.height();
    if (w > 0 && h > 0) {
      // Starts as opaque white, which remains wherever the rectangle reaches outside the surface.
      std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4, 0xFF);
      for (int y = 0; y < h; ++y) {
        int sy = rect.top + y;
        if (sy < 0 || sy >= surface->Height()) continue;
        for (int x = 0; x < w; ++x) {
          int sx = rect.left + x;
          if (sx < 0 || sx >= surface->RowPixels()) continue;
          const uint8_t* s =
              surface->Bits() + (static_cast<size_t>(sy) * surface->RowPixels() + sx) * 3;
          uint8_t* d = rgba.data() + (static_cast<size_t>(y) * w + x) * 4;
          d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = 0xFF;
        }
      }
      saved = WritePng(path, w, h, rgba);
    }
  }
  if (fromCache) {
    TMRVP_SurfaceRegistry::Release(*cache);
    *cache = nullptr;
  } else if (saved && cache) {
    TMRVP_SurfaceRegistry::AddRef(surface);
    *cache = surface;
  } else {
    delete surface;
  }
  return saved;
}

const char* TMRVP_LoadCursor(int type) {
  static const char* kNames[31] = {
      "default",   "default",   "crosshair",   "default",     "pointer",     "move",
      "ew-resize", "ew-resize", "nesw-resize", "nesw-resize", "nwse-resize", "nwse-resize",
      "ns-resize", "ns-resize", "nwse-resize", "nesw-resize", "ns-resize",   "ew-resize",
      "ew-resize", "ns-resize", "text",        "default",     "wait",        "help",
      "wait",      "crosshair", "default",     "default",     "not-allowed", "not-allowed",
      "move"};
  // Valid types run from 0 to 30, for example 4 for "pointer" and 20 for "text"; others give null.
  // The strings are static and must not be freed.
  return type >= 0 && type <= 30 ? kNames[type] : nullptr;
}

bool TMRVP_ReadPng(const std::string& path, int* width, int* height, std::vector<uint8_t>* bgra) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  // Set after the header is read, because that call fills in the file's own format, and before
  // PNG_IMAGE_SIZE, which depends on it. The outputs are written only on success.
  image.format = PNG_FORMAT_BGRA;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  *width = static_cast<int>(image.width);
  *height = static_cast<int>(image.height);
  *bgra = std::move(pixels);
  return true;
}

std::unique_ptr<TMRVP_CursorImage> TMRVP_LoadCursorFromImage(const std::string& path, int hotX,
                                                             int hotY) {
  auto cursor = std::make_unique<TMRVP_CursorImage>();
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  dpkit::Image image;
  // The iterators read the buffer without setting stream flags, so this catches a file that could
  // not be opened.
  if (!in.good() && !in.eof()) return nullptr;
  if (!dpkit::DecodeImage(bytes, &image)) return nullptr;
  cursor->width = image.width;
  cursor->height = image.height;
  cursor->bgra = std::move(image.bgra);
  // Transparent parts show over opaque black, as the cursor image is drawn there.
  for (size_t i = 0; i < cursor->bgra.size(); i += 4) {
    // Scales each colour by alpha: 200 at alpha 128 becomes 200 * 128 / 255 = 100, and alpha 0
    // gives black.
    unsigned a = cursor->bgra[i + 3];
    for (int c = 0; c < 3; ++c)
      cursor->bgra[i + c] = static_cast<uint8_t>(cursor->bgra[i + c] * a / 255);
    cursor->bgra[i + 3] = 0xFF;
  }
  cursor->hotX = hotX;
  cursor->hotY = hotY;
  return cursor;
}
