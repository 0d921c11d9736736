/*
 * Converts text between UTF-8 and UTF-16, folds ASCII case, and edits, compares, formats and
 * JSON-escapes strings. Malformed input does not stop a conversion: broken sequences and unpaired
 * surrogates become U+FFFD. Case changes go through four one-character helpers that touch A to Z
 * or a to z alone, so they do not depend on the locale. The pointer overloads of the conversions
 * turn null into empty text and pass the rest to the view overloads.
 */
#include "port/Text.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char16_t kReplacement = 0xFFFD;

char16_t LowerUnit(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }
char16_t UpperUnit(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; }
char LowerByte(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
char UpperByte(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

void AppendCodePoint(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(char16_t(cp));
  } else {
    // Builds a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose upper ten bits give 0xD83D
    // and lower ten 0xDE00.
    cp -= 0x10000;
    out.push_back(char16_t(0xD800 + (cp >> 10)));
    out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
  }
}


}  // namespace

// Each continuation byte carries six bits and the lead byte the rest, its high bits telling the
// length: U+20AC becomes E2 82 AC. The value is not checked, so callers must pass at most 0x10FFFF
// and replace surrogates beforehand.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

std::u16string TMRVP_Utf8ToWide(std::string_view text) {
  std::u16string out;
  // No input byte yields more than one UTF-16 unit, so this is room enough for the whole result.
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int length;
    char32_t cp;
    char32_t min;
    // C0 and C1 could only start overlong forms, and F5 upwards only values above U+10FFFF. Those
    // leads and stray continuation bytes reach the last branch and are replaced one by one.
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4, cp = b & 0x07, min = 0x10000;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    // Consume the longest valid prefix; a broken sequence becomes one replacement character.
    int taken = 1;
    bool valid = true;
    for (; taken < length; ++taken) {
      if (i + taken >= n) {
        valid = false;
        break;
      }
      unsigned char c = static_cast<unsigned char>(text[i + taken]);
      if ((c & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      char32_t next = (cp << 6) | (c & 0x3F);
      // Reject overlong forms, surrogates and values above U+10FFFF as early as possible.
      if (taken == 1) {
        // The second byte fixes the range the whole sequence can still reach. E0 80 spans 0 to
        // 0x3F, below the minimum 0x800; ED A0 spans 0xD800 to 0xD83F, all surrogates. Both are
        // refused before a third byte is read.
        char32_t lowest = next << (6 * (length - 2));
        char32_t highest = lowest | ((char32_t(1) << (6 * (length - 2))) - 1);
        if (highest < min || lowest > 0x10FFFF || (lowest >= 0xD800 && highest <= 0xDFFF)) {
          valid = false;
          break;
        }
      }
      cp = next;
    }
    if (valid) {
      AppendCodePoint(out, cp);
      i += length;
    } else {
      out.push_back(kReplacement);
      // The byte that broke the sequence is not counted in taken and is read afresh: E2 82 41
      // gives one U+FFFD and then "A".
      i += taken;
    }
  }
  return out;
}

std::u16string TMRVP_Utf8ToWide(const char* text) {
  if (!text) return {};
  return TMRVP_Utf8ToWide(std::string_view(text));
}

std::string TMRVP_WideToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // For D83D DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of i passes over
      // the second half.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;  // unpaired surrogate
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::string TMRVP_WideToUtf8(const char16_t* text) {
  if (!text) return {};
  return TMRVP_WideToUtf8(std::u16string_view(text));
}

std::unique_ptr<char16_t[]> TMRVP_WStringToBuffer(size_t extra, const std::u16string& text) {
  // The terminator follows the text, and the caller may use extra more units behind it.
  auto buffer = std::make_unique<char16_t[]>(text.size() + 1 + extra);  // zero-filled
  std::copy(text.begin(), text.end(), buffer.get());
  return buffer;
}

std::unique_ptr<char[]> TMRVP_StringToBuffer(const std::string& text) {
  // Two zero bytes follow the text.
  auto buffer = std::make_unique<char[]>(text.size() + 2);
  std::copy(text.begin(), text.end(), buffer.get());
  return buffer;
}

const char* TMRVU_NewLine() { return "\r\n"; }

std::u16string TMRVU_ToLowerWide(std::u16string text) {
  for (auto& c : text) c = LowerUnit(c);
  return text;
}

std::u16string TMRVU_ToUpperWide(std::u16string text) {
  for (auto& c : text) c = UpperUnit(c);
  return text;
}

// Only ASCII letters change and UTF-8 keeps them as single bytes, so folding the bytes gives
// the same text as folding the wide form, without touching invalid sequences.
char LowerAscii(char c) { return LowerByte(c); }

std::string TMRVU_ToLowerUtf8(const std::string& text) {
  std::string out(text);
  for (auto& c : out) c = LowerByte(c);
  return out;
}

std::string TMRVU_ToUpperUtf8(const std::string& text) {
  std::string out(text);
  for (auto& c : out) c = UpperByte(c);
  return out;
}

std::string TMRVU_LowercaseFirstChar(const std::string& text) {
  std::string out(text);
  if (!out.empty()) out[0] = LowerByte(out[0]);
  return out;
}

// Orders by UTF-16 units after folding and narrows the result to -1, 0 or 1. Only ASCII letters
// fold, so "A/b" equals "a/B", while slash and backslash stay different.
int TMRVU_ComparePathsNoCase(const std::string& a, const std::string& b) {
  std::u16string wa = TMRVU_ToLowerWide(TMRVP_Utf8ToWide(std::string_view(a)));
  std::u16string wb = TMRVU_ToLowerWide(TMRVP_Utf8ToWide(std::string_view(b)));
  return wa.compare(wb) < 0 ? -1 : (wa == wb ? 0 : 1);
}

bool StartsWithNoCase(const std::string& prefix, const std::string& text) {
  return TMRVU_ToLowerUtf8(text).starts_with(TMRVU_ToLowerUtf8(prefix));
}

bool TMRVP_WStringEquals(const std::u16string& text, const char16_t* other) {
  if (!other) return false;
  return text == std::u16string_view(other);
}

void TMRVU_ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  // An empty from would match at every position and the loop would never end.
  if (from.empty() || from == to) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Goes past the inserted text, so a replacement that contains from is not replaced again: "a"
    // to "aa" turns "aa" into "aaaa" and stops.
    pos += to.size();
  }
}

