#include "cloudsim/LoopbackHttpServer.h"
#include "port/Text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <openssl/rand.h>
#include <sys/stat.h>

#include <filesystem>

namespace lumo::cloudsim {

namespace {

// Limits how much unread data may pile up while looking for the end of the headers, a chunk size
// line or a trailer. It is tested before each read, so the buffer can pass it by one read.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// Strips spaces and tabs at both ends and a carriage return at the end: " 5 \r" gives "5".
std::string Trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

const char* Phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("LoopbackHttpServer: " + what);
}

// --- Test certificates ---------------------------------------------------------------------

struct PkeyFree {
  // Lets unique_ptr release OpenSSL objects through their own free function, so an exception from
  // Fail halfway through does not leak them.
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

Pkey NewKey() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) Fail("key generation failed");
  return key;
}

// The value is in OpenSSL's configuration syntax. The context supplies the subject and issuer that
// some extensions are computed from: "hash" digests the subject's public key, so that key must be
// set before this is called.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) Fail("certificate extension failed");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// Issued by (issuer, issuerKey), or self-signed when issuer is null.
Cert MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long notBefore,
              long notAfter, bool ca, const char* san, long serial) {
  Cert cert(X509_new());
  // X.509 versions count from zero: 2 means version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Both limits are offsets in seconds from now and may be negative.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfter);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Loopback Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // A self-signed certificate names itself as issuer, so the subject name has to be complete
  // before it is copied into the issuer field.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (san) AddExt(cert.get(), signer, NID_subject_alt_name, san);
  // Signing comes last because the signature covers all the fields above; a change after it would
  // make the certificate fail verification.
  if (!X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256())) Fail("signing failed");
  return cert;
}

// Written whole under a temporary name and renamed, readable by the owner only: keys live here.
void WritePrivateFile(const std::string& path, const std::function<bool(FILE*)>& write) {
  const std::string part = path + ".part";
  // The mode given to open applies only when the file is created, so fchmod also narrows a .part
  // file left by an earlier run.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Fail("cannot write " + part);
  ::fchmod(fd, 0600);
  FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    ::close(fd);
    Fail("cannot write " + part);
  }
  // The data is flushed and synced before the rename, so the final name does not come to point at
  // a half-written file. On failure the previous file stays as it was.
  const bool ok = write(f) && std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0;
  std::fclose(f);
  if (!ok || std::rename(part.c_str(), path.c_str()) != 0) Fail("cannot write " + path);
}

void WritePem(const std::string& path, X509* cert) {
  WritePrivateFile(path, [cert](FILE* f) { return PEM_write_X509(f, cert) == 1; });
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
  // The key is written without a passphrase, so the file mode is what keeps other users from
  // reading it.
  WritePrivateFile(path, [key](FILE* f) {
    return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
}

Cert ReadCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  // A missing or unreadable file gives null, as does one that is not PEM; LoadOrMakeKept takes
  // that as a reason to make a new one.
  if (!f) return nullptr;
  Cert cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return cert;
}

Pkey ReadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  Pkey key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return key;
}

// Random serials and a random name part: two CAs made by two runs never share a subject, which
// would confuse a trust store that holds both.
long RandomSerial() {
  unsigned char b[4];
  RAND_bytes(b, sizeof b);
  // Thirty-one random bits plus one, so the serial is positive and never zero.
  return static_cast<long>(((b[0] & 0x7fu) << 24) | (b[1] << 16) | (b[2] << 8) | b[3]) + 1;
}

