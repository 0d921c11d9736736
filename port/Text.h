// Text helpers shared by every layer: UTF-8 and wide (UTF-16) text, ASCII-only case folding,
// search and replace, path separators, trimming, printf into a string and JSON quoting.
// Pure functions: no shared state, callable from any thread.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Conversions. Invalid input sequences become U+FFFD. The C-string forms stop at the terminator
// and take a null pointer as empty text.
std::u16string TMRVP_Utf8ToWide(const char* text);
std::u16string TMRVP_Utf8ToWide(std::string_view text);
std::string TMRVP_WideToUtf8(const char16_t* text);
std::string TMRVP_WideToUtf8(std::u16string_view text);

// A zero-filled copy with room for `extra` more characters after the text and its terminator.
std::unique_ptr<char16_t[]> TMRVP_WStringToBuffer(size_t extra, const std::u16string& text);
// A zero-filled copy with room for one more character and the terminator.
std::unique_ptr<char[]> TMRVP_StringToBuffer(const std::string& text);

const char* TMRVU_NewLine();  // "\r\n"

// Case folding changes the ASCII letters only.
char LowerAscii(char c);
std::u16string TMRVU_ToLowerWide(std::u16string text);
std::u16string TMRVU_ToUpperWide(std::u16string text);
std::string TMRVU_ToLowerUtf8(const std::string& text);
std::string TMRVU_ToUpperUtf8(const std::string& text);
std::string TMRVU_LowercaseFirstChar(const std::string& text);

// Both lowered, then compared as UTF-16 code units: 0 when equal, negative when a sorts first.
// Despite its name it serves any text where ASCII case must not matter (names, extensions).
int TMRVU_ComparePathsNoCase(const std::string& a, const std::string& b);
// The "starts with" helpers all take the prefix first, then the text.
bool StartsWithNoCase(const std::string& prefix, const std::string& text);
bool TMRVP_WStringEquals(const std::u16string& text, const char16_t* other);

// One code point as 1 to 4 bytes of UTF-8, appended to out.
void AppendUtf8(std::string& out, char32_t cp);

// Replaces each occurrence of `from`, left to right; inserted text is never searched again.
void TMRVU_ReplaceAll(std::string& text, const std::string& from, const std::string& to);
void TMRVU_ToForwardSlashes(std::string& path);  // "\" -> "/"
void TMRVU_ToBackslashes(std::string& path);     // "/" -> "\"
// The path with the folder separator "/" appended unless it already ends in one ("" -> "/").
std::string TMRVU_EnsureTrailingBackslash(const std::string& path);
// The same, but an empty path stays empty.
std::string WithTrailingSlash(std::string path);
void TMRVU_TrimLeadingDotsAndSpaces(std::string& text);
void TMRVU_TrimTrailingDotsAndSpaces(std::string& text);
void TMRVU_RemoveEmptyStrings(std::vector<std::string>& list);
bool TMRVU_StartsWith(const std::string& prefix, const std::string& text);
bool TMRVU_EndsWith(const std::string& suffix, const std::string& text);
bool TMRVU_EndsWithWide(const std::u16string& suffix, const std::u16string& text);

// printf into a string of any length; a null format gives "".
std::string TMRVU_FormatString(const char* format, va_list args)
    __attribute__((format(printf, 1, 0)));
std::string TMRVU_FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One byte as it stands inside a JSON string; control characters without a short form
// become \u00XX so the result is always valid JSON.
std::string TMRVU_JsonEscapeChar(char c);
std::string TMRVU_JsonQuote(const std::string& text, bool addQuotes);
