/*
 * Reads calendar time through one atomic pointer, loaded once per call so that a replacement in
 * between cannot mix two clocks; null means the system clock.
 */
#include "store/StoreClock.h"

#include <atomic>
#include <chrono>

#include "port/Clock.h"

namespace TMInternal {

namespace {
std::atomic<lumo::Clock*> g_clock{nullptr};
}

int64_t NowSeconds() {
  lumo::Clock* clock = g_clock.load();
  auto now = clock ? clock->WallNow() : lumo::SystemClock().WallNow();
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

void SetStoreClock(lumo::Clock* clock) { g_clock.store(clock); }

}  // namespace TMInternal
