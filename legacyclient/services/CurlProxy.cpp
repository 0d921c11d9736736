/*
 * Carries out the client's HTTP requests over libcurl and answers with ReturnCode values,
 * translating transport failures into WinINet error numbers on the way. Each request lives in an
 * Exchange on the stack: create must succeed first, then headers and body are added, then send
 * runs the transfer and hands over the finished header list. The Exchange gathers the answer's
 * body itself, except in a download, where a DownloadState takes over both callbacks and decides
 * at the first piece of data where the bytes go. Every handle joins one process-wide cookie store,
 * so cookies from one answer go out with later requests and can be read or cleared separately.
 */
#include "legacyclient/services/CurlProxy.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <chrono>
#include <map>
#include <mutex>

#include "legacyclient/services/FileHandle.h"
#include "legacyclient/services/Logger.h"
#include "legacyclient/services/TextHelpers.h"

namespace TMClient_1_0 {

namespace {
constexpr const char kSource[] = "WinInetProxy";
constexpr const char kCategory[] = "CLIENTAPI";

// One cookie store for the process; never destroyed, so no static blocks the exit.
class CookieShare {
 public:
  // The first call builds the store, and C++ runs that initialisation once even when several
  // threads arrive together.
  static CookieShare& instance() {
    static CookieShare* share = new CookieShare();
    return *share;
  }
  CURLSH* handle() const { return share_; }

 private:
  CookieShare() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    // libcurl calls these around its use of shared data. Without them, requests on different
    // threads would change the cookie list at the same time. The static callbacks find their
    // mutexes through the user pointer.
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CookieShare::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CookieShare::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    // Cookies are the one kind of data shared here; name lookups, connections and TLS sessions
    // stay with each handle.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
  // There is one mutex for each kind of data, so holding one kind does not block another. The
  // requested access is ignored, so readers exclude each other too. The modulo keeps the index
  // inside the array whatever kind libcurl passes.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CookieShare*>(user)->mutexes_[data % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CookieShare*>(user)->mutexes_[data % kLocks].unlock();
  }
  static constexpr int kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::mutex mutexes_[kLocks];
};

// The return value must equal the bytes offered; libcurl takes any other count as a write error
// and ends the transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Filled in by send when no answer came, and meaningless after a successful send.
struct ErrorInfo {
  int number = 0;
  std::string text;
  ReturnCode code = 1017;
};

}  // namespace

// The verify result matters just for a refused certificate. An expired one arrives as
// CURLE_PEER_FAILED_VERIFICATION with X509_V_ERR_CERT_HAS_EXPIRED and gives 12037, which send then
// turns into return code 1033 instead of 1017. A curl code without its own case becomes 12004.
int CurlProxy::WinInetError(int curlCode, long verifyResult) {
  switch (curlCode) {
    case CURLE_OPERATION_TIMEDOUT: return 12002;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return 12007;
    case CURLE_COULDNT_CONNECT: return 12029;
    case CURLE_PEER_FAILED_VERIFICATION:
      if (verifyResult == X509_V_ERR_CERT_HAS_EXPIRED ||
          verifyResult == X509_V_ERR_CERT_NOT_YET_VALID) {
        return 12037;  // certificate date invalid
      }
      // X509_V_OK means the certificate chain itself passed, so the refusal came from another
      // check, such as libcurl's own comparison of the host name.
      if (verifyResult == X509_V_OK || verifyResult == X509_V_ERR_HOSTNAME_MISMATCH) return 12038;
      return 12045;  // unknown certificate authority
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE: return 12157;
    case CURLE_TOO_MANY_REDIRECTS: return 12156;
    case CURLE_UNSUPPORTED_PROTOCOL: return 12006;
    case CURLE_URL_MALFORMAT: return 12005;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: return 12030;
    default: return 12004;
  }
}

// One request: its handle, headers and answer. Everything is released when it ends.
struct CurlProxy::Exchange {
  // Stays null until create has accepted the URL, which is what the destructor tests after a
  // failed create.
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  // libcurl keeps the addresses of this buffer and of body, so an Exchange must not be copied or
  // moved once create has run.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  ErrorInfo error;
  long status = 0;

