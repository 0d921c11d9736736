// Small text helpers private to the platform utilities.
#pragma once

#include <string>

namespace tmrv_detail {

// Only A to Z are shifted, by 32, so 'Q' (81) becomes 'q' (113); the locale plays no part and the
// bytes of multi-byte UTF-8 characters pass unchanged.
inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline std::string ToLowerAscii(std::string s) {
  for (char& c : s) c = LowerAscii(c);
  return s;
}

inline bool EqualsNoCaseAscii(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

inline bool StartsWithNoCaseAscii(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && EqualsNoCaseAscii(s.substr(0, prefix.size()), prefix);
}

// An empty text stays empty, so an unknown folder does not turn into "/", the root.
inline std::string WithTrailingSlash(std::string s) {
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

}  // namespace tmrv_detail
