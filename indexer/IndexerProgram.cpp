/*
 * Joins the worker, its per-book steps and the shell into a runnable program. The steps and hooks
 * are closures called later, so RunIndexerProgram installs the asset path lookup before it enters
 * the shell.
 */
#include "indexer/IndexerProgram.h"

#include "indexer/ExtrasCache.h"
#include "indexer/IndexerComponents.h"
#include "indexer/IndexerShell.h"
#include "indexer/PageThumbnails.h"
#include "reader/IndexableDocument.h"
#include "indexer/IndexerStatusReport.h"

namespace TmIndexer {

IndexerSteps DefaultIndexerSteps(unsigned workers) {
  IndexerSteps steps;
  steps.makeOpener = [] { return std::make_unique<TMRVU_DocumentBookOpener>(); };
  steps.workers = workers;
  steps.createExtrasCache = [](const std::string& ean) {
    RmsdkDocumentExtras(ReaderExtrasOpener()).createExtrasCache(ean);
  };
  steps.createPageThumbnails = [](const std::string& ean) { CreatePageThumbnails(ean); };
  return steps;
}

void UseLibraryAssetPaths() {
  TMRVU_SetAssetPathLookup([](const std::string& ean) {
    // Fetched on each lookup rather than captured, so a library installed later is still found;
    // with none, the path is empty.
    IndexerClientLibrary* library = GetIndexerClientLibrary();
    return library ? library->AssetPath(ean) : std::string();
  });
}

void RunIndexerProgram(const std::string& commandLine) {
  UseLibraryAssetPaths();
  ShellHooks hooks;
  hooks.worker = [] {
    IndexingWorker worker(DefaultIndexerSteps());
    worker.IndexerMain();
  };
  IndexerWinMain(commandLine, ShellLimits{}, std::move(hooks), IndexerClock());
}

}  // namespace TmIndexer
