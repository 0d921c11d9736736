#include "shell/extension/PictureRequests.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "cloudops/Product.h"
#include "cloudops/ProductWrappers.h"
#include "platform/AppDataLayout.h"
#include "platform/Platform.h"
#include "reader/ResourceUrls.h"
#include "shell/core/PictureCache.h"
#include "shell/core/ShellMessages.h"
#include "shell/core/Startup.h"
#include "shell/extension/PageContext.h"
#include "store/FieldAccessors.h"

namespace lumo::shell {
namespace {

// A library item's picture is named after the item, so that it is found by its book.
std::string LibraryPictureName(const std::string& url) {
  if (!IsCoreRunning()) return {};
  std::string ean;
  if (!TMRVCL_FindLibraryItemByImageUrl(url, ean) || ean.empty()) return {};
  std::vector<std::string> titles;
  GetProductTitleRecords(TMClient::Product(ean), titles);
  return TMRVU_MakeProductFileName(titles.empty() ? std::string() : titles.front(), ean);
}

PictureCache& Cache() {
  // Made on first use: the application-data folder is known by then. Never destroyed, so
  // nothing blocks the process's exit.
  static PictureCache* cache = new PictureCache(
      TMRVU_GetCachedImagesFolder(), PictureCacheHostsFromSettings(), LibraryPictureName,
      [](const std::string& url) { return TMRVU_ResolveThumbUrl(url); },
      [](const std::string& url) { return TMRVU_ResolveSnapUrl(url); });
  return *cache;
}

uint32_t g_nextRequest = 0;
// Requests that went to the network for want of a copy, by URL, until the UI hands the bytes.
std::map<std::string, std::vector<uint32_t>>* g_waiting = nullptr;

gboolean OnSendRequest(WebKitWebPage* page, WebKitURIRequest* request,
                       WebKitURIResponse* redirectedResponse, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri || redirectedResponse) return FALSE;
  const char* pageUri = webkit_web_page_get_uri(page);
  std::string url = uri;
  uint32_t id = ++g_nextRequest;
  PictureCache& cache = Cache();
  cache.InitialRequest(id, pageUri ? pageUri : "", url);
  if (auto replacement = cache.ReplacementUrl(id, url)) {
    webkit_uri_request_set_uri(request, replacement->c_str());
    return FALSE;
  }
  if (cache.Entry(id)) {
    if (!g_waiting) g_waiting = new std::map<std::string, std::vector<uint32_t>>();
    std::vector<uint32_t>& ids = (*g_waiting)[url];
    ids.push_back(id);
    // One request per URL is enough for the UI to watch.
    if (ids.size() == 1) SendToUi(msg::PictureWanted{url});
  }
  return FALSE;
}

}  // namespace

void WatchPictureRequests(WebKitWebPage* page) {
  g_signal_connect(page, "send-request", G_CALLBACK(OnSendRequest), nullptr);
}

void OnPictureData(const msg::PictureData& message) {
  if (!g_waiting) return;
  auto it = g_waiting->find(message.url);
  if (it == g_waiting->end()) return;
  std::vector<uint32_t> ids = std::move(it->second);
  g_waiting->erase(it);
  // The first request writes the copy; the same bytes would only write it again.
  const std::vector<uint8_t>& bytes = message.bytes;
  size_t at = 0;
  Cache().FinishedLoading(ids.front(), [&](char* buffer, size_t n) {
    size_t k = std::min(n, bytes.size() - at);
    if (k) std::memcpy(buffer, bytes.data() + at, k);
    at += k;
    return k;
  });
}

}  // namespace lumo::shell
