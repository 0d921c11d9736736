// The lock the program's callers hold around every call into the rendering kit (the port's
// TMRVU_ReaderKitLock), re-entrant for its owner. The kit itself does not take it: inside, each
// call takes the lock of its own document (doc/kit.md).
#pragma once

#include "port/Locks.h"

namespace dpkit {
using KitGuard = TMUtil::MutexLock;
}  // namespace dpkit
