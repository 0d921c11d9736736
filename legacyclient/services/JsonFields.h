// Single-field readers for short flat JSON objects, scanning the text once without a tree.
#pragma once

#include <cstdint>
#include <string>

namespace TMClient_1_0 {

// The raw value text of the first member with this key (exact match), or empty.
std::string GetJsonFieldValue(const std::string& json, const std::string& key);
// The value read as strtol with base 0; 0 when absent.
int32_t GetJsonFieldInt(const std::string& json, const std::string& key);

}  // namespace TMClient_1_0
