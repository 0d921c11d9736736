// A signal threads wait on: manual reset (stays set until Reset) or auto reset (one waiter
// consumes it), with waits on several events at once and a time-out.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "port/Clock.h"

namespace lumo {

class Event {
 public:
  static constexpr int kTimeout = -1;

  explicit Event(bool manualReset, bool initiallySet = false);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;

  // True when the event was signalled before the time-out.
  bool Wait(Clock::Duration timeout = Clock::kInfinite, Clock& clock = SystemClock());

  // Index of the first signalled event in list order, or kTimeout. An auto-reset event that
  // ends the wait is consumed; the others are left as they are.
  static int WaitAny(std::initializer_list<Event*> events, Clock::Duration timeout,
                     Clock& clock = SystemClock());
  static int WaitAny(Event* const* events, size_t count, Clock::Duration timeout,
                     Clock& clock = SystemClock());

 private:
  bool manual_;
  bool set_;
};

}  // namespace lumo
