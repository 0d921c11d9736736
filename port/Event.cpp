/*
 * Lets threads set events and wait for one or several of them, with all state guarded by one
 * process-wide mutex and condition. The single-event wait and the list form both end in the array
 * form of WaitAny.
 */
#include "port/Event.h"

#include <condition_variable>
#include <mutex>

namespace lumo {

namespace {

// One lock and condition for all events keeps waits on several events simple and race-free.
std::mutex& EventMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::condition_variable& EventCondition() {
  static std::condition_variable* cv = new std::condition_variable;
  return *cv;
}

}  // namespace

Event::Event(bool manualReset, bool initiallySet) : manual_(manualReset), set_(initiallySet) {}

void Event::Set() {
  {
    std::lock_guard<std::mutex> lock(EventMutex());
    set_ = true;
  }
  // Waiters for different events share the condition, so waking just one could pick a thread whose
  // event is not set.
  EventCondition().notify_all();
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(EventMutex());
  set_ = false;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> lock(EventMutex());
  return set_;
}

bool Event::Wait(Clock::Duration timeout, Clock& clock) {
  Event* self = this;
  return WaitAny(&self, 1, timeout, clock) == 0;
}

int Event::WaitAny(std::initializer_list<Event*> events, Clock::Duration timeout, Clock& clock) {
  return WaitAny(events.begin(), events.size(), timeout, clock);
}

int Event::WaitAny(Event* const* events, size_t count, Clock::Duration timeout, Clock& clock) {
  std::unique_lock<std::mutex> lock(EventMutex());
  int found = kTimeout;
  auto pred = [&] {
    for (size_t i = 0; i < count; ++i) {
      if (events[i]->set_) {
        found = static_cast<int>(i);
        return true;
      }
    }
    return false;
  };
  // An event that is already set is taken without waiting, even with a zero time-out.
  if (!pred()) clock.WaitUntil(lock, EventCondition(), clock.DeadlineAfter(timeout), pred);
  // The lock is still held, so no second waiter can take the same auto-reset signal.
  if (found != kTimeout && !events[found]->manual_) events[found]->set_ = false;
  return found;
}

}  // namespace lumo
