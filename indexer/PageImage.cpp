/*
 * Paints a rectangle of a renderer's page and stores it as a JPEG or PNG file. TMRVP_DrawPageImage
 * paints into a temporary surface, copies the rectangle into an RGBA ImageHolder and hands that to
 * TMRVP_SaveBitmap, which checks the buffer and picks the encoder. Both encoders write to path
 * plus ".part" and rename it to the final name only after encoding succeeded, removing it on
 * failure.
 */
#include "indexer/PageImage.h"

#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>

#include "port/File.h"

namespace TmIndexer {
namespace {

// manager must stay the first member: libjpeg hands back only a pointer to it, which OnJpegError
// casts to the whole struct to reach jump.
struct JpegError {
  jpeg_error_mgr manager;
  jmp_buf jump;
};

// libjpeg requires error_exit not to return, and its default ends the process; the jump lands in
// WriteJpeg's cleanup instead.
void OnJpegError(j_common_ptr info) { longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }

// The whole file or nothing: written beside the target, renamed over it when complete.
bool WriteJpeg(const std::string& path, const ImageHolder& image) {
  std::string temp = path + ".part";
  // A page picture is the user's alone, as the book it shows.
  lumo::port::KeepFileToOwner(temp, true);
  FILE* file = std::fopen(temp.c_str(), "wb");
  if (!file) return false;
  jpeg_compress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = OnJpegError;
  // Constructed before setjmp, so the error return still frees it; longjmp itself runs no
  // destructors.
  std::vector<uint8_t> row(static_cast<size_t>(image.width) * 3);
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    std::fclose(file);
    std::remove(temp.c_str());
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = static_cast<JDIMENSION>(image.width);
  info.image_height = static_cast<JDIMENSION>(image.height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // Reads in_color_space, so that comes first; it also resets the quality, so jpeg_set_quality
  // comes after.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, kImageQuality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    const uint8_t* src =
        image.rgba.data() + static_cast<size_t>(info.next_scanline) * image.width * 4;
    for (int x = 0; x < image.width; ++x) {
      row[x * 3] = src[x * 4];
      row[x * 3 + 1] = src[x * 4 + 1];
      row[x * 3 + 2] = src[x * 4 + 2];
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // Buffered data may fail only at flush or close, so both count; fclose stands first in its test
  // so that it runs even after a failed flush.
  bool ok = std::fflush(file) == 0 && !std::ferror(file);
  ok = std::fclose(file) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

bool WritePng(const std::string& path, const ImageHolder& image) {
  std::string temp = path + ".part";
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGBA;
  if (!png_image_write_to_file(&png, temp.c_str(), 0, image.rgba.data(), 0, nullptr)) {
    std::remove(temp.c_str());
    return false;
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool TMRVP_SaveBitmap(ImageHolder& image, int jpeg, const std::string& path) {
  // A 2 by 3 image must hold exactly 24 bytes, or the encoders would read past the buffer.
  if (path.empty() || image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4)
    return false;
  bool saved = jpeg ? WriteJpeg(path, image) : WritePng(path, image);
  if (!saved) image.status = 1;
  return saved;
}

bool TMRVP_DrawPageImage(const TMRVP_Rect& rect, const std::string& path, dpdoc::Renderer* renderer,
                         bool drawFrame, int jpeg) {
  if (!renderer || rect.right <= 0 || rect.bottom <= 0) return false;
  // The surface starts at 0,0, so rect's coordinates apply unchanged: left 10 and right 110 need
  // width 110 and give a 100 wide image.
  TMRVP_WindowsScreenSurface surface(rect.right, rect.bottom);
  if (!surface.IsValid()) return false;
  surface.FillRect(0, 0, rect.right, rect.bottom, 0xFFFFFF);
  renderer->paint(rect.left, rect.top, rect.right, rect.bottom, &surface);
  if (drawFrame) surface.FrameRect(rect.left, rect.top, rect.right, rect.bottom, 0x666666);
  int w = rect.width(), h = rect.height();
  if (w <= 0 || h <= 0) return false;
  // The painted area already has the target size, so the copy into the image is one to one.
  ImageHolder image;
  image.width = w;
  image.height = h;
  // Pixels outside the surface are skipped below and stay opaque white.
  image.rgba.assign(static_cast<size_t>(w) * h * 4, 0xFF);
  for (int y = 0; y < h; ++y) {
    int sy = rect.top + y;
    if (sy < 0 || sy >= surface.Height()) continue;
    for (int x = 0; x < w; ++x) {
      int sx = rect.left + x;
      if (sx < 0 || sx >= surface.Width()) continue;
      const uint8_t* s = surface.Bits() + sy * surface.Stride() + static_cast<size_t>(sx) * 3;
      uint8_t* d = image.rgba.data() + (static_cast<size_t>(y) * w + x) * 4;
      // Surface pixels are B, G, R; alpha keeps its 0xFF.
      d[0] = s[2], d[1] = s[1], d[2] = s[0];
    }
  }
  return TMRVP_SaveBitmap(image, jpeg, path);
}

}  // namespace TmIndexer
