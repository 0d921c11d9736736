/*
 * Runs a procedure on a new thread and lets the handle wait for its result or let it go. The
 * thread and the handle share one State through a shared_ptr, so the thread can still store its
 * exit code after the handle is gone. The state's mutex guards the flag and the code, and both are
 * set before waiters are notified.
 */
#include "port/Thread.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>

struct TMRVP_Thread::State {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  uint32_t exitCode = kStillActive;
};

uint32_t TMRVP_ThreadEntry(TMRVP_ThreadStart* record) {
  TMRVP_ThreadProcedure procedure = record->procedure;
  uintptr_t first = record->first;
  uintptr_t second = record->second;
  delete record;
  return procedure ? procedure(first, second) : 0;
}

TMRVP_Thread TMRVP_BeginThread(TMRVP_ThreadStart* record, uint32_t* threadId) {
  static std::atomic<uint32_t> lastId{0};
  TMRVP_Thread handle;
  if (!record) return handle;
  auto state = std::make_shared<TMRVP_Thread::State>();
  try {
    // The record is freed only inside the new thread, so when std::thread throws, the lambda never
    // ran and the caller still owns it.
    handle.thread_ = std::thread([state, record] {
      uint32_t code = TMRVP_ThreadEntry(record);
      std::lock_guard<std::mutex> lock(state->m);
      state->exitCode = code;
      state->done = true;
      state->cv.notify_all();
    });
  } catch (const std::system_error&) {
    return handle;
  }
  handle.state_ = std::move(state);
  handle.id_ = ++lastId;
  if (threadId) *threadId = handle.id_;
  return handle;
}

TMRVP_Thread& TMRVP_Thread::operator=(TMRVP_Thread&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread ends the program, so the old one must be joined or
    // detached first.
    Release();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

TMRVP_Thread::~TMRVP_Thread() { Release(); }

void TMRVP_Thread::Release() {
  if (thread_.joinable()) {
    bool done;
    {
      std::lock_guard<std::mutex> lock(state_->m);
      done = state_->done;
    }
    // A finished thread is reaped; a running one goes on alone.
    if (done) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  state_.reset();
}

bool TMRVP_Thread::Wait(lumo::Clock::Duration timeout, lumo::Clock& clock) {
  if (!state_) return false;
  bool done;
  {
    std::unique_lock<std::mutex> lock(state_->m);
    done = clock.WaitFor(lock, state_->cv, timeout, [this] { return state_->done; });
  }
  // Joining only while joinable lets Wait be called again after it has returned true.
  if (done && thread_.joinable()) thread_.join();
  return done;
}

uint32_t TMRVP_Thread::GetExitCode() const {
  if (!state_) return kStillActive;
  std::lock_guard<std::mutex> lock(state_->m);
  return state_->exitCode;
}
