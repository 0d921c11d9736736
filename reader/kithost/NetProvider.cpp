/*
 * Serves the kit's HTTP requests with streams that push what they fetch into a dpio::StreamClient.
 * The provider's open makes a stream, which starts no transfer until the client asks for
 * information or bytes. Data then comes either from the installed chunked download, passed on
 * piece by piece, or from one blocking libcurl request whose whole body is buffered and dealt out
 * in slices. Callbacks run inside the request calls and may release the stream, so client_ is
 * tested again after them. Bytes must be asked for in order, and the download context is matched
 * to a stream by URL when the stream is made.
 */
#include "reader/kithost/NetProvider.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "foundation/Log.h"
#include "port/Text.h"

namespace {

#define NET_LOG(...)                                                                           \
  ::TMUtil::Log("GLUE", ::TMUtil::kLogError, ".\\WinNetProvider", __LINE__, "WININETPROVIDER", \
                __VA_ARGS__)

// Collects the body a POST sends from the kit's body source.
class BodyClient : public dpio::StreamClient {
 public:
  std::string type, body;
  std::string error;
  void onPropertyReady(const dp::String& name, const dp::String& value) override {
    if (name.str() == "Content-Type") type = value.str();
  }
  void onTotalLengthReady(size_t length) override {
    if (body.capacity() == 0) body.reserve(std::min<size_t>(length, 64u << 20));
  }
  void onPropertiesReady() override {}
  // Pieces must join without a gap or overlap: after 100 bytes the next offset has to be 100. Any
  // other piece is dropped and recorded as an error.
  void onBytesReady(size_t offset, const dpio::Data& data, bool) override {
    if (offset != body.size()) {
      onError("E_STREAM_ERROR Stream received non-sequentially");
      return;
    }
    if (data.bytes) body.append(reinterpret_cast<const char*>(data.bytes), data.length);
  }
  // Keeps the first error, since later ones are often just its consequences.
  void onError(const dp::String& text) override {
    if (error.empty()) error = text.str();
  }
};

// Outcome of one libcurl request, kept by the stream so that later calls read from it. A
// contentLength of -1 means the length is unknown, and requestInfo then reports none.
struct CurlReply {
  int curlCode = CURLE_OK;
  long status = 0;
  std::string contentType;
  double contentLength = -1;
  std::string body;
};

// libcurl takes a return value other than the number of bytes offered as a write error and aborts
// the transfer, so the full product is returned.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One request and its delivery state. The stream owns itself: its destructor is private, and it
// goes away through release, at once or when the last running call ends.
class WinInetStream : public dpio::Stream {
 public:
  WinInetStream(TMRVP_WinNetProvider* provider, const dp::String& method, const dp::String& url,
                dpio::StreamClient* client, dpio::Stream* postData)
      : provider_(provider),
        client_(client),
        postData_(postData),
        url_(url.str()),
        lowerMethod_(TMRVU_ToLowerUtf8(method.str())),
        context_(provider->ContextFor(url.str())) {
    // The scheme test is case-sensitive. A stream with a refused URL still exists and must be
    // released; it never reaches the network, and requestBytes at offset 0 answers it with an
    // empty final block.
    if (url_.rfind("http://", 0) != 0 && url_.rfind("https://", 0) != 0) {
      invalid_ = true;
      if (client_) client_->onError("E_STREAM_ERROR Invalid url");
      return;
    }
    // Only a GET can take the chunked path, and only when a chunked download is installed.
    chunked_ = lowerMethod_ == "get" && !url_.empty() && provider_->options().chunkedDownload;
  }

  // Clearing client_ first stops further callbacks. With a call still on the stack, deleting here
  // would pull the object from under it, so the outermost Guard does it instead.
  void release() override {
    client_ = nullptr;
    released_ = true;
    if (inUse_ == 0) delete this;
  }
  void setStreamClient(dpio::StreamClient* client) override { client_ = client; }
  unsigned getCapabilities() override { return 1; }

