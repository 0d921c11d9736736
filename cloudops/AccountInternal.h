// Shared by the account client's sources: its log line and its argument-check results.
#pragma once

#include <string>

#include "foundation/Log.h"
#include "foundation/ReturnCode.h"

#define ACCOUNT_LOG(level, op, ...) \
  ::TMUtil::Log("Client", (level), __FILE__, __LINE__, "TMClient::Account::" op, __VA_ARGS__)

namespace TMClient::account_detail {

inline ReturnCode Failure(int32_t code, const char* file, int line, const std::string& info = {}) {
  ReturnCode rc(code, file, line);
  if (!info.empty()) rc.SetInfoText(info);
  return rc;
}

}  // namespace TMClient::account_detail