std::string RandomTag() {
  unsigned char b[6];
  RAND_bytes(b, sizeof b);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The comparison returns 0 for a time it cannot read, so a malformed date counts as expired.
bool StillValid(X509* cert) { return X509_cmp_current_time(X509_get0_notAfter(cert)) > 0; }

// The CA and the server certificate of a data folder: made once, then read at every start (the
// server certificate is made again from the kept CA when it has run out).
void LoadOrMakeKept(const std::string& folder, Pkey& keyOut, Cert& leafOut, std::string& caFile) {
  // Errors are ignored because a folder that cannot be used shows up as a failed write below,
  // which does throw.
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  ::chmod(folder.c_str(), 0700);
  const std::string caPath = folder + "/ca.pem", caKeyPath = folder + "/ca-key.pem";
  const std::string leafPath = folder + "/server.pem", keyPath = folder + "/server-key.pem";
  Cert ca = ReadCert(caPath);
  Pkey caKey = ReadKey(caKeyPath);
  // The key must belong to the certificate. A run that stopped between the two writes leaves a
  // mismatched pair, which is found here and replaced.
  if (!ca || !caKey || X509_check_private_key(ca.get(), caKey.get()) != 1 ||
      !StillValid(ca.get())) {
    const std::string caName = "LumoStudy Cloud Service CA " + RandomTag();
    caKey = NewKey();
    ca = MakeCert(caKey.get(), caName.c_str(), nullptr, nullptr, -86400L, 86400L * 3650, true,
                  nullptr, RandomSerial());
    WriteKey(caKeyPath, caKey.get());
    WritePem(caPath, ca.get());
    // The old server certificate was signed by the CA just replaced, so clients that trust the new
    // one would reject it.
    std::filesystem::remove(leafPath, ignored);
  }
  Cert leaf = ReadCert(leafPath);
  Pkey key = ReadKey(keyPath);
  // The last test checks the signature against the CA's key, so a certificate from another CA is
  // not reused even if it matches its own key and is in date.
  const bool leafFits = leaf && key && X509_check_private_key(leaf.get(), key.get()) == 1 &&
                        StillValid(leaf.get()) &&
                        X509_verify(leaf.get(), X509_get0_pubkey(ca.get())) == 1;
  if (!leafFits) {
    key = NewKey();
    // Signed by the kept CA, so clients that already trust ca.pem need no change when only the
    // server certificate is renewed.
    leaf = MakeCert(key.get(), "127.0.0.1", ca.get(), caKey.get(), -3600L, 86400L * 825, false,
                    "IP:127.0.0.1,DNS:localhost", RandomSerial());
    WriteKey(keyPath, key.get());
    WritePem(leafPath, leaf.get());
  }
  caFile = caPath;
  keyOut = std::move(key);
  leafOut = std::move(leaf);
}

}  // namespace

// Names are compared without regard to case, and the first match wins when a header is repeated.
std::optional<std::string> FindHeader(const HttpHeaders& headers, const std::string& name) {
  std::string want = TMRVU_ToLowerUtf8(name);
  for (const auto& [k, v] : headers)
    if (TMRVU_ToLowerUtf8(k) == want) return v;
  return std::nullopt;
}

// Values are returned as sent, without percent-decoding. With "a=1&b", "a" gives "1", "b" gives an
// empty string, and "c" gives nullopt.
std::optional<std::string> HttpRequest::QueryParam(const std::string& name) const {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    std::string item = query.substr(pos, end - pos);
    std::size_t eq = item.find('=');
    if (item.substr(0, eq) == name) return eq == std::string::npos ? "" : item.substr(eq + 1);
    pos = end + 1;
  }
  return std::nullopt;
}

HttpResponse HttpResponse::Text(int status, std::string body, std::string contentType) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(contentType));
  return r;
}

// Serves one byte range. A missing header, another unit, a list of ranges or a spec without a dash
// is ignored and the whole content is sent; a single range that is malformed or outside the
// content gets 416.
HttpResponse HttpResponse::ServeRange(const HttpRequest& request, const std::string& content,
                                      std::string contentType) {
  HttpResponse r;
  r.headers.emplace_back("Content-Type", contentType);
  r.headers.emplace_back("Accept-Ranges", "bytes");
  auto range = request.Header("Range");
  const std::size_t size = content.size();
  if (!range || range->rfind("bytes=", 0) != 0 || range->find(',') != std::string::npos) {
    r.body = content;
    return r;
  }
  std::string spec = Trim(range->substr(6));
  std::size_t dash = spec.find('-');
  if (dash == std::string::npos) {
    r.body = content;
    return r;
  }
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  // Accepts digits only, at most 18 of them, so stoull can neither throw nor overflow.
  auto num = [](const std::string& s, std::size_t& out) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 18)
      return false;
    out = std::stoull(s);
    return true;
  };
  std::size_t first = 0, last = 0;
  bool ok;
  if (a.empty()) {  // suffix: the last n bytes
    std::size_t n = 0;
    ok = num(b, n) && n > 0 && size > 0;
    if (ok) {
      // With 10 bytes of content, "-4" gives 6 to 9, and "-50" is longer than the content and
      // gives 0 to 9.
      first = n >= size ? 0 : size - n;
      last = size - 1;
    }
  } else {
    // Empty content has no valid first byte, so it ends in 416 here as well.
    ok = num(a, first) && first < size;
    if (ok) {
      if (b.empty()) {
        last = size - 1;
      } else {
        ok = num(b, last) && last >= first;
        // The end is inclusive and may lie past the content: of 10 bytes, "2-100" becomes 2 to 9.
        // "5-3" has already been marked as failed.
        last = std::min(last, size - 1);
      }
    }
  }
  if (!ok) {
    r.status = 416;
    // The 416 form carries no range, just the full size, from which a client can correct its
    // request.
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return r;
  }
  r.status = 206;
  r.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                              std::to_string(last) + "/" + std::to_string(size));
  // Both ends are inclusive, hence the plus one: "2-5" is four bytes.
  r.body = content.substr(first, last - first + 1);
  return r;
}

