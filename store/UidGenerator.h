// Ids of new library objects: 26-character texts and 64-bit numbers, unique within the process
// and, through a per-process salt, across restarts.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/OSSystem.h"

namespace TMClient {

// The 64 characters of the text form; index 62 is '_' and 63 is '-' (not URL-safe Base64).
extern const char kUidAlphabet[65];

// Bytes as 6-bit groups, most significant bit first; a short last group is padded with zeros.
std::string EncodeUidBytes(const std::vector<uint8_t>& bytes);

class UidGenerator {
 public:
  // The text form is the EUI-64 address (8 bytes), a sequence value (8 bytes, most significant
  // first) and the salt (3 bytes). The sequence is (milliseconds since 1970 << 16 | counter),
  // strictly rising: a clock that stands still or steps back only moves the counter on, and a
  // full counter borrows the next millisecond. So no two ids of one process are ever equal, and
  // two processes on one machine differ in their salt.
  // The texts do not sort by the time they were made: the alphabet's order is not the byte order
  // of its characters ("z" < "0" and "_" < "-" in the alphabet, the other way round as bytes).
  // Nothing may order by uid where order means something; the store keeps a repeated field's order
  // by its link rows' ids.
  UidGenerator(MACAddress& address, ExtendedTime& clock, uint32_t salt);

  // The process-wide generator over the machine's address and clock with a random salt.
  static UidGenerator& Instance();
  static std::string Generate() { return Instance().NewId(); }
  static int64_t GenerateNumber() { return Instance().NewNumber(); }

  std::string NewId();
  // Ids from here on read this clock; nullptr goes back to the one given at construction. Lets a
  // test make the process-wide generator's ids at chosen instants.
  void SetClock(ExtendedTime* clock);
  // (milliseconds << 20 | low 4 salt bits << 16 | counter): positive until the year 2248.
  int64_t NewNumber();

  uint32_t salt() const { return salt_; }

 private:
  uint64_t NextSequence();

  std::mutex mutex_;
  MACAddress& address_;
  ExtendedTime& ownClock_;
  ExtendedTime* clock_;
  std::vector<uint8_t> eui64_;
  bool haveAddress_ = false;
  uint32_t salt_;
  uint64_t last_ = 0;
};

}  // namespace TMClient
