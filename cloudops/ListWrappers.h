// The reading-list wrappers.
// Each runs one operation on the caller's thread, reports a failure once (log line and analytics
// record on "GLUE") and hands the operation's code back unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cloudops/Lists.h"
#include "foundation/ReturnCode.h"

ReturnCode TMRVCL_GetListById(const std::string& uid, TMClient::ListSyncV1Ref& out);
ReturnCode TMRVCL_MoveList(const std::string& uid, int32_t position);
ReturnCode TMRVCL_RemoveList(const std::string& uid);
ReturnCode TMRVCL_RemoveListItem(const TMClient::ListSyncV1Ref& list, const std::string& itemUid);
ReturnCode TMRVCL_CreateList(const TMClient::ListSyncV1Ref& list);
ReturnCode TMRVCL_GetAllLists(int32_t category, std::vector<TMClient::ListSyncV1Ref>& out);
ReturnCode TMRVCL_AddItemToList(const TMClient::ListSyncV1Ref& list,
                                const TMClient::ListItemSync& item);
ReturnCode TMRVCL_GetListContents(const TMClient::ListSyncV1Ref& list,
                                  std::vector<TMClient::ListItemSync>& out);
