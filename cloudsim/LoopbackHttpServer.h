// A real HTTP/1.1 server on 127.0.0.1 (a given or an ephemeral port): the cloud service's, and
// the one tests of network clients use.
//
// Each accepted connection is served on its own thread; requests are parsed (Content-Length or
// chunked bodies, "Expect: 100-continue" answered), recorded, and answered by a queue of canned
// replies or else the handler. Replies can misbehave on purpose: chunked bodies, raw bytes, a cut
// mid-body, a stall until released. With TLS on, a CA and a server certificate (valid,
// expired, wrong host, or untrusted) are generated at start, or kept in Options::tlsFolder;
// clients verify against CaFile().
//
// Bounded: headers up to 64 KiB, bodies up to Options::maxBodyBytes, at most
// Options::maxConnections open connections. Stop() (or the destructor) ends every connection,
// stalled ones included, and joins every thread.
//
//   lumo::cloudsim::LoopbackHttpServer server([](const lumo::cloudsim::HttpRequest& r) {
//     return lumo::cloudsim::HttpResponse::Text(200, "hello " + r.path);
//   });
//   curl_easy_setopt(h, CURLOPT_URL, server.Url("/x?y=1").c_str());
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumo::cloudsim {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive header lookup; the first match, or nullopt.
std::optional<std::string> FindHeader(const HttpHeaders& headers, const std::string& name);

struct HttpRequest {
  std::string method;   // "GET"
  std::string target;   // "/a/b?x=1" as sent
  std::string path;     // "/a/b"
  std::string query;    // "x=1" (without '?'); empty when none
  std::string version;  // "HTTP/1.1"
  HttpHeaders headers;  // in order, names as sent
  std::string body;     // de-chunked
  bool chunkedBody = false;
  bool expectedContinue = false;  // the client sent "Expect: 100-continue"
  bool tls = false;
  int connection = 0;  // 1-based number of the connection it came on

  std::optional<std::string> Header(const std::string& name) const {
    return FindHeader(headers, name);
  }
  // Value of a query parameter (not percent-decoded); nullopt when absent.
  std::optional<std::string> QueryParam(const std::string& name) const;
};

struct HttpResponse {
  int status = 200;
  std::string reason;  // empty: the standard phrase for status
  HttpHeaders headers;
  std::string body;

  // Body sent with "Transfer-Encoding: chunked" in pieces of this many bytes (0: not chunked).
  std::size_t chunkSize = 0;
  // Sent verbatim instead of a composed reply; the connection closes afterwards.
  std::optional<std::string> raw;
  // Close the connection after this many body bytes (headers still announce the whole body).
  std::optional<std::size_t> cutAfterBodyBytes;
  // After this many body bytes, wait until ReleaseStalls() or Stop(), then go on.
  std::optional<std::size_t> stallAfterBodyBytes;
  // Close the connection without writing anything.
  bool closeWithoutReply = false;
  // Ask the client to close the connection after this reply.
  bool closeAfter = false;

  static HttpResponse Text(int status, std::string body, std::string contentType = "text/plain");
  // Serves `content` honouring a single "Range: bytes=a-b" / "a-" / "-n" request header:
  // 206 with Content-Range, 416 when unsatisfiable, 200 with the whole content when no range.
  static HttpResponse ServeRange(const HttpRequest& request, const std::string& content,
                                 std::string contentType = "application/octet-stream");
};

class LoopbackHttpServer {
 public:
  enum class Certificate {
    kValid,      // signed by the test CA for 127.0.0.1 and localhost, valid now
    kExpired,    // signed by the test CA, expired yesterday
    kWrongHost,  // signed by the test CA, for another host name only
    kUntrusted,  // self-signed, not in CaFile()
  };
  struct Options {
    bool tls = false;
    Certificate certificate = Certificate::kValid;
    std::size_t maxBodyBytes = 64u << 20;
    int maxConnections = 64;
    std::uint16_t port = 0;  // 0: an ephemeral port
    // With a valid certificate: the folder whose CA and server key are kept across starts
    // (made once, mode 0600). Empty: a new CA for this server alone.
    std::string tlsFolder;
    // Whether Requests() records what came; a long-running service turns it off.
    bool keepRequests = true;
  };
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Listens at once; throws std::runtime_error when the socket or TLS setup fails.
  explicit LoopbackHttpServer(Handler handler = {});
  LoopbackHttpServer(Handler handler, Options options);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  bool tls() const { return options_.tls; }
  // "http://127.0.0.1:<port>" (or https).
  std::string BaseUrl() const;
  // BaseUrl() + pathAndQuery ("/x?y=1").
  std::string Url(const std::string& pathAndQuery) const;
  // PEM file of the CA (TLS only; empty otherwise). Lives at least as long as the server.
  const std::string& CaFile() const { return caFile_; }

  void SetHandler(Handler handler);
  // Canned replies, used in order before the handler is asked.
  void Enqueue(HttpResponse response);

  std::vector<HttpRequest> Requests() const;
  std::size_t RequestCount() const;
  void ClearRequests();
  // Connections accepted so far.
  int ConnectionCount() const { return connections_.load(); }

  // Lets every stalled reply go on (and later stalls pass at once until ResetStalls()).
  void ReleaseStalls();
  void ResetStalls();

  void Stop();

 private:
  struct Tls;
  struct Conn;
  void AcceptLoop();
  void Serve(std::shared_ptr<Conn> conn);
  bool ServeOne(Conn& conn);
  bool ReadRequest(Conn& conn, HttpRequest& request);
  bool WriteReply(Conn& conn, const HttpRequest& request, const HttpResponse& reply);
  bool WaitStall();

  Options options_;
  std::unique_ptr<Tls> tlsState_;
  std::string caFile_;
  std::string tempFolder_;  // holds the CA file of a server without tlsFolder
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread acceptThread_;

  mutable std::mutex m_;
  std::condition_variable stallCv_;
  bool stopped_ = false;
  bool stallsReleased_ = false;
  Handler handler_;
  std::deque<HttpResponse> queue_;
  std::vector<HttpRequest> requests_;
  std::vector<std::shared_ptr<Conn>> open_;
  std::vector<std::thread> threads_;
  std::atomic<int> connections_{0};
};

}  // namespace lumo::cloudsim
