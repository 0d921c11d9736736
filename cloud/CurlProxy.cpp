/*
 * Runs the client's HTTP and HTTPS requests through libcurl and turns the outcome into ReturnCode
 * values, with curl failures first mapped to WinINet error numbers. A request builds a Transfer,
 * lets Setup apply the common options, completes the header list, hands that list to curl and then
 * performs. While curl runs, its callbacks collect the answer's headers and pass body bytes to a
 * sink, which writes them to a stream, a file or a writer function and may stop the transfer.
 * Plain gets, posts and syncML calls share Exchange, while the remaining requests drive their own
 * Transfer because they treat status, redirects or body differently. The transfers of one proxy
 * share a cookie store that lives in Impl behind mutexes, and getCookie reads that same store
 * without sending anything.
 */
#include "cloud/CurlProxy.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/SettingsFile.h"
#include "foundation/Log.h"
#include "port/File.h"
#include "port/Text.h"

namespace TMClient {

namespace {

// A failure with its information text (the code's name follows it).
ReturnCode WithInfo(ReturnCode rc, const std::string& info) {
  rc.SetInfoText(info);
  return rc;
}

constexpr int64_t kElapseThresholdMs = 2000;
// Exchange writes at most this many bytes before it asks the callback and the network check again:
// a 1300-byte chunk goes out as 512, 512 and 276.
constexpr size_t kRequestBlock = 512;
// The same idea for download: a 2500-byte chunk is stored as 1024, 1024 and 452 bytes, with a
// progress call after each piece.
constexpr size_t kDownloadBlock = 1024;

// OpenSSL's verify results for a certificate outside its validity dates.
constexpr long kVerifyNotYetValid = 9;
constexpr long kVerifyExpired = 10;
// OpenSSL's result for a certificate issued to another host name; it is kept apart from the date
// results because it maps to a different error number.
constexpr long kVerifyHostMismatch = 62;

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  // Text made only of blanks ends here, so the search from the back below is sure to find a
  // character.
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Percent-encodes byte by byte, so a UTF-8 letter of two bytes becomes two escapes and a space
// becomes %20, not a plus sign. For example "a b&c" gives "a%20b%26c".
std::string Escape(const std::string& value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be invalid for std::isalnum and would give a
  // wrong index into the hex table.
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Header values keep their text; only bytes a header line cannot carry are escaped.
std::string EscapeHeader(const std::string& value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    // Line feeds and carriage returns fall in the escaped range, so a value cannot start a new
    // header line: "a" newline "b" becomes "a%0Ab". A percent sign already in the text stays as it
    // is, so the result cannot be decoded without ambiguity.
    if (c < 0x20 || c >= 0x7f) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// "scheme://host:port" of an address, lower case; empty when it does not parse.
std::string UrlOrigin(const std::string& url) {
  CURLU* u = curl_url();
  std::string origin;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = TMRVU_ToLowerUtf8(std::string(scheme) + "://" + host + ":" + port);
    }
    // Parts that were not fetched are still null here, which curl_free accepts.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return origin;
}

std::string AppendQuery(const std::string& url, const std::string& query) {
  if (query.empty()) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + query;
}

// Used by both the Transfer and the CurlProxy constructor, so curl_global_init runs once whichever
// of them comes first, even with several threads.
std::once_flag g_curlInit;

// One libcurl transfer with its request headers and what came back.
struct Transfer {
  // Owned by this object and null when curl could not create it; callers test for that before they
  // call Setup.
  CURL* h = nullptr;
  // curl keeps only the pointer to this list, so it must live until the transfer is over. The
  // destructor frees it.
  curl_slist* headers = nullptr;
  // Setup registers this array as curl's error buffer. It stays empty when curl has no detailed
  // text, and ErrorText then falls back to the general text of the code.
  char error[CURL_ERROR_SIZE] = {0};

  // The headers of the last answer (the final one after redirects).
  std::vector<std::pair<std::string, std::string>> answer;
  // Body sink: false stops the transfer.
  std::function<bool(const char*, size_t)> sink;
  // Asked while the transfer runs: true aborts it.
  std::function<bool()> abort;
  bool sinkStopped = false;
  // Set when the abort function ended the transfer, so that Exchange can tell a network stop from
  // an ordinary curl failure.
  bool aborted = false;
  // Borrowed from the calling method, which keeps the object on its own stack during the transfer.
  CElapseCheck* elapse = nullptr;
  // FinishElapse is reached for each body chunk and again after the transfer; this flag lets
  // Finish run only the first time.
  bool elapseDone = false;

  Transfer() {
    std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    h = curl_easy_init();
  }
  ~Transfer() {
    curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
  // The text is copied, so a temporary string may be passed. The returned head is stored because
  // it is a new one when the list was empty.
  void AddHeader(const std::string& line) { headers = curl_slist_append(headers, line.c_str()); }

  // Names are compared without regard to case, and the first of several equal names wins. An
  // absent header gives nullopt, which differs from one with an empty value.
  std::optional<std::string> Header(const std::string& name) const {
    const std::string want = TMRVU_ToLowerUtf8(name);
    for (const auto& [k, v] : answer)
      if (TMRVU_ToLowerUtf8(k) == want) return v;
    return std::nullopt;
  }
  // Stays 0 until a status line has arrived. Callers rely on this: a curl error with status 0
  // means no answer came, and one with a status means the answer broke off.
  long Status() const {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  long VerifyResult() const {
    long v = 0;
    curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &v);
    return v;
  }
  // Reached at the first body byte, so the measured time is the wait for the answer and not the
  // length of the download. The call after the transfer covers answers without a body.
  void FinishElapse() {
    if (elapse && !elapseDone) {
      elapseDone = true;
      elapse->Finish();
    }
  }

  // curl hands over one complete header line per call. The split is at the first colon, so a value
  // may hold colons itself, and the blank line that ends the headers has none and is skipped.
  // "Content-Length: 42" is stored as the pair "Content-Length" and "42". A return value other
  // than the given size would abort the transfer.
  static size_t OnHeader(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    std::string line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
      // A status line begins a new answer, so headers of a redirect or an interim answer must not
      // mix with those of the final one.
      t->answer.clear();
    } else {
      size_t colon = line.find(':');
      if (colon != std::string::npos)
        t->answer.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    return size * n;
  }
  static size_t OnBody(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    t->FinishElapse();
    if (t->sink && !t->sink(data, size * n)) {
      t->sinkStopped = true;
      // Taking fewer bytes than offered makes curl stop with a write error. The sinks that return
      // false record their own reason first, and the callers look at that before curl's code.
      return 0;
    }
    return size * n;
  }
  // curl calls this regularly even when no data flows, so a stop is noticed while still waiting
  // for the server. A nonzero return aborts the transfer.
  static int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(p);
    if (t->abort && t->abort()) {
      t->aborted = true;
      return 1;
    }
    return 0;
  }
};

// The file name of a content disposition: after the first "filename=", unquoted.
std::string DispositionFileName(const std::optional<std::string>& header) {
  if (!header) return {};
  size_t at = header->find("filename=");
  if (at == std::string::npos) return {};
  // Skips the nine characters of "filename=". The value attachment; filename="a b.exe" gives a
  // b.exe, while the extended form with "filename*=" is not matched at all.
  std::string name = header->substr(at + 9);
  if (!name.empty() && name[0] == '"') {
    size_t last = name.rfind('"');
    // Position 0 means that the opening quote is the only one, so just that quote is removed;
    // otherwise the text up to the last quote is taken.
    name = last > 0 ? name.substr(1, last - 1) : name.substr(1);
  }
  return name;
}

// The extension a server name may give a local file: 1 to 8 letters and digits.
std::string SafeExtension(const std::string& serverName) {
  // Only the part after the last dot counts: "a.tar.gz" gives ".gz". One character that is not a
  // letter or digit, such as a slash, rejects the whole extension, so the server's text cannot add
  // a folder to the local name.
  size_t dot = serverName.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = serverName.substr(dot + 1);
  if (ext.empty() || ext.size() > 8) return {};
  for (unsigned char c : ext)
    if (!std::isalnum(c)) return {};
  return "." + ext;
}

// Missing, empty, non-digit or too long text gives 0, so callers read 0 as "not known". The limit
// of 19 digits keeps std::stoull from overflowing, since 9999999999999999999 still fits into 64
// bits.
uint64_t ParseNumber(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos ||
      text->size() > 19)
    return 0;
  return std::stoull(*text);
}

// "bytes first-last/total"; values not matched stay 0.
void ParseContentRange(const std::optional<std::string>& header, uint64_t& first, uint64_t& last,
                       uint64_t& total) {
  first = last = total = 0;
  if (!header) return;
  unsigned long long a = 0, b = 0, c = 0;
  std::sscanf(header->c_str(), "bytes %llu-%llu/%llu", &a, &b, &c);
  first = a;
  last = b;
  total = c;
}

// The last byte asked for is start + length: the request covers length + 1 bytes.
std::string RangeHeader(uint64_t start, uint64_t length) {
  // A start of 0 and a length of 99 give "Range: bytes=0-99", which is 100 bytes. The buffer holds
  // the fixed text and two 20-digit numbers with room to spare.
  char range[64];
  std::snprintf(range, sizeof range, "Range: bytes=%llu-%llu",
                static_cast<unsigned long long>(start),
                static_cast<unsigned long long>(start + length));
  return range;
}

// A size as the progress callback takes it; a header may name more than it can hold.
int64_t ProgressFigure(uint64_t bytes) {
  // Without the limit a huge size would turn negative, and Exchange uses -1 to tell the callback
  // that the size is unknown.
  return static_cast<int64_t>(std::min<uint64_t>(bytes, std::numeric_limits<int64_t>::max()));
}

}  // namespace

// State that the transfers of one proxy have in common. It must keep its address, because curl is
// given a pointer to it for the lock callbacks.
struct CurlProxy::Impl {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by the value curl passes to Lock and Unlock.
  std::mutex locks[CURL_LOCK_DATA_LAST];
  // Guards only the function object below, which may be replaced while a transfer is asking it.
  std::mutex networkMutex;
  std::function<bool()> networkEnabled;

