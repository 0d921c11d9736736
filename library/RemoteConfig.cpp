/*
 * Builds the address of config.xml from a base URL and a path, downloads it through the client
 * library's proxy, checks it and stores it in the application-data folder. Fetching and reading
 * meet only in that cached file, so a reader gets the last accepted copy without touching the
 * network. A failed or refused download is logged and leaves the earlier copy in place.
 */
#include "library/RemoteConfig.h"

#include <libxml/parser.h>

#include <sstream>

#include "cloud/Client.h"
#include "cloud/Proxy.h"
#include "foundation/Config.h"
#include "foundation/Log.h"
#include "platform/AppDataLayout.h"
#include "platform/SettingsFile.h"

namespace {

constexpr const char* kFileName = "config.xml";

// An empty path becomes "/", so callers building a relative path must test for empty first.
void AppendSlash(std::string& path) {
  if (path.empty() || path.back() != '/') path += '/';
}

bool StartsWithHttps(const std::string& url) {
  static const std::string https = "https://";
  if (url.size() <= https.size()) return false;
  for (size_t i = 0; i < https.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != https[i]) return false;
  }
  return true;
}

std::string CachePath() { return TMRVU_GetAppDataFolder() + kFileName; }

}  // namespace

std::string TMRVU_GetRemoteConfigBaseUrl() {
  std::string url = kDefaultRemoteConfigBaseUrl;
  if (auto v = TMRVP::ReadSetting(kRemoteConfigSettingsKey, kRemoteConfigBaseUrlName);
      v && !v->empty())
    url = *v;
  AppendSlash(url);
  return url;
}

// Suffix "a" with revision "7" gives "a/7/pc/". An empty revision adds no second slash, giving
// "a/pc/", and without a suffix the revision is dropped.
std::string TMRVU_MakeRemoteConfigPath(const std::string& suffix, const std::string& revisionId) {
  std::string path;
  if (!suffix.empty()) {
    path = suffix;
    AppendSlash(path);
  }
  if (!path.empty()) {
    path += revisionId;
    AppendSlash(path);
  }
  path += "pc";
  AppendSlash(path);
  return path;
}

std::string TMRVU_GetRemoteConfigPath() {
  return TMRVU_MakeRemoteConfigPath(TMRVU_Config().updateUrlSuffix, TMRVU_Config().revId);
}

bool TMRVU_IsAcceptableRemoteConfig(const std::string& text) {
  // Checking the size first also keeps the cast to int below in range.
  if (text.empty() || text.size() > kRemoteConfigMaxBytes) return false;
  // No network, no entity substitution, no messages on stderr.
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), kFileName, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return false;
  // Taken before the document is freed, because the root node belongs to it.
  const bool hasRoot = xmlDocGetRootElement(doc) != nullptr;
  xmlFreeDoc(doc);
  return hasRoot;
}

ReturnCode TMRVU_CacheRemoteConfigThrough(TMClient::Proxy* proxy) {
  if (!proxy) return ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
  const std::string base = TMRVU_GetRemoteConfigBaseUrl();
  const std::string url = base + TMRVU_GetRemoteConfigPath() + kFileName;
  ReturnCode rc(kReturnCode_OK);
  std::string body;
  if (!StartsWithHttps(base)) {
    // The pages trust this file: never take it over a connection anyone could alter.
    rc = ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
    rc.SetInfoText("the remote configuration is fetched over https only");
  } else {
    std::ostringstream out;
    rc = proxy->getNoCache(url, "", TMClient::ParamMap(), out);
    body = out.str();
    // An empty answer skips this check and stays a success, but the write below then leaves the
    // cache untouched.
    if (!rc.IsError() && !body.empty() && !TMRVU_IsAcceptableRemoteConfig(body)) {
      rc = ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
      rc.SetInfoText("not a well-formed configuration file of at most " +
                     std::to_string(kRemoteConfigMaxBytes) + " bytes");
    }
  }
  if (rc.GetCode() == kReturnCode_OK) {
    if (!body.empty()) TMRVU_WriteRemoteConfigCache(body);
    return rc;
  }
  TMUtil::Log("GLUE", 2, __FILE__, __LINE__, "CacheRemoteConfigXML",
              "Error downloading remote \"%s\" : %s", url.c_str(), rc.Describe().c_str());
  return rc;
}

void CacheRemoteConfigXML() {
  TMClient::Proxy* proxy = TMClient::Client::GetInstance()->GetProxy();
  if (!proxy) return;
  TMRVU_CacheRemoteConfigThrough(proxy);
}

bool TMRVU_WriteRemoteConfigCache(const std::string& text) {
  return TMRVU_WriteStringToFile(CachePath(), text);
}

std::string TMRVU_ReadCachedRemoteConfig() { return TMRVU_ReadFileToString(CachePath()); }
