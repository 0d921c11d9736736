// The indexer program's wiring: the worker's steps over the installed client library and the
// kit, run by the shell.
#pragma once

#include <string>

#include "indexer/IndexingWorker.h"

namespace TmIndexer {

// The steps of the indexer's own build: extras, thumbnails and the index over the reader's
// documents, with that many books worked on at once.
IndexerSteps DefaultIndexerSteps(unsigned workers = IndexerPoolSize());

// The reader's documents find their book files through the installed client library.
void UseLibraryAssetPaths();

void RunIndexerProgram(const std::string& commandLine);

}  // namespace TmIndexer
