// The one lock that every call into the rendering kit holds; re-entrant for its owner, so the
// kit's callbacks may take it again inside a kit call.
#pragma once

#include <mutex>

extern std::recursive_mutex TMRVU_ReaderKitLock;

namespace dpkit {
using KitGuard = std::lock_guard<std::recursive_mutex>;
}  // namespace dpkit
