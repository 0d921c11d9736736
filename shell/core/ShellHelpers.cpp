#include "shell/core/ShellHelpers.h"

#include <chrono>

namespace lumo::shell {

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

uint32_t BlendUnlessDefaultHighlight(uint32_t colour, uint32_t background, int percent) {
  return colour == kDefaultHighlightColour ? colour : BlendColour(colour, background, percent);
}

std::string CutToBytes(const std::string& text, size_t maxBytes) {
  if (maxBytes != 0 && text.size() > maxBytes) return text.substr(0, maxBytes);
  return text;
}

uint64_t NowMilliseconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace lumo::shell
