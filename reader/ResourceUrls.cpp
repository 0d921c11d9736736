/*
 * Turns local paths into encoded kit URLs, finds the thumbnail file for a page address, and picks
 * values out of URL queries. A thumbnail lookup checks the book number and page before building
 * any path, then passes the file it finds through the same path encoder. Calls into the kit's
 * encoding run under the kit lock.
 */
#include "reader/ResourceUrls.h"

#include "platform/AppDataLayout.h"
#include "port/File.h"
#include "port/Locks.h"
#include "port/Text.h"
#include "reader/kit/dpio.h"

namespace {
bool AllDigits(const std::string& text) {
  // Nine digits at most, so the value fits an int and std::stol cannot overflow.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}
}  // namespace

dp::String TMRVU_GetResourceStream(const std::string& path, const std::string& scheme) {
  std::string rest = path;
  TMRVU_ToForwardSlashes(rest);
  if (rest.empty() || rest[0] != '/') rest = "/" + rest;
  TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
  return dp::String(scheme + "://" + dpio::urlEncodePath(rest));
}

std::string TMRVU_ResolveThumbUrl(const std::string& url) {
  if (url.size() < 8) return "";
  std::string rest = url.substr(8);
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return "";
  std::string ean = rest.substr(0, slash), number = rest.substr(slash + 1);
  // The EAN becomes part of a path.
  if (ean.empty() || number.empty() || !TMRVU_IsValidEan(ean) || !AllDigits(number)) return "";
  // Walks back from the requested page. If page 7 has no image but has its text marker, page 6 is
  // tried; without the marker the search ends.
  for (long n = std::stol(number); n >= 0; --n) {
    std::string image = TMRVU_GetThumbnailImagePath(static_cast<int>(n), ean);
    if (!image.empty() && TMUtil::GetFileAttributesUtf8(image))
      return TMRVU_GetResourceStream(image, "file").str();
    std::string marker = TMRVU_GetThumbnailTextPath(ean, static_cast<int>(n));
    if (marker.empty() || !TMUtil::GetFileAttributesUtf8(marker)) break;
  }
  return "";
}

std::string TMRVU_GetUrlQueryValue(const std::string& name, const std::string& query) {
  if (name.empty()) return "";
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string part = query.substr(at, end - at);
    size_t eq = part.find('=');
    // The whole key must match, so "page" does not pick up "pages=3". The first match wins, even
    // with an empty value.
    if (eq != std::string::npos && part.compare(0, eq, name) == 0 && eq == name.size()) {
      std::string value = part.substr(eq + 1);
      if (value.empty()) return "";
      TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
      return dpio::urlDecode(value);
    }
    at = end + 1;
  }
  return "";
}
