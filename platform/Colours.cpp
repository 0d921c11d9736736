/*
 * Turns the desktop's highlight colour into opaque 0xAARRGGBB, remembered in an atomic, and
 * converts colour texts to numbers and back. Zero there means not yet read; a finished colour is
 * never zero, because its top byte is 0xFF.
 */
#include "platform/Colours.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>

#include "port/Text.h"

namespace {

constexpr uint32_t kDefaultSystemHighlight = 0x00D77800;  // RGB(0, 120, 215), as 0x00BBGGRR

std::mutex g_lock;
TMRVU_SystemColourSource g_source;
std::atomic<uint32_t> g_highlight{0};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void TMRVU_SetSystemHighlightSource(TMRVU_SystemColourSource source) {
  std::lock_guard<std::mutex> g(g_lock);
  g_source = std::move(source);
  g_highlight.store(0);
}

uint32_t TMRVU_GetHighlightColor() {
  uint32_t remembered = g_highlight.load();
  if (remembered) return remembered;
  uint32_t c = kDefaultSystemHighlight;
  {
    // The source runs under the lock, so it must not call TMRVU_SetSystemHighlightSource, which
    // takes the same non-recursive mutex.
    std::lock_guard<std::mutex> g(g_lock);
    if (g_source) c = g_source();
  }
  // The default 0x00D77800 gives red 0x00, green 0x78 and blue 0xD7, hence 0xFF0078D7.
  const uint32_t red = c & 0xFF, green = (c >> 8) & 0xFF, blue = (c >> 16) & 0xFF;
  const uint32_t colour = 0xFF000000u + red * 0x10000u + green * 0x100u + blue;
  g_highlight.store(colour);
  return colour;
}

std::string TMRVU_NormalizeHexText(const std::string& text) {
  std::string t = TMRVU_ToUpperUtf8(text);
  // "0xff" becomes "xXFF", so the loop below skips both letters; an untouched 0 would count as a
  // digit and stop it at once.
  if (t.size() >= 2 && t[1] == 'X') t[0] = 'x';
  size_t i = 0;
  while (i < t.size() && !std::isxdigit(static_cast<unsigned char>(t[i]))) ++i;
  return "0x" + t.substr(i);
}

uint32_t TMRVU_ParseHexString(const std::string& text) {
  const std::string t = TMRVU_NormalizeHexText(text);
  uint64_t value = 0;
  for (size_t i = 2; i < t.size(); ++i) {
    const int digit = HexValue(t[i]);
    if (digit < 0) break;
    value = value * 16 + static_cast<uint64_t>(digit);
    // A 32-bit conversion saturates, as the colour texts' original reader did.
    if (value > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(value);
}

std::string TMRVU_ToHexString(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%lx", static_cast<unsigned long>(value));
  return text;
}
