/*
 * Records which book each thread is indexing, judges from that whether a book hangs or can be
 * blamed for memory use, and sends status codes to the main window's channel. A worker thread
 * enters its slot through Use; ReportIndexerStatus then notes the start and end of an index there,
 * while Working and Beat mark activity. JudgeHang and BookForMemory read across the slots. One
 * lock guards the slot list and the progress in it.
 */
#include "indexer/IndexerStatusReport.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "foundation/Config.h"
#include "platform/MessageChannel.h"

namespace TmIndexer {

struct IndexingSlot::Data {
  IndexingProgress progress;  // the rest under g_progressLock
  std::string working;
  std::atomic<uint32_t> lastBeat{0};
  std::atomic<bool> givenUp{false};
  IndexWriterState* writer = nullptr;
  bool pooled = false;
};

namespace {

std::atomic<lumo::Clock*> g_clock{nullptr};
std::atomic<int> g_sendTimeoutMs{10000};

std::mutex g_progressLock;
// Threads without a slot of their own (one book at a time) share this one.
IndexingSlot::Data g_shared;
std::vector<IndexingSlot::Data*> g_slots;
thread_local IndexingSlot::Data* t_slot = nullptr;

IndexingSlot::Data& Mine() { return t_slot ? *t_slot : g_shared; }

// Call with g_progressLock held, and do not take it again inside f: the mutex is not recursive.
template <typename F>
void EverySlot(F f) {
  f(g_shared);
  for (IndexingSlot::Data* d : g_slots) f(*d);
}

bool Busy(const IndexingSlot::Data& d) { return !d.working.empty() || d.progress.startTick != 0; }

}  // namespace

uint32_t TickElapsed(uint32_t start, uint32_t now) {
  return now >= start ? now - start : (0xFFFFFFFFu - start) + now;
}

std::string MainWindowName() {
  const std::string& name = TMRVU_Config().uniqueEventAndClassName;
  return name.empty() ? std::string(TMRVP::kDefaultMainWindowName) : name;
}

lumo::Clock& IndexerClock() {
  lumo::Clock* c = g_clock.load();
  return c ? *c : lumo::SystemClock();
}

void SetIndexerClock(lumo::Clock* clock) { g_clock = clock; }

// The count is cut to 32 bits and starts over after about 49.7 days. A 0 becomes 1, because a
// startTick of 0 means that no index is under way.
uint32_t IndexerTickCount() {
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(IndexerClock().Now().time_since_epoch())
          .count();
  uint32_t tick = static_cast<uint32_t>(static_cast<uint64_t>(ms));
  return tick == 0 ? 1 : tick;
}

IndexingProgress CurrentIndexing() {
  std::lock_guard<std::mutex> lock(g_progressLock);
  return Mine().progress;
}

void ClearCurrentIndexing() {
  std::lock_guard<std::mutex> lock(g_progressLock);
  Mine().progress = IndexingProgress{};
}

IndexingSlot::IndexingSlot(IndexWriterState* writer) : data_(std::make_unique<Data>()) {
  data_->writer = writer;
  data_->pooled = true;
  std::lock_guard<std::mutex> lock(g_progressLock);
  g_slots.push_back(data_.get());
}

IndexingSlot::~IndexingSlot() {
  // Waits for a pass over the slots under the same lock to finish, so the data is not freed while
  // it is being read.
  std::lock_guard<std::mutex> lock(g_progressLock);
  g_slots.erase(std::remove(g_slots.begin(), g_slots.end(), data_.get()), g_slots.end());
}

IndexingSlot::Use::Use(IndexingSlot& slot) : previous_(t_slot) { t_slot = slot.data_.get(); }

IndexingSlot::Use::~Use() { t_slot = previous_; }

void IndexingSlot::Working(const std::string& ean) {
  uint32_t now = ean.empty() ? 0 : IndexerTickCount();
  std::lock_guard<std::mutex> lock(g_progressLock);
  data_->working = ean;
  if (!ean.empty()) data_->lastBeat = now;
}

void IndexingSlot::Beat() { data_->lastBeat = IndexerTickCount(); }

bool IndexingSlot::GivenUp() const { return data_->givenUp; }

void AbortAllIndexWrites() {
  std::lock_guard<std::mutex> lock(g_progressLock);
  for (IndexingSlot::Data* d : g_slots)
    if (d->writer) d->writer->abort = 1;
}

// Picks the longest-running book over the limit, then decides whether to blame it. With limits of
// 1800000 and 60000 ms, a book at 2000000 ms is chosen over one at 1900000. If its last beat was
// 10000 ms ago it is blamed; if 70000 ms ago and another busy slot is also still, it may be
// waiting on that one and is not.
HangVerdict JudgeHang(uint32_t limitMs, uint32_t stillMs) {
  std::lock_guard<std::mutex> lock(g_progressLock);
  // Read after taking the lock, so no stored start tick is later; one that was would count as a
  // wrapped counter and look like weeks of work.
  uint32_t now = IndexerTickCount();
  IndexingSlot::Data* over = nullptr;
  uint32_t longest = 0;
  EverySlot([&](IndexingSlot::Data& d) {
    if (d.givenUp || d.progress.startTick == 0) return;
    uint32_t elapsed = TickElapsed(d.progress.startTick, now);
    if (elapsed > limitMs && elapsed > longest) {
      over = &d;
      longest = elapsed;
    }
  });
  HangVerdict verdict;
  if (!over) return verdict;
  verdict.hung = true;
  verdict.ean = over->progress.ean;
  auto standsStill = [&](const IndexingSlot::Data& d) {
    return TickElapsed(d.lastBeat, now) > stillMs;
  };
  bool waitingOnAnother = false;
  if (standsStill(*over))
    EverySlot([&](IndexingSlot::Data& d) {
      if (&d != over && !d.givenUp && Busy(d) && standsStill(d)) waitingOnAnother = true;
    });
  verdict.blamed = !waitingOnAnother;
  if (verdict.blamed && over->pooled) {
    // The mark leaves this slot out of later judgements, so its book is blamed once. The abort
    // flag asks its writer to stop.
    over->givenUp = true;
    if (over->writer) over->writer->abort = 1;
  }
  // A book without a worker slot is the one-at-a-time run's: nothing else could go on.
  verdict.lastWorker =
      !over->pooled || std::none_of(g_slots.begin(), g_slots.end(),
                                    [](const IndexingSlot::Data* d) { return !d->givenUp; });
  return verdict;
}

std::string BookForMemory() {
  std::lock_guard<std::mutex> lock(g_progressLock);
  int busy = 0;
  std::string ean;
  EverySlot([&](IndexingSlot::Data& d) {
    if (!Busy(d)) return;
    ++busy;
    ean = d.progress.ean;
  });
  return busy == 1 ? ean : std::string();
}

void SetStatusSendTimeout(int timeoutMs) { g_sendTimeoutMs = timeoutMs; }

void SendIndexerStatus(int code, const std::string& ean) {
  std::string bytes;
  if (!ean.empty()) bytes = ean + std::string(1, '\0');
  TMRVP::SendChannelMessage(MainWindowName(), static_cast<uint32_t>(code), bytes, nullptr,
                            g_sendTimeoutMs.load());
}

void ReportBookNotWritten(const std::string& ean, const std::string& text) {
  TMRVP::SendChannelMessage(MainWindowName(), kBookNotWritten,
                            ean + std::string(1, '\0') + text + std::string(1, '\0'), nullptr,
                            g_sendTimeoutMs.load());
}

void PlatformProvider::ReportIndexerStatus(int status, const std::string& ean) {
  if (status < kIndexerStarted || status > kExtrasEnded) return;
  if (status == kIndexStarted) {
    uint32_t now = IndexerTickCount();
    std::lock_guard<std::mutex> lock(g_progressLock);
    Mine().progress.ean = ean;
    Mine().progress.startTick = now;
    Mine().lastBeat = now;
  } else if (status == kIndexWritten) {
    // Takes the lock itself, so it must not be held here.
    ClearCurrentIndexing();
  }
  // Sent with the lock released: the send may wait up to its timeout, and the watchdog and other
  // workers need the lock meanwhile.
  SendIndexerStatus(status, ean);
}

}  // namespace TmIndexer
