// The one lock that every call into the rendering kit holds (the port's TMRVU_ReaderKitLock);
// re-entrant for its owner, so the kit's callbacks may take it again inside a kit call. The kit
// library takes the program's own lock object, so kit and callers share it.
#pragma once

#include "port/Locks.h"

namespace dpkit {
using KitGuard = TMUtil::MutexLock;
}  // namespace dpkit
