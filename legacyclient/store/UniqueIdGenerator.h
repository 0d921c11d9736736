// Ids of new local records: the adapter address, the time and a one-byte counter, encoded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "legacyclient/store/MACAddress.h"

namespace TMClient_1_0 {

class UniqueIdGenerator {
 public:
  using TimeSource = std::function<std::chrono::system_clock::time_point()>;
  explicit UniqueIdGenerator(MACAddress& address, TimeSource now = &std::chrono::system_clock::now)
      : address_(address), now_(std::move(now)) {}

  static UniqueIdGenerator& instance();

  // Used under the library's data lock.
  std::string next();

 private:
  MACAddress& address_;
  TimeSource now_;
  uint8_t counter_ = 0;
};

// Whole seconds since 1970 in 8 bytes and the millisecond part in 2, least significant first.
std::vector<uint8_t> WinExtendedTime(std::chrono::system_clock::time_point t);

}  // namespace TMClient_1_0
