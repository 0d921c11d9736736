#include "indexer/IndexingWorker.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "foundation/Log.h"
#include "foundation/ValueTree.h"
#include "indexer/IndexerComponents.h"
#include "indexer/IndexerStatusReport.h"
#include "platform/AppDataLayout.h"
#include "platform/Platform.h"
#include "port/File.h"

namespace TmIndexer {
namespace {

constexpr const char* kChannel = "INDEXER";

std::atomic<uint8_t> g_stop{0};

bool Stopped() { return g_stop.load() != 0; }

void Report(int code, const std::string& ean) {
  if (TMRVP_IPlatformProvider* provider = TMRVP_GetPlatformProvider())
    provider->ReportIndexerStatus(code, ean);
}

std::string VersionedName(const std::string& ean) {
  return ean + "-" + std::to_string(kIndexFormatVersion) + ".tmx";
}

}  // namespace

std::atomic<uint8_t>& IndexerStopFlag() { return g_stop; }

void ShutdownIndexing() {
  TM_LOG(kChannel, 1, "Starting indexer termination");
  WriterState().abort = 1;
  g_stop = 1;
  AbortAllIndexWrites();
}

unsigned IndexerPoolSize() {
  // A few books at once: the indexer runs beside the user's own work.
  return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
}

OpenTabs ParseOpenTabs(const std::string& json) {
  OpenTabs tabs;
  if (json.empty()) return tabs;
  ValueTree root;
  if (!root.Parse(json)) return tabs;
  ValueTree value = root.GetChild("value");
  std::string selectedId = value.GetChild("selected").Text();
  auto items = value.Children().find("items");
  if (items == value.Children().end()) return tabs;
  bool found = false;
  for (const ValueTree& item : items->second) {
    std::string ean = item.GetChild("ean").Text();
    std::string id = item.GetChild("id").Text();
    // The page writes this value; only a real EAN may name files.
    if (!TMRVU_IsValidEan(ean)) continue;
    if (!found && !id.empty() && id == selectedId) {
      tabs.selected = ean;
      found = true;
    }
    tabs.eans.insert(ean);
  }
  return tabs;
}

bool IndexExists(const std::string& ean, const std::string& indicesFolder) {
  return TMUtil::GetFileAttributesUtf8(indicesFolder + VersionedName(ean));
}

void DeleteStaleIndexFiles(const std::string& indicesFolder, const std::string& ean) {
  TMUtil::DeleteFileUtf8(indicesFolder + ean + ".tmx");
  for (int v = 1; v < kIndexFormatVersion; ++v)
    TMUtil::DeleteFileUtf8(indicesFolder + ean + "-" + std::to_string(v) + ".tmx");
}

namespace {

// A book as one worker sees it: every step it makes tells the watchdog the worker is moving.
class BeatingUnits : public IndexUnitIterator {
 public:
  BeatingUnits(std::unique_ptr<IndexUnitIterator> inner, IndexingSlot& slot)
      : inner_(std::move(inner)), slot_(slot) {}
  IndexPosition Position() override { return inner_->Position(); }
  std::string NextUnit() override {
    std::string unit = inner_->NextUnit();
    slot_.Beat();
    return unit;
  }
  int SpaceBeforeLastUnit() override { return inner_->SpaceBeforeLastUnit(); }

 private:
  std::unique_ptr<IndexUnitIterator> inner_;
  IndexingSlot& slot_;
};

class BeatingBook : public IndexableBook {
 public:
  BeatingBook(std::unique_ptr<IndexableBook> inner, IndexingSlot& slot)
      : inner_(std::move(inner)), slot_(slot) {}
  bool IsPdf() const override { return inner_->IsPdf(); }
  std::vector<IndexTocEntry> TableOfContents() override {
    auto toc = inner_->TableOfContents();
    slot_.Beat();
    return toc;
  }
  std::vector<std::string> PageNames() override {
    auto names = inner_->PageNames();
    slot_.Beat();
    return names;
  }
  std::unique_ptr<IndexUnitIterator> Units() override {
    auto units = inner_->Units();
    slot_.Beat();
    return units ? std::make_unique<BeatingUnits>(std::move(units), slot_) : nullptr;
  }

