// The HTTP transport over libcurl: one easy handle per request, one cookie store for all.
//
// TLS verification of peer and host is always on (a CA file adds trust anchors to the system's); only
// http and https are spoken, redirects are bounded and never lead from https to http. libcurl
// failures map to the WinInet error numbers the result codes know (12002 time-out, 12007 name
// not resolved, 12029 cannot connect, 12037 certificate date -> 1033, ...). A body that ends
// before its announced length is a failure, never a success with less data.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cloud/Proxy.h"

namespace TMClient {

class CurlProxy : public Proxy {
 public:
  struct Settings {
    static constexpr const char* kSettingsKey = "Software/Tallmark/Cloud";
    std::string caFile;              // trust anchors (PEM) in addition to the system's store
    long lowSpeedTimeSeconds = 300;  // a transfer without a byte for this long fails (12002)
    long connectTimeoutSeconds = 0;  // 0: libcurl's default

    // The defaults with the "CaFile" setting of kSettingsKey.
    static Settings FromSettingsFile();
  };

  CurlProxy();
  explicit CurlProxy(Settings settings);
  ~CurlProxy() override;

  // Whether the network may be used; asked after every block of get, post and syncML (and
  // while waiting for them). The client facade wires in its network-stop state.
  void setNetworkCheck(std::function<bool()> enabled);

  ReturnCode hitUrlAndGetRedirectLocation(const std::string& url, std::string& location) override;
  ReturnCode get(const std::string& url, const std::string& host, const ParamMap& params,
                 std::ostream& response, CallbackBase& callback, const std::string& body) override;
  ReturnCode getNoCache(const std::string& url, const std::string& host, const ParamMap& params,
                        std::ostream& response) override;
  ReturnCode post(const std::string& url, const std::string& host, const ParamMap& params,
                  std::ostream& response, CallbackBase& callback, const std::string& body) override;
  ReturnCode syncML(const std::string& url, const std::string& host, const std::string& body,
                    std::ostream& response, CallbackBase& callback) override;
  ReturnCode sendData(const std::string& url, const std::string& host, const std::string& data,
                      const std::string& contentType, std::ostream& response) override;
  ReturnCode download(const std::string& url, const ParamMap& params, CallbackBase& callback,
                      DownloadRequest& request, std::ostream& errorBody, uint64_t rangeStart,
                      uint64_t rangeLength, const ParamMap& headers, DownloadWriteFn writer,
                      void* context) override;
  ReturnCode download(const std::string& url, const ParamMap& params, CallbackBase& callback,
                      DownloadRequest& request, std::ostream& errorBody, uint64_t rangeStart,
                      uint64_t rangeLength, const ParamMap& headers) override;
  ReturnCode download(const std::string& url, const ParamMap& params, CallbackBase& callback,
                      DownloadRequest& request, std::ostream& errorBody, uint64_t rangeStart,
                      uint64_t rangeLength) override;
  bool supportsDownload() override { return true; }
  std::string getCookie(const std::string& url, const std::string& name) override;
  void setCookie(const std::string& url, const std::string& value) override;
  void clearCookies() override;

  // HEAD: totalSize and serverFileName of a 2xx answer; any other status fails.
  ReturnCode getDownloadSize(const std::string& url, DownloadRequest* request);

  // Parameter texts: "k=v&k2=v2" with values percent-escaped, and "k: v\nk2: v2" with only
  // control and non-ASCII bytes of values escaped.
  static std::string QueryForm(const ParamMap& params);
  static std::string HeaderForm(const ParamMap& params);
  // The UIAction/operation/stage part of log lines and timing labels.
  static std::string Describe(const ParamMap& params);
  // The libcurl failure as a WinInet error number.
  static long WinInetErrorFor(int curlCode, long sslVerifyResult);

  struct Impl;

 private:
  ReturnCode Exchange(const char* op, const std::string& url, const std::string& description,
                      const std::string& verb, const std::string& headers, const std::string* body,
                      std::ostream& response, CallbackBase* callback, bool noCache);

  Settings settings_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace TMClient