  // The access kind is ignored and readers also lock exclusively, since Unlock is not told which
  // kind of lock it ends.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<Impl*>(p)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<Impl*>(p)->locks[data].unlock();
  }
  bool NetworkEnabled() {
    std::function<bool()> f;
    {
      std::lock_guard<std::mutex> lock(networkMutex);
      // Copied under the lock and called outside it, so a slow check does not block
      // setNetworkCheck and a check that calls setNetworkCheck does not deadlock.
      f = networkEnabled;
    }
    // With no check installed the network counts as enabled.
    return !f || f();
  }
};

CurlProxy::Settings CurlProxy::Settings::FromSettingsFile() {
  Settings s;
  // Without the setting caFile keeps its default. The default constructor does not come through
  // here, so a caller who wants the CA file must pass these settings in.
  if (auto file = TMRVP::ReadSetting(kSettingsKey, "CaFile")) s.caFile = *file;
  return s;
}

CurlProxy::CurlProxy() : CurlProxy(Settings()) {}

CurlProxy::CurlProxy(Settings settings) : settings_(std::move(settings)), impl_(new Impl) {
  // libcurl must be initialised before the share is created, and no Transfer may have existed yet.
  std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  // Only cookies are shared. Connections and TLS sessions stay with the single handle, so a new
  // Transfer opens its own connection.
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
}

// Must run while Impl still exists, because curl may take the locks during the cleanup. curl
// refuses to free a share that a handle still uses, so no transfer may be running when the proxy
// goes away.
CurlProxy::~CurlProxy() { curl_share_cleanup(impl_->share); }

