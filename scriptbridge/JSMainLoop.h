// The UI thread's main loop as the bridge uses it: posting a function to it, and the pump that
// drains the pending keyed calls every 500 ms.
#pragma once

#include <glib.h>

#include <chrono>
#include <cstdint>

#include "platform/PlatformProvider.h"
#include "port/Clock.h"

// Attaches a one-shot source (idle, or a timeout after delayMs) to the UI thread's context that
// runs function(argument) there. A worker must not use g_main_context_invoke instead: with no
// owner of the context it would run the function on the worker. False without a context.
bool JSPostToMainContext(GMainContext* context, uint64_t delayMs, TMRVP_UiFunction function,
                         void* argument);

// Runs DrainPendingJSCall on the context every interval of the given clock.
class JSPendingCallPump {
 public:
  static constexpr std::chrono::milliseconds kInterval{500};

  JSPendingCallPump() = default;
  ~JSPendingCallPump();
  JSPendingCallPump(const JSPendingCallPump&) = delete;
  JSPendingCallPump& operator=(const JSPendingCallPump&) = delete;

  void Start(GMainContext* context, lumo::Clock& clock,
             std::chrono::milliseconds interval = kInterval);
  void Stop();

 private:
  GSource* source_ = nullptr;
};