// --- Server --------------------------------------------------------------------------------

struct LoopbackHttpServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

// Owns the socket and its TLS state. It is shared between the open_ list, which Stop walks, and
// the connection's thread, so the descriptor stays open until both have let go and its number
// cannot be reused under either.
struct LoopbackHttpServer::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  int id = 0;
  std::string buffer;  // read but not yet consumed
  ~Conn() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  // Reads more bytes into buffer; false on end of stream or error.
  bool Fill() {
    char chunk[16384];
    long n;
    if (ssl) {
      n = SSL_read(ssl, chunk, sizeof chunk);
    } else {
      do {
        n = ::recv(fd, chunk, sizeof chunk, 0);
      } while (n < 0 && errno == EINTR);
    }
    // Zero is the end of the stream, and this is also how a thread blocked here returns after Stop
    // shuts the socket down.
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  // One call may take just part of the data, so it loops until everything is out; false means the
  // connection is no longer usable.
  bool Write(const char* data, std::size_t size) {
    while (size > 0) {
      long n;
      if (ssl) {
        // SSL_write takes an int length, so larger data goes in pieces of at most 1048576 bytes.
        n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
      } else {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
        n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  bool Write(const std::string& s) { return Write(s.data(), s.size()); }
};

LoopbackHttpServer::LoopbackHttpServer(Handler handler, Options options)
    : options_(options), handler_(std::move(handler)) {
  // A client that hangs up mid-reply must not kill the test program (TLS writes use write()).
  std::signal(SIGPIPE, SIG_IGN);

  if (options_.tls) {
    Pkey key;
    Cert leaf;
    // The kept folder is used with a valid certificate only. The deliberately bad ones are made in
    // a temporary folder, so they never overwrite the kept files.
    if (!options_.tlsFolder.empty() && options_.certificate == Certificate::kValid) {
      LoadOrMakeKept(options_.tlsFolder, key, leaf, caFile_);
    } else {
      const char* base = std::getenv("TMPDIR");
      std::string folder = std::string(base && *base ? base : "/tmp") + "/lumo-cloudsim-ca-XXXXXX";
      // mkdtemp replaces the six X characters in place, so the string holds the real folder name
      // afterwards.
      if (!::mkdtemp(folder.data())) Fail("cannot make a folder for the CA");
      tempFolder_ = folder;
      const std::string caName = "Loopback Test CA " + RandomTag();
      Pkey caKey = NewKey();
      Cert ca = MakeCert(caKey.get(), caName.c_str(), nullptr, nullptr, -86400L, 86400L * 30, true,
                         nullptr, RandomSerial());
      key = NewKey();
      switch (options_.certificate) {
        case Certificate::kValid:
          leaf = MakeCert(key.get(), "127.0.0.1", ca.get(), caKey.get(), -3600L, 86400L, false,
                          "IP:127.0.0.1,DNS:localhost", RandomSerial());
          break;
        case Certificate::kExpired:
          // Valid from ten days ago until one day ago, so the date is the one thing wrong with it.
          leaf = MakeCert(key.get(), "127.0.0.1", ca.get(), caKey.get(), -86400L * 10, -86400L,
                          false, "IP:127.0.0.1,DNS:localhost", RandomSerial());
          break;
        case Certificate::kWrongHost:
          // Correctly signed and in date, but neither its name nor its alternative name covers
          // 127.0.0.1.
          leaf = MakeCert(key.get(), "wrong.host.invalid", ca.get(), caKey.get(), -3600L, 86400L,
                          false, "DNS:wrong.host.invalid", RandomSerial());
          break;
        case Certificate::kUntrusted:
          // With no issuer it signs itself, so the CA file written below does not vouch for it.
          leaf = MakeCert(key.get(), "127.0.0.1", nullptr, nullptr, -3600L, 86400L, false,
                          "IP:127.0.0.1,DNS:localhost", RandomSerial());
          break;
      }
      caFile_ = tempFolder_ + "/ca.pem";
      WritePem(caFile_, ca.get());
    }
    tlsState_ = std::make_unique<Tls>();
    tlsState_->ctx = SSL_CTX_new(TLS_server_method());
    // The context takes its own references, so key and leaf may be freed at the end of this block.
    if (!tlsState_->ctx || SSL_CTX_use_certificate(tlsState_->ctx, leaf.get()) != 1 ||
        SSL_CTX_use_PrivateKey(tlsState_->ctx, key.get()) != 1)
      Fail("TLS context setup failed");
  }

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) Fail("socket failed");
  // SO_REUSEADDR lets a fixed port be bound again soon after an earlier server closed it.
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(options_.port);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    Fail("bind/listen failed");
  }
  // With port 0 the system picks a free one, so the real number is read back for BaseUrl.
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
    ::close(listenFd_);
    Fail("pipe failed");
  }
  // Started last: the loop uses the listening socket, the pipe and the TLS context, and a failure
  // above can throw without leaving a thread to join.
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler)
    : LoopbackHttpServer(std::move(handler), Options()) {}

