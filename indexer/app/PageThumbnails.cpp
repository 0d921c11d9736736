/*
 * Draws a book's pages into thumbnail files, loading the book straight from its path into a kit
 * document. CreatePageThumbnails asks the lookup for the path, opens an IndexerPageReader on it
 * and renders the pages that have no output yet. While loading, the kit calls back into Client for
 * resources, the style sheet and permission to go on, and Client's recorded loading state decides
 * whether the open succeeded. The stop flag therefore acts both during loading and between pages.
 * Kit work runs under TMRVU_ReaderKitLock, which nested calls take again on the same thread.
 */
#include "indexer/app/PageThumbnails.h"

#include <algorithm>
#include <cmath>

#include "foundation/Log.h"
#include "indexer/app/IndexerStatusReport.h"
#include "indexer/app/IndexingWorker.h"
#include "indexer/app/PageImage.h"
#include "platform/AppDataLayout.h"
#include "platform/Platform.h"
#include "platform/port/File.h"
#include "platform/port/Locks.h"
#include "reader/kit/dpres.h"

namespace TmIndexer {
namespace {

constexpr const char* kChannel = "INDEXER";
constexpr const char* kUserStyleUrl = "res:///userStyle.css";

// Chooses the kit's document type from the extension alone, ignoring case, so .PDF and .pdf are
// the same. Other extensions give an empty string, which OpenSharedDocument turns into an
// unsupported file type error.
std::string MimeTypeFor(const std::string& path) {
  std::string ext = TMRVP_GetFileExtension(path);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".pdf") return "application/pdf";
  if (ext == ".epub") return "application/epub+zip";
  return std::string();
}

}  // namespace

// Serves the kit's requests for one document. css has to be filled before the load starts, and
// lastState is read by OpenSharedDocument right after the load call. The empty handlers mean that
// errors and password requests show up only as a load that did not finish.
class IndexerPageReader::Client : public dpdoc::DocumentClient {
 public:
  std::string css;
  int lastState = 0;
  dpio::Stream* openResourceStream(const dp::String& url, unsigned caps) override {
    dpres::ResourceProvider* provider = dpres::ResourceProvider::getProvider();
    return provider ? provider->getResourceStream(url, caps) : nullptr;
  }
  dpio::Stream* openResourceStreamFor(const dp::String& url, const dp::String&,
                                      unsigned caps) override {
    // Just this one URL is answered from css; other requests go to the kit's resource provider,
    // and give null when there is none.
    if (url.str() == kUserStyleUrl) return dpio::Stream::createDataStream("text/css", css, nullptr, 0);
    return openResourceStream(url, caps);
  }
  dpio::Stream* filterResourceStream(const dp::String&, dpio::Stream* stream) override {
    return stream;
  }
  // Turns false once the stop flag is set, which lets the kit break off a long operation instead
  // of finishing it first.
  bool mayContinue(int) override { return IndexerStopFlag().load() == 0; }
  void onLoadingState(int state) override { lastState = state; }
  void onDocumentError(const dp::String&) override {}
  void onErrorListChanged() override {}
  void onPasswordRequest() override {}
  void onDocumentSerialized() override {}
};

// Renderer callbacks for drawing into an image: 96 dots per inch, no repainting, and no jumps that
// would move away from the page being drawn.
class IndexerPageReader::View : public dpdoc::RendererClient {
 public:
  double screenDotsPerInch() override { return 96; }
  void repaintArea(int, int, int, int) override {}
  void openLink(const dp::String&, const dp::String&) override {}
  bool confirmInternalJump(const dp::String&) override { return false; }
  void showCursorInfo(const dpdoc::CursorInfo&) override {}
  void documentSizeChanged() override {}
};

IndexerPageReader::IndexerPageReader(std::string ean)
    : ean_(std::move(ean)), client_(std::make_unique<Client>()), view_(std::make_unique<View>()) {}

IndexerPageReader::~IndexerPageReader() { Close(); }

