// The legacy library's HTTP transport interface; every service fetches it through GetProxy.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "legacyclient/services/ReturnCodes.h"

namespace TMClient_1_0 {

// Ordered by byte-wise comparison of the names.
using ParameterMap = std::map<std::string, std::string>;

// Options and results of one download. Sizes and positions are 32-bit.
struct DownloadRequest {
  uint32_t unused = 0;
  uint32_t totalSize = 0;
  uint32_t bytesDone = 0;
  uint32_t firstByte = 0;
  uint32_t lastByte = 0;
  std::string unusedText;
  std::string targetBasePath;
  std::string finalPath;
  std::string serverFileName;
  std::string partialFilePath;
};

// True cancels the download. Called with 1000, the total size and the bytes done.
using ProgressCallback = bool (*)(ReturnCode code, uint32_t total, uint32_t done, void* context);
using ContentTypeCallback = void (*)(int kind, const std::string& contentType, void* context);
// Any result but 1000 ends the download with that result.
using DataSink = ReturnCode (*)(const char* bytes, uint32_t count, void* context);

class Proxy {
 public:
  Proxy() = default;
  virtual ~Proxy() = default;
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // One request without following redirects; the base has no transport and returns 1009.
  virtual ReturnCode hitUrlAndGetRedirectLocation(const std::string& url, std::string& location);
  // The host argument names the endpoint's host; the URL alone is used. Bodies are appended.
  virtual ReturnCode get(const std::string& url, const std::string& host,
                         const ParameterMap& params, std::string& response) = 0;
  virtual ReturnCode getNoCache(const std::string& url, const std::string& host,
                                const ParameterMap& params, std::string& response);
  virtual ReturnCode post(const std::string& url, const std::string& host,
                          const ParameterMap& params, std::string& response) = 0;
  // Follows http(s) redirects, at most kMaxRedirects of them.
  virtual ReturnCode followRedirects(const std::string& url, std::string& finalUrl);
  virtual ReturnCode syncML(const std::string& url, const std::string& host,
                            const std::string& document, std::string& response) = 0;
  virtual ReturnCode sendData(const std::string& url, const std::string& unused,
                              const std::string& body, const std::string& contentType,
                              std::string& response) = 0;
  // Writes the body to the sink, else to the target base path (with the server file name's
  // extension); the base has no transport and returns 1018.
  virtual ReturnCode download(const std::string& url, const ParameterMap& params,
                              ProgressCallback progress, void* progressContext,
                              ContentTypeCallback contentType, void* contentTypeContext,
                              DownloadRequest& request, std::string& response, uint32_t rangeStart,
                              uint32_t rangeLength, const ParameterMap& headers, DataSink sink,
                              void* sinkContext);
  ReturnCode downloadToStream(const std::string& url, const ParameterMap& params,
                              ProgressCallback progress, void* progressContext,
                              ContentTypeCallback contentType, void* contentTypeContext,
                              DownloadRequest& request, std::string& response, uint32_t rangeStart,
                              uint32_t rangeLength, const ParameterMap& headers) {
    return download(url, params, progress, progressContext, contentType, contentTypeContext,
                    request, response, rangeStart, rangeLength, headers, nullptr, nullptr);
  }
  ReturnCode downloadWithRequest(const std::string& url, const ParameterMap& params,
                                 ProgressCallback progress, void* progressContext,
                                 DownloadRequest& request, std::string& response,
                                 uint32_t rangeStart, uint32_t rangeLength) {
    return download(url, params, progress, progressContext, nullptr, nullptr, request, response,
                    rangeStart, rangeLength, {}, nullptr, nullptr);
  }
  // Fetches the file in ranges (2 MiB, then 1 MiB), resuming from the request's partial file and
  // retrying a failed range up to five times, 5 seconds apart.
  virtual ReturnCode chunkedDownload(const std::string& url, const ParameterMap& params,
                                     ProgressCallback progress, void* progressContext,
                                     ContentTypeCallback contentType, void* contentTypeContext,
                                     DownloadRequest& request, std::string& response,
                                     uint32_t rangeStart, uint32_t rangeLength,
                                     const ParameterMap& headers, DataSink sink, void* sinkContext);
  virtual bool supportsDownload() { return false; }

  static constexpr uint32_t kFirstChunk = 2097152;
  static constexpr uint32_t kLaterChunk = 1048576;
  static constexpr int kChunkAttempts = 5;
  virtual std::string getCookie(const std::string& url, const std::string& name) = 0;
  virtual void setCookie(const std::string& url, const std::string& value) = 0;
  virtual void clearCookies() = 0;

  // "TM ClientAPI CPP/1.0.1.1043 (type;device;version;source)".
  void setUserAgent(const std::string& appType, const std::string& deviceName,
                    const std::string& appVersion, const std::string& sourceId);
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
// The file name of a Content-Disposition header; empty without one.
std::string GetDispositionFileName(const std::string& header);
// The extension (from the last ".") of a server file name, when it is a plain one: letters and
// digits only, at most 10 of them. A name from the server never adds folders to a path.
std::string SafeExtension(const std::string& fileName);
// "bytes first-last/total"; false when the header does not read so.
bool GetContentRange(const std::string& header, uint32_t& first, uint32_t& last, uint32_t& total);

}  // namespace TMClient_1_0
