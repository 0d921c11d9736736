/*
 * Turns relative waits into deadlines on a steady clock and waits on condition variables, so
 * changes to the calendar time don't affect them. Sleeping goes through the same virtual
 * WaitUntil, so a replaced clock controls it too.
 */
#include "port/Clock.h"

namespace lumo {

void Clock::SleepFor(Duration d) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  WaitUntil(lock, cv, DeadlineAfter(d), [] { return false; });
}

Clock::TimePoint Clock::DeadlineAfter(Duration d) {
  TimePoint now = Now();
  if (d <= Duration::zero()) return now;
  // Compares before adding, because now + kInfinite would overflow the finer ticks of TimePoint
  // and give a deadline in the past.
  auto room = std::chrono::duration_cast<Duration>(TimePoint::max() - now);
  if (d >= room) return TimePoint::max();
  return now + d;
}

namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() override {
    return std::chrono::system_clock::now();
  }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline, const std::function<bool()>& pred) override {
    if (deadline == TimePoint::max()) {
      cv.wait(lock, pred);
      return true;
    }
    return cv.wait_until(lock, deadline, pred);
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock* clock = new RealClock;  // never destroyed: usable during exit
  return *clock;
}

}  // namespace lumo