// May be called during a transfer, which then uses the new function at its next check. An empty
// function turns the check off.
void CurlProxy::setNetworkCheck(std::function<bool()> enabled) {
  std::lock_guard<std::mutex> lock(impl_->networkMutex);
  impl_->networkEnabled = std::move(enabled);
}

std::string CurlProxy::QueryForm(const ParamMap& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += "&";
    // Only the value is escaped; the name is written as given and must already be fit for an
    // address.
    out += k + "=" + Escape(v);
  }
  return out;
}

// Builds one "name: value" line per parameter with newlines between them, the form that
// AddHeaderLines takes apart again.
std::string CurlProxy::HeaderForm(const ParamMap& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += "\n";
    out += k + ": " + EscapeHeader(v);
  }
  return out;
}

// Picks three parameters for log and error texts and leaves out those not present, so an operation
// of "sync" alone gives operation="sync"; and other parameters never show up here.
std::string CurlProxy::Describe(const ParamMap& params) {
  std::string out;
  for (const char* key : {"UIAction", "operation", "stage"}) {
    auto it = params.find(key);
    if (it != params.end()) out += std::string(key) + "=\"" + it->second + "\";";
  }
  return out;
}

// sslVerifyResult is looked at only when curl reports a failed peer verification. Codes without a
// case of their own share the default number.
long CurlProxy::WinInetErrorFor(int curlCode, long sslVerifyResult) {
  switch (curlCode) {
    case CURLE_OPERATION_TIMEDOUT: return 12002;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return 12007;
    case CURLE_COULDNT_CONNECT: return 12029;
    case CURLE_PEER_FAILED_VERIFICATION:
      if (sslVerifyResult == kVerifyExpired || sslVerifyResult == kVerifyNotYetValid) return 12037;
      // A verify result of 0 means that the chain itself was accepted, so curl's refusal is taken
      // as a host name mismatch.
      if (sslVerifyResult == kVerifyHostMismatch || sslVerifyResult == 0) return 12038;
      // What remains is a chain that does not verify, for example one with an unknown issuer.
      return 12045;
    case CURLE_SSL_CACERT_BADFILE: return 12045;
    case CURLE_SSL_CONNECT_ERROR: return 12157;
    case CURLE_URL_MALFORMAT: return 12005;
    case CURLE_UNSUPPORTED_PROTOCOL: return 12006;
    case CURLE_TOO_MANY_REDIRECTS: return 12156;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY: return 12152;
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR: return 12030;
    case CURLE_RECV_ERROR: return 12031;
    default: return 12004;
  }
}

namespace {

// The CA file's certificates join the trust store libcurl has already loaded (the system's), so
// a private service's CA is trusted in addition to, never instead of, the public ones.
CURLcode AddTrustAnchors(CURL*, void* sslContext, void* caFile) {
  // curl calls this while it sets up a TLS context, before the handshake. The pointer is the one
  // Setup passed, the caFile string of the proxy's settings.
  const std::string& path = *static_cast<const std::string*>(caFile);
  // The store belongs to the context and must not be freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  BIO* in = BIO_new_file(path.c_str(), "r");
  if (!store || !in) {
    if (in) BIO_free(in);
    return CURLE_SSL_CACERT_BADFILE;
  }
  int added = 0;
  // Reads certificate after certificate until no further one is found, so the file may hold
  // several.
  while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    // A certificate the store already holds is not an error.
    X509_STORE_add_cert(store, cert);
    // The store takes its own reference, so this one has to be released whether or not the
    // certificate was added.
    X509_free(cert);
    ++added;
  }
  // The loop ends by failing to find another certificate, which leaves an entry in OpenSSL's error
  // queue. Left there, it could be taken for a failure of the connection that follows.
  ERR_clear_error();
  BIO_free(in);
  // A file without a single readable certificate fails the request instead of quietly going on
  // with the system's certificates alone.
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// Common libcurl set-up of every request.
void Setup(Transfer& t, const std::string& url, const std::string& userAgent,
           const CurlProxy::Settings& s, CURLSH* share, bool follow) {
  // curl stores the address of t and of its error buffer, so the Transfer must not move
  // afterwards. The header list is only started here: the caller adds its own lines and then sets
  // CURLOPT_HTTPHEADER, without which none of them would be sent.
  CURL* h = t.h;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
  // Cookies received by one transfer become visible to the next through this share.
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing loaded
  // Keeps curl from using signals for its timeouts, which would not work in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.error);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // From https only https; the redirect budget is bounded.
  const bool secure = url.rfind("https://", 0) == 0;
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  // The same limit bounds the loop in download that follows redirects itself.
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(Proxy::kMaxRedirects));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the host, in addition to the chain check above.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!s.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &AddTrustAnchors);
    // The cast only fits curl's void pointer; AddTrustAnchors reads the string as const. curl does
    // not copy it, so the settings must outlive the transfer.
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&s.caFile));
  }
  if (s.lowSpeedTimeSeconds > 0) {
    // A transfer that stays below one byte per second for the configured time ends as a timeout,
    // which becomes 12002. There is no limit on the total time, so a slow but moving download may
    // go on.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, s.lowSpeedTimeSeconds);
  }
  if (s.connectTimeoutSeconds > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, s.connectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // Progress calls are off by default in curl; without this line OnProgress would never run and a
  // network stop would go unnoticed while waiting.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  t.AddHeader("Expect:");  // no 100-continue round trip
}

// The message text of a failed call: "number (text)".
std::string ErrorText(long winInet, const Transfer& t, int code) {
  // curl's own buffer is preferred because it names details such as the host, giving for example
  // "12007 (Could not resolve host: h)".
  return std::to_string(winInet) + " (" +
         (t.error[0] ? std::string(t.error) : std::string(curl_easy_strerror(CURLcode(code)))) +
         ")";
}

