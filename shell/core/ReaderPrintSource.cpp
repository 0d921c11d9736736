#include "shell/core/ReaderPrintSource.h"

#include <cups/cups.h>
#include <cups/pwg.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>

#include "platform/AppDataLayout.h"
#include "platform/Platform.h"
#include "platform/SettingsFile.h"
#include "port/Locks.h"
#include "reader/Document.h"
#include "reader/Reader.h"
#include "shell/core/ProviderLogic.h"
#include "shell/core/PrinterSetups.h"
#include "shell/core/ReaderBoxes.h"
#include "store/FieldAccessors.h"

namespace lumo::shell {
namespace {

using KitLock = TMUtil::MutexLock;

// A flowing book is laid out anew for the printed page, this many layout units across.
constexpr double kReflowWidth = 600;
constexpr int kRendererMargin = 35;
constexpr int kCupsConnectMs = 5000;

ReturnCode Failed(int line) { return ReturnCode(kReturnCode_GenericErrorException, "Print", line); }

// Whether every letter of the renderer's screen lands inside a view of this size, as the
// renderer itself places it (its whole transform, not the one this job meant to give it).
bool LettersInside(dpdoc::Renderer* renderer, int width, int height) {
  dp::ref<dpdoc::Location> begins = renderer->getScreenBeginning(), ends = renderer->getScreenEnd();
  if (!begins || !ends) return true;
  dp::ref<dpdoc::RangeInfo> info = renderer->getRangeInfo(begins.get(), ends.get());
  if (!info) return true;
  constexpr double kSlack = 1;
  for (int i = 0; i < info->getBoxCount(); ++i) {
    dpdoc::Rectangle box;
    dpdoc::Matrix m;
    if (!info->getBox(i, 0, &box) || !info->getBoxTransform(i, &m)) continue;
    for (double x : {box.xMin, box.xMax}) {
      for (double y : {box.yMin, box.yMax}) {
        const double vx = m.a * x + m.c * y + m.e, vy = m.b * x + m.d * y + m.f;
        if (vx < -kSlack || vy < -kSlack || vx > width + kSlack || vy > height + kSlack)
          return false;
      }
    }
  }
  return true;
}

}  // namespace

ReaderPrintSource::ReaderPrintSource(std::string ean, std::string path)
    : ean_(std::move(ean)), path_(std::move(path)) {}

ReaderPrintSource::~ReaderPrintSource() {
  if (reader_) reader_->Close();
}

bool ReaderPrintSource::GetViewRect(TMRVP_Rect& rect) {
  rect = {0, 0, viewWidth_, viewHeight_};
  return true;
}

bool ReaderPrintSource::Open() {
  if (reader_ && reader_->IsDocumentOpen()) return true;
  // Print mode: no reading position, no page events, a document of its own.
  TMRVU_ISurfaceProxy* target = this;
  reader_ = std::make_unique<TMRVU_Reader>(target, "", ean_, false, "", true);
  reader_->SetFontSize(13.0);
  ReturnCode result =
      ean_.empty() ? reader_->OpenDocument(path_, true) : reader_->OpenSharedDocument("");
  return result.IsCode(kReturnCode_OK) && reader_->IsDocumentOpen();
}

int ReaderPrintSource::PageCount() {
  return reader_ && reader_->IsDocumentOpen() ? reader_->GetPageCount() : 0;
}

std::string ReaderPrintSource::Citation(const std::string& pageRange) {
  if (!WithFooter() || !reader_ || !reader_->IsDocumentOpen()) return {};
  return reader_->GetDocument()->BuildCitation(pageRange, true);
}

std::string ReaderPrintSource::Title() {
  if (ean_.empty() || !reader_ || !reader_->GetDocument()) return {};
  std::vector<std::string> titles;
  GetProductTitleRecords(reader_->GetDocument()->GetProduct(), titles);
  return titles.empty() ? std::string() : titles.front();
}

void ReaderPrintSource::SetNoteAuthors(const std::vector<std::string>& authors) {
  if (reader_ && !authors.empty()) reader_->SetAnnotationAuthorFilter(authors);
}

bool ReaderPrintSource::RenderPage(int page, BookImage& image) {
  failure_.clear();
  if (!reader_ || !reader_->IsDocumentOpen() || image.width <= 0 || image.height <= 0) return false;
  if (page < 0 || page >= reader_->GetPageCount()) return false;
  TMRVU_Document* document = reader_->GetDocument();
  dpdoc::Renderer* renderer = reader_->GetRenderer();
  {
    KitLock lock(TMRVU_ReaderKitLock);
    const bool reflowable = document->IsReflowable();
    dp::ref<dpdoc::Location> target;
    if (reflowable && !screenStart_.empty()) target = document->GetLocationFromString(screenStart_);
    // The screen on show is laid out as the window lays it out, so that its sheet ends where the
    // screen ends; a page of its own is laid out for the paper.
    const bool asShown = target && screenLayout_.Known();
    const double margin = asShown ? screenLayout_.margin : kRendererMargin;
    renderer->setFontSize(asShown ? screenLayout_.fontSize : reader_->GetFontSize());
    renderer->setMargins(margin, margin, margin, margin);
    renderer->setDeviceMatrix({1, 0, 0, 1, 0, 0});
    double width = kReflowWidth, height = kReflowWidth * image.height / image.width;
    if (asShown) width = screenLayout_.width, height = screenLayout_.height;
    if (reflowable) renderer->setViewport(width, height, false);
    if (!target) target = document->GetLocationForPosition(reflowable ? page : page + 0.5);
    if (!target || !renderer->navigateToLocation(target.get())) return false;
    if (!reflowable) {
      dpdoc::Rectangle natural = renderer->getNaturalSize();
      width = natural.xMax - natural.xMin;
      height = natural.yMax - natural.yMin;
      if (width <= 0 || height <= 0) return false;
      renderer->setViewport(width, height, false);
      // The first fit can change the layout.
      renderer->navigateToLocation(target.get());
    }
    const double scale = std::min(image.width / width, image.height / height);
    // A move to a page of another size makes the reader re-lay its renderer out for a screen,
    // at the screen's point scale: the sheet has a scale of its own, set after the moves.
    renderer->setDeviceMatrix({1, 0, 0, 1, 0, 0});
    renderer->setNavigationMatrix({scale, 0, 0, scale, 0, 0});
    // The screen is centred in the page box.
    viewWidth_ = std::clamp(static_cast<int>(std::trunc(scale * width)), 1, image.width);
    viewHeight_ = std::clamp(static_cast<int>(std::trunc(scale * height)), 1, image.height);
    // A fixed page is printed whole or not at all.
    if (!reflowable && !LettersInside(renderer, viewWidth_, viewHeight_)) {
      failure_ = "Page " + document->GetPageLabel(PositionKey{static_cast<double>(page)}) +
                 " does not fit on the sheet whole; nothing was printed.";
      return false;
    }
  }
  sheetPage_ = page;
  return PaintScreen(image);
}

PrintSource::Sheet ReaderPrintSource::NextSheet(int through, BookImage& image, int& first) {
  if (!reader_ || !reader_->IsDocumentOpen() || sheetPage_ < 0) return Sheet::kEnded;
  TMRVU_Document* document = reader_->GetDocument();
  if (!document->IsReflowable()) {
    // One sheet a page: the next sheet is the next page, laid out on its own.
    if (sheetPage_ >= through || sheetPage_ + 1 >= reader_->GetPageCount()) return Sheet::kEnded;
    first = sheetPage_ + 1;
    return RenderPage(first, image) ? Sheet::kRendered : Sheet::kFailed;
  }
  dpdoc::Renderer* renderer = reader_->GetRenderer();
  {
    KitLock lock(TMRVU_ReaderKitLock);
    if (renderer->isAtEnd() || !renderer->nextPage()) return Sheet::kEnded;
    dp::ref<dpdoc::Location> begins = renderer->getScreenBeginning();
    if (!begins) return Sheet::kFailed;
    const double position = begins->getPositionValue();
    // A screen that begins after the last page wanted belongs to the next run.
    if (!(position < through + 1.0)) return Sheet::kEnded;
    // Nor does one that begins where the screen on show ended.
    if (!screenEnd_.empty()) {
      dp::ref<dpdoc::Location> end = document->GetLocationFromString(screenEnd_);
      if (end && begins->compare(end.get()) >= 0) return Sheet::kEnded;
    }
    first = static_cast<int>(std::floor(position));
  }
  sheetPage_ = first;
  return PaintScreen(image) ? Sheet::kRendered : Sheet::kFailed;
}

bool ReaderPrintSource::PaintScreen(BookImage& image) {
  if (viewWidth_ > image.width || viewHeight_ > image.height) return false;
  TMRVP_WindowsScreenSurface surface(viewWidth_, viewHeight_);
  if (!surface.IsValid()) return false;
  surface.FillRect(0, 0, viewWidth_, viewHeight_, 0xFFFFFF);
  // The reader paints under the kit lock and then finds its marks on this screen.
  reader_->PaintRect(0, 0, viewWidth_, viewHeight_, &surface);
  BookImage screen(viewWidth_, viewHeight_, 0xFFFFFFFFu);
  for (int y = 0; y < viewHeight_; ++y) {
    const uint8_t* row = surface.Bits() + static_cast<size_t>(y) * surface.Stride();
    uint32_t* out = screen.pixels.data() + static_cast<size_t>(y) * viewWidth_;
    for (int x = 0; x < viewWidth_; ++x) {
      const uint8_t* bgr = row + static_cast<size_t>(x) * 3;
      out[x] = 0xFF000000u | uint32_t(bgr[2]) << 16 | uint32_t(bgr[1]) << 8 | bgr[0];
    }
  }
  const int left = (image.width - viewWidth_) / 2, top = (image.height - viewHeight_) / 2;
  for (int y = 0; y < viewHeight_; ++y) {
    std::copy_n(screen.pixels.data() + static_cast<size_t>(y) * viewWidth_, viewWidth_,
                image.pixels.data() + static_cast<size_t>(top + y) * image.width + left);
  }
  // The notes and highlights as the book window shows them.
  PaintReaderMarks(image, screen, *reader_, left, top);
  return true;
}

PrintPageSize PaperSizeForMedia(const std::string& media) {
  pwg_media_t* found = nullptr;
  if (!media.empty()) {
    found = pwgMediaForPWG(media.c_str());
    if (!found) found = pwgMediaForLegacy(media.c_str());
    if (!found) found = pwgMediaForPPD(media.c_str());
  }
  if (!found || found->width <= 0 || found->length <= 0) return {};
  // Hundredths of millimetres.
  return {found->width * 72.0 / 2540.0, found->length * 72.0 / 2540.0};
}

PrintPageSize PrinterPaperSize(const std::string& printer) {
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, printer.c_str(), nullptr);
  if (!dest) return {};
  PrintPageSize size;
  if (const char* media = cupsGetOption("media", dest->num_options, dest->options)) {
    size = PaperSizeForMedia(media);
  } else if (cups_dinfo_t* info = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest)) {
    cups_size_t paper{};
    if (cupsGetDestMediaDefault(CUPS_HTTP_DEFAULT, dest, info, 0, &paper) && paper.width > 0 &&
        paper.length > 0) {
      size = {paper.width * 72.0 / 2540.0, paper.length * 72.0 / 2540.0};
    }
    cupsFreeDestInfo(info);
  }
  cupsFreeDests(1, dest);
  return size;
}

