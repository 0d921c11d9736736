// The indexer's status reports to the main program's window, and what it remembers of the book
// being indexed (read by the shell's watchdogs).
#pragma once

#include <cstdint>
#include <string>

#include "platform/PlatformProvider.h"
#include "port/Clock.h"

namespace TmIndexer {

enum IndexerStatus : int {
  kIndexerStarted = 1,
  kIndexerRunFinished = 2,
  kIndexStarted = 3,
  kIndexWritten = 4,
  kKilledForMemory = 5,
  kKilledForHang = 6,
  kThumbnailsStarted = 7,
  kThumbnailsComplete = 8,
  kExtrasStarted = 9,
  kExtrasEnded = 10,
};

// The main program's window (channel) name: the configured unique name, else the default.
std::string MainWindowName();

// Millisecond tick of the indexer's clock, wrapping at 32 bits; never 0 (0 means "none").
uint32_t IndexerTickCount();
// The clock the tick and the shell's timers use; null restores the system clock.
void SetIndexerClock(lumo::Clock* clock);
lumo::Clock& IndexerClock();

// The book whose full-text indexing is under way, as one consistent pair.
struct IndexingProgress {
  std::string ean;
  uint32_t startTick = 0;
};
IndexingProgress CurrentIndexing();
// The book's indexing ended (written or not): nothing is being indexed any more.
void ClearCurrentIndexing();

// Sends one report to the main window; lost when there is none or it does not answer in time.
void SendIndexerStatus(int code, const std::string& ean);
// Longest wait for the main window's answer (milliseconds).
void SetStatusSendTimeout(int timeoutMs);

// The indexer's platform provider: only status reports do anything.
class PlatformProvider : public PlatformProviderStub {
 public:
  void ReportIndexerStatus(int status, const std::string& ean) override;
};

}  // namespace TmIndexer
