// The disk copies of pictures that local pages load from the content and cover hosts, and the
// mapping of the private "thumb://" and "snap://" schemes to the reader's files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace lumo::shell {

struct PictureCacheHosts {
  std::vector<std::string> contentHosts;
  std::string coverHost;
};

struct PictureCacheEntry {
  std::string url;
  std::string localPath;
  bool cached = false;
};

class PictureCache {
 public:
  // productName: the product file name of a library item whose picture this URL is; empty
  // when none. thumb/snap: the reader's resolvers (empty answer = unknown).
  using Lookup = std::function<std::string(const std::string& url)>;
  PictureCache(std::string cacheFolder, PictureCacheHosts hosts, Lookup productName = {},
               Lookup resolveThumb = {}, Lookup resolveSnap = {});

  // The copy's path for a URL, or nothing when the URL is not cached.
  std::optional<std::string> CachePath(const std::string& url) const;

  // A resource starts loading for a page. "thumb://" and "snap://" resources are resolved only
  // for local pages.
  void InitialRequest(uint32_t id, const std::string& pageUrl, const std::string& resourceUrl);
  // The URL to load instead, or nothing to let the request go out unchanged.
  std::optional<std::string> ReplacementUrl(uint32_t id, const std::string& requestUrl) const;
  // The resource finished loading: writes the copy when it had none. read fills the buffer
  // and returns the bytes read (0 at the end).
  void FinishedLoading(uint32_t id, const std::function<size_t(char*, size_t)>& read);

  const PictureCacheEntry* Entry(uint32_t id) const;

 private:
  std::string folder_;
  PictureCacheHosts hosts_;
  Lookup productName_, resolveThumb_, resolveSnap_;
  std::map<uint32_t, PictureCacheEntry> entries_;
  std::set<uint32_t> localPageRequests_;
};

// The hosts from the settings file (key "Software/Tallmark/Pictures": the list "ContentHost" and
// the value "CoverHost"); the built-in ones where a setting is missing.
PictureCacheHosts PictureCacheHostsFromSettings();

// Whether a copy at path counts as cached: larger than 128 bytes.
bool PictureCopyUsable(const std::string& path);

}  // namespace lumo::shell
