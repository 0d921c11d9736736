#include "indexer/IndexerShell.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "foundation/Config.h"
#include "foundation/Log.h"
#include "indexer/IndexerStatusReport.h"
#include "indexer/IndexingWorker.h"
#include "platform/AppDataLayout.h"
#include "port/ProcessWatch.h"
#include "port/System.h"

namespace TmIndexer {
namespace {

constexpr const char* kChannel = "INDEXER";

// The thread owns its copy of the run, so a frame that goes first leaves nothing dangling.
uint32_t WorkerProc(uintptr_t run, uintptr_t) {
  std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(run));
  lumo::port::SetCurrentThreadIdle(true);
  if (*work) (*work)();
  lumo::port::SetCurrentThreadIdle(false);
  return 0;
}

// A whole decimal process id, or 0.
pid_t ParsePid(const char* text) {
  if (!text) return 0;
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (errno || end == text || value <= 0 || value > INT_MAX) return 0;
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
  return *end ? 0 : static_cast<pid_t>(value);
}

}  // namespace

IndexerFrame::IndexerFrame(ShellLimits limits, ShellHooks hooks, lumo::Clock& clock)
    : limits_(limits), hooks_(std::move(hooks)), clock_(clock) {
  if (!hooks_.workingSet) hooks_.workingSet = [] { return lumo::port::ResidentSetBytes(); };
  if (!hooks_.terminate) hooks_.terminate = [] { lumo::port::TerminateCurrentProcess(0); };
  if (!hooks_.shutdownIndexing) hooks_.shutdownIndexing = [] { ShutdownIndexing(); };
}

IndexerFrame::~IndexerFrame() {
  endpoint_.Close();
  lumo::port::CloseProcessWatch(parentWatch_);
  if (worker_) worker_.Wait(limits_.closeWait, clock_);
}

TMRVP::ChannelEndpoint::OpenResult IndexerFrame::Create(const std::string& name) {
  auto result = endpoint_.Open(name, [this](const TMRVP::ChannelMessage& m) -> int32_t {
    // The sender is still there while it waits for this answer; later it may be gone.
    pid_t senderParent = lumo::port::ParentProcessOf(static_cast<pid_t>(m.peer.pid));
    std::lock_guard<std::mutex> lock(queueLock_);
    queue_.push_back(
        Posted{m.kind == TMRVP::ChannelMessageKind::kClose ? Posted::kClose : Posted::kCopyData, m,
               senderParent});
    queueSignal_.notify_all();
    return 0;
  });
  if (result != TMRVP::ChannelEndpoint::OpenResult::kOpened) return result;
  SetTimer(kTimerStartWorker, limits_.startDelay);
  SetTimer(kTimerWatchdog, limits_.watchPeriod);
  return result;
}

void IndexerFrame::SetParentProcess(const char* text) {
  if (!text) return;
  lumo::port::CloseProcessWatch(parentWatch_);
  parentWatch_ = lumo::port::OpenProcessWatch(ParsePid(text));
}

void IndexerFrame::OnCopyData(const TMRVP::ChannelMessage& message) {
  OnCopyData(message, lumo::port::ParentProcessOf(static_cast<pid_t>(message.peer.pid)));
}

void IndexerFrame::OnCopyData(const TMRVP::ChannelMessage& message, pid_t senderParent) {
  std::string text = message.bytes;
  size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  pid_t announced = ParsePid(text.c_str());
  // The channel has checked that the sender runs as this user; the new parent must also be the
  // sender itself or the program that started it (the main program's second indexer start).
  pid_t sender = static_cast<pid_t>(message.peer.pid);
  if (announced <= 0 || (announced != sender && senderParent != announced)) {
    TM_LOG(kChannel, TMUtil::kLogWarn, "Refused a parent process announced by process %d",
           static_cast<int>(sender));
    return;
  }
  SetParentProcess(text.c_str());
}

void IndexerFrame::SetTimer(int id, lumo::Clock::Duration period) {
  timers_[id] = {period, clock_.DeadlineAfter(period)};
}

void IndexerFrame::KillTimer(int id) { timers_.erase(id); }

void IndexerFrame::ReportGivenUp(bool memory, const std::string& ean, bool mark) {
  int code = memory ? kKilledForMemory : kKilledForHang;
  // The provider exists only while the worker has the components up; the report goes out
  // either way.
  if (TMRVP_IPlatformProvider* provider = TMRVP_GetPlatformProvider())
    provider->ReportIndexerStatus(code, ean);
  else
    SendIndexerStatus(code, ean);
  // Without a book known to be at fault there is nothing to skip next time: books cut short
  // keep their in-progress markers and are retried one at a time in a later run.
  if (mark && TMRVU_IsValidEan(ean))
    TMRVU_WriteStringToFile(TMRVU_GetIndicesFolder() + ean + "___.txt", ean);
}

void IndexerFrame::TerminateForWatchdog(bool memory, const std::string& ean, bool mark) {
  ReportGivenUp(memory, ean, mark);
  ++terminations_;
  hooks_.terminate();
}

