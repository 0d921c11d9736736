/*
 * Runs a loopback HTTP server inside the test process and talks to it with real libcurl requests,
 * checking both what the client received and what the server recorded. A typical test starts a
 * server with a handler, queued responses or both, calls Fetch on an address from Url, then reads
 * Requests or RequestCount. Fetch uses a new curl handle per call, so tests that need a streamed
 * upload or a reused connection drive curl directly. A fetch blocks until its transfer ends, so
 * tests with stalled replies need a second thread and wait for the request to be recorded before
 * they release, stop or compete with it.
 */
#include "cloudsim/LoopbackHttpServer.h"
#include "testsupport/WaitUntil.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "testsupport/TempDir.h"

namespace lumo::cloudsim {
namespace {

// The code tells whether the transfer worked, not whether the server was happy: a 404 or 503 still
// gives CURLE_OK. The status stays 0 when no response arrived.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
};

// Serves as both body and header callback. The data has no terminating zero, so the length is
// passed explicitly, which also keeps embedded zero bytes. Returning anything other than size * n
// would make curl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct FetchOptions {
  std::string method;  // empty: GET, or POST when a body is given
  std::string body;
  // This flag selects POST; the body is ignored while it is false.
  bool post = false;
  std::string caFile;
  std::string range;
  // Borrowed: the caller frees the list, and only after the last Fetch that uses it.
  curl_slist* headers = nullptr;
};

Fetched Fetch(const std::string& url, const FetchOptions& o = {}) {
  Fetched f;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &f.headers);
  // Keeps libcurl from using signals, which matters because some tests call Fetch from a second
  // thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (o.post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying, so o.body must stay unchanged until
    // curl_easy_perform returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, o.body.data());
    // Without an explicit size curl would measure the body with strlen and stop at the first zero
    // byte, sending "z\0z\0z" as a single byte.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.body.size()));
  }
  if (!o.method.empty()) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, o.method.c_str());
  // CURLOPT_CUSTOMREQUEST changes only the method word. Without NOBODY, curl would wait for the
  // body that Content-Length announces but a HEAD reply never carries.
  if (o.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!o.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, o.caFile.c_str());
  if (!o.range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, o.range.c_str());
  if (o.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, o.headers);
  f.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_cleanup(h);
  return f;
}

TEST(LoopbackHttpServer, RecordsRequestsAndAnswersFromHandlerAndQueue) {
  LoopbackHttpServer server([](const HttpRequest& r) {
    return HttpResponse::Text(200, r.method + " " + r.path + " " + r.query + " " + r.body);
  });
  Fetched a = Fetch(server.Url("/a/b?x=1&y=two"));
  ASSERT_EQ(a.code, CURLE_OK);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "GET /a/b x=1&y=two ");

  // The length 5 is needed because construction from the literal alone would end at its first zero
  // byte.
  std::string binary("z\0z\0z", 5);
  curl_slist* hdrs = curl_slist_append(nullptr, "Tm-Test: yes");
  // A queued response goes before the handler and is used once: the first of the two identical
  // posts gets 503, the second reaches the handler.
  server.Enqueue(HttpResponse::Text(503, "busy"));
  FetchOptions post;
  post.post = true;
  post.body = binary;
  post.headers = hdrs;
  Fetched b = Fetch(server.Url("/post"), post);
  Fetched c = Fetch(server.Url("/post"), post);
  curl_slist_free_all(hdrs);
  EXPECT_EQ(b.status, 503);
  EXPECT_EQ(b.body, "busy");
  EXPECT_EQ(c.status, 200);
  // Two spaces, because the empty query sits between the path and the body.
  EXPECT_EQ(c.body, "POST /post  " + binary);

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].QueryParam("y"), "two");
  EXPECT_FALSE(reqs[0].QueryParam("z"));
  EXPECT_EQ(reqs[1].body, binary);
  // The header was sent as "Tm-Test", so this lookup must not depend on letter case.
  EXPECT_EQ(reqs[1].Header("tm-test"), "yes");
  EXPECT_EQ(reqs[1].Header("content-length"), "5");
  EXPECT_FALSE(reqs[0].tls);
}

struct Source {
  std::string data;
  size_t pos = 0;
};