void InstallCupsPrinterList() {
  PrinterCache::Instance().SetEnumerator(
      [](std::vector<std::string>& names, std::string& defaultName) {
        // No scheduler answering in time leaves the cache empty for a later try.
        http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(),
                                    1, kCupsConnectMs, nullptr);
        if (!http) return false;
        cups_dest_t* dests = nullptr;
        int count = cupsGetDests2(http, &dests);
        for (int i = 0; i < count; ++i) {
          if (dests[i].instance) continue;
          names.push_back(dests[i].name);
          if (dests[i].is_default) defaultName = dests[i].name;
        }
        cupsFreeDests(count, dests);
        httpClose(http);
        return true;
      });
}

ReturnCode PrintBookPages(const BookPrintOrder& order) {
  std::string outputFile = order.outputFile;
  if (outputFile.empty()) {
    auto setting = TMRVP::ReadSetting("Software/Tallmark/LumoStudy", "PrintToFile");
    if (setting) outputFile = *setting;
  }
  const bool toFile = !outputFile.empty();
  PrinterCache& cache = PrinterCache::Instance();
  std::vector<PrinterName> printers;
  cache.GetPrinters(printers);  // filled on first use
  const bool known = cache.FindPrinter(order.printer) >= 0;
  // A PDF file needs no printer.
  if (!known && !toFile) return Failed(__LINE__);
  if (!order.ean.empty()) {
    if (order.pages.empty()) return Failed(__LINE__);
  } else {
    std::error_code ec;
    if (order.filePath.empty() || !std::filesystem::is_regular_file(order.filePath, ec) ||
        !TMRVU_IsLibraryFileType(order.filePath)) {
      return Failed(__LINE__);
    }
  }
  ReaderPrintSource source(order.ean, order.filePath);
  if (!source.Open()) return Failed(__LINE__);
  source.SetScreen(order.screenStart, order.screenEnd, order.screenLayout);
  source.SetNoteAuthors(order.noteAuthors);
  PrintRequest request;
  request.pages = order.pages;
  request.printer = order.printer;
  request.title = source.Title();
  request.pageRange = order.pageRange;
  request.toFile = toFile;
  request.outputPath = toFile ? outputFile : TMRVU_GetNewTempFilePath();
  request.progress = order.progress;
  request.sheets = order.sheets;
  // The paper the user set up for this printer, else the printer's own.
  PrintPageSize size = known ? PrinterPaperSize(order.printer) : PrintPageSize{};
  if (std::optional<PageSetupChoice> chosen = PrinterSetups::Instance().Find(order.printer)) {
    size = chosen->landscape ? PrintPageSize{chosen->heightPt, chosen->widthPt}
                             : PrintPageSize{chosen->widthPt, chosen->heightPt};
  }
  return PrintDocumentPages(source, request, size);
}

}  // namespace lumo::shell
