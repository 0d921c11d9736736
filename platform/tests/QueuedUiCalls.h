// The UI thread of a test: calls posted to it wait until the test runs them on its own thread.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/PlatformProvider.h"

template <typename Base = PlatformProviderStub>
class QueuedUiCalls : public Base {
 public:
  bool RunOnUiThread(uint64_t, TMRVP_UiFunction f, void* c) override {
    std::lock_guard<std::mutex> hold(lock_);
    queue_.emplace_back(f, c);
    return true;
  }
  // Runs the oldest waiting call; false when none waits.
  bool RunOne() {
    std::pair<TMRVP_UiFunction, void*> call;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (queue_.empty()) return false;
      call = queue_.front();
      queue_.pop_front();
    }
    call.first(call.second);
    return true;
  }
  size_t Waiting() {
    std::lock_guard<std::mutex> hold(lock_);
    return queue_.size();
  }

 private:
  std::mutex lock_;
  std::deque<std::pair<TMRVP_UiFunction, void*>> queue_;
};
