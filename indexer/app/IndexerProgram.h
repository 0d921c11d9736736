// The indexer program's wiring: the worker's steps over the installed client library and the
// kit, run by the shell.
#pragma once

#include <string>

#include "indexer/app/IndexingWorker.h"

namespace TmIndexer {

// The steps of the indexer's own build: extras and thumbnails through the kit, the index
// through the book opener (null: no index step until one is installed).
IndexerSteps DefaultIndexerSteps(IndexBookOpener* opener);

// The indexer's book opener (the reader's documents), when the program has one.
IndexBookOpener* DefaultIndexBookOpener();

void RunIndexerProgram(const std::string& commandLine);

}  // namespace TmIndexer
