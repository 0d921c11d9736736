// Page thumbnails: one small JPEG per page of a book in its thumbnail folder, resumable, with
// "done.txt" once every page has its image or duplicate marker.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "foundation/ReturnCode.h"
#include "reader/kithost/Surface.h"
#include "reader/Document.h"
#include "reader/kit/dpdoc.h"

namespace TmIndexer {

constexpr const char* kThumbnailStyleSheet = "img { max-width: 100%; }";
constexpr double kThumbnailFontSize = 9.0;
constexpr double kThumbnailMargin = 15.0;
constexpr double kFixedLayoutWidth = 300.0;
constexpr int kThumbnailSize = 200;

// The indexer's offscreen reader of one book: always its own document (never one shared
// through the document manager), a renderer, no window and no surface.
class IndexerPageReader {
 public:
  explicit IndexerPageReader(std::string ean);
  ~IndexerPageReader();
  IndexerPageReader(const IndexerPageReader&) = delete;
  IndexerPageReader& operator=(const IndexerPageReader&) = delete;

  // Loads the EAN's book with the custom style sheet in place of the default one; 1000 when
  // the document and its renderer exist.
  ReturnCode OpenSharedDocument(const std::string& customStyleSheet);
  bool IsDocumentOpen() const;
  int GetPageCount();
  // Renders page n (position n + 0.1) into the image; a page that shows the same location as
  // the one in previous (the page rendered before it) gets "." in textPath instead. rect holds
  // the allowed size on the way in and the drawn size on the way out.
  bool RenderPageImage(dp::ref<dpdoc::Location>* previous, int n, int jpeg,
                       const std::string& imagePath, TMRVP_Rect& rect, bool drawFrame,
                       const std::string& textPath);
  void Close();
  double Zoom() const { return zoom_; }

 private:
  class View;
  std::string ean_;
  std::unique_ptr<View> view_;
  std::unique_ptr<TMRVU_Document> document_;
  dp::ref<dpdoc::Renderer> renderer_;
  bool reflowable_ = true;
  bool painting_ = false;
  double zoom_ = 1.0;
};

// The thumbnail step of one book.
void CreatePageThumbnails(const std::string& ean);

}  // namespace TmIndexer
