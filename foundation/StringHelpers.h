// Texts of numbers, booleans and times as the local store keeps them, digests, key=value; texts
// and the byte scramble of the index files.
#pragma once

#include <cstdint>
#include <map>
#include <string>

using StringMap = std::map<std::string, std::string>;

// Decimal at the start of the text (leading white space, optional sign); no digits give 0.
// Out-of-range values saturate.
int64_t DecimalTextToInt64(const std::string& text);
int64_t ParseInt64Field(const std::string& text);
int64_t MillisecondsTextToSeconds(const std::string& text);
std::string SecondsToMillisecondsText(int64_t seconds);
std::string Int64ToText(int64_t value);
std::string Int64ToString(int64_t value);
// Six significant digits, fixed or exponent form, whichever is shorter.
std::string DoubleToString(double value);
std::string BoolToDigitText(bool value);
// "1", or "true", "y", "yes" in any letter case.
bool StringToBool(const std::string& text);
// Ignores the case of A to Z only.
bool StringEqualsNoCase(const std::string& a, const std::string& b);
// Automatic base: 0x hexadecimal, a leading 0 octal, else decimal; saturates at 32 bits.
int32_t TextToLong(const std::string& text);
bool TextToFlag(const std::string& text);

// 64 lower-case hexadecimal digits; the text counts up to its first zero byte.
std::string GetTextSha256Hex(const std::string& text);
// Empty when the file cannot be read.
std::string GetFileSha256Hex(const std::string& path);

std::string StringMapGet(const StringMap& map, const std::string& key);
bool StringMapGetBool(const StringMap& map, const std::string& key);
int32_t StringMapGetInt(const StringMap& map, const std::string& key);
int32_t StringMapGetLong(const StringMap& map, const std::string& key);
int64_t StringMapGetInt64(const StringMap& map, const std::string& key);
bool StringMapHasValue(const StringMap& map, const std::string& key);

// From the last "." on; empty when there is none or it lies in a folder name or a query.
std::string GetFileExtension(const std::string& path);
// The key repeated to the reference's length; empty for an empty key.
std::string StretchKey(const std::string& reference, const std::string& key);
// A keyed byte scramble: each byte t with key byte k becomes (t + k) mod 255 + 1, so the result
// holds no 0 byte. Texts with a byte 0 or 255 (never in UTF-8) give an empty result, as does
// unscrambling a text with a 0 byte; otherwise UnscrambleText(ScrambleText(t, k), k) == t.
std::string ScrambleText(const std::string& text, const std::string& key);
std::string UnscrambleText(const std::string& text, const std::string& key);

// "k=v;k2=v2;" into a map; parts without "=" are skipped, later keys win.
StringMap ParseCookieText(const std::string& text);
// True when "chapter" or "offset" is present; each output is -1 when absent.
bool GetCookiePosition(const std::string& text, int32_t& chapter, int32_t& offset);
std::string SetCookiePosition(const std::string& text, int32_t chapter, int32_t offset);
