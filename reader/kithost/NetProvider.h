// The kit's network provider and its streams over libcurl. A GET goes through the client
// library's chunked download when one is installed (ranged resume, cancelling); other requests,
// and GETs the transport cannot range, go straight through libcurl with TLS verification on.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/ReturnCode.h"
#include "reader/kit/dpnet.h"

// What the product download tells the streams about one content download. It belongs to that
// download: only a stream for exactly its URL sees it, sends its "TM-" headers and may cancel it.
struct TMRVP_StreamDownloadContext {
  std::string url;          // the content URL the service named
  std::string environment;  // "TM-Environment"
  std::string itemId;       // "TM-Item-ID"
  std::string requestText;  // handed to the chunked download
  // Progress question (expected total, bytes so far) → true to cancel; may be empty.
  std::function<bool(uint32_t, uint32_t)> progress;
  std::atomic<bool> cancelled{false};
};

// The client library's ranged download, as the transport offers it: calls chunk for every piece in
// order (stopping when it answers anything but 1000) and answers 1000, 1021 (cancelled), 1030 (the
// server refuses ranges) or another code.
using TMRVP_ChunkFunction = std::function<int32_t(const uint8_t* bytes, size_t length)>;
using TMRVP_ChunkedDownload =
    std::function<ReturnCode(const std::string& url, int64_t rangeStart, int64_t rangeLength,
                             const std::map<std::string, std::string>& headers,
                             const std::function<bool(uint32_t, uint32_t)>& progress,
                             const std::string& requestText, const TMRVP_ChunkFunction& chunk)>;

class TMRVP_WinNetProvider : public dpnet::NetProvider {
 public:
  struct Options {
    bool internetAvailable = true;
    long timeoutSeconds = 60;
    std::string caFile;                     // extra trust anchors (tests); empty: the system's
    TMRVP_ChunkedDownload chunkedDownload;  // empty: GETs go through libcurl directly
  };
  // Installs itself as the kit's network provider; the destructor uninstalls it.
  explicit TMRVP_WinNetProvider(Options options);
  ~TMRVP_WinNetProvider() override;

  dpio::Stream* open(const dp::String& method, const dp::String& url, dpio::StreamClient* client,
                     unsigned caps, dpio::Stream* postData) override;

  // The product download's context while it asks the kit for a book's content; null clears it.
  void SetDownloadContext(std::shared_ptr<TMRVP_StreamDownloadContext> context);
  std::shared_ptr<TMRVP_StreamDownloadContext> ContextFor(const std::string& url);
  const Options& options() const { return options_; }

 private:
  Options options_;
  std::mutex mutex_;
  std::shared_ptr<TMRVP_StreamDownloadContext> context_;
};

TMRVP_WinNetProvider* TMRVP_CreateNetProvider(TMRVP_WinNetProvider::Options options = {});

// The WinInet error number a libcurl result stands for (12002 time-out, 12007 name not resolved,
// 12029 cannot connect, 12037 certificate date, ...).
int TMRVP_WinInetErrorForCurl(int curlCode);