  // On the plain path this already runs the whole request and buffers the body, because type and
  // length are known only from the reply. On the chunked path nothing is fetched and neither
  // property is reported. onPropertiesReady follows in both cases, also after a failure, as long
  // as the client is still attached.
  void requestInfo() override {
    Guard g(this);
    if (!chunked_ && !invalid_) {
      if (!Perform()) NET_LOG("InitNonChunkingRequest failed");
      if (reply_ && client_) {
        if (!reply_->contentType.empty())
          client_->onPropertyReady("Content-Type", dp::String(reply_->contentType));
        if (reply_->contentLength >= 0 && client_)
          client_->onTotalLengthReady(static_cast<size_t>(reply_->contentLength));
      }
    }
    if (client_) client_->onPropertiesReady();
  }

  void requestBytes(size_t offset, size_t length) override {
    Guard g(this);
    if (!client_) return;
    // There is no seeking: after 300 delivered bytes only a request at offset 300 is accepted. The
    // client gets an error and an empty final block, so that it does not wait for data.
    if (offset != position_) {
      client_->onError("E_STREAM_ERROR Internet stream should be read sequentially");
      if (client_) client_->onBytesReady(offset, {}, true);
      return;
    }
    if (invalid_) {
      client_->onBytesReady(offset, {}, true);
      return;
    }
    // Chunked answers false only when the server refuses ranges; the same request is then served
    // from a full plain download.
    if (chunked_ && Chunked(offset, length)) return;
    Plain(offset, length);
  }

  void reportWriteError(const dp::String& error) override {
    Guard g(this);
    if (client_) client_->onError(error);
  }

 private:
  // Keeps the stream alive while it calls out; a release inside a callback takes effect after.
  struct Guard {
    // Guards nest when a callback asks for more data, so inUse_ is a depth, and only the outermost
    // guard may delete the stream.
    explicit Guard(WinInetStream* s) : s_(s) { ++s_->inUse_; }
    ~Guard() {
      if (--s_->inUse_ == 0 && s_->released_) delete s_;
    }
    WinInetStream* s_;
  };

  // Answers true when the chunked download settled the request (also on failure).
  bool Chunked(size_t offset, size_t length) {
    // A count of -1 means up to the end. For example, (0, 4096) gives start 0 and count 4096,
    // while (0, 2147483647) and (500, kToEnd) give count -1 with starts 0 and 500.
    int64_t start = 0, count = -1;
    if (offset != 0) {
      start = static_cast<int64_t>(offset), count = static_cast<int64_t>(length);
    } else if (length != dpio::kToEnd && length != 2147483647u) {
      count = static_cast<int64_t>(length);
    }
    if (count == static_cast<int64_t>(dpio::kToEnd)) count = -1;
    std::map<std::string, std::string> headers;
    std::function<bool(uint32_t, uint32_t)> progress;
    std::string request;
    if (context_) {
      headers = {{"TM-Environment", context_->environment}, {"TM-Item-ID", context_->itemId}};
      progress = context_->progress;
      request = context_->requestText;
    }
    uint32_t delivered = 0;
    // The call blocks until the download ends, and the lambda runs within it. If the client
    // releases the stream during one piece, the next piece is answered with the cancel code, which
    // stops the transfer.
    ReturnCode rc = provider_->options().chunkedDownload(
        url_, start, count, headers, progress, request, [&](const uint8_t* bytes, size_t n) {
          if (!client_) return static_cast<int32_t>(kReturnCode_DownloadCanceled);
          client_->onBytesReady(position_, {bytes, n}, false);
          position_ += n;
          delivered += static_cast<uint32_t>(n);
          return static_cast<int32_t>(kReturnCode_OK);
        });
    if (rc.GetCode() == kReturnCode_HTTPRangeNotSupported) return false;
    if (!client_) return true;
    if (rc.GetCode() == kReturnCode_OK) {
      // Asks the progress callback once more with total and received both equal to delivered, so a
      // cancel is still noticed after the last piece. The final empty block follows even then,
      // unless the client has gone.
      if (context_ && context_->progress && context_->progress(delivered, delivered)) {
        context_->cancelled = true;
        client_->onError("E_STREAM_ERROR: chunkedDownload returned kReturnCode_DownloadCanceled");
      }
      if (client_) client_->onBytesReady(position_, {}, true);
      return true;
    }
    if (rc.GetCode() == kReturnCode_DownloadCanceled && context_) context_->cancelled = true;
    char text[256];
    std::snprintf(text, sizeof text, "E_STREAM_ERROR: chunkedDownload returned %d (%X)",
                  rc.GetCode(), static_cast<unsigned>(rc.GetCode()));
    client_->onError(text);
    return true;
  }

