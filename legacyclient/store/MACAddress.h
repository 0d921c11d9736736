// The machine's network adapter address in its 48-bit and 64-bit forms, read once.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace TMClient_1_0 {

class MACAddress {
 public:
  virtual ~MACAddress() = default;
  // The 64-bit form; asks the system again while it is still empty.
  std::vector<uint8_t> GetEUI64();
  // Six bytes are the 48-bit form; any other list is the 64-bit form.
  void setAddress(const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> address48() const;

 protected:
  virtual std::vector<uint8_t> readAdapterAddress() = 0;

 private:
  mutable std::mutex mutex_;
  std::vector<uint8_t> mac48_;
  std::vector<uint8_t> eui64_;
};

// Reads /sys/class/net/<adapter>/address, adapters in name order, the first non-zero one.
class SysfsMACAddress : public MACAddress {
 public:
  explicit SysfsMACAddress(std::string netFolder = "/sys/class/net")
      : folder_(std::move(netFolder)) {}

 protected:
  std::vector<uint8_t> readAdapterAddress() override;

 private:
  std::string folder_;
};

// The process-wide address source.
MACAddress& ProcessMACAddress();

}  // namespace TMClient_1_0