// Hands out at most 1000 bytes per call, so 3000 bytes take at least three reads. Once pos reaches
// the end it returns 0, which tells curl the upload is complete.
size_t ReadSource(char* out, size_t size, size_t n, void* p) {
  auto* s = static_cast<Source*>(p);
  size_t k = std::min(size * n, std::min<size_t>(s->data.size() - s->pos, 1000));
  std::memcpy(out, s->data.data() + s->pos, k);
  s->pos += k;
  return k;
}

TEST(LoopbackHttpServer, ReadsChunkedAndLargeBodiesWithContinue) {
  LoopbackHttpServer server(
      [](const HttpRequest& r) { return HttpResponse::Text(200, std::to_string(r.body.size())); });

  // A body of unknown size goes out chunked.
  Source src{std::string(3000, 'c')};
  src.data[1234] = '\0';
  CURL* h = curl_easy_init();
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, server.Url("/chunked").c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadSource);
  curl_easy_setopt(h, CURLOPT_READDATA, &src);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
  curl_easy_cleanup(h);
  EXPECT_EQ(body, "3000");

  FetchOptions o;
  o.post = true;
  o.body = std::string(2u << 20, 'x');  // big enough for curl to ask "Expect: 100-continue"
  Fetched f = Fetch(server.Url("/big"), o);
  ASSERT_EQ(f.code, CURLE_OK);
  EXPECT_EQ(f.body, std::to_string(2u << 20));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].chunkedBody);
  EXPECT_EQ(reqs[0].body, src.data);
  EXPECT_TRUE(reqs[1].expectedContinue);
  EXPECT_FALSE(reqs[1].chunkedBody);
}

