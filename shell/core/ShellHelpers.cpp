/*
 * Converts text between code pages, mixes colours and answers small questions about the clock, the
 * screen's shape and the network. The conversions meet in UTF-16: CodePageToWide and
 * WideToCodePage send UTF-8 to the platform's converters and other pages through Iconv, and the
 * remaining text helpers are built on these two. No state is kept between calls, and each
 * conversion opens and closes its own converter.
 */
#include "shell/core/ShellHelpers.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/SystemInfo.h"
#include "port/Text.h"

namespace lumo::shell {

// Works on one channel at a time. With percent 50, a colour channel of 203 over a background of
// 255 gives 127 + 101 = 228, since both halves are truncated before they are added. A percent from
// 0 to 100 keeps the sum within 0-255.
uint32_t BlendColour(uint32_t colour, uint32_t background, int percent) {
  uint32_t out = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    int c = static_cast<int>((colour >> shift) & 0xFF);
    int b = static_cast<int>((background >> shift) & 0xFF);
    int v = b * (100 - percent) / 100 + percent * c / 100;
    out |= static_cast<uint32_t>(v & 0xFF) << shift;
  }
  return out;
}

// The whole 32-bit value is compared, so the same colour with anything in its top byte is blended
// like others.
uint32_t BlendUnlessDefaultHighlight(uint32_t colour, uint32_t background, int percent) {
  return colour == kDefaultHighlightColour ? colour : BlendColour(colour, background, percent);
}

std::string CutToBytes(const std::string& text, size_t maxBytes) {
  if (maxBytes != 0 && text.size() > maxBytes) return text.substr(0, maxBytes);
  return text;
}

// Wall-clock time, which can jump when the system clock is set, so the difference of two calls is
// not a dependable duration.
uint64_t NowMilliseconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

bool IsLandscapeScreen(int width, int height) { return width > height; }

namespace {

// "http://127.0.0.1:8080/x" -> true: a service on this machine needs no network adapter.
bool IsOnThisMachine(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  // Only the part between the scheme and the first slash, query or fragment is kept, so an @ or
  // colon later in the URL cannot be taken for part of the host.
  std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t at = host.rfind('@');
  if (at != std::string::npos) host = host.substr(at + 1);
  if (!host.empty() && host[0] == '[') {
    // Brackets are handled before the port because an IPv6 address has colons of its own: in
    // "[::1]:8080" the closing bracket is at 4, so 3 characters from 1 give "::1".
    host = host.substr(
        1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    host.resize(colon);
  }
  for (char& c : host) c = LowerAscii(c);
  return host == "localhost" || host == "::1" || host.compare(0, 4, "127.") == 0;
}

}  // namespace

// The adapter is tested first, so the home page is not contacted when the machine is plainly
// offline. A local home page skips that test but must still answer when checkService is set.
bool IsInternetConnected(bool checkService) {
  bool local = IsOnThisMachine(TMRVP_GetServiceEndpoints().homePageUrl);
  if (!local && !TMRVP_IsNetworkConnected()) return false;
  return !checkService || TMRVP_CanReachHomePage();
}

namespace {

bool IsUtf8Page(unsigned codePage) {
  return codePage == kCodePageSystem || codePage == kCodePageUtf8;
}

// Runs iconv over the whole input; at a sequence it cannot take, appends `bad` and skips
// `step(in, left)` bytes. False when the page has no converter.
template <typename Step>
bool Iconv(const char* toName, const char* fromName, const char* data, size_t size,
           const std::string& bad, Step step, std::string& out) {
  iconv_t cd = iconv_open(toName, fromName);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char* in = const_cast<char*>(data);
  size_t left = size;
  char buffer[1024];
  while (left > 0) {
    char* o = buffer;
    size_t room = sizeof buffer;
    size_t rc = iconv(cd, &in, &left, &o, &room);
    out.append(buffer, static_cast<size_t>(o - buffer));
    // E2BIG only means the buffer is full. iconv has already advanced in and left, so the next
    // round carries on from there.
    if (rc != static_cast<size_t>(-1) || errno == E2BIG) continue;
    // EILSEQ or an incomplete sequence at the end.
    out += bad;
    size_t skip = std::min(left, step(in, left));
    in += skip;
    left -= skip;
    // Puts the converter back in its initial state before it reads on past the skipped bytes.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* o = buffer;
  size_t room = sizeof buffer;
  // A null input makes iconv write the closing shift sequence that a stateful target encoding may
  // need; other encodings add nothing here.
  iconv(cd, nullptr, nullptr, &o, &room);
  out.append(buffer, static_cast<size_t>(o - buffer));
  iconv_close(cd);
  return true;
}

std::string PageName(unsigned codePage) { return "CP" + std::to_string(codePage); }

}  // namespace

std::u16string CodePageToWide(const std::string& text, unsigned codePage) {
  if (text.empty()) return {};
  if (IsUtf8Page(codePage)) return TMRVP_Utf8ToWide(text);
  std::string bytes;
  const std::string replacement("\xFD\xFF", 2);  // U+FFFD, little-endian
  // Naming the byte order keeps iconv from putting a byte order mark in front, and fits the order
  // in which the units are put together below.
  if (!Iconv(
          "UTF-16LE", PageName(codePage).c_str(), text.data(), text.size(), replacement,
          [](const char*, size_t) { return size_t{1}; }, bytes)) {
    return {};
  }
  std::u16string wide(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < wide.size(); ++i) {
    // The casts to unsigned char stop a byte above 0x7F from being sign-extended over the other
    // half. CP1252 byte 0x80 arrives as AC 20 and becomes 0x20AC.
    wide[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                    static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  }
  return wide;
}

std::string WideToCodePage(const std::u16string& text, unsigned codePage) {
  if (text.empty()) return {};
  if (IsUtf8Page(codePage)) return TMRVP_WideToUtf8(text);
  std::string le;
  le.reserve(text.size() * 2);
  for (char16_t c : text) {
    le += static_cast<char>(c & 0xFF);
    le += static_cast<char>(c >> 8);
  }
  std::string out;
  // One unit, or two for a surrogate pair.
  auto step = [](const char* at, size_t left) -> size_t {
    // The second byte is the high half of a little-endian unit. U+1F600 is stored as 3D D8 00 DE,
    // so D8 selects 4 bytes and the character becomes one "?" instead of two.
    unsigned high = static_cast<unsigned char>(at[1]);
    return left >= 4 && high >= 0xD8 && high <= 0xDB ? 4 : 2;
  };
  if (!Iconv(PageName(codePage).c_str(), "UTF-16LE", le.data(), le.size(), "?", step, out)) {
    return {};
  }
  return out;
}

std::string ConvertCodePage(const std::string& text, unsigned from, unsigned to, size_t maxBytes) {
  // The limit counts bytes of the target page, so it can only be applied after the conversion.
  return CutToBytes(WideToCodePage(CodePageToWide(text, from), to), maxBytes);
}

std::string AnsiToUtf8(const std::string& text, size_t maxBytes) {
  return ConvertCodePage(text, kCodePageSystem, kCodePageUtf8, maxBytes);
}

std::string Utf8ToAnsi(const std::string& text, size_t maxBytes) {
  return ConvertCodePage(text, kCodePageUtf8, kCodePageSystem, maxBytes);
}

// Takes a null pointer as empty text, which the std::string overload could not be given.
std::string Utf8ToAnsi(const char* text, size_t maxBytes) {
  return text ? Utf8ToAnsi(std::string(text), maxBytes) : std::string();
}

std::u16string AnsiToWide(const std::string& text) { return CodePageToWide(text, kCodePageSystem); }

}  // namespace lumo::shell
