/*
 * Joins the bytes of the adapter address, ten bytes of time and a counter byte, then encodes the
 * whole run as text.
 */
#include "legacyclient/store/UniqueIdGenerator.h"

#include "legacyclient/services/SecureDataStore.h"

namespace TMClient_1_0 {

std::vector<uint8_t> WinExtendedTime(std::chrono::system_clock::time_point t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const uint64_t seconds = static_cast<uint64_t>(ms / 1000);
  const uint16_t millis = static_cast<uint16_t>(ms % 1000);
  std::vector<uint8_t> out;
  // Shifting by 8 bits per round puts the low byte first: 258 seconds gives 2, 1 and six zeros.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(seconds >> (8 * i)));
  out.push_back(static_cast<uint8_t>(millis));
  out.push_back(static_cast<uint8_t>(millis >> 8));
  return out;
}

UniqueIdGenerator& UniqueIdGenerator::instance() {
  static UniqueIdGenerator* generator = new UniqueIdGenerator(ProcessMACAddress());
  return *generator;
}

std::string UniqueIdGenerator::next() {
  std::vector<uint8_t> bytes = address_.GetEUI64();
  const std::vector<uint8_t> time = WinExtendedTime(now_());
  bytes.insert(bytes.end(), time.begin(), time.end());
  // Separates ids made within the same millisecond. It wraps from 255 to 0, so 256 of them differ.
  bytes.push_back(counter_++);
  return EncodeStoreText(bytes);
}

}  // namespace TMClient_1_0