 private:
  std::unique_ptr<IndexableBook> inner_;
  IndexingSlot& slot_;
};

// One worker's opener. An opener remembers its last failure, so a shared one is asked under a
// lock that also covers that question.
class LaneOpener : public IndexBookOpener {
 public:
  LaneOpener(IndexBookOpener& inner, std::mutex* shared, IndexingSlot& slot)
      : inner_(inner), shared_(shared), slot_(slot) {}
  std::unique_ptr<IndexableBook> Open(const std::string& ean) override {
    std::unique_lock<std::mutex> lock;
    if (shared_) lock = std::unique_lock<std::mutex>(*shared_);
    std::unique_ptr<IndexableBook> book = inner_.Open(ean);
    failed_ = !book && inner_.LastOpenFailedOnTheBook();
    slot_.Beat();
    return book ? std::make_unique<BeatingBook>(std::move(book), slot_) : nullptr;
  }
  bool LastOpenFailedOnTheBook() const override { return failed_; }

 private:
  IndexBookOpener& inner_;
  std::mutex* shared_;
  IndexingSlot& slot_;
  bool failed_ = false;
};

}  // namespace

struct IndexingWorker::Shared {
  IndexerSteps steps;
  std::string tempFolder, indicesFolder;
  std::mutex openLock;
  // A book met a full disk: the run takes no further book, which would only meet it again. The
  // books are tried again by the next run, once the main program starts one.
  std::atomic<bool> noRoom{false};
};

// One worker: its own abort flag, watchdog slot and opener.
struct IndexingWorker::Lane {
  explicit Lane(Shared& shared) {
    IndexBookOpener* inner = shared.steps.opener;
    std::mutex* lock = &shared.openLock;
    if (shared.steps.makeOpener) {
      own = shared.steps.makeOpener();
      inner = own.get();
      lock = nullptr;
    }
    if (inner) opener = std::make_unique<LaneOpener>(*inner, lock, slot);
  }
  IndexWriterState writer;
  IndexingSlot slot{&writer};
  std::unique_ptr<IndexBookOpener> own;
  std::unique_ptr<LaneOpener> opener;
  std::vector<std::string> deferred;
  std::atomic<bool> done{false};
};

namespace {

using Shared = IndexingWorker::Shared;
using Lane = IndexingWorker::Lane;

// A book's file could not be written into folder because its disk is full: the main program is
// told in the user's words, and the run ends after this book.
void NoRoom(Shared& shared, const std::string& ean, const std::string& folder) {
  std::string text = lumo::port::DiskFullText(folder);
  TM_LOG(kChannel, TMUtil::kLogError, "EAN %s is not written: %s", ean.c_str(), text.c_str());
  shared.noRoom = true;
  ReportBookNotWritten(ean, text);
}

// A step that wrote nothing into folder met a full disk when the disk has no room left now.
bool FoundNoRoom(Shared& shared, const std::string& ean, const std::string& folder) {
  if (!lumo::port::HasNoRoom(folder)) return false;
  NoRoom(shared, ean, folder);
  return true;
}

// False when the extras could not be written for want of room.
bool BuildExtras(Shared& shared, const std::string& ean) {
  if (ean.empty() || Stopped()) return true;
  std::string path = TMRVU_GetExtrasFilePath(ean);
  if (path.empty() || TMUtil::GetFileAttributesUtf8(path)) return true;
  if (shared.steps.createExtrasCache) shared.steps.createExtrasCache(ean);
  bool room =
      TMUtil::GetFileAttributesUtf8(path) || !FoundNoRoom(shared, ean, TMRVU_GetExtrasFolder());
  Report(kExtrasEnded, ean);
  return room;
}

bool IndexOneBook(Shared& shared, Lane& lane, std::vector<std::string>* deferred,
                  const std::string& tempFolder, const std::string& indicesFolder,
                  const std::string& ean, bool force) {
  // Cleared before the stop test, so a stop from here on reaches this book's write.
  lane.writer.abort = 0;
  if (ean.empty() || !TMRVU_IsValidEan(ean) || Stopped()) return false;
  if (IndexExists(ean, indicesFolder)) return false;
  std::string marker = indicesFolder + ean + ".txt";
  if (TMRVU_IsIndexingAbandoned(ean)) {
    TMUtil::DeleteFileUtf8(marker);
    return false;
  }
  if (!force && TMUtil::GetFileAttributesUtf8(marker)) {
    if (deferred) deferred->push_back(ean);
    return false;
  }
  TMRVU_WriteStringToFile(marker, ean);

  bool result = false;
  std::string tempPath = tempFolder + VersionedName(ean);
  bool written = false;
  int writeError = 0;
  if (lane.opener) {
    RmsdkDocument document(*lane.opener, kDefaultIndexScrambleText, &lane.writer);
    written = document.createIndex(tempPath, ean);
    writeError = document.LastWriteError();
  }
  if (!written && lumo::port::IsDiskFull(writeError)) {
    // What did fit is no index: it goes, and the room with it.
    TMUtil::DeleteFileUtf8(tempPath);
    NoRoom(shared, ean, tempFolder);
  }
  if (!written && lane.opener && lane.opener->LastOpenFailedOnTheBook()) {
    // Not indexable: the skip marker keeps later runs from opening it again.
    TM_LOG(kChannel, TMUtil::kLogError, "EAN %s cannot be opened; it is not indexed again",
           ean.c_str());
    TMRVU_WriteStringToFile(indicesFolder + ean + "___.txt", ean);
  }
  if (written) {
    if (TMUtil::MoveFileUtf8(tempPath, indicesFolder + VersionedName(ean))) {
      DeleteStaleIndexFiles(indicesFolder, ean);
      result = true;
      // Only an index that is in place counts as written.
      Report(kIndexWritten, ean);
    } else {
      int error = errno;
      TM_LOG(kChannel, TMUtil::kLogError, "Moving the index of EAN %s into place failed",
             ean.c_str());
      // A move to another disk copies, and a copy that did not fit leaves nothing behind.
      if (lumo::port::IsDiskFull(error)) {
        TMUtil::DeleteFileUtf8(tempPath);
        NoRoom(shared, ean, indicesFolder);
      }
    }
  }
  // Whatever happened, this book is no longer being indexed: the hang watchdog stops timing it.
  ClearCurrentIndexing();
  TMUtil::DeleteFileUtf8(marker);
  return result;
}

// The three steps; true when an index was written.
bool ProcessBook(Shared& shared, Lane& lane, const std::string& ean) {
  // A book the indexer gave up on is not opened again by any step.
  if (TMRVU_IsIndexingAbandoned(ean)) {
    TMUtil::DeleteFileUtf8(shared.indicesFolder + ean + ".txt");
    return false;
  }
  if (!BuildExtras(shared, ean)) return false;
  if (shared.steps.createPageThumbnails && !ean.empty() && !Stopped()) {
    shared.steps.createPageThumbnails(ean);
    const std::string done = TMRVU_GetThumbnailImagePath(-1, ean);
    if (!done.empty() && !TMUtil::GetFileAttributesUtf8(done) &&
        FoundNoRoom(shared, ean, TMRVU_GetThumbsFolder()))
      return false;
  }
  return IndexOneBook(shared, lane, &lane.deferred, shared.tempFolder, shared.indicesFolder, ean,
                      false);
}

// The books of one run's first passes and how far the workers have got through them.
struct Pool {
  std::vector<std::pair<std::string, bool>> books;  // EAN, and whether its file is to be checked
  std::atomic<size_t> next{0};
  std::atomic<int> written{0};
  std::mutex lock;
  std::condition_variable laneEnded;
  std::vector<std::pair<size_t, std::string>> deferred;  // with the book's place in the order
  std::vector<std::unique_ptr<Lane>> lanes;
};

// One worker's loop: books are taken strictly in the run's order, so they start in it.
void WorkThrough(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Pool>& pool,
                 Lane& lane) {
  {
    IndexingSlot::Use use(lane.slot);
    IndexerClientLibrary* library = GetIndexerClientLibrary();
    while (!Stopped() && !lane.slot.GivenUp() && !shared->noRoom) {
      size_t i = pool->next++;
      if (i >= pool->books.size()) break;
      const auto& [ean, checkFile] = pool->books[i];
      if (checkFile && !(library && library->AssetFileExists(ean))) continue;
      lane.slot.Working(ean);
      size_t deferredBefore = lane.deferred.size();
      if (ProcessBook(*shared, lane, ean)) ++pool->written;
      lane.slot.Working(std::string());
      if (lane.deferred.size() > deferredBefore) {
        std::lock_guard<std::mutex> lock(pool->lock);
        pool->deferred.emplace_back(i, lane.deferred.back());
      }
    }
  }
  std::lock_guard<std::mutex> lock(pool->lock);
  lane.done = true;
  pool->laneEnded.notify_all();
}

}  // namespace

IndexingWorker::IndexingWorker(IndexerSteps steps) : shared_(std::make_shared<Shared>()) {
  shared_->steps = std::move(steps);
  IndexerSteps& s = shared_->steps;
  if (!s.initComponents) s.initComponents = [] { return InitExternalComponents(); };
  if (!s.shutdownComponents) s.shutdownComponents = [] { ShutdownExternalComponents(); };
  if (s.workers == 0) s.workers = 1;
}

IndexingWorker::~IndexingWorker() = default;

void IndexingWorker::BuildExtrasCache(const std::string& ean) { BuildExtras(*shared_, ean); }

bool IndexingWorker::IndexBook(std::vector<std::string>* deferred, const std::string& tempFolder,
                               const std::string& indicesFolder, const std::string& ean,
                               bool force) {
  Lane lane(*shared_);
  IndexingSlot::Use use(lane.slot);
  return IndexOneBook(*shared_, lane, deferred, tempFolder, indicesFolder, ean, force);
}

int IndexingWorker::RunBooks(const std::vector<std::pair<std::string, bool>>& books,
                             unsigned workers) {
  auto pool = std::make_shared<Pool>();
  pool->books = books;
  workers = std::max(1u, std::min<unsigned>(workers, static_cast<unsigned>(books.size())));
  for (unsigned i = 0; i < workers; ++i) pool->lanes.push_back(std::make_unique<Lane>(*shared_));

  bool stuck = false;
  // The threads are started from this one and keep its (idle) scheduling class.
  std::vector<std::pair<std::thread, Lane*>> threads;
  if (workers > 1) {
    for (auto& each : pool->lanes) {
      try {
        threads.emplace_back(std::thread([shared = shared_, pool, lane = each.get()] {
                               WorkThrough(shared, pool, *lane);
                             }),
                             each.get());
      } catch (const std::system_error&) {
        each->done = true;  // the workers that did start take its books
      }
    }
  }
  if (threads.empty()) {
    pool->lanes[0]->done = false;
    WorkThrough(shared_, pool, *pool->lanes[0]);
  } else {
    {
      std::unique_lock<std::mutex> lock(pool->lock);
      // A worker the watchdog gave up on may never come back; the others are waited for. The
      // watchdog does not signal this wait, so it looks again every second.
      auto settled = [&] {
        return std::all_of(pool->lanes.begin(), pool->lanes.end(),
                           [](const auto& l) { return l->done || l->slot.GivenUp(); });
      };
      while (!settled()) pool->laneEnded.wait_for(lock, std::chrono::seconds(1));
    }
    for (auto& [thread, lane] : threads) {
      if (lane->done) {
        thread.join();
      } else {
        stuck = true;
        thread.detach();  // it holds the pool and the shared state itself
      }
    }
  }
  std::sort(pool->deferred.begin(), pool->deferred.end());
  for (auto& [place, ean] : pool->deferred) deferred_.push_back(ean);
  stuck_ = stuck;
  return pool->written;
}

void IndexingWorker::IndexerMain() {
  // The stop is not cleared here: a close that comes before this thread runs must still hold.
  deferred_.clear();
  stuck_ = false;
  shared_->noRoom = false;
  ReturnCode started = shared_->steps.initComponents();
  if (started.GetCode() != kReturnCode_OK) {
    // What did start (the providers) is released; the client was not started, so it is not stopped.
    shared_->steps.shutdownComponents();
    return;
  }
  Report(kIndexerStarted, std::string());

  shared_->tempFolder = TMRVP_GetTempFolder();
  shared_->indicesFolder = TMRVU_GetIndicesFolder();

  IndexerClientLibrary* library = GetIndexerClientLibrary();
  OpenTabs tabs;
  if (library) tabs = ParseOpenTabs(library->GetValueOr(kOpenTabsKey, false, std::string()));

  // The selected tab, the other tabs, then the library most recently read first; each book once.
  std::vector<std::pair<std::string, bool>> books;
  std::set<std::string> taken;
  auto add = [&](const std::string& ean, bool checkFile) {
    if (taken.insert(ean).second) books.emplace_back(ean, checkFile);
  };
  if (!tabs.selected.empty()) add(tabs.selected, false);
  for (const std::string& ean : tabs.eans) add(ean, false);
  if (library) {
    std::vector<std::string> products =
        library->FetchAllProducts("ReadPositionV1", "lastUpdated", true);
    for (const std::string& ean : products)
      if (TMRVU_IsValidEan(ean) && !tabs.eans.count(ean)) add(ean, true);
  }
  int count = RunBooks(books, shared_->steps.workers);

  // Books cut short in an earlier run come one at a time, so that a book that hangs or runs out
  // of memory again is known for sure.
  if (count == 0 && !stuck_) {
    Lane lane(*shared_);
    IndexingSlot::Use use(lane.slot);
    for (const std::string& ean : deferred_) {
      if (Stopped() || shared_->noRoom) break;
      IndexOneBook(*shared_, lane, nullptr, shared_->tempFolder, shared_->indicesFolder, ean, true);
    }
  }
  Report(kIndexerRunFinished, std::string());
  if (stuck_) {
    // A worker given up by the watchdog may still be inside the kit or the store: the process
    // ends right after this run, with the components as they are.
    TM_LOG(kChannel, TMUtil::kLogError, "%s", "A book did not come back; the components stay up");
    return;
  }
  shared_->steps.shutdownComponents();
}

}  // namespace TmIndexer
