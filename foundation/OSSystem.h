// The client library's contact with the operating system: locks, files, sleeping, the machine's
// network node address, the clock as bytes, and two text helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "port/Clock.h"
#include "port/File.h"
#include "port/Locks.h"

// The node address in its 48-bit and 64-bit (EUI-64) forms, read once on first use.
class MACAddress {
 public:
  virtual ~MACAddress() = default;

  // The 64-bit form; the first call reads the address.
  std::vector<uint8_t> GetEUI64();
  std::vector<uint8_t> GetEUI48() const { return eui48_; }
  // Six bytes are the 48-bit form; any other list is taken as the 64-bit form.
  void SetBytes(const std::vector<uint8_t>& bytes);

 protected:
  // The address as the system reports it; empty when there is none.
  virtual std::vector<uint8_t> ReadAdapterAddress() = 0;

 private:
  void ToEUI64Form();
  void ToEUI48Form();

  std::vector<uint8_t> eui48_;
  std::vector<uint8_t> eui64_;
};

// The first network adapter, in interface order, whose address has a non-zero byte.
class SystemMACAddress : public MACAddress {
 public:
  explicit SystemMACAddress(std::string netFolder = "/sys/class/net/")
      : netFolder_(std::move(netFolder)) {}

 protected:
  std::vector<uint8_t> ReadAdapterAddress() override;

 private:
  std::string netFolder_;
};

class ExtendedTime {
 public:
  virtual ~ExtendedTime() = default;
  // 10 bytes: seconds since 1970-01-01 UTC (64 bits), then milliseconds (16 bits), each least
  // significant byte first.
  virtual std::vector<uint8_t> GetTimeBytes() = 0;
  // Seconds since 1970-01-01 UTC plus milliseconds / 1000. Callers that need single precision
  // round it themselves.
  virtual double GetTimeSeconds() = 0;
};

// Calendar time of a clock (the system clock unless a test injects one).
class SystemExtendedTime : public ExtendedTime {
 public:
  explicit SystemExtendedTime(lumo::Clock& clock = lumo::SystemClock()) : clock_(clock) {}
  std::vector<uint8_t> GetTimeBytes() override;
  double GetTimeSeconds() override;

 private:
  // Whole seconds and the millisecond part of the same instant.
  void Now(int64_t& seconds, int& milliseconds);
  lumo::Clock& clock_;
};

// The process-wide objects the id generators use; they live until the process ends.
MACAddress& TheMACAddress();
ExtendedTime& TheExtendedTime();

// Text safe for XML and HTML text and attribute values, byte by byte.
std::string XmlEscapeText(const std::string& text);
// Appends every maximal run of characters without any of the delimiters; never an empty piece.
void SplitText(const std::string& text, std::vector<std::string>& pieces,
               const std::string& delimiters);
