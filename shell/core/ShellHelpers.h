// Small helpers of the shell's windows.
#pragma once

#include <cstdint>
#include <string>

namespace lumo::shell {

// Per channel (red bits 0-7, green 8-15, blue 16-23): background * (100 - percent) / 100 +
// percent * colour / 100, each product divided on its own; the top byte is 0.
uint32_t BlendColour(uint32_t colour, uint32_t background, int percent);
// The book reader's default highlight colour is never blended.
constexpr uint32_t kDefaultHighlightColour = 0xCBF9CB;
uint32_t BlendUnlessDefaultHighlight(uint32_t colour, uint32_t background, int percent);

// Cuts text to at most maxBytes bytes when maxBytes is not 0 (a character may be cut).
std::string CutToBytes(const std::string& text, size_t maxBytes);

// Milliseconds since 1970-01-01 UTC.
uint64_t NowMilliseconds();

}  // namespace lumo::shell
