/*
 * Supplies a hardware address in a short and a long form, wall-clock time split into seconds and
 * milliseconds, and helpers that escape text for XML and split it. The address is read from the
 * adapters on first demand and then kept; setting one form derives the other. Both time getters go
 * through Now, so they share its rounding.
 */
#include "foundation/OSSystem.h"

#include <algorithm>
#include <cstdio>

std::vector<uint8_t> MACAddress::GetEUI64() {
  // An empty result is not remembered: while no adapter gives an address, each call reads the list
  // again.
  if (eui64_.empty()) SetBytes(ReadAdapterAddress());
  return eui64_;
}

void MACAddress::SetBytes(const std::vector<uint8_t>& bytes) {
  // Six bytes fill the short form; any other length is stored as the long form, and an empty one
  // clears both.
  if (bytes.size() == 6) {
    eui48_ = bytes;
    ToEUI64Form();
  } else {
    eui64_ = bytes;
    ToEUI48Form();
  }
}

void MACAddress::ToEUI64Form() {
  if (eui48_.empty()) return;
  const auto& b = eui48_;
  // 00 1B 44 11 3A B7 becomes 02 1B 44 FF FE 11 3A B7.
  eui64_ = {static_cast<uint8_t>(b[0] | 0x02), b[1], b[2], 0xFF, 0xFE, b[3], b[4], b[5]};
}

// Eight bytes drop their bytes 3 and 4; a shorter address keeps its first three bytes and its
// last three (all of them when there are fewer than six).
void MACAddress::ToEUI48Form() {
  const auto& b = eui64_;
  if (b.empty()) {
    eui48_.clear();
    return;
  }
  if (b.size() <= 6) {
    eui48_ = b;
  } else {
    eui48_ = {b[0], b[1], b[2], b[b.size() - 3], b[b.size() - 2], b[b.size() - 1]};
  }
  eui48_[0] &= static_cast<uint8_t>(~0x02);
}

std::vector<uint8_t> SystemMACAddress::ReadAdapterAddress() {
  for (auto& address : lumo::port::ListAdapterAddresses(netFolder_)) {
    if (std::any_of(address.begin(), address.end(), [](uint8_t b) { return b != 0; })) {
      return address;
    }
  }
  return {};
}

void SystemExtendedTime::Now(int64_t& seconds, int& milliseconds) {
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.WallNow().time_since_epoch())
          .count();
  // Division truncates toward zero: -1 ms first gives 0 s and -1 ms, which the correction turns
  // into -1 s and 999 ms.
  seconds = ms / 1000;
  milliseconds = static_cast<int>(ms % 1000);
  if (milliseconds < 0) {  // before 1970: keep the part within 0..999
    milliseconds += 1000;
    seconds -= 1;
  }
}

// Ten bytes, low byte first: eight of seconds, two of milliseconds (999 gives E7 03).
std::vector<uint8_t> SystemExtendedTime::GetTimeBytes() {
  int64_t seconds;
  int milliseconds;
  Now(seconds, milliseconds);
  std::vector<uint8_t> bytes;
  auto s = static_cast<uint64_t>(seconds);
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(s >> (8 * i)));
  bytes.push_back(static_cast<uint8_t>(milliseconds & 0xFF));
  bytes.push_back(static_cast<uint8_t>(milliseconds >> 8));
  return bytes;
}

double SystemExtendedTime::GetTimeSeconds() {
  int64_t seconds;
  int milliseconds;
  Now(seconds, milliseconds);
  return static_cast<double>(seconds) + milliseconds / 1000.0;
}

MACAddress& TheMACAddress() {
  static auto* address = new SystemMACAddress;  // never destroyed: usable during exit
  return *address;
}

ExtendedTime& TheExtendedTime() {
  static auto* time = new SystemExtendedTime;
  return *time;
}

std::string XmlEscapeText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, so UTF-8 bytes from 0x80 up are not taken for control characters below 0x20 and
    // blanked.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
      case '&':
      case '\'':
      case '/':
      case '<':
      case '>':
      case '\\': {
        char entity[8];
        std::snprintf(entity, sizeof entity, "&#x%02x;", c);
        out += entity;
        break;
      }
      case '\t':
      case '\n':
      case '\r': out.push_back(ch); break;
      default: out.push_back(c < 0x20 ? ' ' : ch);
    }
  }
  return out;
}

// Appends to pieces without clearing it. Runs of delimiters yield no empty pieces: "a,,b," split
// at "," adds "a" and "b".
void SplitText(const std::string& text, std::vector<std::string>& pieces,
               const std::string& delimiters) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = text.find_first_not_of(delimiters, pos);
    if (start == std::string::npos) return;
    size_t end = text.find_first_of(delimiters, start);
    if (end == std::string::npos) end = text.size();
    pieces.push_back(text.substr(start, end - start));
    pos = end;
  }
}
