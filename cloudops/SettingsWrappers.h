// The key-value settings wrappers over the local store; they write no failure record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ReturnCode.h"

ReturnCode TMRVCL_GetValue(const std::string& key, std::string& value, bool encrypted);
std::string TMRVCL_GetValueOrEmpty(const std::string& key);
std::string TMRVCL_GetValueOr(const std::string& key, const std::string& defaultValue);
ReturnCode TMRVCL_GetValues(const std::string& key, std::vector<std::string>& values,
                            bool encrypted);
ReturnCode TMRVCL_SetValue(const std::string& key, const std::string& value, bool encrypted);
ReturnCode TMRVCL_SetValueWithExtra(const std::string& key, const std::string& value,
                                    bool encrypted);
ReturnCode TMRVCL_DeleteValueField(const std::string& key, const std::string& value);
ReturnCode TMRVCL_DeleteValue(const std::string& key, bool encrypted);
ReturnCode TMRVCL_GetIntValue(const std::string& key, int32_t& value);
ReturnCode TMRVCL_SetIntValue(const std::string& key, int32_t value);
ReturnCode TMRVCL_AppendIntValue(const std::string& key, int32_t value);
