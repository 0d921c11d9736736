// The indexing worker: one run over the page's open tabs and then the library, bringing each
// book's document extras, page thumbnails and full-text index up to date.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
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
  // Opens books for the index writer; shared by the workers, one Open at a time.
  IndexBookOpener* opener = nullptr;
  // When set, every worker opens books through an opener of its own instead.
  std::function<std::unique_ptr<IndexBookOpener>()> makeOpener;
  // Books worked on at once; 1 works through them one after the other on the run's thread.
  unsigned workers = 1;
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

// Books the indexer works on at once: a few, from the machine's cores.
unsigned IndexerPoolSize();

bool IndexExists(const std::string& ean, const std::string& indicesFolder);
void DeleteStaleIndexFiles(const std::string& indicesFolder, const std::string& ean);

class IndexingWorker {
 public:
  explicit IndexingWorker(IndexerSteps steps);
  ~IndexingWorker();
  // The whole run.
  void IndexerMain();
  // Index step of one book, on the calling thread; true when a new index file was put in place.
  bool IndexBook(std::vector<std::string>* deferred, const std::string& tempFolder,
                 const std::string& indicesFolder, const std::string& ean, bool force);
  void BuildExtrasCache(const std::string& ean);

  // What the workers share; it outlives a worker the watchdog gave up on.
  struct Shared;
  struct Lane;

 private:
  // Works through the books, several at once; answers how many got a new index.
  int RunBooks(const std::vector<std::pair<std::string, bool>>& books, unsigned workers);

  std::shared_ptr<Shared> shared_;
  std::vector<std::string> deferred_;
  bool stuck_ = false;  // a worker given up by the watchdog has not come back
};

}  // namespace TmIndexer
