// Starting worker threads: a heap record names what the new thread runs; the thread frees it.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "port/Clock.h"

using TMRVP_ThreadProcedure = uint32_t (*)(uintptr_t first, uintptr_t second);

struct TMRVP_ThreadStart {
  TMRVP_ThreadProcedure procedure = nullptr;
  uintptr_t first = 0;
  uintptr_t second = 0;
};

// The start routine of every worker: copies and frees the record (made with new), then returns
// procedure(first, second), which becomes the thread's exit code.
uint32_t TMRVP_ThreadEntry(TMRVP_ThreadStart* record);

// The handle of a started thread. Dropping it leaves the thread running.
class TMRVP_Thread {
 public:
  // The exit code of a thread that has not ended yet.
  static constexpr uint32_t kStillActive = 259;

  TMRVP_Thread() = default;
  TMRVP_Thread(TMRVP_Thread&&) noexcept = default;
  TMRVP_Thread& operator=(TMRVP_Thread&& other) noexcept;
  ~TMRVP_Thread();

  // False when no thread was started.
  explicit operator bool() const { return state_ != nullptr; }
  uint32_t GetId() const { return id_; }
  // True when the thread ended before the time-out.
  bool Wait(lumo::Clock::Duration timeout = lumo::Clock::kInfinite,
            lumo::Clock& clock = lumo::SystemClock());
  // The procedure's result once the thread ended, else kStillActive.
  uint32_t GetExitCode() const;

 private:
  friend TMRVP_Thread TMRVP_BeginThread(TMRVP_ThreadStart* record, uint32_t* threadId);
  struct State;
  void Release();

  std::shared_ptr<State> state_;
  std::thread thread_;
  uint32_t id_ = 0;
};

// Runs TMRVP_ThreadEntry(record) on a new thread at once. On failure the handle is empty and the
// record still belongs to the caller. threadId (optional) receives the new thread's id.
TMRVP_Thread TMRVP_BeginThread(TMRVP_ThreadStart* record, uint32_t* threadId = nullptr);
