/*
 * Turns a list of page numbers into one PDF and, unless the caller wants the file itself, hands
 * that PDF to a print queue. The request is checked before the file is created; then the page list
 * is split into runs of consecutive pages. The source renders the first sheet of a run and is
 * asked for following sheets until the run is used up, so its own position carries over between
 * calls. One cairo context draws all sheets and keeps the footer font chosen at the start. Success
 * is decided only after the surface has been finished.
 */
#include "shell/core/PrintJob.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <cups/cups.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "shell/core/FontMatch.h"

namespace lumo::shell {
namespace {

constexpr double kFooterGap = 50 / 4.0;  // the device-pixel sizes at 300 dpi, in points
constexpr double kFooterMargin = 100 / 4.0;
// Rendered pixels per point: the page image is made at twice the PDF's resolution.
constexpr double kPixelsPerPoint = 2.0;

// Measures with the font currently set on cr, so the face and size must be chosen first. Words are
// added greedily, runs of white space shrink to one space, and blank text gives no lines.
std::vector<std::string> WrapLines(cairo_t* cr, const std::string& text, double width) {
  std::vector<std::string> lines;
  std::istringstream words(text);
  std::string word, line;
  while (words >> word) {
    std::string candidate = line.empty() ? word : line + " " + word;
    cairo_text_extents_t ext;
    cairo_text_extents(cr, candidate.c_str(), &ext);
    // A single word wider than the limit still gets a line of its own, since an empty line is
    // never pushed.
    if (!line.empty() && ext.x_advance > width) {
      lines.push_back(line);
      line = word;
    } else {
      line = candidate;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Stretches the image to w by h points with separate horizontal and vertical scales; 1190 pixels
// over 595 points gives a scale of 0.5. Width and height must be above zero, which blankSheet
// ensures by its minimum of 1.
void DrawImage(cairo_t* cr, const BookImage& image, double x, double y, double w, double h) {
  cairo_surface_t* src = cairo_image_surface_create(CAIRO_FORMAT_RGB24, image.width, image.height);
  // Cairo requires a flush before its pixels are written directly and a dirty mark afterwards, or
  // it may draw stale content. Rows are stepped by stride, which can be larger than the row's
  // pixels.
  cairo_surface_flush(src);
  unsigned char* data = cairo_image_surface_get_data(src);
  int stride = cairo_image_surface_get_stride(src);
  for (int row = 0; row < image.height; ++row) {
    auto* dst = reinterpret_cast<uint32_t*>(data + size_t(row) * stride);
    for (int col = 0; col < image.width; ++col) dst[col] = image.At(col, row) | 0xFF000000u;
  }
  cairo_surface_mark_dirty(src);
  // The saved state keeps this translation and scale away from the footer and from later sheets.
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, w / image.width, h / image.height);
  cairo_set_source_surface(cr, src, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(src);
}

}  // namespace

ReturnCode PrintDocumentPages(PrintSource& source, PrintRequest request, PrintPageSize size) {
  if (request.outputPath.empty() || (!request.toFile && request.printer.empty())) {
    return ReturnCode(kReturnCode_GenericErrorException, "Print", __LINE__);
  }
  if (!source.Open()) return ReturnCode(kReturnCode_GenericErrorException, "Print", __LINE__);
  if (request.pages.empty()) {
    for (int i = 0; i < source.PageCount(); ++i) request.pages.push_back(i);
  }
  if (request.pages.empty())
    return ReturnCode(kReturnCode_GenericErrorException, "Print", __LINE__);
  // One page out of range refuses the whole job here, before any output file exists.
  for (int page : request.pages) {
    if (page < 0 || page >= source.PageCount()) {
      return ReturnCode(kReturnCode_GenericErrorException, "Print", __LINE__);
    }
  }

  cairo_surface_t* pdf =
      cairo_pdf_surface_create(request.outputPath.c_str(), size.width, size.height);
  cairo_t* cr = cairo_create(pdf);
  bool footer = source.WithFooter();
  double W = size.width, H = size.height;
  std::vector<std::string> lines;
  double lineHeight = 0;
  if (footer) {
    // The installed font whose full name is Verdana; without one the default face.
    cairo_select_font_face(cr, MatchFontByFullName("Verdana").c_str(), CAIRO_FONT_SLANT_ITALIC,
                           CAIRO_FONT_WEIGHT_NORMAL);
    // At the default height of 842 this is floor(7.01) = 7 points; small paper never goes below 4.
    cairo_set_font_size(cr, std::max(4.0, std::floor(H / 120)));
    lines = WrapLines(cr, source.Citation(request.pageRange), W - 2 * kFooterMargin);
    cairo_font_extents_t fe;
    cairo_font_extents(cr, &fe);
    lineHeight = fe.height;
  }
  double footerHeight = lines.size() * lineHeight;
  // On an 842-point sheet with a 20-point footer, 842 - 20 - 25 - 12.5 leaves 784.5 points. The
  // area is then inset by 1 on each side to make room for the frame.
  double areaHeight = footer ? H - footerHeight - kFooterMargin - kFooterGap : H;
  double areaX = footer ? 1 : 0, areaY = areaX;
  double areaW = W - 2 * areaX, areaH = areaHeight - 2 * areaY;

  int32_t drawn = 0;
  auto drawSheet = [&](const BookImage& image) {
    ++drawn;
    DrawImage(cr, image, areaX, areaY, areaW, areaH);
    if (footer) {
      cairo_set_source_rgb(cr, 0, 0, 0);
      cairo_set_line_width(cr, 1);
      // The 1-point stroke is centred half a point outside the picture, so it covers the inset
      // from 0 to 1 and none of the page.
      cairo_rectangle(cr, areaX - 0.5, areaY - 0.5, areaW + 1, areaH + 1);
      cairo_stroke(cr);
      double y = H - footerHeight - kFooterMargin;
      for (const std::string& line : lines) {
        cairo_font_extents_t fe;
        cairo_font_extents(cr, &fe);
        cairo_move_to(cr, kFooterMargin, y + fe.ascent);
        cairo_show_text(cr, line.c_str());
        y += lineHeight;
      }
    }
    cairo_show_page(cr);
  };
  auto blankSheet = [&] {
    return BookImage(std::max(1, int(areaW * kPixelsPerPoint)),
                     std::max(1, int(areaH * kPixelsPerPoint)), 0xFFFFFFFFu);
  };
  const size_t count = request.pages.size();
  // With three pages listed, progress gets indices 0 and 1 and never 2.
  auto printed = [&](size_t index) {
    if (index + 1 < count && request.progress) request.progress(index);
  };

  bool failed = false;
  for (size_t i = 0; i < count && !failed;) {
    // Pages 3, 4, 5, 9 form the runs 3 to 5 and 9. A repeated page ends a run, so it is rendered
    // again.
    size_t runEnd = i;
    while (runEnd + 1 < count && request.pages[runEnd + 1] == request.pages[runEnd] + 1) ++runEnd;
    BookImage image = blankSheet();
    if (!source.RenderPage(request.pages[i], image)) {
      failed = true;
      break;
    }
    drawSheet(image);
    // The listed page the last sheet began on; the pages before it are done.
    size_t at = i;
    for (;;) {
      // Each sheet starts from a new white image, as the source paints over what it is given.
      BookImage next = blankSheet();
      int first = 0;
      PrintSource::Sheet sheet = source.NextSheet(request.pages[runEnd], next, first);
      if (sheet == PrintSource::Sheet::kFailed) failed = true;
      // A failed sheet also leaves the loop here, with the flag already set. In a run of 3, 4, 5,
      // a sheet beginning on 5 reports 3 and 4 as done; 5 waits until the run ends.
      if (sheet != PrintSource::Sheet::kRendered) break;
      while (at < runEnd && request.pages[at] < first) printed(at++);
      drawSheet(next);
    }
    if (failed) break;
    while (at <= runEnd) printed(at++);
    i = runEnd + 1;
  }
  cairo_destroy(cr);
  // Finishing writes out the rest of the PDF, so it must come before the status is read and before
  // the file is sent to a queue.
  cairo_surface_finish(pdf);
  cairo_status_t status = cairo_surface_status(pdf);
  cairo_surface_destroy(pdf);
  std::error_code ec;
  if (failed) {
    // A job cut short by a page is a failed job, not a printed one.
    std::filesystem::remove(request.outputPath, ec);
    const std::string why = source.FailureText();
    if (why.empty()) return ReturnCode(kReturnCode_GenericErrorException, "Print", __LINE__);
    return ReturnCode(kReturnCode_GenericErrorException, 0, true, why, "", "Print", __LINE__);
  }
  if (status != CAIRO_STATUS_SUCCESS) {
    std::filesystem::remove(request.outputPath, ec);
    return ReturnCode(kReturnCode_IllegalArgumentException, "Print", __LINE__);
  }
  if (!request.toFile) {
    // CUPS answers 0 when it did not accept the job. The spooled PDF is removed either way.
    int job = cupsPrintFile(request.printer.c_str(), request.outputPath.c_str(),
                            request.title.c_str(), 0, nullptr);
    std::filesystem::remove(request.outputPath, ec);
    if (job == 0) return ReturnCode(kReturnCode_IllegalArgumentException, "Print", __LINE__);
  }
  if (request.sheets) *request.sheets = drawn;
  return ReturnCode(kReturnCode_OK);
}

}  // namespace lumo::shell
