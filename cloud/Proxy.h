// The HTTP transport of the cloud client: the callback through which a caller watches and stops
// a transfer, the download record, the abstract transport with its base bodies (redirect
// following, the ranged download with resume) and the process-wide holder of the one transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>

#include "foundation/ReturnCode.h"
#include "port/Clock.h"

namespace TMClient {

// Request parameters and headers, in byte-wise key order.
using ParamMap = std::map<std::string, std::string>;

class CallbackBase {
 public:
  virtual ~CallbackBase() = default;
  // expectedTotal is -1 when the answer states no size. True asks the transfer to stop.
  // 64-bit: books and their resumed offsets pass 2 and 4 GiB.
  virtual bool DownloadingProgress(int64_t expectedTotal, int64_t soFar);
  virtual bool DownloadingComplete(const ReturnCode& result);
  virtual void ContentTypeReceived(int kind, const std::string& contentType);
};

class DownloadRequest {
 public:
  uint64_t getTotalSize() const { return totalSize_; }
  void setTotalSize(uint64_t v) { totalSize_ = v; }
  uint64_t getBytesDownloaded() const { return bytesDownloaded_; }
  void setBytesDownloaded(uint64_t v) { bytesDownloaded_ = v; }
  void addBytesDownloaded(uint64_t v) { bytesDownloaded_ += v; }
  uint64_t getRangeStart() const { return rangeStart_; }
  void setRangeStart(uint64_t v) { rangeStart_ = v; }
  uint64_t getRangeEnd() const { return rangeEnd_; }
  void setRangeEnd(uint64_t v) { rangeEnd_ = v; }
  const std::string& getSuggestedFileName() const { return suggestedFileName_; }
  void setSuggestedFileName(const std::string& v) { suggestedFileName_ = v; }
  const std::string& getFileName() const { return fileName_; }
  void setFileName(const std::string& v) { fileName_ = v; }
  const std::string& getServerFileName() const { return serverFileName_; }
  void setServerFileName(const std::string& v) { serverFileName_ = v; }
  const std::string& getPartialFileName() const { return partialFileName_; }
  void setPartialFileName(const std::string& v) { partialFileName_ = v; }

 private:
  uint64_t totalSize_ = 0;
  uint64_t bytesDownloaded_ = 0;
  uint64_t rangeStart_ = 0;
  uint64_t rangeEnd_ = 0;
  std::string suggestedFileName_;
  std::string fileName_;
  std::string serverFileName_;
  std::string partialFileName_;
};

// A caller's writer: a result other than 1000 stops the download with that result.
using DownloadWriteFn = ReturnCode (*)(const char* data, size_t length, void* context);

// Failures worth an analytics record: (action, message). The client facade routes these to its
// error reports; until then they are logged.
using TransportErrorReporter = std::function<void(const char* action, const std::string& message)>;

class Proxy {
 public:
  static constexpr const char* kLibraryVersion = "1.0.1.554";