ReturnCode IndexerPageReader::OpenSharedDocument(const std::string& path,
                                                 const std::string& customStyleSheet) {
  TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
  std::string mime = MimeTypeFor(path);
  // The missing file is tested before the type, so a path that is empty or absent gives not found
  // and not an unsupported type.
  if (path.empty() || !TMUtil::GetFileAttributesUtf8(path))
    return ReturnCode(kReturnCode_NotFoundException, __FILE__, __LINE__);
  if (mime.empty()) return ReturnCode(kReturnCode_FileTypeNotSupported, __FILE__, __LINE__);
  client_->css = customStyleSheet;
  // The document keeps calling back through this raw pointer, so client_ must stay alive until the
  // document is released.
  document_ = dpdoc::Document::createDocument(client_.get(), mime);
  if (document_) document_->setURL(dpio::pathToFileURL(path));
  // The state is checked as soon as setURL returns, so a load counts only if it has finished by
  // then.
  if (document_ && client_->lastState == dpdoc::kLoadingFinished) {
    renderer_ = document_->createRenderer(view_.get());
    // Of the two supported types PDF has fixed pages; EPUB text is laid out to fit.
    reflowable_ = mime != "application/pdf";
  }
  // Also covers a document that exists but did not finish loading or got no renderer; Close drops
  // it so that nothing half open remains.
  if (!IsDocumentOpen()) {
    Close();
    return ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
  }
  return ReturnCode(kReturnCode_OK);
}

bool IndexerPageReader::IsDocumentOpen() const { return document_ && renderer_; }

// Returns -1 without a document, which keeps a loop over the pages from running at all.
int IndexerPageReader::GetPageCount() {
  TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
  return document_ ? static_cast<int>(document_->getPageCount()) : -1;
}

void IndexerPageReader::Close() {
  TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
  // Goes before the document, which created it.
  renderer_ = dp::ref<dpdoc::Renderer>();
  document_ = dp::ref<dpdoc::Document>();
}

bool IndexerPageReader::RenderPageImage(dp::ref<dpdoc::Location>* previous, int n, int jpeg,
                                        const std::string& imagePath, TMRVP_Rect& rect,
                                        bool drawFrame, const std::string& textPath) {
  if (!IsDocumentOpen()) return false;
  painting_ = true;
  TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
  // Stays false for a page without extent, so the caller counts that page as failed and the book
  // is not marked complete.
  bool result = false;
  // Aims a tenth into the page, so that page 0 is looked up at 0.1 and not at the edge it could
  // share with a neighbour.
  dp::ref<dpdoc::Location> location = document_->getLocationFromPagePosition(n + 0.1);
  if (location) renderer_->navigateToLocation(location.get());

  bool duplicate = false;
  // Several positions can lead to the same shown location. When it equals the previous one, a "."
  // is written to textPath instead of drawing the same image again; otherwise the new location
  // becomes the one to compare with.
  if (previous) {
    dp::ref<dpdoc::Location> current = renderer_->getCurrentLocation();
    if (current && *previous && current->compare(previous->get()) == 0) {
      duplicate = true;
    } else {
      *previous = current;
    }
  }
  if (duplicate) {
    result = TMRVU_WriteStringToFile(textPath, ".");
  } else {
    dpdoc::Rectangle natural = renderer_->getNaturalSize();
    double nw = natural.xMax - natural.xMin, nh = natural.yMax - natural.yMin;
    double w = nw, h = nh;
    if (!reflowable_ && nw > 0) {
      w = kFixedLayoutWidth;
      h = nh * kFixedLayoutWidth / nw;
    }
    // A page without extent has nothing to draw (and would divide by zero).
    if (nw > 0 && nh > 0 && w > 0 && h > 0) {
      // Fits the page by its tighter side. For a 200 by 200 rect at zoom 1, a fixed page of 600 by
      // 300 becomes w = 300, h = 150; s = min(200/150, 200/300) = 0.667 and m = 0.667 * 300 / 600
      // = 0.333, drawn at 200 by 100. A reflowable page of 400 by 500 keeps its size, and s and m
      // are both 0.4.
      double s = std::min(static_cast<float>((rect.bottom - rect.top) / zoom_) / h,
                          static_cast<float>((rect.right - rect.left) / zoom_) / w);
      // The kit paints a fixed-layout page at its natural size, so the fit to the fixed width
      // is part of the matrix.
      double m = reflowable_ ? s : s * w / nw;
      renderer_->setNavigationMatrix(dpdoc::Matrix{m, 0, 0, m, 0, 0});
      rect.left = rect.top = 0;
      rect.right = static_cast<int>(s * w);
      rect.bottom = static_cast<int>(s * h);
      renderer_->setLayoutOption(0);
      renderer_->setFontSize(kThumbnailFontSize);
      renderer_->setMargins(kThumbnailMargin, kThumbnailMargin, kThumbnailMargin, kThumbnailMargin);
      // The viewport takes the unscaled w and h; the reduction to thumbnail size is in the matrix
      // set above.
      renderer_->setViewport(w, h, false);
      result = TMRVP_DrawPageImage(rect, imagePath, renderer_.get(), drawFrame, jpeg);
    }
  }
  lock.Unlock();
  painting_ = false;
  return result;
}