LoopbackHttpServer::~LoopbackHttpServer() {
  Stop();
  if (!tempFolder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(tempFolder_, ignored);
  }
}


std::string LoopbackHttpServer::BaseUrl() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string LoopbackHttpServer::Url(const std::string& pathAndQuery) const {
  // Joined without a separator, so the argument has to begin with a slash.
  return BaseUrl() + pathAndQuery;
}

void LoopbackHttpServer::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(m_);
  // ServeOne calls a copy, so a request already being handled finishes with the old handler.
  handler_ = std::move(handler);
}

void LoopbackHttpServer::Enqueue(HttpResponse response) {
  std::lock_guard<std::mutex> lock(m_);
  queue_.push_back(std::move(response));
}

std::vector<HttpRequest> LoopbackHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(m_);
  return requests_;
}

std::size_t LoopbackHttpServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(m_);
  return requests_.size();
}

void LoopbackHttpServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(m_);
  requests_.clear();
}

void LoopbackHttpServer::ReleaseStalls() {
  {
    std::lock_guard<std::mutex> lock(m_);
    // The flag stays set, so later stall points pass without waiting until ResetStalls clears it.
    stallsReleased_ = true;
  }
  stallCv_.notify_all();
}

void LoopbackHttpServer::ResetStalls() {
  std::lock_guard<std::mutex> lock(m_);
  stallsReleased_ = false;
}

bool LoopbackHttpServer::WaitStall() {
  std::unique_lock<std::mutex> lock(m_);
  stallCv_.wait(lock, [this] { return stopped_ || stallsReleased_; });
  // False tells WriteReply to give up on the rest of the body because the server is stopping.
  return !stopped_;
}

// Blocks until the server's threads have ended, so a handler must not call it: it would wait for
// its own thread. A later call returns at once.
void LoopbackHttpServer::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (stopped_) return;
    // Set under the same lock that AcceptLoop takes before it registers a connection, so each
    // connection is either in open_ and shut down here, or refused there.
    stopped_ = true;
    // Unblocks every connection thread waiting in a read or write.
    for (auto& c : open_) ::shutdown(c->fd, SHUT_RDWR);
  }
  stallCv_.notify_all();
  char b = 1;
  // This byte makes the pipe readable, which ends the accept thread's poll.
  [[maybe_unused]] ssize_t w = ::write(wakePipe_[1], &b, 1);
  // Joined before threads_ is taken, so no further connection thread can be added after the swap.
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard<std::mutex> lock(m_);
    // Moved out so the joins run without the lock, which each connection thread needs to remove
    // itself from open_.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listenFd_);
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
  listenFd_ = -1;
}

void LoopbackHttpServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // TCP_NODELAY sends small writes such as chunk size lines at once, instead of holding them
    // back to be merged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    std::lock_guard<std::mutex> lock(m_);
    // Over the limit, leaving this scope drops the last reference and closes the socket, so the
    // client sees a hang-up without a reply.
    if (stopped_ || static_cast<int>(open_.size()) >= options_.maxConnections) continue;
    conn->id = ++connections_;
    open_.push_back(conn);
    threads_.emplace_back([this, conn] { Serve(conn); });
  }
}

