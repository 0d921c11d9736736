/*
 * Draws the pages of one book into small image files and leaves a marker file once the book is
 * complete. CreatePageThumbnails drives the work: it opens the book through an IndexerPageReader,
 * walks the pages in order, skips those that already have an output file and passes the last shown
 * location from page to page so that repeats can be detected. The reader pairs a document with a
 * renderer, and rendering fails until both exist. TMRVU_ReaderKitLock is held by
 * CreatePageThumbnails and taken again inside the reader's methods, so it must allow the same
 * thread to lock it repeatedly.
 */
#include "indexer/PageThumbnails.h"

#include <algorithm>

#include "foundation/Log.h"
#include "indexer/IndexerStatusReport.h"
#include "indexer/IndexingWorker.h"
#include "indexer/PageImage.h"
#include "platform/AppDataLayout.h"
#include "platform/Platform.h"
#include "port/File.h"
#include "port/Locks.h"

namespace TmIndexer {
namespace {

constexpr const char* kChannel = "INDEXER";

}  // namespace

// Answers the renderer's callbacks for drawing without a window: repaint and cursor notices have
// no one to go to, and internal jumps are refused so that the shown page stays the one navigated
// to.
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
    : ean_(std::move(ean)), view_(std::make_unique<View>()) {}

IndexerPageReader::~IndexerPageReader() { Close(); }

ReturnCode IndexerPageReader::OpenSharedDocument(const std::string& customStyleSheet) {
  TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
  // Reopening first drops the renderer and document of an earlier call.
  Close();
  // Starts as an error, so a load that leaves result untouched is not taken for a success.
  ReturnCode result(kReturnCode_GenericErrorException, __FILE__, __LINE__);
  document_ = TMRVU_Document_CreateAndLoad(ean_, customStyleSheet, "", true, result);
  if (document_ && document_->IsOpen()) {
    renderer_ = document_->GetKitDocument()->createRenderer(view_.get());
    reflowable_ = document_->IsReflowable();
  }
  // The load can report OK while the kit document or renderer is absent. The code is then replaced
  // by a generic error, so that OK implies a reader that can render.
  if (!IsDocumentOpen()) {
    Close();
    if (result.GetCode() == kReturnCode_OK)
      result = ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
  }
  return result;
}

bool IndexerPageReader::IsDocumentOpen() const {
  return document_ && document_->GetKitDocument() && renderer_;
}

int IndexerPageReader::GetPageCount() { return document_ ? document_->GetPageCount() : -1; }

void IndexerPageReader::Close() {
  TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
  // The renderer was created from the document, so it is released first.
  renderer_ = dp::ref<dpdoc::Renderer>();
  document_.reset();
}

bool IndexerPageReader::RenderPageImage(dp::ref<dpdoc::Location>* previous, int n, int jpeg,
                                        const std::string& imagePath, TMRVP_Rect& rect,
                                        bool drawFrame, const std::string& textPath) {
  if (!IsDocumentOpen()) return false;
  painting_ = true;
  TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
  bool result = false;
  // The added 0.1 asks for a place just inside the page instead of on its boundary: page 3 is
  // looked up at 3.1.
  dp::ref<dpdoc::Location> location = document_->GetLocationForPosition(n + 0.1);
  if (location) renderer_->navigateToLocation(location.get());

  bool duplicate = false;
  // Compared after navigating, so it is the place really shown that counts. An empty previous, as
  // on the first page, never makes a duplicate; on a duplicate, previous already holds an equal
  // location and is left alone.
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
      // The smaller ratio wins, so the whole page fits. With zoom 1 and a 200 by 200 rect, a fixed
      // page of 600 by 800 becomes w = 300, h = 400; s = min(200/400, 200/300) = 0.5, m = 0.5 *
      // 300 / 600 = 0.25, and the drawn size is 150 by 200.
      double s = std::min(static_cast<float>((rect.bottom - rect.top) / zoom_) / h,
                          static_cast<float>((rect.right - rect.left) / zoom_) / w);
      // The kit paints a fixed-layout page at its natural size, so the fit to the fixed width
      // is part of the matrix.
      double m = reflowable_ ? s : s * w / nw;
      renderer_->setNavigationMatrix(dpdoc::Matrix{m, 0, 0, m, 0, 0});
      // rect is overwritten with the drawn size here, so s has to be computed before this point.
      rect.left = rect.top = 0;
      rect.right = static_cast<int>(s * w);
      rect.bottom = static_cast<int>(s * h);
      renderer_->setLayoutOption(0);
      renderer_->setFontSize(kThumbnailFontSize);
      renderer_->setMargins(kThumbnailMargin, kThumbnailMargin, kThumbnailMargin, kThumbnailMargin);
      renderer_->setViewport(w, h, false);
      result = TMRVP_DrawPageImage(rect, imagePath, renderer_.get(), drawFrame, jpeg);
    }
  }
  lock.Unlock();
  painting_ = false;
  return result;
}

void CreatePageThumbnails(const std::string& ean) {
  TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
  if (ean.empty() || !TMRVU_IsValidEan(ean) || IndexerStopFlag()) return;
  // Index -1 names the book's completion marker instead of a page image; if it exists, the book is
  // not even opened.
  std::string donePath = TMRVU_GetThumbnailImagePath(-1, ean);
  if (donePath.empty() || TMUtil::GetFileAttributesUtf8(donePath)) return;

  IndexerPageReader reader(ean);
  ReturnCode opened = reader.OpenSharedDocument(kThumbnailStyleSheet);
  if (opened.GetCode() != kReturnCode_OK || !reader.IsDocumentOpen()) return;

  if (TMRVP_IPlatformProvider* provider = TMRVP_GetPlatformProvider())
    provider->ReportIndexerStatus(kThumbnailsStarted, ean);
  int pageCount = reader.GetPageCount();
  TM_LOG(kChannel, 1, "Creating page thumbnails for EAN %s (%d pages)", ean.c_str(), pageCount);
  dp::ref<dpdoc::Location> previous;
  int n = 0, failed = 0;
  while (n < pageCount && !IndexerStopFlag()) {
    TMRVP_Rect rect{0, 0, kThumbnailSize, kThumbnailSize};
    std::string image = TMRVU_GetThumbnailImagePath(n, ean);
    std::string text = TMRVU_GetThumbnailTextPath(ean, n);
    // Either file means the page was handled in an earlier run. A skipped page leaves previous
    // unchanged, so the next page is compared with the last one rendered in this run.
    if (!TMUtil::GetFileAttributesUtf8(image) && !TMUtil::GetFileAttributesUtf8(text)) {
      if (!reader.RenderPageImage(&previous, n, 1, image, rect, false, text)) ++failed;
    }
    // Counts skipped and failed pages too, so n falls short of pageCount only when the stop flag
    // ended the loop.
    ++n;
  }
  // A page that failed is tried again in the next run, so the book is complete only without.
  if (n == std::max(pageCount, 0) && failed == 0) {
    TMRVU_WriteStringToFile(donePath, ean);
    if (TMRVP_IPlatformProvider* provider = TMRVP_GetPlatformProvider())
      provider->ReportIndexerStatus(kThumbnailsComplete, ean);
  }
  TM_LOG(kChannel, 1, "Thumbnails created for %d of %d pages for EAN %s", n, pageCount,
         ean.c_str());
  // The location came from the reader's document, so it is let go before the document is closed.
  previous = dp::ref<dpdoc::Location>();
  reader.Close();
}

}  // namespace TmIndexer
