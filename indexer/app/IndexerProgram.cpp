#include "indexer/app/IndexerProgram.h"

#include "indexer/app/IndexerShell.h"
#include "indexer/app/IndexerStatusReport.h"

namespace TmIndexer {

IndexerSteps DefaultIndexerSteps(IndexBookOpener* opener) {
  IndexerSteps steps;
  steps.opener = opener;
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
