// Image decoding and scaling through MuPDF.
#include "reader/kit/KitImage.h"

#include <limits>

#include "reader/kit/KitInternal.h"

namespace dpkit {
namespace {

// Larger images are refused rather than decoded (about 256 MB of pixels).
constexpr int64_t kMaxPixels = int64_t{64} << 20;

// Straight BGRA from a premultiplied BGR pixmap with or without alpha.
bool FromPixmap(fz_context* ctx, fz_pixmap* pix, Image* out) {
  int w = fz_pixmap_width(ctx, pix), h = fz_pixmap_height(ctx, pix);
  int n = fz_pixmap_components(ctx, pix);
  bool alpha = fz_pixmap_alpha(ctx, pix) != 0;
  // The component count includes alpha, so 3 is plain BGR and 4 is BGR with alpha. Returning here
  // leaves out untouched.
  if (w <= 0 || h <= 0 || int64_t{w} * h > kMaxPixels || (n != 3 && n != 4)) return false;
  const unsigned char* samples = fz_pixmap_samples(ctx, pix);
  int stride = fz_pixmap_stride(ctx, pix);
  out->width = w;
  out->height = h;
  out->bgra.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    // Source rows are found through the stride, which may be wider than w * n bytes, while output
    // rows are packed.
    const unsigned char* s = samples + static_cast<size_t>(y) * stride;
    uint8_t* d = out->bgra.data() + static_cast<size_t>(y) * w * 4;
    for (int x = 0; x < w; ++x, s += n, d += 4) {
      unsigned a = alpha ? s[3] : 255;
      // Undoes the premultiplication: a stored 64 at alpha 128 gives 64 * 255 / 128 = 127. Alpha 0
      // would divide by zero, so it yields black, and the clamp catches a colour larger than its
      // alpha.
      for (int c = 0; c < 3; ++c)
        d[c] = a == 0 ? 0 : static_cast<uint8_t>(std::min(255u, s[c] * 255u / a));
      d[3] = static_cast<uint8_t>(a);
    }
  }
  return true;
}

}  // namespace

bool DecodeImage(const std::string& bytes, Image* out) {
  fz_context* ctx = Ctx();
  if (!ctx || bytes.empty() || !out) return false;
  fz_buffer* buffer = nullptr;
  fz_image* image = nullptr;
  fz_pixmap* decoded = nullptr;
  fz_pixmap* bgr = nullptr;
  const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t length = bytes.size();
  // The pointers start null outside the lambda, so after a throw partway through, the drops below
  // release just what was created.
  bool ok = Try(ctx, [&] {
    buffer = fz_new_buffer_from_copied_data(ctx, data, length);
    image = fz_new_image_from_buffer(ctx, buffer);
    // The size is tested before the pixels are decoded, so an oversized image costs no pixmap. The
    // throw ends in Try, which returns false.
    if (int64_t{image->w} * image->h > kMaxPixels) fz_throw(ctx, FZ_ERROR_GENERIC, "too large");
    decoded = fz_get_pixmap_from_image(ctx, image, nullptr, nullptr, nullptr, nullptr);
    // Grey, CMYK and other colour spaces become BGR here, as FromPixmap expects; the final 1 keeps
    // alpha.
    bgr = fz_convert_pixmap(ctx, decoded, fz_device_bgr(ctx), nullptr, nullptr,
                            fz_default_color_params, 1);
  });
  // Runs outside Try because it resizes a vector, which must not be jumped over by a MuPDF error.
  ok = ok && FromPixmap(ctx, bgr, out);
  if (bgr) fz_drop_pixmap(ctx, bgr);
  if (decoded) fz_drop_pixmap(ctx, decoded);
  if (image) fz_drop_image(ctx, image);
  if (buffer) fz_drop_buffer(ctx, buffer);
  return ok;
}

bool ScaleImage(const Image& in, int width, int height, Image* out) {
  fz_context* ctx = Ctx();
  // The exact size check on bgra keeps the copy loop below within the buffer.
  if (!ctx || !out || width < 1 || height < 1 || in.width < 1 || in.height < 1 ||
      int64_t{width} * height > kMaxPixels ||
      in.bgra.size() != static_cast<size_t>(in.width) * in.height * 4)
    return false;
  fz_pixmap* source = nullptr;
  fz_image* image = nullptr;
  fz_pixmap* target = nullptr;
  fz_device* dev = nullptr;
  const Image* src = &in;
  bool ok = Try(ctx, [&] {
    source = fz_new_pixmap(ctx, fz_device_bgr(ctx), src->width, src->height, nullptr, 1);
    unsigned char* p = fz_pixmap_samples(ctx, source);
    int stride = fz_pixmap_stride(ctx, source);
    for (int y = 0; y < src->height; ++y) {
      const uint8_t* s = src->bgra.data() + static_cast<size_t>(y) * src->width * 4;
      unsigned char* d = p + static_cast<size_t>(y) * stride;
      // x counts bytes, four to a pixel.
      for (int x = 0; x < src->width * 4; x += 4) {
        unsigned a = s[x + 3];
        // MuPDF blends premultiplied colour: 200 at alpha 128 is stored as 100. FromPixmap later
        // turns that into 199, so translucent colours can lose a little.
        d[x] = static_cast<unsigned char>(s[x] * a / 255);
        d[x + 1] = static_cast<unsigned char>(s[x + 1] * a / 255);
        d[x + 2] = static_cast<unsigned char>(s[x + 2] * a / 255);
        d[x + 3] = static_cast<unsigned char>(a);
      }
    }
    image = fz_new_image_from_pixmap(ctx, source, nullptr);
    target = fz_new_pixmap(ctx, fz_device_bgr(ctx), width, height, nullptr, 1);
    // A new pixmap's samples are not initialised; clearing makes them transparent before the image
    // is blended over them.
    fz_clear_pixmap(ctx, target);
    dev = fz_new_draw_device(ctx, fz_identity, target);
    // MuPDF draws an image into the unit square, so this matrix stretches it over the whole target
    // without keeping proportions.
    fz_fill_image(ctx, dev, image, fz_scale(static_cast<float>(width), static_cast<float>(height)),
                  1.0f, fz_default_color_params);
    // Closing completes the drawing, so it must come before target is read.
    fz_close_device(ctx, dev);
  });
  // in has been fully read by now, so out may be the same object.
  ok = ok && FromPixmap(ctx, target, out);
  if (dev) fz_drop_device(ctx, dev);
  if (target) fz_drop_pixmap(ctx, target);
  if (image) fz_drop_image(ctx, image);
  if (source) fz_drop_pixmap(ctx, source);
  return ok;
}

}  // namespace dpkit
