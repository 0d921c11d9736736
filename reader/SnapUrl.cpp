/*
 * Answers a snapshot address by having the named reader draw a page into a temporary PNG and
 * returning that file's URL. The query selects the page or location, an optional step to a
 * neighbouring page and an optional crop. An unknown reader or a failed drawing gives an empty
 * string.
 */
#include <atomic>
#include <cstdlib>

#include "platform/AppDataLayout.h"
#include "reader/DocumentManager.h"
#include "reader/ResourceUrls.h"

namespace {
std::atomic<unsigned> g_snapshotCounter{0};

bool AllDigits(const std::string& text) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}
}  // namespace

std::string TMRVU_ResolveSnapUrl(const std::string& url) {
  static const std::string kScheme = "snap://";
  if (url.size() < kScheme.size()) return "";
  std::string rest = url.substr(kScheme.size());
  size_t q = rest.find('?');
  if (q == std::string::npos) return "";
  TMRVU_ManagedReader* reader = TMRVU_DocumentManager::ReaderByName(rest.substr(0, q));
  if (!reader) return "";
  std::string query = rest.substr(q + 1);
  std::string page = TMRVU_GetUrlQueryValue("page", query);
  std::string location = TMRVU_GetUrlQueryValue("location", query);
  std::string offset = TMRVU_GetUrlQueryValue("offset", query);
  std::string left = TMRVU_GetUrlQueryValue("left", query);
  std::string top = TMRVU_GetUrlQueryValue("top", query);
  std::string right = TMRVU_GetUrlQueryValue("right", query);
  std::string bottom = TMRVU_GetUrlQueryValue("bottom", query);
  // Taken and advanced in one step: two requests at once never share a file.
  unsigned k = g_snapshotCounter.fetch_add(1) % 8;
  // Eight names are used in turn, so the ninth request overwrites the first one's file.
  std::string file = TMRVU_GetSessionTempFolder() + "snapshot" + std::to_string(k) + ".png";
  // A missing or non-numeric page becomes -1, which makes the reader use the location text
  // instead.
  int pageNumber = AllDigits(page) ? std::stoi(page) : -1;
  TMRVU_SnapshotCrop crop;
  // All four edges are needed; with one missing the whole page is drawn. Text that is not a number
  // counts as 0.
  bool cropped = !left.empty() && !top.empty() && !right.empty() && !bottom.empty();
  if (cropped) {
    crop.left = std::atoi(left.c_str());
    crop.top = std::atoi(top.c_str());
    crop.right = std::atoi(right.c_str());
    crop.bottom = std::atoi(bottom.c_str());
  }
  if (!reader->RenderSnapshotImage(location, pageNumber, offset, file, cropped ? &crop : nullptr))
    return "";
  return TMRVU_GetResourceStream(file, "file").str();
}