  // The handle goes first because libcurl holds a pointer to the header list, not a copy. Freeing
  // a null list does nothing, so an Exchange that failed early ends here as well.
  ~Exchange() {
    if (curl) curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
  }

  // The text is copied into the list, so callers may pass temporaries. Headers must be added
  // before send, which is where the request goes out.
  void addHeader(const std::string& header) {
    headers = curl_slist_append(headers, header.c_str());
  }

  // Opens the request; false (logged) leaves no handle.
  bool create(const CurlProxy& proxy, const std::string& url, const char* verb,
              bool followRedirects) {
    // The callers that build a query have already appended it, so a short address with many
    // parameters can still fail here.
    if (url.size() > kMaxUrlLength) {
      LogEvent(kLogError, kCategory, "WinInetProxy::createRequest", kSource, __LINE__,
               "InternetCanonicalizeUrl failed with error: %s (%s)", "12005(URL too long)",
               url.c_str());
      return false;
    }
    CURLU* parsed = curl_url();
    // With no flags set, the parser refuses an address without a scheme instead of guessing one.
    // An ftp address does parse, and is turned away by the scheme test below.
    const bool cracked = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    char* scheme = nullptr;
    if (cracked) curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
    const bool http = scheme && (std::string(scheme) == "http" || std::string(scheme) == "https");
    curl_free(scheme);
    curl_url_cleanup(parsed);
    if (!cracked || !http) {
      LogEvent(kLogError, kCategory, "WinInetProxy::createRequest", kSource, __LINE__,
               "InternetCrackUrl failed with error: %s (%s)", "12006(unrecognized scheme)",
               url.c_str());
      return false;
    }
    curl = curl_easy_init();
    if (!curl) {
      LogEvent(kLogError, kCategory, "WinInetProxy::createRequest", kSource, __LINE__,
               "InternetOpen failed with error: %s (%s)", "12004(no handle)", url.c_str());
      return false;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The first request and the redirects have separate protocol lists. Both are set, because
    // libcurl's default for redirects also admits FTP.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, followRedirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
    // libcurl copies string options, so neither the URL nor the user agent text has to outlive its
    // call.
    curl_easy_setopt(curl, CURLOPT_USERAGENT, proxy.userAgent().c_str());
    curl_easy_setopt(curl, CURLOPT_SHARE, CookieShare::instance().handle());
    // Setting this option switches on the handle's cookie engine, which is off by default; the
    // engine then works on the shared store joined just above.
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kTimeoutMs);
    // There is no limit on the whole transfer, so a large download may run for as long as data
    // keeps coming. It fails, as 12002, once the rate stays below one byte per second for the
    // timeout period. That option takes whole seconds, hence the division; a timeout under 1000 ms
    // would give 0 and turn the check off.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kTimeoutMs / 1000);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // With no CA file configured, libcurl keeps its own default certificate store.
    if (!proxy.options_.caFile.empty())
      curl_easy_setopt(curl, CURLOPT_CAINFO, proxy.options_.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    // The default destination of the answer; a download replaces both options before it sends.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    addHeader("Accept: */*");
    // Whatever is neither POST nor HEAD goes out as GET. HEAD needs the no-body option, since with
    // a merely renamed verb libcurl would wait for the body that Content-Length announces.
    const std::string method = verb;
    if (method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    return true;
  }

  void setBody(const std::string& data) {
    // The size must be set before the copy, because libcurl copies that many bytes and otherwise
    // stops at the first zero byte: a five-byte body with a zero in third place would shrink to
    // two. An empty body has to pass through here too, since a POST with no data set makes libcurl
    // read from its read callback, by default standard input.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, data.c_str());
  }

  // Sends and reads the status; false with the error filled in when no answer came.
  bool send(const std::string& slowLabel) {
    // libcurl would otherwise add a Content-Type to every POST.
    if (!hasHeader("Content-Type")) addHeader("Content-Type:");
    // A name and colon with nothing after them make libcurl leave that header out. This one drops
    // the "Expect: 100-continue" it may add to larger POSTs, which delays the body until the
    // server agrees or a wait runs out.
    addHeader("Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // A steady clock, so a change of the system time cannot distort the measured duration.
    const auto start = std::chrono::steady_clock::now();
    const CURLcode rc = curl_easy_perform(curl);
    // Comes before the result is examined, so slow failures are logged as well. An empty label
    // skips the check.
    if (!slowLabel.empty()) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
      if (ms > kSlowRequestMs) {
        Log(kLogNone, kSource, __LINE__, "WinInetProxy elapse check: %dMS (%s)",
            static_cast<int>(ms), slowLabel.c_str());
      }
    }
    // Just transport failures land here. An answer with status 404 is still a successful send, and
    // the caller judges the status.
    if (rc != CURLE_OK) {
      long verify = 0;
      curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verify);
      error.number = WinInetError(rc, verify);
      error.code = error.number == 12037 ? 1033 : 1017;
      // libcurl may leave the buffer empty, in which case its general text for the code is used. A
      // timeout then reads "12002(Timeout was reached)".
      const std::string message = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
      error.text = std::to_string(error.number) + "(" +
                   (message.empty() ? "no-error-message" : message) + ")";
      return false;
    }
    // After redirects this is the status of the last answer.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return true;
  }

  // Compares the start of each line, colon included and case sensitive, so headers must be added
  // with the spelling that is later looked up.
  bool hasHeader(const char* name) const {
    const std::string prefix = std::string(name) + ":";
    for (const curl_slist* h = headers; h; h = h->next) {
      if (std::string(h->data).rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
};

ReturnCode CurlProxy::getWithFlags(const std::string& url, const ParameterMap& params,
                                   std::string& response, bool noCache) {
  const std::string query = BuildQueryString(params);
  const std::string label = BuildRequestLabel(params);
  const std::string requestUrl = query.empty() ? url : url + "?" + query;
  Exchange ex;
  if (!ex.create(*this, requestUrl, "GET", true)) {
    LogEvent(kLogError, kCategory, "WinInetProxy::get", kSource, __LINE__,
             "Could not create request (%s - %s)", url.c_str(), label.c_str());
    return 1017;
  }
  if (noCache) {
    ex.addHeader("Pragma: no-cache");
    ex.addHeader("Cache-Control: no-cache");
  }
  if (!ex.send("WinInetProxy::getWithFlags " + label)) {
    LogEvent(kLogError, kCategory, "WinInetProxy::get", kSource, __LINE__,
             "HttpSendRequest failed with error: %s (%s - %s)", ex.error.text.c_str(), url.c_str(),
             label.c_str());
    return ex.error.code;
  }
  ReturnCode result = 1000;
  // Success here means exactly 200; another 2xx status also goes through StatusToReturnCode,
  // whereas download accepts the whole range from 200 to 299.
  if (ex.status != 200) {
    LogEvent(kLogError, kCategory, "WinInetProxy::get", kSource, __LINE__,
             "HTTP Status: %d (%s - %s)", static_cast<int>(ex.status), url.c_str(), label.c_str());
    result = StatusToReturnCode(ex.status);
  }
  // Appended, not assigned, so earlier content of response stays. The body of an error answer is
  // handed over too, along with the error code.
  response += ex.body;
  return result;
}

ReturnCode CurlProxy::get(const std::string& url, const std::string&, const ParameterMap& params,
                          std::string& response) {
  return getWithFlags(url, params, response, false);
}

ReturnCode CurlProxy::getNoCache(const std::string& url, const std::string&,
                                 const ParameterMap& params, std::string& response) {
  return getWithFlags(url, params, response, true);
}

ReturnCode CurlProxy::post(const std::string& url, const std::string&, const ParameterMap& params,
                           std::string& response) {
  const std::string body = BuildQueryString(params);
  const std::string label = BuildRequestLabel(params);
  Exchange ex;
  // Redirects are followed, and on a 301, 302 or 303 libcurl by default repeats a POST as a GET
  // without its body.
  if (!ex.create(*this, url, "POST", true)) {
    LogEvent(kLogError, kCategory, "WinInetProxy::post", kSource, __LINE__,
             "Could not create request (%s - %s)", url.c_str(), label.c_str());
    return 1017;
  }
  // With no parameters there is no form to describe, and send then suppresses the Content-Type
  // altogether.
  if (!body.empty()) ex.addHeader("Content-Type: application/x-www-form-urlencoded");
  ex.setBody(body);
  if (!ex.send("WinInetProxy::post " + label)) {
    LogEvent(kLogError, kCategory, "WinInetProxy::post", kSource, __LINE__,
             "HttpSendRequest failed with error: %s(%s - %s)", ex.error.text.c_str(), url.c_str(),
             label.c_str());
    return ex.error.code;
  }
  ReturnCode result = 1000;
  if (ex.status != 200) {
    LogEvent(kLogError, kCategory, "WinInetProxy::post", kSource, __LINE__,
             "HTTP Status: %d (%s - %s)", static_cast<int>(ex.status), url.c_str(), label.c_str());
    result = StatusToReturnCode(ex.status);
  }
  response += ex.body;
  return result;
}

ReturnCode CurlProxy::syncML(const std::string& url, const std::string&,
                             const std::string& document, std::string& response) {
  Exchange ex;
  if (!ex.create(*this, url, "POST", true)) {
    LogEvent(kLogError, kCategory, "WinInetProxy::syncML", kSource, __LINE__,
             "Could not create request (%s)", url.c_str());
    return 1017;
  }
  // No content type is added, so send suppresses the header and the document travels without one.
  ex.setBody(document);
  if (!ex.send("WinInetProxy::syncML")) {
    LogEvent(kLogError, kCategory, "WinInetProxy::syncML", kSource, __LINE__,
             "HttpSendRequest failed with error: %s (%s)", ex.error.text.c_str(), url.c_str());
    return ex.error.code;
  }
  ReturnCode result = 1000;
  if (ex.status != 200) {
    LogEvent(kLogError, kCategory, "WinInetProxy::syncML", kSource, __LINE__,
             "HTTP Status: %d (%s)", static_cast<int>(ex.status), url.c_str());
    result = StatusToReturnCode(ex.status);
  }
  response += ex.body;
  return result;
}

ReturnCode CurlProxy::sendData(const std::string& url, const std::string&, const std::string& body,
                               const std::string& contentType, std::string& response) {
  Exchange ex;
  if (!ex.create(*this, url, "POST", true)) {
    Log(kLogError, kSource, __LINE__, "Could not create request (%s)", url.c_str());
    return 1017;
  }
  ex.addHeader("Content-Type: " + contentType);
  ex.setBody(body);
  if (!ex.send("")) {
    Log(kLogError, kSource, __LINE__, "HttpSendRequest failed with error: %s (%s)",
        ex.error.text.c_str(), url.c_str());
    return ex.error.code;
  }
  // Unlike the other POST calls, this one drops the body of an error answer and leaves response
  // untouched.
  if (ex.status != 200) {
    Log(kLogError, kSource, __LINE__, "HTTP Status: %d", static_cast<int>(ex.status));
    return StatusToReturnCode(ex.status);
  }
  response += ex.body;
  return 1000;
}

namespace {

// Headers of the last answer (redirects start over), names in lower case.
size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A status line opens each answer, so clearing here keeps, for example, the Content-Length of
    // a 302 from being taken for that of the file it leads to.
    headers->clear();
  } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
    // Header names are case-insensitive in HTTP, so one spelling is stored: "Content-Length: 42"
    // becomes "content-length" with the value "42". When a name repeats, the last value wins.
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t start = colon + 1;
    while (start < line.size() && line[start] == ' ') ++start;
    (*headers)[name] = line.substr(start);
  }
  return size * count;
}

// The name must be given in lower case to match the stored keys. A missing header and an empty one
// look the same to the caller.
std::string HeaderValue(const std::map<std::string, std::string>& headers, const char* name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// Shared by download and the write callback for one transfer. A result other than 1000 makes write
// refuse data, which ends the transfer, and it then becomes download's answer.
struct DownloadState {
  CURL* curl = nullptr;
  DownloadRequest* request = nullptr;
  std::string* response = nullptr;
  ProgressCallback progress = nullptr;
  void* progressContext = nullptr;
  ContentTypeCallback contentType = nullptr;
  void* contentTypeContext = nullptr;
  DataSink sink = nullptr;
  void* sinkContext = nullptr;
  // Zero asks for the whole resource, and Content-Range is then not read.
  uint32_t rangeLength = 0;
  std::map<std::string, std::string> headers;
  bool started = false;
  bool success = false;
  long status = 0;
  FileHandle file;
  // Counts this transfer alone, while the request's bytesDone grows from whatever value the caller
  // brought, so several ranges can add up to one progress figure.
  uint64_t bytesRead = 0;
  ReturnCode result = 1000;

  // Steps taken once the answer's headers are in.
  void begin() {
    // Set before anything else, so neither write nor download runs these steps a second time.
    started = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    success = status >= 200 && status <= 299;
    // An error answer leaves the request's fields alone and opens no file.
    if (!success) return;
    DownloadRequest& r = *request;
    const long long length = StringToInt64(HeaderValue(headers, "content-length").c_str());
    // The total is only ever raised. For the first 1000 bytes of a 5000-byte file, Content-Length
    // gives 1000 and the total in Content-Range then lifts it to 5000; a later range of 1000 bytes
    // leaves the 5000 in place.
    if (length > 0 && static_cast<uint64_t>(length) > r.totalSize)
      r.totalSize = static_cast<uint32_t>(length);
    r.serverFileName = GetDispositionFileName(HeaderValue(headers, "content-disposition"));
    r.finalPath = r.targetBasePath;
    // The path is complete only now, because its extension is derived from the name the server
    // sent. The rest of the path stays the caller's, and an empty base path stays empty.
    if (!r.targetBasePath.empty()) r.finalPath += SafeExtension(r.serverFileName);
    const std::string type = HeaderValue(headers, "content-type");
    if (contentType && !type.empty() && type.size() <= 1024)
      contentType(1, type, contentTypeContext);
    if (rangeLength != 0) {
      uint32_t first = 0, last = 0, total = 0;
      if (!GetContentRange(HeaderValue(headers, "content-range"), first, last, total))
        first = last = total = 0;
      // A missing or unreadable Content-Range is recorded as zeros, so values from an earlier
      // range do not linger in the request.
      r.firstByte = first;
      r.lastByte = last;
      if (total > r.totalSize) r.totalSize = total;
    }
    // With a sink no file is opened. A failed create is kept in result, and write then refuses the
    // first piece.
    if (!sink && !file.create(r.finalPath)) result = 1009;
  }

  size_t write(const char* data, size_t n) {
    if (!started) begin();
    if (!success) {
      // The text of an error answer goes to the caller's response, never to the file or sink.
      // Reporting it as taken lets the rest of the text arrive.
      response->append(data, n);
      return n;
    }
    // Returning fewer bytes than were offered makes libcurl stop the transfer, and send then
    // reports failure.
    if (result != 1000) return 0;
    if (n != 0) {
      if (sink) {
        result = sink(data, static_cast<uint32_t>(n), sinkContext);
      } else if (!file.write(data, n)) {
        result = 1009;  // a piece that did not reach the file must not count as done
      }
    }
    if (result != 1000) return 0;
    bytesRead += n;
    // Counted only after the sink or file has accepted the piece, so progress never runs ahead of
    // the stored data.
    request->bytesDone += static_cast<uint32_t>(n);
    // A true answer from the callback cancels the download with 1021. The piece just handled is
    // already stored and counted by then.
    if (progress && progress(1000, request->totalSize, request->bytesDone, progressContext)) {
      result = 1021;
      return 0;
    }
    return n;
  }
};

size_t WriteDownload(char* data, size_t size, size_t count, void* user) {
  return static_cast<DownloadState*>(user)->write(data, size * count);
}

}  // namespace

ReturnCode CurlProxy::download(const std::string& url, const ParameterMap& params,
                               ProgressCallback progress, void* progressContext,
                               ContentTypeCallback contentType, void* contentTypeContext,
                               DownloadRequest& request, std::string& response, uint32_t rangeStart,
                               uint32_t rangeLength, const ParameterMap& headers, DataSink sink,
                               void* sinkContext) {
  const std::string query = BuildQueryString(params);
  const std::string requestUrl = query.empty() ? url : url + "?" + query;
  Exchange ex;
  if (!ex.create(*this, requestUrl, "GET", true)) {
    LogEvent(kLogError, kCategory, "WinInetProxy::download", kSource, __LINE__,
             "Could not create request (%s)", url.c_str());
    return 1017;
  }
  // A length of zero asks for everything, and the start is then ignored. Start 100 with length 50
  // gives "bytes=100-149". The sum is made in 64 bits, so a range that crosses the 32-bit limit
  // does not wrap round.
  if (rangeLength != 0) {
    // The last byte asked for is start + length - 1.
    ex.addHeader("Range: bytes=" + std::to_string(rangeStart) + "-" +
                 std::to_string(uint64_t{rangeStart} + rangeLength - 1));
  }
  for (const auto& [name, value] : headers) ex.addHeader(name + ": " + value);
  DownloadState state;
  state.curl = ex.curl;
  state.request = &request;
  state.response = &response;
  state.progress = progress;
  state.progressContext = progressContext;
  state.contentType = contentType;
  state.contentTypeContext = contentTypeContext;
  state.sink = sink;
  state.sinkContext = sinkContext;
  state.rangeLength = rangeLength;
  curl_easy_setopt(ex.curl, CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(ex.curl, CURLOPT_HEADERDATA, &state.headers);
  // Replaces the Exchange's own collector, so its body stays empty during a download.
  curl_easy_setopt(ex.curl, CURLOPT_WRITEFUNCTION, &WriteDownload);
  curl_easy_setopt(ex.curl, CURLOPT_WRITEDATA, &state);
  const bool sent = ex.send("WinInetProxy::download " + url);
  // A send also fails when write stopped it on purpose. In that case result already holds the true
  // reason, such as 1009 or 1021, and must not be replaced by the general transport code.
  if (!sent && state.result == 1000) {
    LogEvent(kLogError, kCategory, "WinInetProxy::download", kSource, __LINE__,
             "HttpSendRequest failed with error: %s (%s)", ex.error.text.c_str(), url.c_str());
    state.file.close();
    return ex.error.code;
  }
  // An answer without a body may never reach the write callback, so its headers are handled here.
  // A successful empty answer thereby still gets its file.
  if (!state.started) state.begin();
  state.file.close();
  if (!state.success) {
    LogEvent(kLogError, kCategory, "WinInetProxy::download", kSource, __LINE__,
             "HTTP Status: %d (%s)", static_cast<int>(state.status), url.c_str());
    return StatusToReturnCode(state.status);
  }
  // When neither the caller nor the server gave a size, the bytes received become the total.
  if (state.result == 1000 && request.totalSize == 0)
    request.totalSize = static_cast<uint32_t>(state.bytesRead);
  return state.result;
}

ReturnCode CurlProxy::getDownloadSize(const std::string& url, DownloadRequest* request) {
  if (!request) return 1007;
  Exchange ex;
  if (!ex.create(*this, url, "HEAD", true)) {
    LogEvent(kLogError, kCategory, "WinInetProxy::getDownloadSize", kSource, __LINE__,
             "Could not create request (%s)", url.c_str());
    return 1017;
  }
  std::map<std::string, std::string> headers;
  curl_easy_setopt(ex.curl, CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(ex.curl, CURLOPT_HEADERDATA, &headers);
  if (!ex.send("WinInetProxy::getDownloadSize " + url)) {
    LogEvent(kLogError, kCategory, "WinInetProxy::getDownloadSize", kSource, __LINE__,
             "HttpSendRequest failed with error: %s (%s)", ex.error.text.c_str(), url.c_str());
    return ex.error.code;
  }
  // Another status leaves both fields as they were, and the call still returns 1000.
  if (ex.status >= 200 && ex.status <= 299) {
    request->totalSize =
        static_cast<uint32_t>(StringToInt64(HeaderValue(headers, "content-length").c_str()));
    request->serverFileName = GetDispositionFileName(HeaderValue(headers, "content-disposition"));
  }
  return 1000;
}

ReturnCode CurlProxy::hitUrlAndGetRedirectLocation(const std::string& url, std::string& location) {
  Exchange ex;
  // Redirects stay off here because the redirect answer itself is what the method needs to see.
  if (!ex.create(*this, url, "GET", false)) {
    LogEvent(kLogError, kCategory, "WinInetProxy::resolveUrl", kSource, __LINE__,
             "Could not create request (%s - %s)", url.c_str(), "");
    return 1017;
  }
  if (!ex.send("")) {
    LogEvent(kLogError, kCategory, "WinInetProxy::resolveUrl", kSource, __LINE__,
             "HttpSendRequest failed with error: %s (%s - %s)", ex.error.text.c_str(), url.c_str(),
             "");
    return ex.error.code;
  }
  if (ex.status == 301 || ex.status == 302) {
    char* target = nullptr;
    // libcurl gives the absolute address it would have gone to, so a relative Location is already
    // resolved. It is null when the answer named no target. The text belongs to the handle and is
    // copied before the Exchange ends.
    curl_easy_getinfo(ex.curl, CURLINFO_REDIRECT_URL, &target);
    if (!target) return 1017;
    location = target;
    return 1000;
  }
  location = url;
  return 1000;
}

namespace {

// Whether a cookie-list line (Netscape form) goes with a request to host/path.
bool CookieMatches(const std::string& line, const std::string& host, const std::string& path,
                   bool secure, const std::string& name, std::string& value) {
  // The tab-separated fields are domain, subdomain flag, path, secure flag, expiry, name and
  // value. A line with fewer than six tabs is refused, and the value takes the remainder of the
  // line.
  std::string fields[7];
  size_t start = 0;
  for (int i = 0; i < 7; ++i) {
    const size_t tab = line.find('\t', start);
    if (tab == std::string::npos && i < 6) return false;
    fields[i] = line.substr(start, i < 6 ? tab - start : std::string::npos);
    start = tab + 1;
  }
  std::string domain = fields[0];
  const std::string httpOnly = "#HttpOnly_";
  // libcurl writes this mark before the domain of an HttpOnly cookie; left on, such a cookie would
  // match no host.
  if (domain.rfind(httpOnly, 0) == 0) domain.erase(0, httpOnly.size());
  const bool subdomains = fields[1] == "TRUE";
  if (!domain.empty() && domain[0] == '.') domain.erase(0, 1);
  // For the domain example.com with subdomains allowed, a.example.com matches because the
  // character before the shared ending is a dot, while badexample.com fails on its "d". The size
  // test comes first so that the subtraction cannot wrap.
  const bool hostOk =
      host == domain || (subdomains && host.size() > domain.size() &&
                         host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
                         host[host.size() - domain.size() - 1] == '.');
  if (!hostOk || path.rfind(fields[2], 0) != 0) return false;
  if (fields[3] == "TRUE" && !secure) return false;
  if (fields[5] != name) return false;
  value = fields[6];
  return true;
}

}  // namespace

std::string CurlProxy::getCookie(const std::string& url, const std::string& name) {
  CURLU* parsed = curl_url();
  std::string host, path = "/", scheme;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) host = part;
    curl_free(part);
    part = nullptr;
    if (curl_url_get(parsed, CURLUPART_PATH, &part, 0) == CURLUE_OK) path = part;
    curl_free(part);
    part = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) scheme = part;
    curl_free(part);
  }
  curl_url_cleanup(parsed);
  // An address that could not be parsed leaves the host empty and ends here too.
  if (host.empty()) return {};
  // This handle sends nothing; joining it to the share gives access to the process's cookie list.
  // The list it returns is a copy that must be freed here.
  CURL* curl = curl_easy_init();
  if (!curl) return {};
  curl_easy_setopt(curl, CURLOPT_SHARE, CookieShare::instance().handle());
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
  curl_slist* cookies = nullptr;
  curl_easy_getinfo(curl, CURLINFO_COOKIELIST, &cookies);
  std::string result;
  for (const curl_slist* c = cookies; c; c = c->next) {
    std::string value;
    if (CookieMatches(c->data, host, path, scheme == "https", name, value)) {
      // The name is included, so a cookie with an empty value can be told from no cookie at all.
      // The first match wins.
      result = name + "=" + value;
      break;
    }
  }
  curl_slist_free_all(cookies);
  curl_easy_cleanup(curl);
  return result;
}

void CurlProxy::setCookie(const std::string&, const std::string&) {
  // Cookies only come from the services' answers.
}

void CurlProxy::clearCookies() {
  CURL* curl = curl_easy_init();
  if (!curl) return;
  curl_easy_setopt(curl, CURLOPT_SHARE, CookieShare::instance().handle());
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
  // The command empties the cookie list in use, which is the shared one, so later requests on
  // other handles start without cookies as well.
  curl_easy_setopt(curl, CURLOPT_COOKIELIST, "ALL");
  curl_easy_cleanup(curl);
}

}  // namespace TMClient_1_0
