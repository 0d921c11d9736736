/*
 * Reads one member of a flat JSON object by walking its key and value pairs from the left until
 * the key matches. Both public readers go through FindField and differ only in how they treat the
 * text found.
 */
#include "legacyclient/services/JsonFields.h"

#include <cstdlib>

namespace TMClient_1_0 {

namespace {

bool FindField(const std::string& s, const std::string& want, std::string& out) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n && s[i] == '{') ++i;
  while (i < n) {
    while (i < n && s[i] == '"') ++i;
    if (i >= n || s[i] == '}') return false;
    const size_t keyEnd = s.find('"', i);
    if (keyEnd == std::string::npos) return false;
    const std::string key = s.substr(i, keyEnd - i);
    i = keyEnd;
    while (i < n && s[i] == '"') ++i;
    while (i < n && s[i] == ':') ++i;
    // In {"a":"x","b":2} the value of a starts after its quote and ends before the next one,
    // giving x; b has no quote, so its value runs up to the closing brace, giving 2.
    size_t start;
    size_t end;
    if (i + 1 < n && s[i] == '"' && s[i + 1] != '"') {
      start = i + 1;
      end = s.find_first_of("\",", start);
      if (end == std::string::npos) end = s.find_first_of("\"}", start);
    } else {
      start = i;
      end = s.find(',', start);
      if (end == std::string::npos) end = s.find('}', start);
    }
    if (end == std::string::npos) end = n;
    if (key == want) {
      out = s.substr(start, end - start);
      return true;
    }
    i = end;
    while (i < n && s[i] == '"') ++i;
    while (i < n && s[i] == ',') ++i;
  }
  return false;
}

}  // namespace

std::string GetJsonFieldValue(const std::string& json, const std::string& key) {
  std::string value;
  return FindField(json, key, value) ? value : std::string();
}

int32_t GetJsonFieldInt(const std::string& json, const std::string& key) {
  std::string value;
  if (!FindField(json, key, value)) return 0;
  // Base 0 lets the prefix choose the radix: 0x1F gives 31 and 010 gives 8. Text without a leading
  // number gives 0, the same as a missing key.
  return static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 0));
}

}  // namespace TMClient_1_0