  // Serves a range out of the buffered reply. Since Perform keeps its result, successive calls
  // continue through the same body without a new request.
  void Plain(size_t offset, size_t length) {
    if (!Perform()) NET_LOG("InitNonChunkingRequest failed");
    if (!reply_ || reply_->curlCode != CURLE_OK) {
      int error = TMRVP_WinInetErrorForCurl(reply_ ? reply_->curlCode : CURLE_FAILED_INIT);
      NET_LOG("InternetReadFile failed with error: %d (%d, %d)", error, static_cast<int>(offset),
              static_cast<int>(length));
      char text[256];
      std::snprintf(text, sizeof text, "E_STREAM_ERROR: WinInet returned %d (%X)", error,
                    static_cast<unsigned>(error));
      if (client_) client_->onError(text);
      if (client_) client_->onBytesReady(position_, {}, true);
      return;
    }
    const std::string& body = reply_->body;
    size_t end = length == dpio::kToEnd ? body.size() : std::min(body.size(), offset + length);
    // Deals out at most 20480 bytes at a time. A 50000-byte body asked for to the end arrives as
    // 20480, 20480 and 9040 bytes, the last with eof set. Asked for 30000 bytes, it gives 20480
    // and 9520 without eof, because eof marks the end of the body and not of the range. An empty
    // body still gives one empty block with eof.
    while (client_) {
      size_t n = std::min<size_t>(20480, end > position_ ? end - position_ : 0);
      bool eof = position_ + n >= body.size();
      dpio::Data data{reinterpret_cast<const uint8_t*>(body.data()) + position_, n};
      size_t at = position_;
      // Moves on before the callback, so that a client asking for the next bytes from inside
      // onBytesReady passes the sequence check.
      position_ += n;
      client_->onBytesReady(at, data, eof);
      if (context_ && context_->progress)
        context_->progress(static_cast<uint32_t>(body.size()), static_cast<uint32_t>(position_));
      if (eof || position_ >= end) break;
    }
  }

  // Makes the request once; false when it could not be made.
  bool Perform() {
    // Success and failure are both remembered, so a failed request is not tried again by a later
    // call on this stream.
    if (reply_) return reply_->curlCode == CURLE_OK;
    reply_ = std::make_unique<CurlReply>();
    std::string postType, postBody;
    // The body source is drained in place: its data is used as soon as requestBytes returns, so it
    // must deliver everything before returning.
    if (postData_) {
      BodyClient body;
      postData_->setStreamClient(&body);
      postData_->requestInfo();
      postData_->requestBytes(0, dpio::kToEnd);
      if (!body.error.empty() && client_) client_->onError(dp::String(body.error));
      postType = body.type;
      postBody = std::move(body.body);
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
      reply_->curlCode = CURLE_FAILED_INIT;
      return false;
    }
    curl_slist* headers = curl_slist_append(nullptr, "Accept: */*");
    if (!postType.empty() && !postBody.empty())
      headers = curl_slist_append(headers, ("Content-Type: " + postType).c_str());
    else if (lowerMethod_ == "post")
      headers = curl_slist_append(headers, "Content-Type:");  // no type of curl's choosing
    if (context_ && !context_->environment.empty())
      headers = curl_slist_append(headers, ("TM-Environment: " + context_->environment).c_str());
    if (context_ && !context_->itemId.empty())
      headers = curl_slist_append(headers, ("TM-Item-ID: " + context_->itemId).c_str());
    const auto& options = provider_->options();
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    // libcurl keeps only the pointer to this list, which therefore may be freed only after the
    // transfer.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Quillo");
    // Keeps libcurl from using signals for its time-outs, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // Both lists are needed: the first limits the URL asked for, the second the targets of
    // redirects, so a server cannot redirect to another scheme such as file.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
    // This limits the whole transfer, body included, not just the connection. A large book slower
    // than timeoutSeconds ends as CURLE_OPERATION_TIMEDOUT, reported as 12002.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, options.timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply_->body);
    if (lowerMethod_ == "post") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      // The size must be set before COPYPOSTFIELDS, which copies that many bytes; otherwise
      // libcurl would measure the text with strlen and cut a binary body at its first zero byte.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(postBody.size()));
      curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, postBody.c_str());
    } else if (lowerMethod_ != "get") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, lowerMethod_ == "head" ? "HEAD" : "GET");
    }
    reply_->curlCode = curl_easy_perform(curl);
    if (reply_->curlCode == CURLE_OK) {
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply_->status);
      // The string belongs to the curl handle, so it is copied before the cleanup below.
      char* type = nullptr;
      if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
        reply_->contentType = type;
      curl_off_t length = -1;
      if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK)
        reply_->contentLength = static_cast<double>(length);
    } else {
      NET_LOG("HttpSendRequest failed with error: %d (%s)",
              TMRVP_WinInetErrorForCurl(reply_->curlCode), url_.c_str());
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply_->curlCode == CURLE_OK;
  }

  ~WinInetStream() override = default;

  // Not owned. The provider must outlive its streams, because they read its options when a
  // transfer starts.
  TMRVP_WinNetProvider* provider_;
  dpio::StreamClient* client_;
  dpio::Stream* postData_;
  std::string url_, lowerMethod_;
  // Shared, so the context stays valid for this stream after the provider has been given another
  // one; null when the URL did not match.
  std::shared_ptr<TMRVP_StreamDownloadContext> context_;
  std::unique_ptr<CurlReply> reply_;
  // Offset of the next byte to deliver, shared by the chunked and plain paths, so the fallback
  // resumes where the pieces stopped.
  size_t position_ = 0;
  bool chunked_ = false, invalid_ = false;
  int inUse_ = 0;
  bool released_ = false;
};

}  // namespace

