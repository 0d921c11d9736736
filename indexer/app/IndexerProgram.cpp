/*
 * Wires the indexer program together: it builds the worker's steps, with book paths for the
 * thumbnails taken from the client library, and gives the shell a hook that constructs and runs
 * the worker.
 */
#include "indexer/app/IndexerProgram.h"

#include "indexer/app/IndexerComponents.h"
#include "indexer/app/IndexerShell.h"
#include "indexer/app/PageThumbnails.h"
#include "indexer/app/IndexerStatusReport.h"

namespace TmIndexer {

IndexerSteps DefaultIndexerSteps(IndexBookOpener* opener) {
  IndexerSteps steps;
  steps.opener = opener;
  steps.createPageThumbnails = [](const std::string& ean) {
    CreatePageThumbnails(ean, [](const std::string& e) {
      // Fetched on each call, so a library installed after the steps were built is still found.
      // Without one, the empty path makes opening the book fail.
      IndexerClientLibrary* library = GetIndexerClientLibrary();
      return library ? library->AssetPath(e) : std::string();
    });
  };
  return steps;
}

IndexBookOpener* DefaultIndexBookOpener() { return nullptr; }

void RunIndexerProgram(const std::string& commandLine) {
  ShellHooks hooks;
  hooks.worker = [] {
    IndexingWorker worker(DefaultIndexerSteps(DefaultIndexBookOpener()));
    worker.IndexerMain();
  };
  IndexerWinMain(commandLine, ShellLimits{}, std::move(hooks), IndexerClock());
}

}  // namespace TmIndexer