TEST(LoopbackHttpServer, RepliesWithFaults) {
  LoopbackHttpServer server;
  const std::string body(10000, 'b');

  HttpResponse chunked = HttpResponse::Text(200, body);
  // 10000 is 12 * 777 + 676, so the body does not divide evenly and the last chunk has to be a
  // shorter one.
  chunked.chunkSize = 777;
  server.Enqueue(chunked);
  Fetched f = Fetch(server.Url("/chunked"));
  EXPECT_EQ(f.code, CURLE_OK);
  EXPECT_EQ(f.body, body);
  EXPECT_NE(f.headers.find("Transfer-Encoding: chunked"), std::string::npos);

  HttpResponse cut = HttpResponse::Text(200, body);
  cut.cutAfterBodyBytes = 4000;
  server.Enqueue(cut);
  f = Fetch(server.Url("/cut"));
  // This error means that the reply announced more bytes than arrived before the connection
  // closed.
  EXPECT_EQ(f.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(f.body.size(), 4000u);

  HttpResponse raw;
  raw.raw = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  server.Enqueue(raw);
  f = Fetch(server.Url("/raw"));
  EXPECT_EQ(f.code, CURLE_OK);
  EXPECT_EQ(f.body, "abc");

  HttpResponse nothing;
  nothing.closeWithoutReply = true;
  server.Enqueue(nothing);
  f = Fetch(server.Url("/nothing"));
  EXPECT_EQ(f.code, CURLE_GOT_NOTHING);

  server.Enqueue(HttpResponse::Text(404, "missing"));
  f = Fetch(server.Url("/404"));
  EXPECT_EQ(f.status, 404);
  EXPECT_EQ(f.body, "missing");
  // The request that was dropped without a reply counts too.
  EXPECT_EQ(server.RequestCount(), 5u);
}

TEST(LoopbackHttpServer, StalledReplyGoesOnWhenReleased) {
  LoopbackHttpServer server;
  HttpResponse r = HttpResponse::Text(200, std::string(5000, 's'));
  r.stallAfterBodyBytes = 1000;
  server.Enqueue(r);
  // Started before the fetch, which blocks this thread until the whole body is in. The release may
  // come before the reply reaches byte 1000, and the fetch must still finish.
  std::thread release([&] {
    // The request is recorded before the reply starts; release once it is in.
    EXPECT_TRUE(lumo::test::WaitUntil([&] { return server.RequestCount() != 0; },
                                      std::chrono::seconds(30),
                                      "the stalled request to be recorded"));
    server.ReleaseStalls();
  });
  Fetched f = Fetch(server.Url("/stall"));
  release.join();
  EXPECT_EQ(f.code, CURLE_OK);
  EXPECT_EQ(f.body.size(), 5000u);
}

TEST(LoopbackHttpServer, StopEndsAStalledReply) {
  auto server = std::make_unique<LoopbackHttpServer>();
  HttpResponse r = HttpResponse::Text(200, std::string(5000, 's'));
  r.stallAfterBodyBytes = 10;
  server->Enqueue(r);
  Fetched f;
  std::thread client([&] { f = Fetch(server->Url("/stall")); });
  EXPECT_TRUE(lumo::test::WaitUntil([&] { return server->RequestCount() != 0; },
                                    std::chrono::seconds(30),
                                    "the stalled request to be recorded"));
  // Must come before the join: the client has no timeout and would otherwise keep waiting for the
  // rest of the stalled body.
  server->Stop();
  client.join();
  EXPECT_NE(f.code, CURLE_OK);
}

TEST(LoopbackHttpServer, ServesRanges) {
  std::string content;
  // The repeating alphabet makes a shifted range visible: byte 10 is 'k', byte 11 is 'l'.
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  LoopbackHttpServer server(
      [&](const HttpRequest& r) { return HttpResponse::ServeRange(r, content); });
  // Range ends are inclusive, so "10-19" is 10 bytes. An end past the content is clipped:
  // "995-5000" yields the last 5 bytes, the same as "-5". "1000-" starts just after the last byte,
  // 999, and "20-10" runs backwards, so both give 416.
  struct Case {
    std::string range;
    long status;
    std::string body;
  } cases[] = {
      {"", 200, content},
      {"10-19", 206, content.substr(10, 10)},
      {"990-", 206, content.substr(990)},
      {"995-5000", 206, content.substr(995)},
      {"-5", 206, content.substr(995)},
      {"1000-", 416, ""},
      {"20-10", 416, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    FetchOptions o;
    o.range = c.range;
    Fetched f = Fetch(server.Url("/file"), o);
    EXPECT_EQ(f.status, c.status);
    // The body of a 416 reply is left open.
    if (c.status != 416) {
      EXPECT_EQ(f.body, c.body);
    }
  }
  FetchOptions head;
  head.method = "HEAD";
  Fetched f = Fetch(server.Url("/file"), head);
  EXPECT_EQ(f.code, CURLE_OK);
  EXPECT_NE(f.headers.find("Content-Length: 1000"), std::string::npos);
}

TEST(LoopbackHttpServer, KeepsConnectionsAlive) {
  LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse::Text(200, "k"); });
  // One handle serves all three requests because curl keeps its connection open between them;
  // Fetch would connect anew each time.
  CURL* h = curl_easy_init();
  std::string sink;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  for (int i = 0; i < 3; ++i) {
    curl_easy_setopt(h, CURLOPT_URL, server.Url("/k").c_str());
    EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
  }
  curl_easy_cleanup(h);
  EXPECT_EQ(sink, "kkk");
  EXPECT_EQ(server.ConnectionCount(), 1);
  for (const auto& r : server.Requests()) EXPECT_EQ(r.connection, 1);
}

TEST(LoopbackHttpServer, TlsWithTestCertificates) {
  struct Case {
    LoopbackHttpServer::Certificate cert;
    CURLcode expected;
  } cases[] = {
      {LoopbackHttpServer::Certificate::kValid, CURLE_OK},
      {LoopbackHttpServer::Certificate::kExpired, CURLE_PEER_FAILED_VERIFICATION},
      {LoopbackHttpServer::Certificate::kWrongHost, CURLE_PEER_FAILED_VERIFICATION},
      {LoopbackHttpServer::Certificate::kUntrusted, CURLE_PEER_FAILED_VERIFICATION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.cert));
    LoopbackHttpServer::Options options;
    options.tls = true;
    options.certificate = c.cert;
    LoopbackHttpServer server(
        [](const HttpRequest& r) { return HttpResponse::Text(200, r.tls ? "secure" : "plain"); },
        options);
    // With an empty path Fetch would leave curl on its default CA store, and the bad certificates
    // would then fail for an unrelated reason.
    ASSERT_FALSE(server.CaFile().empty());
    EXPECT_EQ(server.BaseUrl().rfind("https://127.0.0.1:", 0), 0u);
    FetchOptions o;
    o.caFile = server.CaFile();
    Fetched f = Fetch(server.Url("/t"), o);
    EXPECT_EQ(f.code, c.expected) << curl_easy_strerror(f.code);
    if (c.expected == CURLE_OK) {
      EXPECT_EQ(f.body, "secure");
    }
  }
  // The host name form works too.
  LoopbackHttpServer::Options options;
  options.tls = true;
  LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse::Text(200, "ok"); },
                            options);
  FetchOptions o;
  o.caFile = server.CaFile();
  Fetched f = Fetch("https://localhost:" + std::to_string(server.port()) + "/", o);
  EXPECT_EQ(f.code, CURLE_OK);
}

