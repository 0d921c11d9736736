// The time and synchronisation wrappers: network-corrected time, syncs of all or the pending
// categories, and the status snapshot for the page.
// Each runs one operation on the caller's thread, reports a failure once (log line and analytics
// record on "GLUE") and hands the operation's code back unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cloud/Proxy.h"
#include "foundation/ReturnCode.h"
#include "sync/SyncService.h"

ReturnCode TMRVCL_GetUTCTime(int64_t& time, std::string& timeText);
int64_t TMRVCL_GetAdjustedTime();
ReturnCode TMRVCL_Synchronize(TMClient::CallbackBase* callback);
// keepAlive (may be null) is held by the sync thread until callback has been completed.
ReturnCode TMRVCL_SyncPendingCategories(TMClient::CallbackBase* callback,
                                        std::shared_ptr<void> keepAlive = nullptr);
bool TMRVCL_HasPendingCategories();
uint32_t TMRVCL_MarkAllCategoriesPending();
ReturnCode TMRVCL_GetLocalChanges(TMInternal::SyncDelta& delta);
