#include "legacyclient/services/Proxy.h"

#include <cstdio>

#include "legacyclient/services/ClientApi.h"

namespace TMClient_1_0 {

ReturnCode Proxy::hitUrlAndGetRedirectLocation(const std::string&, std::string&) { return 1009; }

ReturnCode Proxy::getNoCache(const std::string& url, const std::string& host, const ParameterMap& params,
                             std::string& response) {
  return get(url, host, params, response);
}

ReturnCode Proxy::followRedirects(const std::string& url, std::string& finalUrl) {
  std::string current = url;
  auto isHttp = [](const std::string& u) { return u.rfind("http://", 0) == 0 || u.rfind("https://", 0) == 0; };
  // Bounded, so two addresses that point at each other cannot keep us here.
  for (int hops = 0; isHttp(current); ++hops) {
    if (hops > kMaxRedirects) return 1009;
    std::string location;
    const ReturnCode rc = hitUrlAndGetRedirectLocation(current, location);
    if (rc != 1000) return rc;
    if (location == current) break;
    current = location;
  }
  finalUrl = current;
  return 1000;
}

void Proxy::setUserAgent(const std::string& appType, const std::string& deviceName, const std::string& appVersion,
                         const std::string& sourceId) {
  userAgent_ = std::string("TM ClientAPI CPP/") + kClientApiVersion + " (" + appType + ";" + deviceName + ";" +
               appVersion + ";" + sourceId + ")";
}

std::string UrlEscapeValue(const std::string& value) {
  std::string out;
  for (unsigned char c : value) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string BuildQueryString(const ParameterMap& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += name + "=" + UrlEscapeValue(value);
  }
  return out;
}

std::string BuildRequestLabel(const ParameterMap& params) {
  std::string label;
  for (const char* key : {"UIAction", "operation", "stage"}) {
    auto it = params.find(key);
    if (it != params.end()) label += std::string(key) + "=\"" + it->second + "\";";
  }
  return label;
}

ReturnCode StatusToReturnCode(long status) {
  if (status >= 0 && status <= 299) return 1000;
  if (status >= 300 && status <= 399) return 1014;
  if (status >= 400 && status <= 499) return 1015;
  if (status >= 500 && status <= 599) return 1016;
  return 1019;
}

}  // namespace TMClient_1_0