void SetBody(Transfer& t, const std::string& verb, const std::string* body) {
  if (verb == "HEAD") {
    curl_easy_setopt(t.h, CURLOPT_NOBODY, 1L);
  } else if (verb == "POST") {
    curl_easy_setopt(t.h, CURLOPT_POST, 1L);
    // curl does not copy the body, so the caller's string must stay unchanged until the transfer
    // is over.
    curl_easy_setopt(t.h, CURLOPT_POSTFIELDS, body ? body->data() : "");
    // The explicit size lets a body contain zero bytes; otherwise curl would measure it as a C
    // string and cut it at the first one.
    curl_easy_setopt(t.h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body ? body->size() : 0));
  } else if (body && !body->empty()) {  // a GET that carries a body
    // Setting post fields turns the request into a POST, so the verb has to be put back by name.
    curl_easy_setopt(t.h, CURLOPT_CUSTOMREQUEST, "GET");
    curl_easy_setopt(t.h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(t.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
}

void AddHeaderLines(Transfer& t, const std::string& lines) {
  // Splits at newlines, drops a trailing carriage return and skips blank lines; the last line
  // needs no newline. The lines "A: 1" and "B: " are added as "A: 1" and "B;".
  size_t pos = 0;
  while (pos < lines.size()) {
    size_t end = lines.find('\n', pos);
    if (end == std::string::npos) end = lines.size();
    std::string line = lines.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // curl drops "Name:" with nothing after it; "Name;" sends it with an empty value.
    const size_t colon = line.find(':');
    if (colon != std::string::npos && Trim(line.substr(colon + 1)).empty())
      line = Trim(line.substr(0, colon)) + ";";
    if (!line.empty()) t.AddHeader(line);
    pos = end + 1;
  }
}

}  // namespace

ReturnCode CurlProxy::Exchange(const char* op, const std::string& url,
                               const std::string& description, const std::string& verb,
                               const std::string& headers, const std::string* body,
                               std::ostream& response, CallbackBase* callback, bool noCache) {
  // The op name selects the log and error texts and, for "post", an extra log entry, while the
  // verb decides what is sent. "get" appears as "getWithFlags" in some of the texts.
  const std::string action = std::string("WinInetProxy::") + op;
  const std::string where =
      description.empty() && std::strcmp(op, "syncML") == 0 ? url : url + " - " + description;
  Transfer t;
  if (!t.h) {
    Report(action.c_str(), "Could not create request (" + where + ")");
    return ReturnCode(kReturnCode_NetworkException, TM_RC_HERE);
  }
  Setup(t, url, getUserAgent(), settings_, impl_->share, true);
  SetBody(t, verb, body);
  AddHeaderLines(t, headers);
  // curl adds a form content type to posts; send only what the caller's headers say.
  if ((verb == "POST" || (body && !body->empty())) &&
      headers.find("Content-Type: ") == std::string::npos)
    t.AddHeader("Content-Type:");
  if (noCache) {
    t.AddHeader("Cache-Control: no-cache");
    t.AddHeader("Pragma: no-cache");
  }
  // Set only now that the list is complete, since curl is given the head of the list.
  curl_easy_setopt(t.h, CURLOPT_HTTPHEADER, t.headers);

  ReturnCode result(kReturnCode_OK);
  int64_t total = 0;
  bool canceled = false, networkStopped = false;
  if (callback) {
    // This covers the time without data; the sink below makes the same check between blocks.
    t.abort = [this] { return !impl_->NetworkEnabled(); };
    // The body is written whatever the status is, so after a result other than 200 the stream
    // holds the server's error page.
    t.sink = [&](const char* data, size_t size) {
      uint64_t len = ParseNumber(t.Header("Content-Length"));
      // A missing or zero length is passed on as -1, meaning that the size is unknown.
      const int64_t expected = len == 0 ? -1 : ProgressFigure(len);
      for (size_t off = 0; off < size; off += kRequestBlock) {
        const size_t n = std::min(kRequestBlock, size - off);
        response.write(data + off, static_cast<std::streamsize>(n));
        total += static_cast<int64_t>(n);
        if (callback->DownloadingProgress(expected, total)) {
          // The reason has to be noted here, because curl will only report a write error.
          canceled = true;
          return false;
        }
        if (!impl_->NetworkEnabled()) {
          networkStopped = true;
          return false;
        }
      }
      return true;
    };
  } else {
    t.sink = [&](const char* data, size_t size) {
      response.write(data, static_cast<std::streamsize>(size));
      return true;
    };
  }
  CElapseCheck elapse(std::string("WinInetProxy::") +
                          (std::strcmp(op, "get") == 0 ? "getWithFlags " : std::string(op) + " ") +
                          description,
                      kElapseThresholdMs, clock());
  t.elapse = &elapse;
  const CURLcode code = curl_easy_perform(t.h);
  t.FinishElapse();
  const long status = t.Status();

  // The stops come before the check of curl's code: they also end in a curl error and would
  // otherwise be reported as a network failure.
  if (canceled) {
    TM_LOG("Sync", TMUtil::kLogInfo, "client app canceled sync request");
    return WithInfo(ReturnCode(kReturnCode_DownloadCanceled, TM_RC_HERE), "canceled by client app");
  }
  if (networkStopped || t.aborted) {
    TM_LOG("Sync", TMUtil::kLogInfo, "NetworkStopEvent triggered while downloading");
    return WithInfo(ReturnCode(kReturnCode_DownloadCanceled, TM_RC_HERE),
                    "canceled due to global NetworkStopEvent");
  }
  if (code != CURLE_OK) {
    const long winInet = WinInetErrorFor(code, t.VerifyResult());
    // No status line arrived, so the request failed before any answer, for instance at name
    // lookup, connecting or the TLS handshake.
    if (status == 0) {
      Report(action.c_str(), "HttpSendRequest failed with error: " + ErrorText(winInet, t, code) +
                                 " (" + where + ")");
      ReturnCode failed =
          ReturnCodeFromWin32Error(winInet, kReturnCode_NetworkException, TM_RC_HERE);
      if (std::strcmp(op, "post") == 0) {
        failed.SetInfoText("HttpSendRequest failed with error:" + ErrorText(winInet, t, code));
        failed.Log("Sync", TMUtil::kLogError);
      }
      return failed;
    }
    // The answer broke off: what arrived is not the whole answer.
    Report(action.c_str(), "reading the answer failed with error: " + ErrorText(winInet, t, code) +
                               " (" + where + ")");
    ReturnCode cut = ReturnCodeFromWin32Error(winInet, kReturnCode_NetworkException, TM_RC_HERE);
    cut.SetInfoText("the answer ended before its end");
    return cut;
  }
  // Only 200 counts as success here; a 204 or 206 goes through the status mapping too, unlike in
  // download, which accepts 200 to 299.
  if (status != 200) {
    result = ReturnCodeFromHttpStatus(status, TM_RC_HERE);
    result.SetInfoText(std::strcmp(op, "get") == 0 ? "getWithFlags request failed"
                                                   : std::string(op) + " request failed");
    Report(action.c_str(), "HTTP Status: " + std::to_string(status) + " (" + where + ")");
  }
  return result;
}

ReturnCode CurlProxy::get(const std::string& url, const std::string&, const ParamMap& params,
                          std::ostream& response, CallbackBase& callback, const std::string& body) {
  TM_LOG("Sync", TMUtil::kLogInfo, "get(%s)", url.c_str());
  TM_LOG("Sync", TMUtil::kLogInfo, "getWithProxy(%s)", url.c_str());
  // The parameters go into the address, and a body that is not empty is sent along with the GET.
  return Exchange("get", AppendQuery(url, QueryForm(params)), Describe(params), "GET", "", &body,
                  response, &callback, false);
}

ReturnCode CurlProxy::getNoCache(const std::string& url, const std::string&, const ParamMap& params,
                                 std::ostream& response) {
  TM_LOG("Sync", TMUtil::kLogInfo, "getNoCache(%s)", url.c_str());
  TM_LOG("Sync", TMUtil::kLogInfo, "getWithProxy(%s)", url.c_str());
  // A plain callback is passed rather than none, because Exchange watches the network check only
  // when it has a callback.
  CallbackBase plain;
  return Exchange("get", AppendQuery(url, QueryForm(params)), Describe(params), "GET", "", nullptr,
                  response, &plain, true);
}

ReturnCode CurlProxy::post(const std::string& url, const std::string&, const ParamMap& params,
                           std::ostream& response, CallbackBase& callback,
                           const std::string& body) {
  TM_LOG("Sync", TMUtil::kLogInfo, "post(%s)", url.c_str());
  std::string headers = HeaderForm(params);
  std::string sent = body;
  // The parameters play two roles: without a body they become the body in query form and no
  // headers are sent, and with a body they become header lines.
  if (sent.empty()) {
    sent = QueryForm(params);
    headers.clear();
  } else if (headers.find("Content-Type: ") == std::string::npos) {
    // Gives a body without a stated type the form type; the test matches the exact spelling that
    // HeaderForm writes for a "Content-Type" parameter.
    headers = "Content-Type: application/x-www-form-urlencoded\n" + headers;
  }
  return Exchange("post", url, Describe(params), "POST", headers, &sent, response, &callback,
                  false);
}

ReturnCode CurlProxy::syncML(const std::string& url, const std::string&, const std::string& body,
                             std::ostream& response, CallbackBase& callback) {
  TM_LOG("Sync", TMUtil::kLogInfo, "syncML(%s)", url.c_str());
  return Exchange("syncML", url, "", "POST", "", &body, response, &callback, false);
}

ReturnCode CurlProxy::sendData(const std::string& url, const std::string&, const std::string& data,
                               const std::string& contentType, std::ostream& response) {
  TM_LOG("Sync", TMUtil::kLogInfo, "sendData(%s)", url.c_str());
  Transfer t;
  if (!t.h) {
    TM_LOG("Sync", TMUtil::kLogError, "Could not create request (%s)", url.c_str());
    return ReturnCode(kReturnCode_NetworkException, TM_RC_HERE);
  }
  Setup(t, url, getUserAgent(), settings_, impl_->share, true);
  SetBody(t, "POST", &data);
  t.AddHeader("Content-Type: " + contentType);
  curl_easy_setopt(t.h, CURLOPT_HTTPHEADER, t.headers);
  // The answer is gathered here and reaches the caller's stream only after full success, so a
  // failed call leaves that stream untouched.
  std::string body;
  t.sink = [&](const char* d, size_t n) {
    body.append(d, n);
    return true;
  };
  const CURLcode code = curl_easy_perform(t.h);
  const long status = t.Status();
  if (code != CURLE_OK && status == 0) {
    const long winInet = WinInetErrorFor(code, t.VerifyResult());
    TM_LOG("Sync", TMUtil::kLogError, "HttpSendRequest failed with error: %s (%s)",
           ErrorText(winInet, t, code).c_str(), url.c_str());
    return ReturnCodeFromWin32Error(winInet, kReturnCode_NetworkException, TM_RC_HERE);
  }
  // A bad status is reported ahead of a broken transfer, so an error page that was cut off still
  // gives the HTTP error.
  if (status != 200) {
    TM_LOG("Sync", TMUtil::kLogError, "HTTP Status: %ld", status);
    return ReturnCodeFromHttpStatus(status, TM_RC_HERE);
  }
  if (code != CURLE_OK) {
    const long winInet = WinInetErrorFor(code, t.VerifyResult());
    TM_LOG("Sync", TMUtil::kLogError, "reading the answer failed with error: %s (%s)",
           ErrorText(winInet, t, code).c_str(), url.c_str());
    return ReturnCodeFromWin32Error(winInet, kReturnCode_NetworkException, TM_RC_HERE);
  }
  response << body;
  return ReturnCode(kReturnCode_OK);
}

ReturnCode CurlProxy::hitUrlAndGetRedirectLocation(const std::string& url, std::string& location) {
  TM_LOG("Sync", TMUtil::kLogInfo, "hitUrlAndGetRedirectLocation(%s)", url.c_str());
  Transfer t;
  if (!t.h) {
    Report("WinInetProxy::resolveUrl", "Could not create request (" + url + " - )");
    return ReturnCode(kReturnCode_NetworkException, TM_RC_HERE);
  }
  // Redirects are not followed, since the address of the first one is the result wanted.
  Setup(t, url, getUserAgent(), settings_, impl_->share, false);
  curl_easy_setopt(t.h, CURLOPT_HTTPHEADER, t.headers);
  t.sink = [](const char*, size_t) { return true; };
  const CURLcode code = curl_easy_perform(t.h);
  const long status = t.Status();
  // A failure after the status has arrived is ignored, because the location is in the headers and
  // the body is not needed.
  if (code != CURLE_OK && status == 0) {
    const long winInet = WinInetErrorFor(code, t.VerifyResult());
    Report("WinInetProxy::resolveUrl", "HttpSendRequest failed with error: " +
                                           ErrorText(winInet, t, code) + " (" + url + " - )");
    return ReturnCodeFromWin32Error(winInet, kReturnCode_NetworkException, TM_RC_HERE);
  }
  // Only these two statuses yield a new address. Any other answer, an error page included, gives
  // back the address asked for together with an OK result.
  if (status == 301 || status == 302) {
    char* target = nullptr;
    curl_easy_getinfo(t.h, CURLINFO_REDIRECT_URL, &target);
    if (!target) return ReturnCode(kReturnCode_NetworkException, TM_RC_HERE);
    // curl has already resolved a relative target against the address. The text belongs to the
    // handle, so it is copied before the Transfer ends.
    location = target;
  } else {
    location = url;
  }
  return ReturnCode(kReturnCode_OK);
}

ReturnCode CurlProxy::download(const std::string& url, const ParamMap& params,
                               CallbackBase& callback, DownloadRequest& request,
                               std::ostream& errorBody, uint64_t rangeStart, uint64_t rangeLength,
                               const ParamMap& headers, DownloadWriteFn writer, void* context) {
  static const char* kAction = "WinInetProxy::download";
  TM_LOG("Sync", TMUtil::kLogInfo, "download(%s)", url.c_str());
  // Log and error texts use the address without this query.
  const std::string full = AppendQuery(url, QueryForm(params));
  Transfer t;
  if (!t.h) {
    Report(kAction, "Could not create request (" + url + ")");
    return ReturnCode(kReturnCode_NetworkException, TM_RC_HERE);
  }
  Setup(t, full, getUserAgent(), settings_, impl_->share, true);
  // A length of 0 asks for the whole file, and rangeStart is then ignored.
  if (rangeLength != 0) t.AddHeader(RangeHeader(rangeStart, rangeLength));
  for (const auto& [k, v] : headers) t.AddHeader(k + ": " + v);
  curl_easy_setopt(t.h, CURLOPT_HTTPHEADER, t.headers);
  // The caller's headers (account and device tokens among them) belong to the address's own
  // host: redirects are followed here, and one to another host goes on without them.
  const bool ownRedirects = !headers.empty();
  if (ownRedirects) curl_easy_setopt(t.h, CURLOPT_FOLLOWLOCATION, 0L);

  // The sink and prepare replace this when they fail; with stopped set it is final and the checks
  // after the transfer leave it alone.
  ReturnCode result(kReturnCode_OK);
  TMUtil::File file;
  bool prepared = false, stopped = false;
  uint64_t received = 0;  // body bytes of this answer
  uint64_t first = 0, last = 0;
  bool hasRange = false;

  auto status2xx = [&] {
    long s = t.Status();
    return s >= 200 && s <= 299;
  };
  // What a success answer tells before its body.
  auto prepare = [&]() -> bool {
    // Set before the work, so the preparation is not repeated for the same download. It runs at
    // the first body bytes of a success answer, or after the transfer when the body was empty.
    prepared = true;
    const uint64_t length = ParseNumber(t.Header("Content-Length"));
    // The size never shrinks: for a part of 100 bytes of a file known to have 1000, the length
    // header says 100 and the total stays 1000.
    request.setTotalSize(std::max<uint64_t>(request.getTotalSize(), length));
    request.setServerFileName(DispositionFileName(t.Header("Content-Disposition")));
    std::string name = request.getSuggestedFileName();
    // The local name comes from the caller and only the extension from the server: "report" and a
    // server name of "Setup.exe" give "report.exe".
    if (!name.empty()) name += SafeExtension(request.getServerFileName());
    request.setFileName(name);
    if (auto type = t.Header("Content-Type"); type && type->size() < 1024)
      callback.ContentTypeReceived(1, *type);
    if (rangeLength != 0) {
      uint64_t total = 0;
      auto header = t.Header("Content-Range");
      // A server may ignore the range and send the whole file without this header; the check of
      // the received length is then left out.
      hasRange = header.has_value();
      ParseContentRange(header, first, last, total);
      request.setRangeStart(first);
      request.setRangeEnd(last);
      request.setTotalSize(std::max(request.getTotalSize(), total));
    }
    if (!writer && !file.Open(request.getFileName(), false, false)) {
      result = WithInfo(ReturnCode(kReturnCode_GenericErrorException, TM_RC_HERE),
                        "cannot open " + request.getFileName());
      return false;
    }
    return true;
  };
  t.sink = [&](const char* data, size_t size) {
    // Anything but a success answer goes to errorBody, so an error page never ends up in the file
    // or the writer.
    if (!status2xx()) {
      errorBody.write(data, static_cast<std::streamsize>(size));
      return true;
    }
    if (!prepared && !prepare()) {
      stopped = true;
      return false;
    }
    for (size_t off = 0; off < size; off += kDownloadBlock) {
      const size_t n = std::min(kDownloadBlock, size - off);
      if (writer) {
        result = writer(data + off, n, context);
      } else if (!file.Write(data + off, n)) {
        // Saved at once, since building the strings below may change errno.
        const int error = errno;
        const std::string folder =
            std::filesystem::path(request.getFileName()).parent_path().string() + "/";
        result = lumo::port::IsDiskFull(error)
                     ? ReturnCode(kReturnCode_GenericErrorException, error, true,
                                  lumo::port::DiskFullText(folder),
                                  "cannot write " + request.getFileName(), __FILE__, __LINE__)
                     : WithInfo(ReturnCode(kReturnCode_GenericErrorException, TM_RC_HERE),
                                "cannot write " + request.getFileName());
      }
      if (!result.IsCode(kReturnCode_OK)) {
        stopped = true;
        return false;
      }
      // Counted only after the block was stored. The request's own counter adds to what it already
      // held, while received covers just this call and later sets the file's length.
      request.addBytesDownloaded(n);
      received += n;
      if (callback.DownloadingProgress(ProgressFigure(request.getTotalSize()),
                                       ProgressFigure(request.getBytesDownloaded()))) {
        result = WithInfo(ReturnCode(kReturnCode_DownloadCanceled, TM_RC_HERE),
                          "canceled by client app");
        stopped = true;
        return false;
      }
    }
    return true;
  };
  CElapseCheck elapse("WinInetProxy::download " + url, kElapseThresholdMs, clock());
  t.elapse = &elapse;
  CURLcode code = curl_easy_perform(t.h);
  if (ownRedirects) {
    const std::string origin = UrlOrigin(full);
    std::string current = full;
    bool withHeaders = true;
    // Each round repeats the request on the same handle with the same sink. When the limit is used
    // up, the last 3xx answer stands as the result.
    for (int hop = 0; code == CURLE_OK && !stopped && hop < Proxy::kMaxRedirects; ++hop) {
      const long s = t.Status();
      char* target = nullptr;
      if (s < 300 || s > 399 ||
          curl_easy_getinfo(t.h, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || !target)
        break;
      // The text belongs to the handle and may vanish when the next address is set, so it is
      // copied first.
      const std::string next = target;
      const bool nextSecure = next.rfind("https://", 0) == 0;
      // Only http(s), and never from https down to http: the 3xx answer then stands as the result.
      if (!nextSecure && (next.rfind("http://", 0) != 0 || current.rfind("https://", 0) == 0))
        break;
      // The comparison is with the first address and covers scheme, host and port, so a step from
      // http to https on the same host also drops the headers. Once dropped, they stay away even
      // if a later redirect leads back.
      if (withHeaders && UrlOrigin(next) != origin) {
        withHeaders = false;
        curl_slist_free_all(t.headers);
        // The new list starts empty and gets only the range back. Without a range a null list goes
        // to curl, which clears the old, freed one.
        t.headers = nullptr;
        if (rangeLength != 0) t.AddHeader(RangeHeader(rangeStart, rangeLength));
        curl_easy_setopt(t.h, CURLOPT_HTTPHEADER, t.headers);
      }
      curl_easy_setopt(t.h, CURLOPT_URL, next.c_str());
      current = next;
      code = curl_easy_perform(t.h);
    }
  }
  t.FinishElapse();
  const long status = t.Status();

  // After a stop curl reports a write error, which must not replace the more exact result that is
  // already set.
  if (!stopped) {
    if (code != CURLE_OK && status == 0) {
      const long winInet = WinInetErrorFor(code, t.VerifyResult());
      Report(kAction, "HttpSendRequest failed with error: " + ErrorText(winInet, t, code) + " (" +
                          url + ")");
      result = ReturnCodeFromWin32Error(winInet, kReturnCode_NetworkException, TM_RC_HERE);
    } else if (status < 200 || status > 299) {
      Report(kAction, "HTTP Status: " + std::to_string(status) + " (" + url + ")");
      result = ReturnCodeFromHttpStatus(status, TM_RC_HERE);
      // A range past the end: the answer still names the file's size.
      unsigned long long size = 0;
      auto range = t.Header("Content-Range");
      if (status == 416 && range && std::sscanf(range->c_str(), "bytes */%llu", &size) == 1)
        request.setTotalSize(size);
    } else if (code != CURLE_OK) {
      const long winInet = WinInetErrorFor(code, t.VerifyResult());
      Report(kAction, "reading the answer failed with error: " + ErrorText(winInet, t, code) +
                          " (" + url + ")");
      result = ReturnCodeFromWin32Error(winInet, kReturnCode_NetworkException, TM_RC_HERE);
      result.SetInfoText("the answer ended before its end");
    } else if (!prepared && !prepare()) {
      // an empty file that cannot be made: result already says so
    } else if (hasRange && last >= first && received != static_cast<uint64_t>(last) - first + 1) {
      // "bytes 100-199/1000" announces 199 - 100 + 1 = 100 bytes, so an answer that ends cleanly
      // after 60 is still a failure.
      Report(kAction, "the answer does not hold the range it announced (" + url + ")");
      result = WithInfo(ReturnCode(kReturnCode_NetworkException, TM_RC_HERE),
                        "the answer ended before its end");
    }
  }
  if (file.IsOpen()) {
    // An older, longer file of the same name must not keep its tail.
    const bool ok = file.Close();
    // Only a successful download is cut to its length: 200 bytes written over an older file of 300
    // leave exactly 200. After a failure the file keeps whatever was written.
    if (result.IsCode(kReturnCode_OK)) {
      std::error_code ec;
      std::filesystem::resize_file(request.getFileName(), received, ec);
      if (!ok || ec)
        result = WithInfo(ReturnCode(kReturnCode_GenericErrorException, TM_RC_HERE),
                          "cannot finish " + request.getFileName());
    }
  }
  // When the server named no size, the bytes received are the best figure there is.
  if (result.IsCode(kReturnCode_OK) && request.getTotalSize() == 0) request.setTotalSize(received);
  return result;
}

ReturnCode CurlProxy::download(const std::string& url, const ParamMap& params,
                               CallbackBase& callback, DownloadRequest& request,
                               std::ostream& errorBody, uint64_t rangeStart, uint64_t rangeLength,
                               const ParamMap& headers) {
  TM_LOG("Sync", TMUtil::kLogInfo, "download(%s)", url.c_str());
  // The null writer makes the full version store the body in the file named by the request.
  return download(url, params, callback, request, errorBody, rangeStart, rangeLength, headers,
                  nullptr, nullptr);
}

ReturnCode CurlProxy::download(const std::string& url, const ParamMap& params,
                               CallbackBase& callback, DownloadRequest& request,
                               std::ostream& errorBody, uint64_t rangeStart, uint64_t rangeLength) {
  TM_LOG("Sync", TMUtil::kLogInfo, "download(%s)", url.c_str());
  // With no caller headers there is nothing to withhold from another host, so curl follows the
  // redirects itself.
  return download(url, params, callback, request, errorBody, rangeStart, rangeLength, ParamMap(),
                  nullptr, nullptr);
}

ReturnCode CurlProxy::getDownloadSize(const std::string& url, DownloadRequest* request) {
  static const char* kAction = "WinInetProxy::getDownloadSize";
  TM_LOG("Sync", TMUtil::kLogInfo, "getDownloadSize(%s)", url.c_str());
  if (!request) return ReturnCode(kReturnCode_IllegalArgumentException, TM_RC_HERE);
  Transfer t;
  if (!t.h) {
    Report(kAction, "Could not create request (" + url + ")");
    return ReturnCode(kReturnCode_NetworkException, TM_RC_HERE);
  }
  Setup(t, url, getUserAgent(), settings_, impl_->share, true);
  // A HEAD request brings the headers of a download without its body.
  SetBody(t, "HEAD", nullptr);
  curl_easy_setopt(t.h, CURLOPT_HTTPHEADER, t.headers);
  CElapseCheck elapse("WinInetProxy::getDownloadSize " + url, kElapseThresholdMs, clock());
  t.elapse = &elapse;
  const CURLcode code = curl_easy_perform(t.h);
  t.FinishElapse();
  const long status = t.Status();
  if (code != CURLE_OK) {
    const long winInet = WinInetErrorFor(code, t.VerifyResult());
    Report(kAction,
           "HttpSendRequest failed with error: " + ErrorText(winInet, t, code) + " (" + url + ")");
    return ReturnCodeFromWin32Error(winInet, kReturnCode_NetworkException, TM_RC_HERE);
  }
  if (status < 200 || status > 299) {
    // The size of an error page is not the size of the file.
    Report(kAction, "HTTP Status: " + std::to_string(status) + " (" + url + ")");
    return ReturnCodeFromHttpStatus(status, TM_RC_HERE);
  }
  // A missing length is stored as 0 and the call still succeeds, so callers must read 0 as "size
  // not known".
  request->setTotalSize(ParseNumber(t.Header("Content-Length")));
  request->setServerFileName(DispositionFileName(t.Header("Content-Disposition")));
  return ReturnCode(kReturnCode_OK);
}

std::string CurlProxy::getCookie(const std::string& url, const std::string& name) {
  TM_LOG("Sync", TMUtil::kLogInfo, "getCookie(%s)", url.c_str());
  CURLU* u = curl_url();
  std::string host, path = "/", scheme;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) host = TMRVU_ToLowerUtf8(part);
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u, CURLUPART_PATH, &part, 0) == CURLUE_OK) path = part;
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) scheme = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
  if (host.empty()) return {};

  // Never performed: the handle only gives access to the shared cookie store.
  Transfer t;
  if (!t.h) return {};
  curl_easy_setopt(t.h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(t.h, CURLOPT_COOKIEFILE, "");
  curl_slist* cookies = nullptr;
  // curl builds this list for the caller, one line per cookie with tabs between the fields, and it
  // has to be freed below.
  curl_easy_getinfo(t.h, CURLINFO_COOKIELIST, &cookies);
  std::string value;
  for (curl_slist* c = cookies; c; c = c->next) {
    // domain, subdomains, path, secure, expiry, name, value
    std::vector<std::string> f;
    std::string line = c->data;
    size_t pos = 0;
    // The last field has no tab after it and ends the loop; an empty cookie value still counts as
    // a seventh field.
    for (;;) {
      size_t tab = line.find('\t', pos);
      f.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
      if (tab == std::string::npos) break;
      pos = tab + 1;
    }
    if (f.size() < 7 || f[5] != name) continue;
    std::string domain = TMRVU_ToLowerUtf8(f[0]);
    // curl marks cookies hidden from scripts with this prefix of ten characters in front of the
    // domain.
    if (domain.rfind("#httponly_", 0) == 0) domain = domain.substr(10);
    if (!domain.empty() && domain[0] == '.') domain = domain.substr(1);
    const bool hostMatch = host == domain || (f[1] == "TRUE" && host.size() > domain.size() &&
                                              host.compare(host.size() - domain.size() - 1,
                                                           std::string::npos, "." + domain) == 0);
    if (!hostMatch || path.rfind(f[2], 0) != 0) continue;
    // A cookie marked secure is given out only for an https address.
    if (f[3] == "TRUE" && scheme != "https") continue;
    // The first match in curl's order wins, and the value is returned as stored, without decoding.
    value = f[6];
    break;
  }
  curl_slist_free_all(cookies);
  return value;
}

void CurlProxy::setCookie(const std::string&, const std::string&) {}

void CurlProxy::clearCookies() {}

}  // namespace TMClient