// Plain puts this number into its error text, so a time-out reads "E_STREAM_ERROR: WinInet
// returned 12002 (2EE2)". Codes without a case of their own become 12004.
int TMRVP_WinInetErrorForCurl(int code) {
  switch (code) {
    case CURLE_OK: return 0;
    case CURLE_OPERATION_TIMEDOUT: return 12002;
    case CURLE_URL_MALFORMAT: return 12005;
    case CURLE_UNSUPPORTED_PROTOCOL: return 12006;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return 12007;
    case CURLE_COULDNT_CONNECT: return 12029;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: return 12030;
    case CURLE_PEER_FAILED_VERIFICATION: return 12045;
    case CURLE_SSL_CONNECT_ERROR: return 12157;
    case CURLE_TOO_MANY_REDIRECTS: return 12156;
    default: return 12004;
  }
}

TMRVP_WinNetProvider::TMRVP_WinNetProvider(Options options) : options_(std::move(options)) {
  // When libcurl cannot start, the provider is still installed, but open then refuses every
  // request as if there were no connection.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) options_.internetAvailable = false;
  dpnet::NetProvider::setProvider(this);
}

TMRVP_WinNetProvider::~TMRVP_WinNetProvider() {
  // Another provider may have been installed since; that one must stay in place.
  if (dpnet::NetProvider::getProvider() == this) dpnet::NetProvider::setProvider(nullptr);
  curl_global_cleanup();
}

// Returns null, after telling the client, when there is no internet access. Otherwise the caller
// gets a stream it must end with release, even for an invalid URL, which is reported from the
// constructor.
dpio::Stream* TMRVP_WinNetProvider::open(const dp::String& method, const dp::String& url,
                                         dpio::StreamClient* client, unsigned,
                                         dpio::Stream* postData) {
  if (!options_.internetAvailable) {
    if (client) client->onError("E_STREAM_ERROR Internet is not available");
    return nullptr;
  }
  return new WinInetStream(this, method, url, client, postData);
}

void TMRVP_WinNetProvider::SetDownloadContext(
    std::shared_ptr<TMRVP_StreamDownloadContext> context) {
  std::lock_guard<std::mutex> lock(mutex_);
  context_ = std::move(context);
}

std::shared_ptr<TMRVP_StreamDownloadContext> TMRVP_WinNetProvider::ContextFor(
    const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The URLs must be identical character by character; a differing query or letter case gives the
  // stream no context. The lock covers the pointer, not the fields of the context.
  if (context_ && !context_->url.empty() && context_->url == url) return context_;
  return nullptr;
}

TMRVP_WinNetProvider* TMRVP_CreateNetProvider(TMRVP_WinNetProvider::Options options) {
  return new TMRVP_WinNetProvider(std::move(options));
}
