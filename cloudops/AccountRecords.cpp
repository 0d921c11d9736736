/*
 * Converts entries of a property record between text and numbers; CardInt answers -1 for an empty
 * entry and Int64 answers 0.
 */
#include "cloudops/AccountRecords.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace TMClient::Records {

int32_t LeadingNumber(const std::string& text) {
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  // strtoll returns its own largest or smallest value on overflow, so these tests clamp that case
  // too: "3000000000" and a thirty-digit number both give 2147483647.
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

int32_t CardInt(const PropertyMap& record, const std::string& name) {
  const std::string& text = record[name];
  return text.empty() ? -1 : LeadingNumber(text);
}

void SetInt(PropertyMap& record, const std::string& name, int64_t value) {
  record[name] = std::to_string(value);
}

int64_t Int64(const PropertyMap& record, const std::string& name) {
  const std::string& text = record[name];
  if (text.empty()) return 0;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  // An id that does not fit is no id: never send a clamped neighbour of it.
  if (errno == ERANGE) return 0;
  return value;
}

}  // namespace TMClient::Records