void CreatePageThumbnails(const std::string& ean, const BookPathLookup& bookPath) {
  // Held until the function returns, so other users of this lock wait for the whole book and not
  // just for one page.
  TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
  if (ean.empty() || !TMRVU_IsValidEan(ean) || IndexerStopFlag()) return;
  // Asked for page -1, which stands for the whole book: this file is written last and makes later
  // runs return here.
  std::string donePath = TMRVU_GetThumbnailImagePath(-1, ean);
  if (donePath.empty() || TMUtil::GetFileAttributesUtf8(donePath)) return;

  IndexerPageReader reader(ean);
  // With no lookup the path is empty, and opening fails with not found.
  std::string path = bookPath ? bookPath(ean) : std::string();
  ReturnCode opened = reader.OpenSharedDocument(path, kThumbnailStyleSheet);
  // Returns before the start report and without a marker, so a book that cannot be opened is tried
  // again in the next run.
  if (opened.GetCode() != kReturnCode_OK || !reader.IsDocumentOpen()) return;

  if (TMRVP_IPlatformProvider* provider = TMRVP_GetPlatformProvider())
    provider->ReportIndexerStatus(kThumbnailsStarted, ean);
  int pageCount = reader.GetPageCount();
  TM_LOG(kChannel, 1, "Creating page thumbnails for EAN %s (%d pages)", ean.c_str(), pageCount);
  dp::ref<dpdoc::Location> previous;
  int n = 0, failed = 0;
  // The flag is looked at between pages; a stopped run keeps the files already made and the next
  // run continues from them.
  while (n < pageCount && !IndexerStopFlag()) {
    TMRVP_Rect rect{0, 0, kThumbnailSize, kThumbnailSize};
    std::string image = TMRVU_GetThumbnailImagePath(n, ean);
    std::string text = TMRVU_GetThumbnailTextPath(ean, n);
    if (!TMUtil::GetFileAttributesUtf8(image) && !TMUtil::GetFileAttributesUtf8(text)) {
      if (!reader.RenderPageImage(&previous, n, 1, image, rect, false, text)) ++failed;
    }
    ++n;
  }
  // A page that failed is tried again in the next run, so the book is complete only without.
  if (n == std::max(pageCount, 0) && failed == 0) {
    // A book with no pages gets here as well: the loop does not run, and n and failed are both 0.
    TMRVU_WriteStringToFile(donePath, ean);
    if (TMRVP_IPlatformProvider* provider = TMRVP_GetPlatformProvider())
      provider->ReportIndexerStatus(kThumbnailsComplete, ean);
  }
  TM_LOG(kChannel, 1, "Thumbnails created for %d of %d pages for EAN %s", n, pageCount, ean.c_str());
  // Dropped ahead of Close, because the location belongs to the document that Close releases.
  previous = dp::ref<dpdoc::Location>();
  reader.Close();
}

}  // namespace TmIndexer
