/*
 * Converts between text and numbers, flags and times, computes SHA-256 digests, reads string maps,
 * and handles key=value; texts and a reversible byte scramble. Integer parsing goes through
 * strtoll, which stops at the first character that does not fit; the 32-bit readers then narrow
 * the result with Clamp32. The map getters go through StringMapGet, so a missing key reads like an
 * empty value. ScrambleText and UnscrambleText rely on StretchKey giving both the same key bytes
 * for texts of equal length.
 */
#include "foundation/StringHelpers.h"

#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "port/Text.h"

namespace {

std::string Hex(const unsigned char* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xF]);
  }
  return out;
}

// A bare cast would turn 4294967296 into 0; clamping gives 2147483647.
int32_t Clamp32(long long v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

int64_t DecimalTextToInt64(const std::string& text) {
  if (text.empty()) return 0;
  return std::strtoll(text.c_str(), nullptr, 10);
}

int64_t ParseInt64Field(const std::string& text) { return DecimalTextToInt64(text); }

// The division truncates toward zero: "1999" gives 1 and "-1999" gives -1.
int64_t MillisecondsTextToSeconds(const std::string& text) {
  return DecimalTextToInt64(text) / 1000;
}

// The zeros are appended as text, so no multiplication can overflow. 0 becomes "0000", which still
// reads back as 0.
std::string SecondsToMillisecondsText(int64_t seconds) { return Int64ToText(seconds) + "000"; }

std::string Int64ToText(int64_t value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

std::string Int64ToString(int64_t value) { return Int64ToText(value); }

std::string DoubleToString(double value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

std::string BoolToDigitText(bool value) { return value ? "1" : "0"; }

// The whole text must match: "2", "on" and " true" are false here, whereas TextToFlag takes "2" as
// true.
bool StringToBool(const std::string& text) {
  return text == "1" || StringEqualsNoCase(text, "true") || StringEqualsNoCase(text, "y") ||
         StringEqualsNoCase(text, "yes");
}

bool StringEqualsNoCase(const std::string& a, const std::string& b) {
  // Equal sizes are what keep b[i] in range in the loop.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// Base 0 reads "010" as 8, while StringMapGetInt uses base 10 and reads the same text as 10.
int32_t TextToLong(const std::string& text) {
  return Clamp32(std::strtoll(text.c_str(), nullptr, 0));
}

bool TextToFlag(const std::string& text) { return TextToLong(text) != 0; }

std::string GetTextSha256Hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const char* p = text.c_str();
  EVP_Digest(p, std::char_traits<char>::length(p), md, &len, EVP_sha256(), nullptr);
  return Hex(md, len);
}

std::string GetFileSha256Hex(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return {};
  std::string result;
  std::vector<char> block(32768);
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1) {
    bool ok = true;
    while (ok && in) {
      in.read(block.data(), static_cast<std::streamsize>(block.size()));
      // A short last block sets the stream's fail state, but gcount still tells how many bytes
      // arrived, so they are hashed before the loop ends. An empty file yields the digest of zero
      // bytes, not an empty result.
      const std::streamsize got = in.gcount();
      if (got > 0) ok = EVP_DigestUpdate(ctx, block.data(), static_cast<size_t>(got)) == 1;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A read error mid-file must not pass for the digest of a shorter file.
    if (ok && !in.bad() && EVP_DigestFinal_ex(ctx, md, &len) == 1) result = Hex(md, len);
  }
  // Failures above leave result empty instead of returning early, so that the context is released
  // on each path.
  EVP_MD_CTX_free(ctx);
  return result;
}

std::string StringMapGet(const StringMap& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

bool StringMapGetBool(const StringMap& map, const std::string& key) {
  return StringToBool(StringMapGet(map, key));
}

int32_t StringMapGetInt(const StringMap& map, const std::string& key) {
  return Clamp32(std::strtoll(StringMapGet(map, key).c_str(), nullptr, 10));
}

int32_t StringMapGetLong(const StringMap& map, const std::string& key) {
  return StringMapGetInt(map, key);
}

int64_t StringMapGetInt64(const StringMap& map, const std::string& key) {
  return DecimalTextToInt64(StringMapGet(map, key));
}

// False both for an absent key and for a key stored with an empty value.
bool StringMapHasValue(const StringMap& map, const std::string& key) {
  return !StringMapGet(map, key).empty();
}

std::string GetFileExtension(const std::string& path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos) return {};
  // The piece from the last dot on is checked as a whole: "a/x.tar.gz" gives ".gz", while
  // "v1.2/readme" gives ".2/readme" and is rejected for its slash.
  std::string ext = path.substr(dot);
  if (ext.find_first_of("/\\?=;&<>:") != std::string::npos) return {};
  return ext;
}

std::string StretchKey(const std::string& reference, const std::string& key) {
  if (key.empty()) return {};
  std::string stretched = key;
  while (stretched.size() < reference.size()) stretched += stretched;
  // Doubling keeps the key's period but can overshoot: "abc" for 7 characters grows to 12 and is
  // cut to "abcabca". A key longer than the reference is cut too.
  stretched.resize(reference.size());
  return stretched;
}

namespace {
// Bytes 0 and 255 share their scrambled value with each other, so they cannot come back.
bool HasUnscramblableByte(const std::string& text) {
  return text.find('\0') != std::string::npos || text.find('\xFF') != std::string::npos;
}
}  // namespace

std::string ScrambleText(const std::string& text, const std::string& key) {
  // This must come before the loop, which would otherwise index the empty string that StretchKey
  // returns for an empty key.
  if (key.empty() || text.empty()) return text;
  if (HasUnscramblableByte(text)) return {};
  const std::string k = StretchKey(text, key);
  std::string out(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned t = static_cast<unsigned char>(text[i]);
    const unsigned kb = static_cast<unsigned char>(k[i]);
    out[i] = static_cast<char>((t + kb) % 255 + 1);
  }
  return out;
}

std::string UnscrambleText(const std::string& text, const std::string& key) {
  if (key.empty() || text.empty()) return text;
  // Scrambling never writes a 0 byte.
  if (text.find('\0') != std::string::npos) return {};
  const std::string k = StretchKey(text, key);
  std::string out(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned e = static_cast<unsigned char>(text[i]);
    const unsigned kb = static_cast<unsigned char>(k[i]);
    // Undoes the modulo. With key byte 5, 65 was stored as 71, and 71 - 5 - 1 = 65. With key byte
    // 200, 265 wrapped to 10 and was stored as 11, so 11 + 256 - 200 - 2 = 65. The zero check
    // above keeps the unsigned e - 1 from wrapping.
    const unsigned back = kb < e - 1 ? e - kb - 1 : e + 256u - kb - 2;
    out[i] = static_cast<char>(back & 0xFF);
  }
  return out;
}

StringMap ParseCookieText(const std::string& text) {
  StringMap map;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(start, end - start);
    const size_t eq = part.find('=');
    // Only the first "=" splits, so "a=b=c" stores "b=c" under "a". Spaces are kept in both
    // halves.
    if (eq != std::string::npos) map[part.substr(0, eq)] = part.substr(eq + 1);
    start = end + 1;
  }
  return map;
}

bool GetCookiePosition(const std::string& text, int32_t& chapter, int32_t& offset) {
  // Both outputs are overwritten even when the result is false. A key that is present without
  // digits counts as found and gives 0.
  chapter = -1;
  offset = -1;
  const StringMap map = ParseCookieText(text);
  bool found = false;
  if (auto it = map.find("offset"); it != map.end()) {
    offset = Clamp32(std::strtoll(it->second.c_str(), nullptr, 10));
    found = true;
  }
  if (auto it = map.find("chapter"); it != map.end()) {
    chapter = Clamp32(std::strtoll(it->second.c_str(), nullptr, 10));
    found = true;
  }
  return found;
}

std::string SetCookiePosition(const std::string& text, int32_t chapter, int32_t offset) {
  StringMap map = ParseCookieText(text);
  if (map.empty())
    return "file=.;dom=0;offset=" + std::to_string(offset) + ";chapter=" + std::to_string(chapter) +
           ";";
  map["offset"] = std::to_string(offset);
  map["chapter"] = std::to_string(chapter);
  std::string out;
  // The map writes its keys in sorted order, so "offset=1;file=x;" comes back as
  // "chapter=..;file=x;offset=..;". Parts without "=" were dropped in parsing.
  for (const auto& [k, v] : map) out += k + "=" + v + ";";
  return out;
}