  Proxy();
  virtual ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Requests the URL once without following redirects; location gets the redirect target of a
  // 301 or 302, else the URL itself. Base: 1009.
  virtual ReturnCode hitUrlAndGetRedirectLocation(const std::string& url, std::string& location);
  virtual ReturnCode get(const std::string& url, const std::string& host, const ParamMap& params,
                         std::ostream& response, CallbackBase& callback,
                         const std::string& body) = 0;
  // Base: get with a plain callback and an empty body.
  virtual ReturnCode getNoCache(const std::string& url, const std::string& host,
                                const ParamMap& params, std::ostream& response);
  virtual ReturnCode post(const std::string& url, const std::string& host, const ParamMap& params,
                          std::ostream& response, CallbackBase& callback,
                          const std::string& body) = 0;
  // Repeats hitUrlAndGetRedirectLocation until the location stops changing or leaves http(s);
  // at most kMaxRedirects hops, never from https to http.
  virtual ReturnCode followRedirects(const std::string& url, std::string& finalUrl);
  virtual ReturnCode syncML(const std::string& url, const std::string& host,
                            const std::string& body, std::ostream& response,
                            CallbackBase& callback) = 0;
  virtual ReturnCode sendData(const std::string& url, const std::string& host,
                              const std::string& data, const std::string& contentType,
                              std::ostream& response) = 0;
  // The full form. Base: 1018.
  virtual ReturnCode download(const std::string& url, const ParamMap& params,
                              CallbackBase& callback, DownloadRequest& request,
                              std::ostream& errorBody, uint64_t rangeStart, uint64_t rangeLength,
                              const ParamMap& headers, DownloadWriteFn writer, void* context);
  virtual ReturnCode download(const std::string& url, const ParamMap& params,
                              CallbackBase& callback, DownloadRequest& request,
                              std::ostream& errorBody, uint64_t rangeStart, uint64_t rangeLength,
                              const ParamMap& headers) = 0;
  virtual ReturnCode download(const std::string& url, const ParamMap& params,
                              CallbackBase& callback, DownloadRequest& request,
                              std::ostream& errorBody, uint64_t rangeStart,
                              uint64_t rangeLength) = 0;
  // Consecutive ranges through the request's partial file, resuming from it (see Proxy.cpp).
  // A range length of 0 means the whole file.
  virtual ReturnCode chunkedDownload(const std::string& url, const ParamMap& params,
                                     CallbackBase& callback, DownloadRequest& request,
                                     std::ostream& errorBody, uint64_t rangeStart,
                                     uint64_t rangeLength, const ParamMap& headers,
                                     DownloadWriteFn writer, void* context);
  // Base: false.
  virtual bool supportsDownload();
  virtual std::string getCookie(const std::string& url, const std::string& name) = 0;
  virtual void setCookie(const std::string& url, const std::string& value) = 0;
  virtual void clearCookies() = 0;

  // "TM ClientAPI CPP/1.0.1.554 (part1;part2;part3;part4)".
  void setUserAgent(const std::string& part1, const std::string& part2, const std::string& part3,
                    const std::string& part4);
  const std::string& getUserAgent() const { return userAgent_; }

  // The clock that retries wait on and requests are timed with (tests inject a fake one).
  void setClock(lumo::Clock* clock) { clock_ = clock ? clock : &lumo::SystemClock(); }
  lumo::Clock& clock() const { return *clock_; }
  void setErrorReporter(TransportErrorReporter reporter) { reporter_ = std::move(reporter); }

  // The DownloadWriteFn chunkedDownload gives to download; context is its chunk writer context.
  static ReturnCode writeChunk(const char* data, size_t length, void* context);

  static constexpr int kMaxRedirects = 10;
  static constexpr uint32_t kFirstChunk = 2u << 20;
  static constexpr uint32_t kNextChunk = 1u << 20;
  static constexpr int kChunkAttempts = 5;

 protected:
  // Logs at ERROR on "Sync" and hands the message to the reporter.
  void Report(const char* action, const std::string& message);

 private:
  std::string userAgent_;
  lumo::Clock* clock_;
  TransportErrorReporter reporter_;
};

// The one shared transport of the process.
class ProxyHolder {
 public:
  static ProxyHolder* GetInstance();
  // Registers proxy only when none is registered yet.
  void SetProxy(Proxy* proxy);
  Proxy* GetProxy() const { return proxy_; }

 private:
  Proxy* proxy_ = nullptr;
};

// The timing of one request: Finish logs one line when it took longer than the threshold.
class CElapseCheck {
 public:
  CElapseCheck(std::string label, int64_t thresholdMs, lumo::Clock& clock);
  int32_t Finish();
  bool Exceeded() const { return exceeded_; }

 private:
  std::string label_;
  int64_t threshold_;
  lumo::Clock& clock_;
  lumo::Clock::TimePoint start_;
  bool exceeded_ = false;
};

}  // namespace TMClient
