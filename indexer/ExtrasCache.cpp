/*
 * Builds the cached table of contents and page data for one book, using an opener that can be
 * replaced. The usual opener loads a reader document and wraps it in an adapter; creation checks
 * that it is open, reports the start and then loads with writing on. A failed step ends the call
 * quietly.
 */
#include "indexer/ExtrasCache.h"

#include "foundation/Log.h"
#include "indexer/IndexerStatusReport.h"
#include "platform/PlatformProvider.h"
#include "reader/Document.h"

namespace TmIndexer {
namespace {

class ReaderExtrasDocument : public ExtrasDocument {
 public:
  explicit ReaderExtrasDocument(std::unique_ptr<TMRVU_Document> d) : document_(std::move(d)) {}
  bool IsLoaded() override { return document_ && document_->IsOpen(); }
  // Uses the document without a check, so IsLoaded must have returned true first.
  void LoadTocAndPageInfo(bool write) override { document_->EnsureTocAndPageInfo(write); }

 private:
  std::unique_ptr<TMRVU_Document> document_;
};

}  // namespace

ExtrasDocumentOpener ReaderExtrasOpener() {
  return [](const std::string& ean) -> std::unique_ptr<ExtrasDocument> {
    ReturnCode result;
    std::unique_ptr<TMRVU_Document> document =
        TMRVU_Document_CreateAndLoad(ean, "", "", true, result);
    if (!document) return nullptr;
    return std::make_unique<ReaderExtrasDocument>(std::move(document));
  };
}

void RmsdkDocumentExtras::createExtrasCache(const std::string& ean) {
  TM_LOG("INDEXER", 1, "Creating extras cache for EAN %s", ean.c_str());
  if (!opener_) return;
  std::unique_ptr<ExtrasDocument> document = opener_(ean);
  if (!document || !document->IsLoaded()) return;
  // Reported only once the document is open, and before the loading begins.
  if (TMRVP_IPlatformProvider* provider = TMRVP_GetPlatformProvider())
    provider->ReportIndexerStatus(kExtrasStarted, ean);
  document->LoadTocAndPageInfo(true);
}

}  // namespace TmIndexer
