// A clock for tests. Auto-advance: a timed wait that would block jumps the clock to its deadline
// at once. Manual: waiters block until the test calls Advance.
#pragma once

#include <atomic>

#include "port/Clock.h"

namespace lumo::test {

class FakeClock final : public Clock {
 public:
  enum class Mode { kAutoAdvance, kManual };
  explicit FakeClock(Mode mode = Mode::kAutoAdvance);

  TimePoint Now() override;
  std::chrono::system_clock::time_point WallNow() override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline, const std::function<bool()>& pred) override;

  void Advance(Duration d);
  void SetWallTime(std::chrono::system_clock::time_point t);
  // Virtual time passed since construction.
  Duration Elapsed();

 private:
  Mode mode_;
  std::mutex m_;
  TimePoint start_;
  TimePoint now_;
  std::chrono::system_clock::time_point wallStart_;
};

}  // namespace lumo::test
