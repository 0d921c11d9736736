#include "indexer/IndexingWorker.h"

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

IndexingWorker::IndexingWorker(IndexerSteps steps) : steps_(std::move(steps)) {
  if (!steps_.initComponents) steps_.initComponents = [] { return InitExternalComponents(); };
  if (!steps_.shutdownComponents) steps_.shutdownComponents = [] { ShutdownExternalComponents(); };
}

void IndexingWorker::BuildExtrasCache(const std::string& ean) {
  if (ean.empty() || Stopped()) return;
  std::string path = TMRVU_GetExtrasFilePath(ean);
  if (path.empty() || TMUtil::GetFileAttributesUtf8(path)) return;
  if (steps_.createExtrasCache) steps_.createExtrasCache(ean);
  Report(kExtrasEnded, ean);
}

bool IndexingWorker::IndexBook(std::vector<std::string>* deferred, const std::string& tempFolder,
                               const std::string& indicesFolder, const std::string& ean,
                               bool force) {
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
  if (steps_.opener) {
    RmsdkDocument document(*steps_.opener);
    written = document.createIndex(tempPath, ean);
  }
  if (!written && steps_.opener && steps_.opener->LastOpenFailedOnTheBook()) {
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
      TM_LOG(kChannel, TMUtil::kLogError, "Moving the index of EAN %s into place failed",
             ean.c_str());
    }
  }
  // Whatever happened, this book is no longer being indexed: the hang watchdog stops timing it.
  ClearCurrentIndexing();
  TMUtil::DeleteFileUtf8(marker);
  return result;
}

bool IndexingWorker::ProcessBook(const std::string& ean) {
  // A book the indexer gave up on is not opened again by any step.
  if (TMRVU_IsIndexingAbandoned(ean)) {
    TMUtil::DeleteFileUtf8(indicesFolder_ + ean + ".txt");
    return false;
  }
  BuildExtrasCache(ean);
  if (steps_.createPageThumbnails && !ean.empty() && !Stopped())
    steps_.createPageThumbnails(ean);
  return IndexBook(&deferred_, tempFolder_, indicesFolder_, ean, false);
}

void IndexingWorker::IndexerMain() {
  g_stop = 0;
  deferred_.clear();
  int count = 0;
  ReturnCode started = steps_.initComponents();
  if (started.GetCode() != kReturnCode_OK) return;
  Report(kIndexerStarted, std::string());

  tempFolder_ = TMRVP_GetTempFolder();
  indicesFolder_ = TMRVU_GetIndicesFolder();

  IndexerClientLibrary* library = GetIndexerClientLibrary();
  OpenTabs tabs;
  if (library) tabs = ParseOpenTabs(library->GetValueOr(kOpenTabsKey, false, std::string()));

  if (!tabs.selected.empty() && ProcessBook(tabs.selected)) count = 1;
  for (const std::string& ean : tabs.eans) {
    if (Stopped()) break;
    if (ean != tabs.selected && ProcessBook(ean)) ++count;
  }
  if (library) {
    std::vector<std::string> products =
        library->FetchAllProducts("ReadPositionV1", "lastUpdated", true);
    for (const std::string& ean : products) {
      if (Stopped()) break;
      if (!TMRVU_IsValidEan(ean) || tabs.eans.count(ean)) continue;
      if (library->AssetFileExists(ean) && ProcessBook(ean)) ++count;
    }
  }
  if (count == 0) {
    std::vector<std::string> deferred = deferred_;
    for (const std::string& ean : deferred) {
      if (Stopped()) break;
      IndexBook(nullptr, tempFolder_, indicesFolder_, ean, true);
    }
  }
  Report(kIndexerRunFinished, std::string());
  steps_.shutdownComponents();
}

}  // namespace TmIndexer
