// The indexer program's shell: one instance per user, its channel endpoint in place of a hidden
// window, the timers that start and watch the worker, the memory and hang watchdogs and the
// parent program's life.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "indexer/IndexerStatusReport.h"
#include "platform/MessageChannel.h"
#include "port/Clock.h"
#include "port/Thread.h"

namespace TmIndexer {

enum ShellTimer : int { kTimerStartWorker = 100, kTimerPollWorker = 101, kTimerWatchdog = 102 };

struct ShellLimits {
  lumo::Clock::Duration startDelay{500};
  lumo::Clock::Duration pollPeriod{1000};
  lumo::Clock::Duration watchPeriod{5000};
  lumo::Clock::Duration closeWait{5000};
  int64_t memoryLimit = 0x2EE00000;  // bytes; more than this ends the process
  uint32_t hangLimitMs = 1800000;    // one book's indexing
  // A book whose worker made no step for this long stands still (it may be waiting for another).
  uint32_t stillMs = 60000;
};

struct ShellHooks {
  // The worker's run (IndexerMain).
  std::function<void()> worker;
  // Resident bytes of this process; default from the system.
  std::function<int64_t()> workingSet;
  // Ends the process at once; default the system's. Tests record the call instead.
  std::function<void()> terminate;
  // Asks the worker to stop; default ShutdownIndexing.
  std::function<void()> shutdownIndexing;
};

class IndexerFrame {
 public:
  IndexerFrame(ShellLimits limits, ShellHooks hooks, lumo::Clock& clock);
  ~IndexerFrame();
  IndexerFrame(const IndexerFrame&) = delete;
  IndexerFrame& operator=(const IndexerFrame&) = delete;

  // Opens the endpoint under the indexer name and sets timers 100 and 102.
  TMRVP::ChannelEndpoint::OpenResult Create(const std::string& name);
  // Follows the process whose decimal id the text holds; no parent for anything else.
  void SetParentProcess(const char* text);
  // A parent announced by another process: taken only from a process of this user that is the
  // named process or was started by it.
  void OnCopyData(const TMRVP::ChannelMessage& message);
  void OnTimer(int id);
  // Stops the worker (waiting up to closeWait for it) and destroys the frame.
  void Close();
  // Runs the timers and messages until the frame is destroyed.
  int RunMessageLoop();
  // Called from any thread: the loop closes the frame.
  void PostClose();

  bool HasParent() const { return parentWatch_ >= 0; }
  bool IsDestroyed() const { return destroyed_; }
  bool HasTimer(int id) const { return timers_.count(id) != 0; }
  bool WorkerStarted() const { return static_cast<bool>(worker_); }
  // For tests: the watchdog's terminations so far.
  int Terminations() const { return terminations_; }

 private:
  struct Posted {
    enum Kind { kCopyData, kClose } kind;
    TMRVP::ChannelMessage message;
    pid_t senderParent = -1;  // read while the sender waits for its answer
  };
  void OnCopyData(const TMRVP::ChannelMessage& message, pid_t senderParent);
  void SetTimer(int id, lumo::Clock::Duration period);
  void KillTimer(int id);
  // Status 5 or 6 for the book, and (mark) its skip marker.
  void ReportGivenUp(bool memory, const std::string& ean, bool mark);
  void TerminateForWatchdog(bool memory, const std::string& ean, bool mark);
  void Destroy();

  ShellLimits limits_;
  ShellHooks hooks_;
  lumo::Clock& clock_;
  TMRVP::ChannelEndpoint endpoint_;
  TMRVP_Thread worker_;
  int parentWatch_ = -1;
  bool destroyed_ = false;
  int terminations_ = 0;
  std::map<int, std::pair<lumo::Clock::Duration, lumo::Clock::TimePoint>> timers_;

  std::mutex queueLock_;
  std::condition_variable queueSignal_;
  std::deque<Posted> queue_;
};

// When another indexer owns the name, hands it the command line (when not empty) and answers
// true.
bool IndexerSingleInstance(const std::string& name, const std::string& commandLine);

// The whole program: configuration, single instance, the frame's loop. Answers the exit code
// (always 0); the caller ends the process.
int IndexerWinMain(const std::string& commandLine, ShellLimits limits, ShellHooks hooks,
                   lumo::Clock& clock);

}  // namespace TmIndexer
