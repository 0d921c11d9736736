/*
 * Keeps copies of pictures that local pages load from known hosts and offers them in place of the
 * network. A request is followed by its id: InitialRequest decides whether it can be cached and
 * records the path, ReplacementUrl gives the file URL when a copy exists, and FinishedLoading
 * stores the bytes of a load that had none. CachePath maps a URL to its file. Requests for the
 * private schemes are only noted by id and resolved later through the callbacks.
 */
#include "shell/core/PictureCache.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/AppDataLayout.h"
#include "platform/SettingsFile.h"
#include "port/File.h"
#include "port/Text.h"

namespace fs = std::filesystem;

namespace lumo::shell {
namespace {

constexpr uintmax_t kMinCopyBytes = 128;


bool IsFileUrl(const std::string& url) { return TMRVU_StartsWith("file:", TMRVU_ToLowerUtf8(url)); }

bool IsPrivateScheme(const std::string& url) {
  std::string lower = TMRVU_ToLowerUtf8(url);
  return TMRVU_StartsWith("thumb://", lower) || TMRVU_StartsWith("snap://", lower);
}

bool IsUrl(const std::string& url) {
  // Only what stands before the first colon is checked: x:y counts as a URL, while /a:b does not,
  // because of its slash.
  auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = url[i];
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

struct UrlParts {
  std::string host, path, extra;
};

std::optional<UrlParts> Split(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  size_t hostStart = scheme + 3;
  size_t hostEnd = url.find_first_of("/?#", hostStart);
  UrlParts parts;
  // The user name and the port are cut off, so user@Host:8080 is compared as host.
  std::string authority =
      url.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (auto port = authority.find(':'); port != std::string::npos) authority.erase(port);
  if (authority.empty()) return std::nullopt;
  parts.host = TMRVU_ToLowerUtf8(authority);
  if (hostEnd != std::string::npos) {
    std::string rest = url.substr(hostEnd);
    auto q = rest.find_first_of("?#");
    // Without a query or fragment q is npos, and substr then takes the whole rest.
    parts.path = TMRVU_ToLowerUtf8(rest.substr(0, q));
    if (q != std::string::npos) parts.extra = TMRVU_ToLowerUtf8(rest.substr(q));
  }
  return parts;
}

// The extension of the last path element, dot included; empty when it has none.
std::string Extension(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder, so /v1.2/cover has no extension; nor has
  // /vol. 2, where a blank follows the dot.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  if (path.find(' ', dot) != std::string::npos) return {};
  return path.substr(dot);
}

std::string WithoutExtension(const std::string& path) {
  std::string ext = Extension(path);
  return path.substr(0, path.size() - ext.size());
}

// Different URLs can make the same safe name; a hash of the whole URL keeps them apart.
std::string UrlHash(const std::string& url) {
  // The start value and the multiplier shape the names of copies already on disk; with other
  // numbers those copies would no longer be found.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : url) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

constexpr const char* kSettingsKey = "Software/Tallmark/Pictures";

}  // namespace

PictureCacheHosts PictureCacheHostsFromSettings() {
  PictureCacheHosts hosts;
  hosts.contentHosts = TMRVP::ReadSettingList(kSettingsKey, "ContentHost");
  if (hosts.contentHosts.empty()) {
    hosts.contentHosts = {"images.lumostudy.com", "images1.lumostudy.com", "images2.lumostudy.com",
                          "media.lumostudy.com", "scripts.lumostudy.com"};
  }
  hosts.coverHost = TMRVP::ReadSetting(kSettingsKey, "CoverHost").value_or("covers.lumostudy.com");
  return hosts;
}

bool PictureCopyUsable(const std::string& path) {
  std::error_code ec;
  // A missing file sets ec and counts as unusable, just like one that is too small.
  auto size = fs::file_size(path, ec);
  return !ec && size > kMinCopyBytes;
}

PictureCache::PictureCache(std::string cacheFolder, PictureCacheHosts hosts, Lookup productName,
                           Lookup resolveThumb, Lookup resolveSnap)
    : folder_(std::move(cacheFolder)),
      hosts_(std::move(hosts)),
      productName_(std::move(productName)),
      resolveThumb_(std::move(resolveThumb)),
      resolveSnap_(std::move(resolveSnap)) {
  // CachePath appends the file name directly, so the folder has to end in a slash.
  if (!folder_.empty() && folder_.back() != '/') folder_ += '/';
}

std::optional<std::string> PictureCache::CachePath(const std::string& url) const {
  auto parts = Split(url);
  if (!parts) return std::nullopt;
  bool content =
      std::any_of(hosts_.contentHosts.begin(), hosts_.contentHosts.end(),
                  [&](const std::string& h) { return TMRVU_ToLowerUtf8(h) == parts->host; });
  // An empty coverHost turns the matching of covers off.
  bool cover = !hosts_.coverHost.empty() && TMRVU_ToLowerUtf8(hosts_.coverHost) == parts->host;
  if (!content && !cover) return std::nullopt;
  std::string ext = Extension(parts->path);
  // The path /get with the query ?f=a.png takes .png from the query.
  if (ext.empty()) ext = Extension(parts->extra);
  if (ext.empty() && cover) ext = ".jpg";
  std::string name = productName_ ? productName_(url) : std::string();
  // Without a product name the URL makes the name: /a/b.png?v=2 gives a safe form of /a/b and
  // ?v=2, then a hyphen, 16 hex digits and .png. A product name is used as it is, with no hash.
  if (name.empty()) {
    name = TMRVU_MakeSafeFileName(WithoutExtension(parts->path), false);
    name = TMRVU_MakeSafeFileName(WithoutExtension(name + parts->extra), false);
    // The hash takes url as given: the parts were lowered, and URLs that differ only in case would
    // otherwise share a file.
    name += "-" + UrlHash(url);
  }
  if (name.empty()) return std::nullopt;
  return folder_ + name + ext;
}

void PictureCache::InitialRequest(uint32_t id, const std::string& pageUrl,
                                  const std::string& resourceUrl) {
  // Only pages opened from a file: URL take part; requests of other pages leave no record.
  if (pageUrl.empty() || resourceUrl.empty() || !IsFileUrl(pageUrl)) return;
  // The private schemes become local files, which only local pages may show.
  if (IsPrivateScheme(resourceUrl)) {
    localPageRequests_.insert(id);
    return;
  }
  if (!IsUrl(resourceUrl) || IsFileUrl(resourceUrl)) return;
  auto path = CachePath(resourceUrl);
  if (!path) return;
  // Whether a copy exists is looked up here, once for the request; ReplacementUrl relies on this
  // flag and does not go to the disk again.
  entries_[id] = PictureCacheEntry{resourceUrl, *path, PictureCopyUsable(*path)};
}

std::optional<std::string> PictureCache::ReplacementUrl(uint32_t id,
                                                        const std::string& requestUrl) const {
  if (auto it = entries_.find(id); it != entries_.end()) {
    // No copy yet: the request goes on unchanged, and FinishedLoading can then fill the file.
    if (!it->second.cached) return std::nullopt;
    // Escaped: a space, "#" or "%" in the path would otherwise make another URL.
    gchar* uri = g_filename_to_uri(it->second.localPath.c_str(), nullptr, nullptr);
    // GLib gives null for a path that is not absolute, for example; the picture then comes from
    // its own URL.
    if (!uri) return std::nullopt;
    std::string out = uri;
    g_free(uri);
    return out;
  }
  // InitialRequest kept only the id, so the scheme is read again from requestUrl. An id it did not
  // note gets nothing, even for a private scheme.
  if (!localPageRequests_.count(id)) return std::nullopt;
  std::string lower = TMRVU_ToLowerUtf8(requestUrl);
  std::string resolved;
  if (TMRVU_StartsWith("thumb://", lower) && resolveThumb_)
    resolved = resolveThumb_(requestUrl);
  else if (TMRVU_StartsWith("snap://", lower) && resolveSnap_)
    resolved = resolveSnap_(requestUrl);
  if (resolved.empty()) return std::nullopt;
  return resolved;
}

void PictureCache::FinishedLoading(uint32_t id, const std::function<size_t(char*, size_t)>& read) {
  auto it = entries_.find(id);
  // A request that was served from its copy is not written again.
  if (it == entries_.end() || it->second.cached || !read) return;
  const std::string& path = it->second.localPath;
  std::error_code ec;
  lumo::port::MakePrivateFolders(fs::path(path).parent_path().string());
  uintmax_t total = 0;
  bool failed = false;
  {
    lumo::port::KeepFileToOwner(path, true);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return;
    char block[4096];
    for (;;) {
      // read fills the block and returns the number of bytes, 0 at the end.
      size_t n = read(block, sizeof block);
      if (n == 0) break;
      out.write(block, std::streamsize(n));
      if (!out) {
        failed = true;
        break;
      }
      total += n;
    }
    // Closed before the last check, because buffered bytes may be written only now and can still
    // fail.
    out.close();
    if (!out) failed = true;
  }
  // Opening truncated the path, so a failed load deletes the file; a part of a picture could
  // otherwise pass for a usable copy at the next request.
  if (failed || total < kMinCopyBytes) {
    fs::remove(path, ec);
    return;
  }
  // From here on ReplacementUrl answers this id with the local file.
  it->second.cached = true;
}

// Null for an id without an entry, which includes private scheme requests. The pointer leads into
// entries_, so a later change of the cached flag shows through it.
const PictureCacheEntry* PictureCache::Entry(uint32_t id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace lumo::shell