void TMRVU_ToForwardSlashes(std::string& path) {
  for (auto& c : path)
    if (c == '\\') c = '/';
}

void TMRVU_ToBackslashes(std::string& path) {
  for (auto& c : path)
    if (c == '/') c = '\\';
}

std::string WithTrailingSlash(std::string path) {
  // An empty path stays empty instead of becoming the root folder.
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

std::string TMRVU_EnsureTrailingBackslash(const std::string& path) {
  if (!path.empty() && path.back() == '/') return path;
  // Appends a forward slash and, unlike WithTrailingSlash, turns an empty path into "/".
  return path + '/';
}

void TMRVU_TrimLeadingDotsAndSpaces(std::string& text) {
  size_t first = text.find_first_not_of(". ");
  // Text of nothing but dots and spaces, such as "..", ends up empty.
  text.erase(0, first == std::string::npos ? text.size() : first);
}

void TMRVU_TrimTrailingDotsAndSpaces(std::string& text) {
  size_t last = text.find_last_not_of(". ");
  text.erase(last == std::string::npos ? 0 : last + 1);
}

void TMRVU_RemoveEmptyStrings(std::vector<std::string>& list) {
  std::erase_if(list, [](const std::string& s) { return s.empty(); });
}

bool TMRVU_StartsWith(const std::string& prefix, const std::string& text) {
  return text.starts_with(prefix);
}

bool TMRVU_EndsWith(const std::string& suffix, const std::string& text) {
  return text.ends_with(suffix);
}

bool TMRVU_EndsWithWide(const std::u16string& suffix, const std::u16string& text) {
  return text.ends_with(suffix);
}

std::string TMRVU_FormatString(const char* format, va_list args) {
  if (!format) return {};
  std::string out(256, '\0');
  for (;;) {
    va_list copy;
    // vsnprintf uses up the list it is given, so each pass formats from a fresh copy.
    va_copy(copy, args);
    int n = std::vsnprintf(out.data(), out.size(), format, copy);
    va_end(copy);
    if (n < 0) return {};  // an encoding error, not a short buffer, on this C library
    // n leaves out the terminating zero, so a result of exactly 256 characters does not fit at
    // first; the buffer grows to 257 and the second pass returns it.
    if (static_cast<size_t>(n) < out.size()) {
      out.resize(n);
      return out;
    }
    out.resize(static_cast<size_t>(n) + 1);
  }
}

std::string TMRVU_FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = TMRVU_FormatString(format, args);
  va_end(args);
  return out;
}

std::string TMRVU_JsonEscapeChar(char c) {
  switch (c) {
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    case '/': return "\\/";
    case '\\': return "\\\\";
    case '"': return "\\\"";
    default: break;
  }
  unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x20) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04x", u);
    return buffer;
  }
  return std::string(1, c);
}

std::string TMRVU_JsonQuote(const std::string& text, bool addQuotes) {
  std::string out;
  out.reserve(text.size() + 2);
  if (addQuotes) out.push_back('"');
  for (char c : text) out += TMRVU_JsonEscapeChar(c);
  if (addQuotes) out.push_back('"');
  return out;
}
