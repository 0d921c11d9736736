// The indexing worker: one run over the page's open tabs and then the library, bringing each
// book's document extras, page thumbnails and full-text index up to date.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "foundation/ReturnCode.h"
#include "indexfile/IndexWriter.h"

namespace TmIndexer {

// Set by ShutdownIndexing; every loop and per-book step tests it.
std::atomic<uint8_t>& IndexerStopFlag();
// Asks a running worker to stop (and a running index write to abort); does not wait.
void ShutdownIndexing();

// The key of the page's open tabs in the local key-value store.
constexpr const char* kOpenTabsKey = "js_data/@/JSON.tabs";

// The work of one book's three steps, supplied by the program (and by tests).
struct IndexerSteps {
  // Builds the book's extras file (status 9 once the book is open).
  std::function<void(const std::string& ean)> createExtrasCache;
  // Renders the book's missing page thumbnails.
  std::function<void(const std::string& ean)> createPageThumbnails;
  // Opens books for the index writer.
  IndexBookOpener* opener = nullptr;
  // Start-up and shutdown of the external components; default: the indexer's own.
  std::function<ReturnCode()> initComponents;
  std::function<void()> shutdownComponents;
};

// The open tabs: the selected tab's EAN and the set of tab EANs (valid EANs only).
struct OpenTabs {
  std::string selected;
  std::set<std::string> eans;
};
OpenTabs ParseOpenTabs(const std::string& json);

bool IndexExists(const std::string& ean, const std::string& indicesFolder);
void DeleteStaleIndexFiles(const std::string& indicesFolder, const std::string& ean);

class IndexingWorker {
 public:
  explicit IndexingWorker(IndexerSteps steps);
  // The whole run.
  void IndexerMain();
  // Index step of one book; true when a new index file was put in place.
  bool IndexBook(std::vector<std::string>* deferred, const std::string& tempFolder,
                 const std::string& indicesFolder, const std::string& ean, bool force);
  void BuildExtrasCache(const std::string& ean);
  // The three steps; true when an index was written.
  bool ProcessBook(const std::string& ean);

 private:
  IndexerSteps steps_;
  std::vector<std::string> deferred_;
  std::string tempFolder_, indicesFolder_;
};

}  // namespace TmIndexer