// Returns the subject of the first certificate in the file as one line, or an empty string when
// the file cannot be opened or parsed.
std::string SubjectOf(const std::string& pemFile) {
  FILE* f = std::fopen(pemFile.c_str(), "rb");
  if (!f) return {};
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return {};
  // Given a null buffer, OpenSSL allocates the text itself, so it must be released with
  // OPENSSL_free.
  char* text = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
  std::string out = text ? text : "";
  OPENSSL_free(text);
  X509_free(cert);
  return out;
}

TEST(LoopbackHttpServer, AKeptCaIsMadeOncePerFolderPrivatelyAndEachFolderHasItsOwnSubject) {
  lumo::test::TempDir dir;
  // The server is destroyed when this returns, so a second call with the same folder can only get
  // the same CA from what was kept on disk.
  auto serve = [](const std::string& folder, std::string& caPem) {
    LoopbackHttpServer::Options options;
    options.tls = true;
    options.tlsFolder = folder;
    LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse::Text(200, "ok"); },
                              options);
    caPem = lumo::test::TempDir::Read(server.CaFile());
    FetchOptions o;
    o.caFile = server.CaFile();
    return Fetch(server.Url("/"), o).code;
  };
  std::string first, again, other;
  EXPECT_EQ(serve(dir.File("a"), first), CURLE_OK);
  EXPECT_EQ(serve(dir.File("a"), again), CURLE_OK);
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(again, first);
  for (const char* file : {"ca-key.pem", "server-key.pem", "ca.pem", "server.pem"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.File(std::string("a/") + file).c_str(), &st), 0) << file;
    // The mask drops the file type bits. Certificates as well as keys must be readable and
    // writable by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  EXPECT_EQ(serve(dir.File("b"), other), CURLE_OK);
  EXPECT_NE(SubjectOf(dir.File("a/ca.pem")), SubjectOf(dir.File("b/ca.pem")));
}

TEST(LoopbackHttpServer, BoundsOpenConnections) {
  LoopbackHttpServer::Options options;
  options.maxConnections = 1;
  LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse::Text(200, "ok"); },
                            options);
  HttpResponse stall = HttpResponse::Text(200, std::string(100, 's'));
  stall.stallAfterBodyBytes = 10;
  server.Enqueue(stall);
  Fetched first;
  std::thread holder([&] { first = Fetch(server.Url("/hold")); });
  // Without this wait the second fetch could take the only slot and the queued stall, and block
  // this thread before it reaches ReleaseStalls.
  EXPECT_TRUE(lumo::test::WaitUntil([&] { return server.RequestCount() != 0; },
                                    std::chrono::seconds(30), "the held request to be recorded"));
  Fetched second = Fetch(server.Url("/more"));
  EXPECT_NE(second.code, CURLE_OK);
  server.ReleaseStalls();
  holder.join();
  EXPECT_EQ(first.code, CURLE_OK);
  // The refused connection left no recorded request.
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(LoopbackHttpServer, RefusesOversizedBodies) {
  LoopbackHttpServer::Options options;
  options.maxBodyBytes = 100;
  LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse::Text(200, "ok"); },
                            options);
  FetchOptions o;
  o.post = true;
  // One byte over the limit. The client must see a failed transfer, as an HTTP error status alone
  // would still give CURLE_OK, and the request must not be recorded.
  o.body = std::string(101, 'x');
  Fetched f = Fetch(server.Url("/big"), o);
  EXPECT_NE(f.code, CURLE_OK);
  EXPECT_EQ(server.RequestCount(), 0u);
}

}  // namespace
}  // namespace lumo::cloudsim
