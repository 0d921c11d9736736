// One SyncML synchronisation of the legacy store with the service, and its status queries.
#pragma once

#include <cstdint>

#include "legacyclient/services/ReturnCodes.h"
#include "legacyclient/sync/SyncML.h"

namespace TMClient_1_0 {

namespace LockerService {
// 1000 when a whole answer of this session with a success status was committed. A cut-off,
// malformed or failed answer commits nothing, so the next run sends the same changes again.
ReturnCode synchronize(SyncCallback callback, void* userData, int kinds);
inline ReturnCode synchronizeAll(SyncCallback callback, void* userData) {
  return synchronize(callback, userData, 31);
}
// Refresh rounds (answers 508) one synchronisation follows before it gives up with 1020.
constexpr int kMaxRefreshRounds = 3;
}  // namespace LockerService

ReturnCode HasPendingSyncItems(bool& pending);
ReturnCode GetLastSyncTime(int64_t& time);
ReturnCode GetLastSyncSummary(ChangeSummary& summary);

}  // namespace TMClient_1_0
