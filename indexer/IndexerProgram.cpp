#include "indexer/IndexerProgram.h"

#include "indexer/ExtrasCache.h"
#include "indexer/IndexerComponents.h"
#include "indexer/IndexerShell.h"
#include "indexer/PageThumbnails.h"
#include "reader/IndexableDocument.h"
#include "indexer/IndexerStatusReport.h"

namespace TmIndexer {

IndexerSteps DefaultIndexerSteps(IndexBookOpener* opener) {
  IndexerSteps steps;
  steps.opener = opener;
  steps.createExtrasCache = [](const std::string& ean) {
    RmsdkDocumentExtras(ReaderExtrasOpener()).createExtrasCache(ean);
  };
  steps.createPageThumbnails = [](const std::string& ean) { CreatePageThumbnails(ean); };
  return steps;
}

IndexBookOpener* DefaultIndexBookOpener() {
  static TMRVU_DocumentBookOpener opener;
  return &opener;
}

void UseLibraryAssetPaths() {
  TMRVU_SetAssetPathLookup([](const std::string& ean) {
    IndexerClientLibrary* library = GetIndexerClientLibrary();
    return library ? library->AssetPath(ean) : std::string();
  });
}

void RunIndexerProgram(const std::string& commandLine) {
  UseLibraryAssetPaths();
  ShellHooks hooks;
  hooks.worker = [] {
    IndexingWorker worker(DefaultIndexerSteps(DefaultIndexBookOpener()));
    worker.IndexerMain();
  };
  IndexerWinMain(commandLine, ShellLimits{}, std::move(hooks), IndexerClock());
}

}  // namespace TmIndexer
