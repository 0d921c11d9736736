#include "indexer/IndexerStatusReport.h"

#include <atomic>
#include <mutex>

#include "foundation/Config.h"
#include "platform/MessageChannel.h"

namespace TmIndexer {
namespace {

std::atomic<lumo::Clock*> g_clock{nullptr};
std::atomic<int> g_sendTimeoutMs{10000};

std::mutex g_progressLock;
IndexingProgress g_progress;

}  // namespace

std::string MainWindowName() {
  const std::string& name = TMRVU_Config().uniqueEventAndClassName;
  return name.empty() ? std::string(TMRVP::kDefaultMainWindowName) : name;
}

lumo::Clock& IndexerClock() {
  lumo::Clock* c = g_clock.load();
  return c ? *c : lumo::SystemClock();
}

void SetIndexerClock(lumo::Clock* clock) { g_clock = clock; }

uint32_t IndexerTickCount() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                IndexerClock().Now().time_since_epoch())
                .count();
  uint32_t tick = static_cast<uint32_t>(static_cast<uint64_t>(ms));
  return tick == 0 ? 1 : tick;
}

IndexingProgress CurrentIndexing() {
  std::lock_guard<std::mutex> lock(g_progressLock);
  return g_progress;
}

void ClearCurrentIndexing() {
  std::lock_guard<std::mutex> lock(g_progressLock);
  g_progress = IndexingProgress{};
}

void SetStatusSendTimeout(int timeoutMs) { g_sendTimeoutMs = timeoutMs; }

void SendIndexerStatus(int code, const std::string& ean) {
  std::string bytes;
  if (!ean.empty()) bytes = ean + std::string(1, '\0');
  TMRVP::SendChannelMessage(MainWindowName(), static_cast<uint32_t>(code), bytes, nullptr,
                            g_sendTimeoutMs.load());
}

void PlatformProvider::ReportIndexerStatus(int status, const std::string& ean) {
  if (status < kIndexerStarted || status > kExtrasEnded) return;
  if (status == kIndexStarted) {
    std::lock_guard<std::mutex> lock(g_progressLock);
    g_progress.ean = ean;
    g_progress.startTick = IndexerTickCount();
  } else if (status == kIndexWritten) {
    ClearCurrentIndexing();
  }
  SendIndexerStatus(status, ean);
}

}  // namespace TmIndexer
