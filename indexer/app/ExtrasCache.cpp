/*
 * Opens a book through opener_ and has it load its table of contents and page information with the
 * write flag set, reporting the start only once the document has loaded.
 */
#include "indexer/app/ExtrasCache.h"

#include "foundation/Log.h"
#include "indexer/app/IndexerStatusReport.h"
#include "platform/PlatformProvider.h"

namespace TmIndexer {

void RmsdkDocumentExtras::createExtrasCache(const std::string& ean) {
  TM_LOG("INDEXER", 1, "Creating extras cache for EAN %s", ean.c_str());
  if (!opener_) return;
  std::unique_ptr<ExtrasDocument> document = opener_(ean);
  if (!document || !document->IsLoaded()) return;
  if (TMRVP_IPlatformProvider* provider = TMRVP_GetPlatformProvider())
    provider->ReportIndexerStatus(kExtrasStarted, ean);
  document->LoadTocAndPageInfo(true);
}

}  // namespace TmIndexer
