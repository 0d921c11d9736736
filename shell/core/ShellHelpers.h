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

// The start orientation: a work area strictly wider than high is landscape.
bool IsLandscapeScreen(int width, int height);

// False without a running network adapter (unless the service's home page is on this machine);
// with checkService also false when the home page does not answer.
bool IsInternetConnected(bool checkService);

// Code pages by their numbers. The system code page here is UTF-8; other numbers go through
// the C library's converters ("CP1252", ...). A byte that is no character in the page becomes
// U+FFFD, a character the page lacks becomes "?"; an unknown page gives empty text.
constexpr unsigned kCodePageSystem = 0;
constexpr unsigned kCodePageUtf8 = 65001;
std::u16string CodePageToWide(const std::string& text, unsigned codePage);
std::string WideToCodePage(const std::u16string& text, unsigned codePage);
// Through wide text, then cut as CutToBytes does.
std::string ConvertCodePage(const std::string& text, unsigned from, unsigned to, size_t maxBytes);
std::string AnsiToUtf8(const std::string& text, size_t maxBytes);
std::string Utf8ToAnsi(const std::string& text, size_t maxBytes);
std::string Utf8ToAnsi(const char* text, size_t maxBytes);
std::u16string AnsiToWide(const std::string& text);

}  // namespace lumo::shell
