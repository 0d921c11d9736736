/*
 * Makes ids out of a rising sequence and a salt, with the machine address added in the text form.
 * NewId and NewNumber draw from the same sequence under mutex_, so threads calling either one get
 * different values. The clock only suggests the next value; last_ decides whether it is taken.
 */
#include "store/UidGenerator.h"

#include <random>

namespace TMClient {

const char kUidAlphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";

std::string EncodeUidBytes(const std::vector<uint8_t>& bytes) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t byte : bytes) {
    // At most 5 bits wait from earlier bytes, so 13 are enough here; older ones shift out and the
    // mask drops them.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kUidAlphabet[(buffer >> bits) & 0x3F]);
    }
  }
  // The 19 bytes of an id are 152 bits: 25 full groups and 2 bits left over, which make the 26th
  // character.
  if (bits > 0) out.push_back(kUidAlphabet[(buffer << (6 - bits)) & 0x3F]);
  return out;
}

UidGenerator::UidGenerator(MACAddress& address, ExtendedTime& clock, uint32_t salt)
    : address_(address), ownClock_(clock), clock_(&clock), salt_(salt & 0xFFFFFF) {}

void UidGenerator::SetClock(ExtendedTime* clock) {
  std::lock_guard<std::mutex> guard(mutex_);
  clock_ = clock ? clock : &ownClock_;
}

UidGenerator& UidGenerator::Instance() {
  // Never destroyed: ids may be made while other statics go away at exit.
  static UidGenerator* instance = [] {
    std::random_device random;
    return new UidGenerator(TheMACAddress(), TheExtendedTime(), random());
  }();
  return *instance;
}

// The caller holds mutex_, as this reads clock_ and moves last_.
uint64_t UidGenerator::NextSequence() {
  std::vector<uint8_t> now = clock_->GetTimeBytes();
  uint64_t seconds = 0;
  uint64_t millis = 0;
  // The clock's bytes come least significant first: eight of seconds, then two of milliseconds.
  for (size_t i = 0; i < 8 && i < now.size(); ++i) seconds |= uint64_t(now[i]) << (8 * i);
  if (now.size() >= 10) millis = uint64_t(now[8]) | (uint64_t(now[9]) << 8);
  // A clock before 1970 counts as 1970; the sequence still rises.
  if (seconds >> 63) seconds = 0;
  // The 16 free low bits leave room for 65536 values per millisecond before the count carries into
  // the next one.
  uint64_t candidate = (seconds * 1000 + millis) << 16;
  last_ = candidate > last_ ? candidate : last_ + 1;
  return last_;
}

std::string UidGenerator::NewId() {
  std::vector<uint8_t> bytes;
  bytes.reserve(19);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!haveAddress_) {
      eui64_ = address_.GetEUI64();
      haveAddress_ = true;
    }
    bytes = eui64_;
    // The text stays 26 characters whatever the address length.
    bytes.resize(8, 0);
    uint64_t sequence = NextSequence();
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(uint8_t(sequence >> shift));
  }
  bytes.push_back(uint8_t(salt_ >> 16));
  bytes.push_back(uint8_t(salt_ >> 8));
  bytes.push_back(uint8_t(salt_));
  return EncodeUidBytes(bytes);
}

int64_t UidGenerator::NewNumber() {
  uint64_t sequence;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    sequence = NextSequence();
  }
  uint64_t millis = sequence >> 16;
  uint64_t value = (millis << 20) | (uint64_t(salt_ & 0xF) << 16) | (sequence & 0xFFFF);
  // Clearing the top bit keeps the number from turning negative.
  return int64_t(value & 0x7FFFFFFFFFFFFFFFull);
}

}  // namespace TMClient
