// The store's calendar time in whole seconds, from a replaceable clock so tests can fix it.
#pragma once

#include <cstdint>

namespace lumo {
class Clock;
}

namespace TMInternal {

int64_t NowSeconds();
// nullptr goes back to the system clock. The clock must outlive its use.
void SetStoreClock(lumo::Clock* clock);

}  // namespace TMInternal
