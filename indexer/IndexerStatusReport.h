// The indexer's status reports to the main program's window, and what it remembers of the book
// being indexed (read by the shell's watchdogs).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "indexfile/IndexWriter.h"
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
  // A step of a book could not write its file: the EAN, a zero, the words for the user, a zero.
  kBookNotWritten = 11,
};

// The main program's window (channel) name: the configured unique name, else the default.
std::string MainWindowName();

// Elapsed milliseconds between two 32-bit ticks, across one wrap.
uint32_t TickElapsed(uint32_t start, uint32_t now);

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
// The calling thread's book: its worker's own when it has one (IndexingSlot), else the one that
// threads without a slot share.
IndexingProgress CurrentIndexing();
// The book's indexing ended (written or not): nothing is being indexed any more.
void ClearCurrentIndexing();

// What one worker of the indexing pool is doing, for the watchdogs; its thread's status 3 and 4
// set and clear this slot's book instead of the shared one.
class IndexingSlot {
 public:
  struct Data;
  // writer: the abort flag of this worker's index writes; the watchdog and the shutdown set it.
  explicit IndexingSlot(IndexWriterState* writer);
  ~IndexingSlot();
  IndexingSlot(const IndexingSlot&) = delete;
  IndexingSlot& operator=(const IndexingSlot&) = delete;

  // The calling thread's reports go to this slot while the scope lives.
  class Use {
   public:
    explicit Use(IndexingSlot& slot);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    Data* previous_;
  };

  // A book's steps begin (its EAN) or end (empty).
  void Working(const std::string& ean);
  // The book made a step; a book that makes none for a while stands still.
  void Beat();
  // The watchdog gave this worker's book up: the worker takes no further book.
  bool GivenUp() const;

 private:
  std::unique_ptr<Data> data_;
};

// Sets the abort flag of every worker's index writes.
void AbortAllIndexWrites();

// The hang watchdog's finding over all workers.
struct HangVerdict {
  bool hung = false;        // a book has been indexed for longer than the limit
  std::string ean;          // that book
  bool blamed = false;      // it is at fault for sure: it is given up and its write asked to abort
  bool lastWorker = false;  // no worker that was not given up is left
};
// A book over the limit is blamed unless it stands still while another worker's book stands still
// too: one may be waiting for the other (all kit work shares a lock), so neither is known to be
// at fault.
HangVerdict JudgeHang(uint32_t limitMs, uint32_t stillMs);
// The book the memory watchdog may blame: the one being indexed when no other book is being worked
// on; empty otherwise.
std::string BookForMemory();

// Sends one report to the main window; lost when there is none or it does not answer in time.
void SendIndexerStatus(int code, const std::string& ean);
// A book's index, extras or thumbnails could not be written, with the reason in the user's words.
void ReportBookNotWritten(const std::string& ean, const std::string& text);
// Longest wait for the main window's answer (milliseconds).
void SetStatusSendTimeout(int timeoutMs);

// The indexer's platform provider: only status reports do anything.
class PlatformProvider : public PlatformProviderStub {
 public:
  void ReportIndexerStatus(int status, const std::string& ean) override;
};

}  // namespace TmIndexer
