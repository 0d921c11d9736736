/*
 * Keeps one virtual steady time under its own mutex and derives wall time from it as a start value
 * plus the elapsed time, so advancing moves both together.
 */
#include "testsupport/FakeClock.h"

namespace lumo::test {

FakeClock::FakeClock(Mode mode)
    : mode_(mode),
      start_(std::chrono::steady_clock::time_point(std::chrono::hours(24 * 365))),
      now_(start_),
      wallStart_(std::chrono::system_clock::time_point(std::chrono::seconds(1767225600))) {}

Clock::TimePoint FakeClock::Now() {
  std::lock_guard<std::mutex> l(m_);
  return now_;
}

std::chrono::system_clock::time_point FakeClock::WallNow() {
  std::lock_guard<std::mutex> l(m_);
  return wallStart_ +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - start_);
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> l(m_);
  now_ += d;
}

// Moves only the wall start, leaving deadlines alone: with 10 s elapsed, setting 1000 s stores 990
// s.
void FakeClock::SetWallTime(std::chrono::system_clock::time_point t) {
  std::lock_guard<std::mutex> l(m_);
  wallStart_ = t - std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - start_);
}

Clock::Duration FakeClock::Elapsed() {
  std::lock_guard<std::mutex> l(m_);
  return std::chrono::duration_cast<Duration>(now_ - start_);
}

bool FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          TimePoint deadline, const std::function<bool()>& pred) {
  for (;;) {
    // Tested before the deadline, so a condition met just as time runs out still counts as
    // success.
    if (pred()) return true;
    if (Now() >= deadline) return false;
    // A deadline of max() means no timeout; jumping there would ruin the clock, so such waits
    // really block.
    if (mode_ == Mode::kAutoAdvance && deadline != TimePoint::max()) {
      std::lock_guard<std::mutex> l(m_);
      // Never moves time back if another thread has already advanced it.
      if (now_ < deadline) now_ = deadline;
      continue;
    }
    // Real waits stay short so an Advance from another thread is seen promptly.
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
}

}  // namespace lumo::test
