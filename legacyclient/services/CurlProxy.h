// The legacy transport over libcurl. Every exchange opens its own handle; cookies live in one
// share for the whole process, so the sign-in cookie goes with later requests. TLS peers are
// always verified.
#pragma once

#include <string>

#include "legacyclient/services/Proxy.h"

namespace TMClient_1_0 {

class CurlProxy : public Proxy {
 public:
  struct Options {
    // CA bundle to verify servers against; empty uses the system's.
    std::string caFile;
  };
  CurlProxy() = default;
  explicit CurlProxy(Options options) : options_(std::move(options)) {}

  ReturnCode hitUrlAndGetRedirectLocation(const std::string& url, std::string& location) override;
  ReturnCode get(const std::string& url, const std::string& host, const ParameterMap& params,
                 std::string& response) override;
  ReturnCode getNoCache(const std::string& url, const std::string& host, const ParameterMap& params,
                        std::string& response) override;
  ReturnCode post(const std::string& url, const std::string& host, const ParameterMap& params,
                  std::string& response) override;
  ReturnCode syncML(const std::string& url, const std::string& host, const std::string& document,
                    std::string& response) override;
  ReturnCode sendData(const std::string& url, const std::string& unused, const std::string& body,
                      const std::string& contentType, std::string& response) override;
  // Range asked for: bytes start to start + length - 1. The final path is the target base path
  // plus the server file name's extension when that is a plain one.
  ReturnCode download(const std::string& url, const ParameterMap& params, ProgressCallback progress,
                      void* progressContext, ContentTypeCallback contentType,
                      void* contentTypeContext, DownloadRequest& request, std::string& response,
                      uint32_t rangeStart, uint32_t rangeLength, const ParameterMap& headers,
                      DataSink sink, void* sinkContext) override;
  bool supportsDownload() override { return true; }
  // HEAD: a 2xx answer sets the total size and the server file name; 1007 without a request.
  ReturnCode getDownloadSize(const std::string& url, DownloadRequest* request);
  // "name=value" of the cookie that would go with a request to the URL; empty when none.
  std::string getCookie(const std::string& url, const std::string& name) override;
  void setCookie(const std::string& url, const std::string& value) override;
  // Removes every cookie of the process's share.
  void clearCookies() override;

  // Longest URL a request takes.
  static constexpr size_t kMaxUrlLength = 511;
  static constexpr long kTimeoutMs = 300000;
  static constexpr long kSlowRequestMs = 2000;

  // libcurl's result in the WinInet numbering the return codes expect (12002 time-out, ...).
  static int WinInetError(int curlCode, long verifyResult);

 private:
  struct Exchange;
  ReturnCode getWithFlags(const std::string& url, const ParameterMap& params, std::string& response,
                          bool noCache);

  Options options_;
};

}  // namespace TMClient_1_0
