// The remote configuration: a config.xml on the update server, fetched over https into the
// application-data folder, from where the script services hand it to the pages.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/ReturnCode.h"

namespace TMClient {
class Proxy;
}

// Larger answers are refused: the file is a short list of settings.
constexpr size_t kRemoteConfigMaxBytes = 256 * 1024;
// Setting (settings file) of the folder URL on the update server; https only.
constexpr const char* kRemoteConfigSettingsKey = "Software/Tallmark/Update";
constexpr const char* kRemoteConfigBaseUrlName = "RemoteConfigBaseUrl";
constexpr const char* kDefaultRemoteConfigBaseUrl =
    "https://update.lumostudy.com/PResources/download/quillo2/";

// The setting, else the default; ends with "/".
std::string TMRVU_GetRemoteConfigBaseUrl();
// suffix/revision/pc/ with both set; pc/ without a suffix.
std::string TMRVU_MakeRemoteConfigPath(const std::string& suffix, const std::string& revisionId);
// From the configuration's update URL suffix and revision id.
std::string TMRVU_GetRemoteConfigPath();

// A well-formed XML document of at most kRemoteConfigMaxBytes.
bool TMRVU_IsAcceptableRemoteConfig(const std::string& text);

// Fetches base URL + path + "config.xml" through the client library's transport and caches an
// acceptable answer; does nothing before the client library has a transport.
void CacheRemoteConfigXML();
// The same through the given transport; the download's result, or 1009 when the base URL is not
// https or the answer is not acceptable (the cache is then left alone).
ReturnCode TMRVU_CacheRemoteConfigThrough(TMClient::Proxy* proxy);

bool TMRVU_WriteRemoteConfigCache(const std::string& text);
// Empty when there is no cache.
std::string TMRVU_ReadCachedRemoteConfig();
