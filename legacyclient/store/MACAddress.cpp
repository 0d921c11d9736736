/*
 * Finds a network adapter address and caches it in 48-bit and 64-bit form under one mutex.
 * GetEUI64 reads the adapter only while the cache is empty, and setAddress derives one form from
 * the other.
 */
#include "legacyclient/store/MACAddress.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace TMClient_1_0 {

std::vector<uint8_t> MACAddress::GetEUI64() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!eui64_.empty()) return eui64_;
  }
  // The mutex is released first because setAddress locks it again and std::mutex is not recursive.
  setAddress(readAdapterAddress());
  std::lock_guard<std::mutex> lock(mutex_);
  return eui64_;
}

void MACAddress::setAddress(const std::vector<uint8_t>& b) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (b.size() == 6) {
    mac48_ = b;
    // 00:11:22:33:44:55 becomes 02:11:22:FF:FE:33:44:55.
    eui64_ = {static_cast<uint8_t>(b[0] | 0x02), b[1], b[2], 0xFF, 0xFE, b[3], b[4], b[5]};
    return;
  }
  eui64_ = b;
  if (b.size() >= 8) {
    mac48_ = {static_cast<uint8_t>(b[0] & ~0x02), b[1], b[2], b[5], b[6], b[7]};
  } else {
    mac48_.clear();
  }
}

std::vector<uint8_t> MACAddress::address48() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mac48_;
}

std::vector<uint8_t> SysfsMACAddress::readAdapterAddress() {
  std::error_code ec;
  std::vector<fs::path> adapters;
  // With the error code, a missing folder gives an empty list instead of an exception.
  for (const auto& entry : fs::directory_iterator(folder_, ec)) adapters.push_back(entry.path());
  std::sort(adapters.begin(), adapters.end());
  for (const auto& adapter : adapters) {
    std::ifstream in(adapter / "address");
    std::string text;
    if (!(in >> text)) continue;
    std::vector<uint8_t> bytes;
    bool valid = true;
    for (size_t i = 0; i < text.size(); i += 3) {
      // Each byte needs two characters, followed by a colon or the end.
      if (i + 2 > text.size() || (i + 2 < text.size() && text[i + 2] != ':')) {
        valid = false;
        break;
      }
      char* end = nullptr;
      const std::string hex = text.substr(i, 2);
      const long v = std::strtol(hex.c_str(), &end, 16);
      if (!end || *end) {
        valid = false;
        break;
      }
      bytes.push_back(static_cast<uint8_t>(v));
    }
    if (!valid || bytes.empty()) continue;
    // Passes over all-zero addresses, such as the loopback adapter's.
    if (std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; })) return bytes;
  }
  return {};
}

MACAddress& ProcessMACAddress() {
  // Never deleted, so it stays usable during static destruction.
  static MACAddress* address = new SysfsMACAddress();
  return *address;
}

}  // namespace TMClient_1_0
