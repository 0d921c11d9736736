// Time source for every wait of the program, so tests can replace real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace lumo {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kInfinite = Duration::max();

  virtual ~Clock() = default;

  // Monotonic time for deadlines.
  virtual TimePoint Now() = 0;
  // Calendar time.
  virtual std::chrono::system_clock::time_point WallNow() = 0;

  // Waits on cv (lock holds its mutex) until pred() holds or the clock passes deadline.
  // Returns pred() as last seen. TimePoint::max() waits without a deadline.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         TimePoint deadline, const std::function<bool()>& pred) = 0;

  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout,
               const std::function<bool()>& pred) {
    return WaitUntil(lock, cv, DeadlineAfter(timeout), pred);
  }

  void SleepFor(Duration d);

  // Now() + d, saturating at TimePoint::max() (kInfinite and other huge values).
  TimePoint DeadlineAfter(Duration d);
};

// The real clock.
Clock& SystemClock();

}  // namespace lumo