void IndexerFrame::OnTimer(int id) {
  switch (id) {
    case kTimerStartWorker: {
      KillTimer(kTimerStartWorker);
      auto run = std::make_unique<std::function<void()>>(hooks_.worker);
      auto record = std::make_unique<TMRVP_ThreadStart>(
          TMRVP_ThreadStart{&WorkerProc, reinterpret_cast<uintptr_t>(run.get()), 0});
      worker_ = TMRVP_BeginThread(record.get());
      if (worker_) {
        // Both are the thread's now: it frees the record, WorkerProc the work.
        record.release();
        run.release();
      }
      SetTimer(kTimerPollWorker, limits_.pollPeriod);
      break;
    }
    case kTimerPollWorker:
      if (!worker_ || worker_.GetExitCode() != TMRVP_Thread::kStillActive) {
        KillTimer(kTimerPollWorker);
        Close();
      }
      break;
    case kTimerWatchdog: {
      int64_t resident = hooks_.workingSet();
      if (resident > limits_.memoryLimit) {
        // Memory is the whole process's: a book is blamed only when it was the only one open.
        std::string ean = BookForMemory();
        TerminateForWatchdog(true, ean, true);
        if (destroyed_) return;
      }
      HangVerdict hang = JudgeHang(limits_.hangLimitMs, limits_.stillMs);
      if (hang.hung) {
        if (hang.blamed && !hang.lastWorker)
          ReportGivenUp(false, hang.ean, true);  // the other workers go on
        else
          TerminateForWatchdog(false, hang.ean, hang.blamed);
      }
      if (parentWatch_ >= 0 && lumo::port::ProcessHasEnded(parentWatch_)) {
        KillTimer(kTimerWatchdog);
        Close();
      }
      break;
    }
    default: break;
  }
}

void IndexerFrame::Close() {
  if (destroyed_) return;
  hooks_.shutdownIndexing();
  if (worker_ && !worker_.Wait(limits_.closeWait, clock_))
    TM_LOG(kChannel, TMUtil::kLogWarn, "The indexing worker did not stop in time");
  Destroy();
}

void IndexerFrame::Destroy() {
  destroyed_ = true;
  timers_.clear();
  std::lock_guard<std::mutex> lock(queueLock_);
  queueSignal_.notify_all();
}

void IndexerFrame::PostClose() {
  std::lock_guard<std::mutex> lock(queueLock_);
  queue_.push_back(Posted{Posted::kClose, {}, -1});
  queueSignal_.notify_all();
}

int IndexerFrame::RunMessageLoop() {
  while (!destroyed_) {
    lumo::Clock::TimePoint next = lumo::Clock::TimePoint::max();
    for (auto& [id, timer] : timers_) next = std::min(next, timer.second);
    std::deque<Posted> posted;
    {
      std::unique_lock<std::mutex> lock(queueLock_);
      clock_.WaitUntil(lock, queueSignal_, next, [this] { return !queue_.empty() || destroyed_; });
      posted.swap(queue_);
    }
    for (Posted& p : posted) {
      if (destroyed_) break;
      if (p.kind == Posted::kClose)
        Close();
      else
        OnCopyData(p.message, p.senderParent);
    }
    if (destroyed_) break;
    lumo::Clock::TimePoint now = clock_.Now();
    std::vector<int> due;
    for (auto& [id, timer] : timers_)
      if (timer.second <= now) due.push_back(id);
    for (int id : due) {
      auto it = timers_.find(id);
      if (it == timers_.end()) continue;
      it->second.second = clock_.DeadlineAfter(it->second.first);
      OnTimer(id);
      if (destroyed_) break;
    }
  }
  return 1;
}

bool IndexerSingleInstance(const std::string& name, const std::string& commandLine) {
  if (!TMRVP::ChannelEndpointExists(name)) return false;
  if (!commandLine.empty())
    TMRVP::SendChannelMessage(name, TMRVP::kCommandLineCode, commandLine + std::string(1, '\0'),
                              nullptr, 5000);
  return true;
}

int IndexerWinMain(const std::string& commandLine, ShellLimits limits, ShellHooks hooks,
                   lumo::Clock& clock) {
  TMRVU_ParseConfig();
  std::string name = TMRVU_Config().indexerEventAndClassName;
  if (IndexerSingleInstance(name, commandLine)) return 0;
  IndexerFrame frame(limits, std::move(hooks), clock);
  auto opened = frame.Create(name);
  if (opened == TMRVP::ChannelEndpoint::OpenResult::kOwnedElsewhere) {
    // Another instance took the name between the test and the open.
    IndexerSingleInstance(name, commandLine);
    return 0;
  }
  if (opened != TMRVP::ChannelEndpoint::OpenResult::kOpened) return 0;
  frame.SetParentProcess(commandLine.c_str());
  frame.RunMessageLoop();
  return 0;
}

}  // namespace TmIndexer