void LoopbackHttpServer::Serve(std::shared_ptr<Conn> conn) {
  bool ok = true;
  if (tlsState_) {
    conn->ssl = SSL_new(tlsState_->ctx);
    SSL_set_fd(conn->ssl, conn->fd);
    // The handshake runs on the connection's own thread, so a slow client does not hold up
    // accepting others.
    ok = SSL_accept(conn->ssl) == 1;
    ERR_clear_error();
  }
  while (ok && ServeOne(*conn)) {
  }
  // The TLS closing message is sent only if the handshake succeeded.
  if (conn->ssl && ok) SSL_shutdown(conn->ssl);
  ERR_clear_error();
  std::lock_guard<std::mutex> lock(m_);
  // Removed from the list first; the descriptor is closed when the thread drops its own reference.
  // The shutdown below ends the stream for the client already now.
  open_.erase(std::remove(open_.begin(), open_.end(), conn), open_.end());
  ::shutdown(conn->fd, SHUT_RDWR);
}

// Reads one request from the connection. False means the stream ended or the request was malformed
// or too large, and the connection is then closed without a reply.
bool LoopbackHttpServer::ReadRequest(Conn& c, HttpRequest& req) {
  std::size_t end;
  // The buffer outlives the call, so a following request that arrived in the same read is found
  // here without waiting for the socket.
  while ((end = c.buffer.find("\r\n\r\n")) == std::string::npos) {
    if (c.buffer.size() > kMaxHeaderBytes || !c.Fill()) return false;
  }
  std::string head = c.buffer.substr(0, end);
  c.buffer.erase(0, end + 4);

  std::size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  // The target lies between the first and last space, so a request line with just one space is
  // rejected. "GET /a?b=1 HTTP/1.1" gives the path "/a" and the query "b=1".
  std::size_t s1 = line.find(' '), s2 = line.rfind(' ');
  if (s1 == std::string::npos || s2 == s1) return false;
  req.method = line.substr(0, s1);
  req.target = line.substr(s1 + 1, s2 - s1 - 1);
  req.version = line.substr(s2 + 1);
  std::size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string h = head.substr(pos, e - pos);
    std::size_t colon = h.find(':');
    if (colon != std::string::npos)
      req.headers.emplace_back(h.substr(0, colon), Trim(h.substr(colon + 1)));
    pos = e + 2;
  }

  auto expect = req.Header("Expect");
  if (expect && TMRVU_ToLowerUtf8(*expect) == "100-continue") {
    req.expectedContinue = true;
    // Must go out before the body is read: the client may be holding the body back until it sees
    // this line.
    if (!c.Write("HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }

  auto te = req.Header("Transfer-Encoding");
  // Tested before Content-Length, so chunked framing wins when both are present.
  if (te && TMRVU_ToLowerUtf8(*te).find("chunked") != std::string::npos) {
    req.chunkedBody = true;
    for (;;) {
      std::size_t le;
      while ((le = c.buffer.find("\r\n")) == std::string::npos)
        if (c.buffer.size() > kMaxHeaderBytes || !c.Fill()) return false;
      std::size_t size = 0;
      try {
        // The size is hexadecimal, so "1a" is 26. Parsing stops at the first other character,
        // which skips a chunk extension after a semicolon.
        size = std::stoull(c.buffer.substr(0, le), nullptr, 16);
      } catch (...) {
        return false;
      }
      c.buffer.erase(0, le + 2);
      // The size is tested alone first, so a huge value cannot wrap the sum in the second test
      // around to a small one.
      if (size > options_.maxBodyBytes || req.body.size() + size > options_.maxBodyBytes)
        return false;
      if (size == 0) {  // trailers end with an empty line
        while ((le = c.buffer.find("\r\n")) != 0) {
          if (le == std::string::npos) {
            if (c.buffer.size() > kMaxHeaderBytes || !c.Fill()) return false;
          } else {
            c.buffer.erase(0, le + 2);
          }
        }
        c.buffer.erase(0, 2);
        break;
      }
      // The two extra bytes are the line end after the chunk data; they are removed from the
      // buffer but not added to the body.
      while (c.buffer.size() < size + 2)
        if (!c.Fill()) return false;
      req.body.append(c.buffer, 0, size);
      c.buffer.erase(0, size + 2);
    }
  } else if (auto cl = req.Header("Content-Length")) {
    std::size_t size = 0;
    try {
      size = std::stoull(*cl);
    } catch (...) {
      return false;
    }
    if (size > options_.maxBodyBytes) return false;
    // Part or all of the body may have arrived along with the headers, so reading goes on only for
    // what is missing.
    while (c.buffer.size() < size)
      if (!c.Fill()) return false;
    req.body = c.buffer.substr(0, size);
    c.buffer.erase(0, size);
  }
  return true;
}

// Handles one request and returns whether the connection can take another.
bool LoopbackHttpServer::ServeOne(Conn& c) {
  HttpRequest req;
  req.tls = c.ssl != nullptr;
  req.connection = c.id;
  if (!ReadRequest(c, req)) return false;

  HttpResponse reply;
  {
    std::unique_lock<std::mutex> lock(m_);
    if (stopped_) return false;
    if (options_.keepRequests) requests_.push_back(req);
    // Queued responses go first, whatever the path, one per request.
    if (!queue_.empty()) {
      reply = std::move(queue_.front());
      queue_.pop_front();
    } else if (handler_) {
      Handler h = handler_;
      // Released before the call so that handlers on different connections run side by side and
      // may use the server's own methods.
      lock.unlock();
      // A handler that fails answers 500; the connection and the server go on.
      try {
        reply = h(req);
      } catch (const std::exception& e) {
        reply = HttpResponse::Text(500, std::string("the request failed: ") + e.what());
      }
    } else {
      reply = HttpResponse::Text(404, "no handler");
    }
  }
  // The lock is free again here, which WaitStall needs, as does the test thread that releases the
  // stall.
  if (!WriteReply(c, req, reply)) return false;
  auto conn = req.Header("Connection");
  if (reply.closeAfter || (conn && TMRVU_ToLowerUtf8(*conn) == "close") ||
      req.version == "HTTP/1.0")
    return false;
  return true;
}

// Writes the reply with its fault modes. It returns true only if the reply was written whole, so
// that the next request can follow on the same connection.
bool LoopbackHttpServer::WriteReply(Conn& c, const HttpRequest& req, const HttpResponse& r) {
  if (r.closeWithoutReply) return false;
  if (r.raw) {
    c.Write(*r.raw);
    // Raw bytes need not be a well-formed reply, so the connection ends here as nothing tells the
    // client where the next one would start.
    return false;
  }
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                     (r.reason.empty() ? Phrase(r.status) : r.reason) + "\r\n";
  for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
  const bool chunked = r.chunkSize > 0;
  // A HEAD reply still gets the headers for its body, including the length, but the body itself is
  // held back.
  const bool noBody = req.method == "HEAD" || r.status == 204 || r.status == 304 ||
                      (r.status >= 100 && r.status < 200);
  if (chunked) {
    if (!FindHeader(r.headers, "Transfer-Encoding")) head += "Transfer-Encoding: chunked\r\n";
  } else if (!FindHeader(r.headers, "Content-Length") && r.status != 204 && r.status != 304) {
    head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  if (r.closeAfter) head += "Connection: close\r\n";
  head += "\r\n";
  if (!c.Write(head)) return false;
  if (noBody) return true;

  // Body bytes [0, limit) go out; a stall point pauses once, a cut point ends the connection.
  const std::size_t total = r.body.size();
  const std::size_t cut = r.cutAfterBodyBytes ? std::min(*r.cutAfterBodyBytes, total) : total;
  const std::size_t stall =
      r.stallAfterBodyBytes ? std::min(*r.stallAfterBodyBytes, total) : total + 1;
  auto sendRange = [&](std::size_t from, std::size_t to) {
    if (!chunked) return c.Write(r.body.data() + from, to - from);
    // Each chunk is its hexadecimal size, the data and a line end: 10 bytes with a chunk size of 4
    // go out as 4, 4 and 2.
    for (std::size_t p = from; p < to; p += r.chunkSize) {
      std::size_t n = std::min(r.chunkSize, to - p);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      if (!c.Write(size) || !c.Write(r.body.data() + p, n) || !c.Write("\r\n")) return false;
    }
    return true;
  };
  std::size_t sent = 0;
  // Of 100 bytes with a stall at 40 and a cut at 70, 40 go out, the thread waits, 30 more follow,
  // and the connection closes. A stall at the very end pauses after the body but before the
  // closing chunk.
  if (stall <= cut) {
    if (!sendRange(0, stall)) return false;
    sent = stall;
    if (!WaitStall()) return false;
  }
  if (!sendRange(sent, cut)) return false;
  // The client was promised more, by the length or by the missing closing chunk, so it can tell
  // that the body was cut short. A cut at or past the end changes nothing.
  if (cut < total) return false;
  if (chunked && !c.Write("0\r\n\r\n")) return false;
  return true;
}

}  // namespace lumo::cloudsim
