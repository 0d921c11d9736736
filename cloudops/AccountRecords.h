// Typed access to the entries of property records: the local information, card and address
// records and the card master data. A missing entry reads as the empty text.
#pragma once

#include <cstdint>
#include <string>

#include "cloud/Client.h"

namespace TMClient::Records {

inline const std::string& Text(const PropertyMap& record, const std::string& name) {
  return record[name];
}
inline void SetText(PropertyMap& record, const std::string& name, const std::string& value) {
  record[name] = value;
}

// The entry's leading decimal number (blanks and a sign allowed); 0 when it has none. Values
// beyond 32 bits are clamped.
int32_t LeadingNumber(const std::string& text);
// "expiredMonth", "expiredYear", "default": -1 when the entry is empty, else LeadingNumber.
int32_t CardInt(const PropertyMap& record, const std::string& name);
void SetInt(PropertyMap& record, const std::string& name, int64_t value);
// "addressId": the 64-bit decimal value; 0 when the entry is empty or not a number.
int64_t Int64(const PropertyMap& record, const std::string& name);

// The local information's device type: LeadingNumber of "deviceType".
inline int32_t DeviceType(const PropertyMap& info) { return LeadingNumber(info["deviceType"]); }

}  // namespace TMClient::Records
