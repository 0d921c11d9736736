// The legacy library's HTTP transport interface; every service fetches it through GetProxy.
#pragma once

#include <map>
#include <string>

#include "legacyclient/services/ReturnCodes.h"

namespace TMClient_1_0 {

// Ordered by byte-wise comparison of the names.
using ParameterMap = std::map<std::string, std::string>;

class Proxy {
 public:
  Proxy() = default;
  virtual ~Proxy() = default;
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // One request without following redirects; the base has no transport and returns 1009.
  virtual ReturnCode hitUrlAndGetRedirectLocation(const std::string& url, std::string& location);
  // The host argument names the endpoint's host; the URL alone is used. Bodies are appended.
  virtual ReturnCode get(const std::string& url, const std::string& host, const ParameterMap& params,
                         std::string& response) = 0;
  virtual ReturnCode getNoCache(const std::string& url, const std::string& host, const ParameterMap& params,
                                std::string& response);
  virtual ReturnCode post(const std::string& url, const std::string& host, const ParameterMap& params,
                          std::string& response) = 0;
  // Follows http(s) redirects, at most kMaxRedirects of them.
  virtual ReturnCode followRedirects(const std::string& url, std::string& finalUrl);
  virtual ReturnCode syncML(const std::string& url, const std::string& host, const std::string& document,
                            std::string& response) = 0;
  virtual ReturnCode sendData(const std::string& url, const std::string& unused, const std::string& body,
                              const std::string& contentType, std::string& response) = 0;
  virtual bool supportsDownload() { return false; }
  virtual std::string getCookie(const std::string& url, const std::string& name) = 0;
  virtual void setCookie(const std::string& url, const std::string& value) = 0;
  virtual void clearCookies() = 0;

  // "TM ClientAPI CPP/1.0.1.1043 (type;device;version;source)".
  void setUserAgent(const std::string& appType, const std::string& deviceName, const std::string& appVersion,
                    const std::string& sourceId);
  std::string userAgent() const { return userAgent_; }

  static constexpr int kMaxRedirects = 10;

 private:
  std::string userAgent_;
};

// "name=value" pairs in key order joined by "&"; values escaped, names as they are.
std::string BuildQueryString(const ParameterMap& params);
// Escapes a value for a query string or form body.
std::string UrlEscapeValue(const std::string& value);
// The UIAction, operation and stage entries for log lines.
std::string BuildRequestLabel(const ParameterMap& params);
ReturnCode StatusToReturnCode(long status);

}  // namespace TMClient_1_0
