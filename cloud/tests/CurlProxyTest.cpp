// The libcurl transport and its downloads against real loopback servers.
#include "cloud/CurlProxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "cloud/external/envelope/envelope.pb.h"
#include "port/File.h"
#include "testsupport/FakeClock.h"
#include "cloudsim/LoopbackCloudService.h"
#include "cloudsim/LoopbackHttpServer.h"
#include "testsupport/TempDir.h"

namespace TMClient {
namespace {

using lumo::cloudsim::HttpRequest;
using lumo::cloudsim::HttpResponse;
using lumo::cloudsim::LoopbackHttpServer;

// Fills a string from a linear congruential generator with a fixed seed, so each run gets the same
// bytes and a shorter result is a prefix of a longer one. The unsigned arithmetic wraps at 32 bits
// by definition, and the top byte is used because the low bits of such a generator repeat quickly.
// Data that lands at the wrong offset therefore shows up in a comparison.
std::string Content(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Records progress; asks to stop at a given report.
using Report = std::pair<int64_t, int64_t>;  // (expected total, so far)

struct Recorder : CallbackBase {
  int stopAt = 0;
  std::vector<Report> reports;
  std::string contentType;
  bool DownloadingProgress(int64_t expected, int64_t soFar) override {
    reports.emplace_back(expected, soFar);
    // Returning true asks the transport to stop. This happens at exactly the stopAt-th report, and
    // a stopAt of 0 lets the transfer run to its end. The count includes reports from earlier
    // transfers made with the same recorder.
    return stopAt > 0 && static_cast<int>(reports.size()) == stopAt;
  }
  void ContentTypeReceived(int, const std::string& type) override { contentType = type; }
};

// The request body decides where the parameters go. With an empty body they become the form,
// sorted by name and percent-encoded; with a body they become headers and the body is sent
// untouched.
TEST(CurlProxy, PostSendsParametersAsHeadersOrAsTheForm) {
  LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse::Text(200, "ok"); });
  CurlProxy proxy;
  CallbackBase plain;
  std::ostringstream out;

  ASSERT_EQ(proxy.post(server.Url("/form"), "", {{"b", "2"}, {"a", "x y"}}, out, plain, "").Code(),
            1000);
  // The length is given explicitly because the text holds a zero byte; built from the literal
  // alone, the string would end after "env".
  const std::string binary("env\0elope\x01", 10);
  ASSERT_EQ(proxy
                .post(server.Url("/env"), "",
                      {{"Content-Type", "application/octet-stream"},
                       {"Tm-Command", "GetSchools"},
                       {"Tm-Model", ""}},
                      out, plain, binary)
                .Code(),
            1000);
  ASSERT_EQ(proxy.post(server.Url("/hdr"), "", {{"Tm-Model", "Desk"}}, out, plain, binary).Code(),
            1000);
  // 3 MiB is large enough for libcurl to add "Expect: 100-continue" to a post by itself. The loop
  // over the requests below checks that this header is suppressed.
  const std::string big(3u << 20, 'b');
  ASSERT_EQ(proxy.post(server.Url("/big"), "", {}, out, plain, big).Code(), 1000);

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].body, "a=x%20y&b=2");
  EXPECT_FALSE(reqs[0].Header("Content-Type"));
  EXPECT_FALSE(reqs[0].Header("Tm-Model"));

  EXPECT_EQ(reqs[1].body, binary);
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(reqs[1].Header("Tm-Command"), "GetSchools");
  // libcurl drops a header written as a name, a colon and no value, so an empty value needs
  // special handling to arrive at all. The comparison fails for a missing header as well as for a
  // non-empty one.
  EXPECT_EQ(reqs[1].Header("Tm-Model"), "");  // present, empty

  // This post named no Content-Type of its own and still gets the form type, whereas the pure form
  // post above goes out without the header.
  EXPECT_EQ(reqs[2].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[2].Header("Tm-Model"), "Desk");
  for (const auto& r : reqs) {
    EXPECT_FALSE(r.Header("Expect"));
    EXPECT_EQ(r.method, "POST");
  }
  EXPECT_EQ(reqs[3].body.size(), big.size());
}

TEST(CurlProxy, GetAddsTheQueryAndKeepsErrorBodies) {
  // The server echoes the request target, so the output stream shows exactly how the address and
  // the query were joined.
  LoopbackHttpServer server([](const HttpRequest& r) {
    if (r.path == "/missing") return HttpResponse::Text(404, "<html>gone</html>");
    return HttpResponse::Text(200, r.target);
  });
  CurlProxy proxy;
  proxy.setUserAgent("TM", "Desk", "1.2.3", "77");
  EXPECT_EQ(proxy.getUserAgent(), "TM ClientAPI CPP/1.0.1.554 (TM;Desk;1.2.3;77)");
  CallbackBase plain;
  std::ostringstream a, b, c, d;
  EXPECT_EQ(proxy.get(server.Url("/p"), "", {{"q", "1"}}, a, plain, "").Code(), 1000);
  EXPECT_EQ(a.str(), "/p?q=1");
  // The address already has a query, so the parameter is appended with "&"; the plain address
  // before it got a "?".
  EXPECT_EQ(proxy.get(server.Url("/p?x=0"), "", {{"q", "1"}}, b, plain, "").Code(), 1000);
  EXPECT_EQ(b.str(), "/p?x=0&q=1");
  EXPECT_EQ(proxy.getNoCache(server.Url("/p"), "", {}, c).Code(), 1000);
  EXPECT_EQ(c.str(), "/p");

  // A 404 is reported through the return code, but the page is still written to the caller's
  // stream, so a stream with content is no sign of success.
  ReturnCode r = proxy.get(server.Url("/missing"), "", {}, d, plain, "");
  EXPECT_EQ(r.Code(), kReturnCode_HTTP4xxClientErrorException);
  EXPECT_EQ(r.GetInfoText(), "getWithFlags request failed");
  EXPECT_EQ(d.str(), "<html>gone</html>");

  auto reqs = server.Requests();
  EXPECT_EQ(reqs[0].Header("User-Agent"), "TM ClientAPI CPP/1.0.1.554 (TM;Desk;1.2.3;77)");
  EXPECT_EQ(reqs[2].Header("Pragma"), "no-cache");

  // No length limit on the address.
  std::string longPath = "/" + std::string(700, 'L');
  std::ostringstream e;
  EXPECT_EQ(proxy.get(server.Url(longPath), "", {}, e, plain, "").Code(), 1000);
  EXPECT_EQ(e.str(), longPath);
}

TEST(CurlProxy, ProgressInBlocksCancelAndNetworkStop) {
  const std::string body = Content(5000);
  LoopbackHttpServer server([&](const HttpRequest& r) {
    HttpResponse resp = HttpResponse::Text(200, body);
    if (r.path == "/chunked") resp.chunkSize = 700;
    return resp;
  });
  CurlProxy proxy;

  Recorder all;
  std::ostringstream out;
  EXPECT_EQ(proxy.get(server.Url("/plain"), "", {}, out, all, "").Code(), 1000);
  EXPECT_TRUE(out.str() == body);
  // 5000 bytes make nine full blocks, 4608 bytes, and a last one of 392, hence ten reports. The
  // second number of a report is a running total, not the size of the block.
  ASSERT_EQ(all.reports.size(), 10u);  // 512-byte blocks
  EXPECT_EQ(all.reports[0], Report(5000, 512));
  EXPECT_EQ(all.reports.back(), Report(5000, 5000));

  Recorder unsized;
  std::ostringstream out2;
  EXPECT_EQ(proxy.get(server.Url("/chunked"), "", {}, out2, unsized, "").Code(), 1000);
  EXPECT_TRUE(out2.str() == body);
  ASSERT_FALSE(unsized.reports.empty());
  // A chunked answer has no Content-Length, so the expected total is unknown and is passed on as
  // -1.
  EXPECT_EQ(unsized.reports[0].first, -1);

  Recorder cancel;
  cancel.stopAt = 1;
  std::ostringstream out3;
  ReturnCode r = proxy.post(server.Url("/post"), "", {}, out3, cancel, "x");
  EXPECT_EQ(r.Code(), kReturnCode_DownloadCanceled);
  EXPECT_EQ(r.GetInfoText(), "canceled by client app");
  // The first block is already in the stream when the callback is asked, so cancelling at the
  // first report leaves 512 bytes behind and not an empty stream.
  EXPECT_TRUE(out3.str() == body.substr(0, 512));

  // The network goes down while the third block is read.
  std::atomic<bool> enabled{true};
  proxy.setNetworkCheck([&] { return enabled.load(); });
  struct StopOnThird : CallbackBase {
    std::atomic<bool>* enabled;
    int n = 0;
    bool DownloadingProgress(int64_t, int64_t) override {
      // The flag drops inside the third report, after that block was written. The transfer then
      // stops before a fourth, which gives 3 * 512 = 1536 bytes. Returning false shows that the
      // stop comes from the network check and not from the callback, and the info text differs
      // accordingly.
      if (++n == 3) *enabled = false;
      return false;
    }
  } stopper;
  // A local struct cannot use the function's local variables directly, so it gets a pointer to the
  // flag.
  stopper.enabled = &enabled;
  std::ostringstream out4;
  r = proxy.get(server.Url("/plain"), "", {}, out4, stopper, "");
  EXPECT_EQ(r.Code(), kReturnCode_DownloadCanceled);
  EXPECT_EQ(r.GetInfoText(), "canceled due to global NetworkStopEvent");
  EXPECT_EQ(out4.str().size(), 3u * 512);

  // sendData does not look at the network state.
  std::ostringstream out5;
  // The flag is still false from the step before, so a get would be stopped here. The order
  // matters: with the network enabled again this call would prove nothing.
  EXPECT_EQ(proxy.sendData(server.Url("/data"), "", "payload", "text/plain", out5).Code(), 1000);
  EXPECT_TRUE(out5.str() == body);
  EXPECT_EQ(server.Requests().back().Header("Content-Type"), "text/plain");
}

TEST(CurlProxy, BrokenAnswersAreFailures) {
  LoopbackHttpServer server;
  CurlProxy proxy;
  CallbackBase plain;

  // The answer announces 4000 bytes and the connection closes after 1500. The status is 200, so
  // only the missing length reveals the failure.
  HttpResponse cut = HttpResponse::Text(200, Content(4000));
  cut.cutAfterBodyBytes = 1500;
  server.Enqueue(cut);
  std::ostringstream a;
  ReturnCode r = proxy.get(server.Url("/cut"), "", {}, a, plain, "");
  EXPECT_EQ(r.Code(), kReturnCode_NetworkException);
  EXPECT_TRUE(r.IsError());

  HttpResponse nothing;
  nothing.closeWithoutReply = true;
  server.Enqueue(nothing);
  std::ostringstream b;
  EXPECT_EQ(proxy.post(server.Url("/nothing"), "", {}, b, plain, "x").Code(),
            kReturnCode_NetworkException);

  // Nobody listens on a stopped server's port.
  const std::string url = server.Url("/gone");
  server.Stop();
  std::ostringstream c;
  r = proxy.get(url, "", {}, c, plain, "");
  EXPECT_EQ(r.Code(), kReturnCode_NetworkException);
  // Although libcurl does the transfer, the native code is a WinInet error number. WinInetErrorFor
  // is the translation, and the lines below check it directly with given codes, without any
  // connection.
  EXPECT_EQ(r.GetNativeCode(), 12029);
  EXPECT_EQ(CurlProxy::WinInetErrorFor(28, 0), 12002);
  EXPECT_EQ(CurlProxy::WinInetErrorFor(6, 0), 12007);
  EXPECT_EQ(CurlProxy::WinInetErrorFor(60, 10), 12037);
}

TEST(CurlProxy, RedirectsAreFollowedAndBounded) {
  LoopbackHttpServer server;
  // The handler is set after construction because it calls server.Url to build an absolute
  // Location. The other redirects use relative ones, so both forms are covered.
  server.SetHandler([&](const HttpRequest& r) {
    auto redirect = [&](int status, const std::string& to) {
      HttpResponse resp = HttpResponse::Text(status, "");
      resp.headers.emplace_back("Location", to);
      return resp;
    };
    if (r.path == "/a") return redirect(302, "/b");
    if (r.path == "/b") return redirect(301, server.Url("/c"));
    if (r.path == "/t") return redirect(307, "/c");
    if (r.path == "/x") return redirect(302, "/y");
    if (r.path == "/y") return redirect(302, "/x");
    return HttpResponse::Text(200, "end " + r.path);
  });
  CurlProxy proxy;
  std::string location;
  // Makes one hop only: /a answers with the relative "/b", which is resolved against the requested
  // address. When there is no redirect, as for /c, the location is the address itself. The 307 of
  // /t is treated the same way here and is not reported as a redirect.
  EXPECT_EQ(proxy.hitUrlAndGetRedirectLocation(server.Url("/a"), location).Code(), 1000);
  EXPECT_EQ(location, server.Url("/b"));
  EXPECT_EQ(proxy.hitUrlAndGetRedirectLocation(server.Url("/c"), location).Code(), 1000);
  EXPECT_EQ(location, server.Url("/c"));
  EXPECT_EQ(proxy.hitUrlAndGetRedirectLocation(server.Url("/t"), location).Code(), 1000);
  EXPECT_EQ(location, server.Url("/t"));

  std::string final;
  // Unlike the single hop above, this goes on from /a through /b to /c and returns the last
  // address.
  EXPECT_EQ(proxy.followRedirects(server.Url("/a"), final).Code(), 1000);
  EXPECT_EQ(final, server.Url("/c"));
  const size_t before = server.RequestCount();
  // An address that is not http comes back unchanged and counts as success. The request count
  // taken before the call shows that nothing was sent.
  EXPECT_EQ(proxy.followRedirects("ftp://example.invalid/f", final).Code(), 1000);
  EXPECT_EQ(final, "ftp://example.invalid/f");
  EXPECT_EQ(server.RequestCount(), before);
  // /x and /y point at each other, so only a limit on the number of hops ends this call, and
  // reaching it is reported as a network failure.
  EXPECT_EQ(proxy.followRedirects(server.Url("/x"), final).Code(), kReturnCode_NetworkException);

  CallbackBase plain;
  std::ostringstream out;
  EXPECT_EQ(proxy.get(server.Url("/a"), "", {}, out, plain, "").Code(), 1000);
  EXPECT_EQ(out.str(), "end /c");
  std::ostringstream loop;
  EXPECT_EQ(proxy.get(server.Url("/x"), "", {}, loop, plain, "").Code(),
            kReturnCode_NetworkException);

  // The base transport answers 1009 and makes no request.
  struct Bare : CurlProxy {
    ReturnCode hitUrlAndGetRedirectLocation(const std::string& u, std::string& l) override {
      // CurlProxy overrides this method, so the base version is reached by naming Proxy
      // explicitly.
      return Proxy::hitUrlAndGetRedirectLocation(u, l);
    }
  } bare;
  EXPECT_EQ(bare.hitUrlAndGetRedirectLocation(server.Url("/a"), location).Code(), 1009);
}

TEST(CurlProxy, TlsWithTheTestCa) {
  LoopbackHttpServer plainServer(
      [](const HttpRequest&) { return HttpResponse::Text(200, "plain"); });
  // Each row pairs a server certificate with the code a simple get must return. An expired
  // certificate has its own code, 1033, while a wrong host and an unknown issuer share 1017.
  struct Case {
    LoopbackHttpServer::Certificate cert;
    int32_t code;
  } cases[] = {{LoopbackHttpServer::Certificate::kValid, 1000},
               {LoopbackHttpServer::Certificate::kExpired, 1033},
               {LoopbackHttpServer::Certificate::kWrongHost, 1017},
               {LoopbackHttpServer::Certificate::kUntrusted, 1017}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.cert));
    LoopbackHttpServer::Options options;
    options.tls = true;
    options.certificate = c.cert;
    LoopbackHttpServer server(
        [&](const HttpRequest& r) {
          if (r.path == "/down") {
            HttpResponse resp = HttpResponse::Text(302, "");
            resp.headers.emplace_back("Location", plainServer.Url("/"));
            return resp;
          }
          return HttpResponse::Text(200, "secure");
        },
        options);
    CurlProxy::Settings settings;
    // Trust comes from the CA file of the test server, so the valid certificate passes without
    // touching the machine's own certificate store.
    settings.caFile = server.CaFile();
    CurlProxy proxy(settings);
    CallbackBase plain;
    std::ostringstream out;
    EXPECT_EQ(proxy.get(server.Url("/"), "", {}, out, plain, "").Code(), c.code);
    if (c.code == 1000) {
      EXPECT_EQ(out.str(), "secure");
      // No step down from https to http.
      std::ostringstream down;
      EXPECT_NE(proxy.get(server.Url("/down"), "", {}, down, plain, "").Code(), 1000);
      // The error code alone would not show when the transfer stopped. A count of zero on the
      // plain server proves that the redirect was refused before any request left unencrypted.
      EXPECT_EQ(plainServer.RequestCount(), 0u);
      std::string final;
      EXPECT_NE(proxy.followRedirects(server.Url("/down"), final).Code(), 1000);
      EXPECT_EQ(plainServer.RequestCount(), 0u);
    }
  }
}

TEST(CurlProxy, CookiesAreSharedBetweenRequests) {
  LoopbackHttpServer server([](const HttpRequest& r) {
    // The server sends back the Cookie header it received, so the second body shows what the proxy
    // added by itself. The two gets share nothing but the proxy object, which must therefore keep
    // the cookie between them.
    HttpResponse resp = HttpResponse::Text(200, r.Header("Cookie").value_or(""));
    if (r.path == "/set") resp.headers.emplace_back("Set-Cookie", "session=abc123; Path=/");
    return resp;
  });
  CurlProxy proxy;
  CallbackBase plain;
  std::ostringstream a, b;
  ASSERT_EQ(proxy.get(server.Url("/set"), "", {}, a, plain, "").Code(), 1000);
  ASSERT_EQ(proxy.get(server.Url("/echo"), "", {}, b, plain, "").Code(), 1000);
  EXPECT_EQ(b.str(), "session=abc123");
  EXPECT_EQ(proxy.getCookie(server.Url("/x"), "session"), "abc123");
  EXPECT_EQ(proxy.getCookie(server.Url("/x"), "other"), "");
}

TEST(CurlProxy, EnvelopePostReachesTheCloudService) {
  lumo::cloudsim::LoopbackCloudService cloud;
  cloud.On("GetUTCTime", [](const lumo::cloudsim::CloudRequest& r) {
    EXPECT_EQ(r.http.Header("Tm-Model"), "");
    EXPECT_EQ(r.http.Header("Tm-Swversion"), "");
    // The explicit length of 2 fixes the payload to these two bytes, and each thread below
    // compares its reply with the same two bytes.
    return lumo::cloudsim::CloudReply::WithPayloadBytes(std::string("\x08\x2a", 2));
  });
  envelope::EnvelopeRequestV1 e;
  e.set_command("GetUTCTime");
  e.set_version(1);
  e.set_payload("");
  e.set_deviceversion("1.8.0");
  std::string body = e.SerializePartialAsString();
  CurlProxy proxy;
  CallbackBase plain;
  // Several threads share the one transport.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    // Every thread has its own stream and reply, while the proxy, the callback and the request
    // body are shared. Successes are only counted here and checked after the join; a failure in
    // one thread would leave the count below four.
    threads.emplace_back([&] {
      std::ostringstream out;
      ReturnCode r = proxy.post(
          cloud.EndpointUrl(), "",
          {{"Tm-Swversion", ""}, {"Tm-Model", ""}, {"Tm-Command", "GetUTCTime"}}, out, plain, body);
      envelope::EnvelopeResponseV1 reply;
      if (r.Code() == 1000 && reply.ParsePartialFromString(out.str()) &&
          reply.payload() == std::string("\x08\x2a", 2))
        ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  auto reqs = cloud.RequestsFor("GetUTCTime");
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_TRUE(reqs[0].headerProblems.empty());
  EXPECT_EQ(reqs[0].http.Header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST(ProxyHolder, KeepsTheFirstProxy) {
  // The holder is the process's: a client started by an earlier test may have registered first,
  // and what is registered here stays registered, so it must outlive the test.
  static CurlProxy first, second;
  ProxyHolder* holder = ProxyHolder::GetInstance();
  ASSERT_NE(holder, nullptr);
  Proxy* const earlier = holder->GetProxy();
  holder->SetProxy(&first);
  holder->SetProxy(&second);
  // Whichever proxy was registered first wins: the one from before this test if there was one,
  // otherwise `first`. The call with `second` must have no effect in either case.
  EXPECT_EQ(holder->GetProxy(), earlier ? earlier : &first);
}

TEST(CElapseCheck, LogsOnlyAboveTheThreshold) {
  lumo::test::FakeClock clock(lumo::test::FakeClock::Mode::kManual);
  // The limit itself does not count as exceeded: 2000 ms passes and 2001 ms does not. The second
  // check is created after the first advance, so it measures 2001 and not 4001.
  CElapseCheck exact("x", 2000, clock);
  clock.Advance(std::chrono::milliseconds(2000));
  EXPECT_EQ(exact.Finish(), 2000);
  EXPECT_FALSE(exact.Exceeded());
  CElapseCheck over("y", 2000, clock);
  clock.Advance(std::chrono::milliseconds(2001));
  EXPECT_EQ(over.Finish(), 2001);
  EXPECT_TRUE(over.Exceeded());
}

// --- downloads -----------------------------------------------------------------------------

struct Sink {
  std::string bytes;
  // A plain function with a context pointer, as the download calls expect. The pointer must be a
  // Sink that lives until the download returns. Bytes are appended in the order of the calls, so a
  // chunk delivered twice or out of order spoils the comparison.
  static ReturnCode Write(const char* data, size_t n, void* p) {
    static_cast<Sink*>(p)->bytes.append(data, n);
    return ReturnCode(kReturnCode_OK);
  }
};

TEST(CurlDownload, RangeHeaderNamesAndErrorBodies) {
  const std::string content = Content(1000);
  LoopbackHttpServer server([&](const HttpRequest& r) {
    if (r.path == "/missing") return HttpResponse::Text(404, "no such book");
    HttpResponse resp = HttpResponse::ServeRange(r, content, "application/epub+zip");
    if (r.path == "/named")
      resp.headers.emplace_back("Content-Disposition", "attachment; filename=\"x.y.pdf\"");
    if (r.path == "/evil")
      resp.headers.emplace_back("Content-Disposition", "attachment; filename=a.epub/../../x");
    return resp;
  });
  lumo::test::TempDir dir;
  CurlProxy proxy;
  Recorder cb;
  std::ostringstream err;

  DownloadRequest ranged;
  Sink sink;
  // The two numbers are a start and a length, but the end of the range is start plus length,
  // inclusive. 100 and 50 become "bytes=100-150", which is 51 bytes and not 50. The total of 1000
  // is the size of the whole file, not of the range.
  ASSERT_EQ(proxy.download(server.Url("/r"), {}, cb, ranged, err, 100, 50, {}, &Sink::Write, &sink)
                .Code(),
            1000);
  EXPECT_EQ(server.Requests().back().Header("Range"), "bytes=100-150");
  EXPECT_EQ(sink.bytes, content.substr(100, 51));
  EXPECT_EQ(ranged.getRangeStart(), 100u);
  EXPECT_EQ(ranged.getRangeEnd(), 150u);
  EXPECT_EQ(ranged.getTotalSize(), 1000u);
  EXPECT_EQ(cb.contentType, "application/epub+zip");

  DownloadRequest named;
  named.setSuggestedFileName(dir.File("b"));
  // A start and length of 0 ask for the whole file. The suggested name has no extension, so it
  // takes the one after the last dot of the server's name: "x.y.pdf" turns "b" into "b.pdf".
  ASSERT_EQ(proxy.download(server.Url("/named"), {}, cb, named, err, 0, 0).Code(), 1000);
  EXPECT_EQ(named.getServerFileName(), "x.y.pdf");
  EXPECT_EQ(named.getFileName(), dir.File("b.pdf"));
  EXPECT_EQ(lumo::test::TempDir::Read(dir.File("b.pdf")), content);
  EXPECT_EQ(named.getTotalSize(), 1000u);

  // A server name whose "extension" is a path gives none.
  DownloadRequest evil;
  evil.setSuggestedFileName(dir.File("c"));
  // The last dot of "a.epub/../../x" is followed by "/x". Appending that to the suggested name
  // would lead to another directory, so the name stays "c".
  ASSERT_EQ(proxy.download(server.Url("/evil"), {}, cb, evil, err, 0, 0).Code(), 1000);
  EXPECT_EQ(evil.getFileName(), dir.File("c"));

  // An older, longer file of that name does not keep its tail.
  dir.Write("d", std::string(5000, 'z'));
  DownloadRequest over;
  over.setSuggestedFileName(dir.File("d"));
  ASSERT_EQ(proxy.download(server.Url("/plain"), {}, cb, over, err, 0, 0).Code(), 1000);
  EXPECT_EQ(lumo::test::TempDir::Read(dir.File("d")), content);

  DownloadRequest missing;
  missing.setSuggestedFileName(dir.File("m"));
  std::ostringstream page;
  // The error page goes to the error stream and not to the target. No file named "m" may appear,
  // or a caller could take the page for the book.
  EXPECT_EQ(proxy.download(server.Url("/missing"), {}, cb, missing, page, 0, 0).Code(),
            kReturnCode_HTTP4xxClientErrorException);
  EXPECT_EQ(page.str(), "no such book");
  EXPECT_FALSE(TMUtil::GetFileAttributesUtf8(dir.File("m")));

  // No writer and no file to write to: the bytes would be lost.
  DownloadRequest nowhere;
  EXPECT_NE(proxy.download(server.Url("/plain"), {}, cb, nowhere, err, 0, 0).Code(), 1000);
}

TEST(CurlDownload, SizeComesOnlyFromSuccess) {
  LoopbackHttpServer server([](const HttpRequest& r) {
    if (r.path == "/missing") return HttpResponse::Text(404, "not here at all");
    HttpResponse resp = HttpResponse::Text(200, std::string(777, 'a'));
    resp.headers.emplace_back("Content-Disposition", "attachment; filename=book.epub");
    return resp;
  });
  CurlProxy proxy;
  DownloadRequest req;
  // The size is asked for with HEAD, so no content is transferred, and the server's file name is
  // picked up from the same answer.
  EXPECT_EQ(proxy.getDownloadSize(server.Url("/book"), &req).Code(), 1000);
  EXPECT_EQ(req.getTotalSize(), 777u);
  EXPECT_EQ(req.getServerFileName(), "book.epub");
  EXPECT_EQ(server.Requests().back().method, "HEAD");

  DownloadRequest missing;
  EXPECT_EQ(proxy.getDownloadSize(server.Url("/missing"), &missing).Code(),
            kReturnCode_HTTP4xxClientErrorException);
  // The 404 answer has a page with a length of its own. That length must not be taken for the size
  // of the book, so the total stays 0.
  EXPECT_EQ(missing.getTotalSize(), 0u);
  EXPECT_EQ(proxy.getDownloadSize(server.Url("/book"), nullptr).Code(),
            kReturnCode_IllegalArgumentException);
}

// The server stops after 3000 bytes in both cases. The whole download lacks 7000 of its 10000
// bytes, and the range 0-5000 lacks 2001 of its 5001. Both must fail although bytes were
// delivered.
TEST(CurlDownload, CutAnswerIsAFailure) {
  const std::string content = Content(10000);
  lumo::cloudsim::LoopbackCloudService cloud;
  HttpResponse cut;
  cut.cutAfterBodyBytes = 3000;
  cloud.ServeContent("/cut", content, true, cut);
  lumo::test::TempDir dir;
  CurlProxy proxy;
  CallbackBase plain;
  std::ostringstream err;
  DownloadRequest req;
  req.setSuggestedFileName(dir.File("cut"));
  EXPECT_EQ(proxy.download(cloud.Url("/cut"), {}, plain, req, err, 0, 0).Code(),
            kReturnCode_NetworkException);
  Sink sink;
  DownloadRequest ranged;
  EXPECT_EQ(
      proxy.download(cloud.Url("/cut"), {}, plain, ranged, err, 0, 5000, {}, &Sink::Write, &sink)
          .Code(),
      kReturnCode_NetworkException);
}

struct ChunkedFixture : ::testing::Test {
  lumo::test::TempDir dir;
  lumo::test::FakeClock clock;
  CurlProxy proxy;
  Recorder cb;
  std::ostringstream err;
  // Waits between retries run on the fake clock, so the tests can measure them without spending
  // the time. The clock is declared before the proxy and is thus destroyed after it, which keeps
  // the proxy's pointer valid.
  ChunkedFixture() { proxy.setClock(&clock); }

  std::vector<std::string> Ranges(const LoopbackHttpServer& server) {
    std::vector<std::string> out;
    // A request without a Range header is listed as "-", so it keeps its place in the order and
    // stands out in a comparison.
    for (const auto& r : server.Requests()) out.push_back(r.Header("Range").value_or("-"));
    return out;
  }
};

TEST_F(ChunkedFixture, WholeFileInRangesThenMovedIntoPlace) {
  // The shift binds tighter than the "|", so this is 3145728 + 12345 = 3158073 bytes. The odd size
  // makes the last chunk a partial one.
  const std::string content = Content(3u << 20 | 12345);
  LoopbackHttpServer server(
      [&](const HttpRequest& r) { return HttpResponse::ServeRange(r, content); });
  DownloadRequest req;
  req.setSuggestedFileName(dir.File("book"));
  req.setPartialFileName(dir.File("book.part"));
  ASSERT_EQ(
      proxy.chunkedDownload(server.Url("/f"), {}, cb, req, err, 0, 0, {}, nullptr, nullptr).Code(),
      1000);
  EXPECT_TRUE(lumo::test::TempDir::Read(dir.File("book")) == content);
  EXPECT_FALSE(TMUtil::GetFileAttributesUtf8(dir.File("book.part")));
  EXPECT_EQ(req.getBytesDownloaded(), req.getTotalSize());
  EXPECT_EQ(req.getTotalSize(), content.size());
  auto ranges = Ranges(server);
  ASSERT_EQ(ranges.size(), 3u);
  // The first chunk reaches 2 MiB past its start and the later ones 1 MiB, both ends inclusive, so
  // they hold one byte more than that. Each start is the previous end plus one: 2097152 is
  // followed by 2097153. The third range runs past the end of the file and is answered with the
  // remaining 12343 bytes, which completes the download.
  EXPECT_EQ(ranges[0], "bytes=0-2097152");
  EXPECT_EQ(ranges[1], "bytes=2097153-3145729");
  EXPECT_EQ(ranges[2], "bytes=3145730-4194306");
}

TEST_F(ChunkedFixture, PartialFileResumesWithTwoReplayedChunks) {
  const std::string content = Content(5u << 20);
  LoopbackHttpServer server(
      [&](const HttpRequest& r) { return HttpResponse::ServeRange(r, content); });
  dir.Write("book.part", content.substr(0, 3670016));  // 3.5 MiB
  DownloadRequest req;
  req.setSuggestedFileName(dir.File("book"));
  req.setPartialFileName(dir.File("book.part"));
  Sink sink;
  ASSERT_EQ(proxy.chunkedDownload(server.Url("/f"), {}, cb, req, err, 0, 0, {}, &Sink::Write, &sink)
                .Code(),
            1000);
  // The replayed bytes go through the writer too, so the sink holds the whole file and not just
  // the part fetched now. The last half MiB of the partial file does not fill a chunk; it is
  // dropped and fetched again.
  EXPECT_TRUE(sink.bytes == content);
  // 0-2 MiB and 2-3 MiB came from disk; the network starts at 3 MiB.
  auto ranges = Ranges(server);
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges[0], "bytes=3145728-4194304");
  ASSERT_GE(cb.reports.size(), 2u);
  // Chunks read from disk are reported with a total of -1, since no server has named the size yet.
  // The second number is the position reached, 2 MiB and then 3 MiB.
  EXPECT_EQ(cb.reports[0], Report(-1, 2097152));
  EXPECT_EQ(cb.reports[1], Report(-1, 3145728));
  // With a writer the partial file goes once the download is complete.
  EXPECT_FALSE(TMUtil::GetFileAttributesUtf8(dir.File("book.part")));
}

TEST_F(ChunkedFixture, CompletePartialFileFinishesWithoutRefetching) {
  const std::string content = Content(3u << 20);
  LoopbackHttpServer server(
      [&](const HttpRequest& r) { return HttpResponse::ServeRange(r, content); });
  // The file is exactly the two replayed chunks, 2 MiB and 1 MiB. The next request thus starts at
  // 3145728, just past the last byte, and the answer must be understood as the end of the file and
  // not as a failed chunk. The unmoved clock shows that no retry wait took place.
  dir.Write("book.part", content);
  DownloadRequest req;
  req.setSuggestedFileName(dir.File("book"));
  req.setPartialFileName(dir.File("book.part"));
  ASSERT_EQ(
      proxy.chunkedDownload(server.Url("/f"), {}, cb, req, err, 0, 0, {}, nullptr, nullptr).Code(),
      1000);
  EXPECT_TRUE(lumo::test::TempDir::Read(dir.File("book")) == content);
  EXPECT_EQ(req.getTotalSize(), content.size());
  EXPECT_EQ(server.RequestCount(), 1u);  // one probe past the end, no retries
  EXPECT_EQ(clock.Elapsed(), std::chrono::seconds(0));
}

TEST_F(ChunkedFixture, ServerThatIgnoresRanges) {
  lumo::cloudsim::LoopbackCloudService cloud;
  // Smaller than the first chunk, so the full answer already holds everything the range asked for
  // and one request is enough.
  const std::string small = Content(1572864);  // 1.5 MiB
  const std::string large = Content(3u << 20);
  cloud.ServeContent("/small", small, false);
  cloud.ServeContent("/large", large, false);

  DownloadRequest one;
  one.setSuggestedFileName(dir.File("small"));
  one.setPartialFileName(dir.File("small.part"));
  ASSERT_EQ(proxy.chunkedDownload(cloud.Url("/small"), {}, cb, one, err, 0, 0, {}, nullptr, nullptr)
                .Code(),
            1000);
  EXPECT_TRUE(lumo::test::TempDir::Read(dir.File("small")) == small);
  EXPECT_EQ(cloud.Requests().size(), 1u);

  // Too big for one chunk: ranges refused, then one plain download.
  DownloadRequest two;
  two.setSuggestedFileName(dir.File("large"));
  two.setPartialFileName(dir.File("large.part"));
  ASSERT_EQ(proxy.chunkedDownload(cloud.Url("/large"), {}, cb, two, err, 0, 0, {}, nullptr, nullptr)
                .Code(),
            1000);
  EXPECT_TRUE(lumo::test::TempDir::Read(dir.File("large")) == large);
  EXPECT_FALSE(TMUtil::GetFileAttributesUtf8(dir.File("large.part")));
  auto all = cloud.Requests();
  // The list still contains the request for the small file, so the large one accounts for two:
  // entry 1 with a range and entry 2 without.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[1].http.Header("Range"));
  EXPECT_FALSE(all[2].http.Header("Range"));

  // With a writer the caller decides.
  Sink sink;
  DownloadRequest three;
  three.setPartialFileName(dir.File("w.part"));
  // There is no fallback to a plain download when a writer is given; the refusal is returned to
  // the caller instead.
  EXPECT_EQ(
      proxy.chunkedDownload(cloud.Url("/large"), {}, cb, three, err, 0, 0, {}, &Sink::Write, &sink)
          .Code(),
      kReturnCode_HTTPRangeNotSupported);
}

TEST_F(ChunkedFixture, FourFailuresThenSuccessAndCutChunksAreRetried) {
  const std::string content = Content(100000);
  int calls = 0;
  LoopbackHttpServer server([&](const HttpRequest& r) {
    ++calls;
    // Calls 1 to 4 fail and the fifth is served, so the download survives four failures on one
    // chunk. Together the four waits put 20 seconds on the fake clock.
    if (calls <= 4) return HttpResponse::Text(503, "busy");
    return HttpResponse::ServeRange(r, content);
  });
  DownloadRequest req;
  req.setSuggestedFileName(dir.File("f"));
  req.setPartialFileName(dir.File("f.part"));
  ASSERT_EQ(
      proxy.chunkedDownload(server.Url("/f"), {}, cb, req, err, 0, 0, {}, nullptr, nullptr).Code(),
      1000);
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(clock.Elapsed(), std::chrono::seconds(20));
  EXPECT_TRUE(lumo::test::TempDir::Read(dir.File("f")) == content);

  // Five failures: the chunk fails, the partial file stays for the next try.
  calls = -10;
  DownloadRequest fail;
  fail.setSuggestedFileName(dir.File("g"));
  fail.setPartialFileName(dir.File("g.part"));
  EXPECT_EQ(
      proxy.chunkedDownload(server.Url("/g"), {}, cb, fail, err, 0, 0, {}, nullptr, nullptr).Code(),
      kReturnCode_HTTP5xxServerErrorException);

  // A range cut mid-body is fetched again and lands at the right place.
  const std::string big = Content(3u << 20);
  int served = 0;
  Sink sink;
  LoopbackHttpServer cutting([&](const HttpRequest& r) {
    HttpResponse resp = HttpResponse::ServeRange(r, big);
    // The second request is the one for the range from 2097153 on, and it breaks off after 100000
    // bytes. With the repeat that makes three requests. The writer must get those 100000 bytes
    // neither twice nor with a gap, which the comparison with the full content checks.
    if (++served == 2) resp.cutAfterBodyBytes = 100000;
    return resp;
  });
  DownloadRequest cut;
  cut.setSuggestedFileName(dir.File("h"));
  cut.setPartialFileName(dir.File("h.part"));
  ASSERT_EQ(
      proxy.chunkedDownload(cutting.Url("/h"), {}, cb, cut, err, 0, 0, {}, &Sink::Write, &sink)
          .Code(),
      1000);
  EXPECT_EQ(sink.bytes.size(), big.size());
  EXPECT_TRUE(sink.bytes == big);
  EXPECT_EQ(served, 3);
}

TEST_F(ChunkedFixture, CancelKeepsThePartialFile) {
  const std::string content = Content(3u << 20);
  LoopbackHttpServer server(
      [&](const HttpRequest& r) { return HttpResponse::ServeRange(r, content); });
  cb.stopAt = 100;
  DownloadRequest req;
  req.setSuggestedFileName(dir.File("c"));
  req.setPartialFileName(dir.File("c.part"));
  EXPECT_EQ(
      proxy.chunkedDownload(server.Url("/c"), {}, cb, req, err, 0, 0, {}, nullptr, nullptr).Code(),
      kReturnCode_DownloadCanceled);
  const std::string part = lumo::test::TempDir::Read(dir.File("c.part"));
  ASSERT_EQ(cb.reports.size(), 100u);
  // What is on disk matches the last reported position, so everything reported before the cancel
  // was really written and a later call can resume from it.
  EXPECT_EQ(part.size(), static_cast<size_t>(cb.reports.back().second));
  EXPECT_LE(part.size(), 100u * 1024);
  EXPECT_TRUE(part == content.substr(0, part.size()));
  // A cancel has to end the chunk at once. Treated like a failed chunk, it would be requested
  // again.
  EXPECT_EQ(server.RequestCount(), 1u);  // not retried
}

// A file far larger than any test moves: only the bytes from `from` on are ever asked for, and
// each byte depends on its whole offset, so a position cut to 32 bits reads the wrong bytes.
struct FarFile {
  uint64_t from = 0;
  uint64_t size = 0;

  static char At(uint64_t offset) {
    // The upper half of the offset is mixed into the lower before the multiplication, and the top
    // byte of the product is kept. Below 4 GiB the upper half is 0, at 5 GiB it is 1, so an offset
    // and its 32-bit remainder go into the multiplication as different numbers.
    return static_cast<char>(((offset ^ (offset >> 32)) * 0x9E3779B97F4A7C15ull) >> 56);
  }
  // Both ends are inclusive, like the range header, so Bytes(7, 9) has three bytes.
  static std::string Bytes(uint64_t first, uint64_t last) {
    std::string out;
    for (uint64_t i = first; i <= last; ++i) out.push_back(At(i));
    return out;
  }
  HttpResponse Serve(const HttpRequest& r) const {
    unsigned long long a = 0, b = 0;
    auto range = r.Header("Range");
    // The missing header is tested first because the scan reads through it. A start below `from`
    // is refused: 5368709127 cut to 32 bits would be 1073741831, and the request would get a 400
    // instead of wrong data.
    if (!range || std::sscanf(range->c_str(), "bytes=%llu-%llu", &a, &b) != 2 || a < from || b < a)
      return HttpResponse::Text(400, "ranges past the start only");
    HttpResponse resp;
    // A start at or past the end gets a 416 whose Content-Range has "*" for the range but still
    // names the size, from which the client can learn it.
    if (a >= size) {
      resp.status = 416;
      resp.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return resp;
    }
    // The end is cut to the last byte of the file, so a request that reaches past it gets a
    // shorter answer, not an error.
    const uint64_t last = std::min<uint64_t>(b, size - 1);
    resp.status = 206;
    resp.headers.emplace_back(
        "Content-Range",
        "bytes " + std::to_string(a) + "-" + std::to_string(last) + "/" + std::to_string(size));
    resp.body = Bytes(a, last);
    return resp;
  }
};

// 5368709120. The 64-bit literal is needed, as 5 << 30 does not fit a 32-bit int.
constexpr uint64_t kFiveGiB = 5ull << 30;

TEST(CurlDownload, RangesAndSizesPastFourGiB) {
  const FarFile far{kFiveGiB, kFiveGiB + 1000};
  LoopbackHttpServer server([&](const HttpRequest& r) {
    if (r.method == "HEAD") {
      HttpResponse head;
      // The reply is written out by hand so that it can announce 6000000000 bytes without having
      // them. That is fine for HEAD, which carries no body, and the number is above the 32-bit
      // limit of 4294967295.
      head.raw = "HTTP/1.1 200 OK\r\nContent-Length: 6000000000\r\nConnection: close\r\n\r\n";
      return head;
    }
    return far.Serve(r);
  });
  CurlProxy proxy;
  Recorder cb;
  std::ostringstream err;

  const uint64_t start = kFiveGiB + 7;
  DownloadRequest ranged;
  Sink sink;
  ASSERT_EQ(
      proxy.download(server.Url("/far"), {}, cb, ranged, err, start, 50, {}, &Sink::Write, &sink)
          .Code(),
      1000);
  EXPECT_EQ(server.Requests().back().Header("Range"), "bytes=5368709127-5368709177");
  EXPECT_TRUE(sink.bytes == FarFile::Bytes(start, start + 50));
  EXPECT_EQ(ranged.getRangeStart(), start);
  EXPECT_EQ(ranged.getRangeEnd(), start + 50);
  EXPECT_EQ(ranged.getTotalSize(), far.size);
  ASSERT_FALSE(cb.reports.empty());
  // The two numbers have different scopes: the first is the size of the whole file, the second
  // counts only the bytes of this range, 51 for a length of 50.
  EXPECT_EQ(cb.reports.back(), Report(static_cast<int64_t>(far.size), 51));

  // A range past the end still names the file's size.
  DownloadRequest past;
  // The start equals the size, 5368710120, so the server answers 416. The call fails with that
  // status as its native code, and yet the size from the header is stored in the request.
  EXPECT_EQ(
      proxy.download(server.Url("/far"), {}, cb, past, err, far.size, 10, {}, &Sink::Write, &sink)
          .GetNativeCode(),
      416);
  EXPECT_EQ(past.getTotalSize(), far.size);

  DownloadRequest sized;
  ASSERT_EQ(proxy.getDownloadSize(server.Url("/far"), &sized).Code(), 1000);
  EXPECT_EQ(sized.getTotalSize(), 6000000000u);
}

TEST_F(ChunkedFixture, AResumeFarIntoTheFileAsksForTheRightRange) {
  // The caller's range starts at 5 GiB; its partial file already holds the first chunk and a bit.
  const uint64_t start = kFiveGiB;
  const uint64_t length = 3u << 20;
  const FarFile far{start, start + length + 1};
  LoopbackHttpServer server([&](const HttpRequest& r) { return far.Serve(r); });
  // The last offset is inclusive, so the partial file has 2 MiB and 10 bytes. Only the full first
  // chunk is replayed; the 10 extra bytes are fetched again.
  dir.Write("far.part", FarFile::Bytes(start, start + (2u << 20) + 9));
  DownloadRequest req;
  req.setSuggestedFileName(dir.File("far"));
  req.setPartialFileName(dir.File("far.part"));
  Sink sink;
  ASSERT_EQ(proxy
                .chunkedDownload(server.Url("/far"), {}, cb, req, err, start, length, {},
                                 &Sink::Write, &sink)
                .Code(),
            1000);
  // The first 2 MiB came from disk; the network is asked for the rest at its true offset.
  EXPECT_EQ(Ranges(server), (std::vector<std::string>{"bytes=5370806272-5371854848"}));
  EXPECT_TRUE(sink.bytes == FarFile::Bytes(start, far.size - 1));
  ASSERT_GE(cb.reports.size(), 2u);
  EXPECT_EQ(cb.reports[0], Report(-1, 2u << 20));
  // The whole file's size, past 4 GiB, reaches the callback as it is.
  EXPECT_EQ(cb.reports.back(),
            Report(static_cast<int64_t>(far.size), static_cast<int64_t>(length + 1)));
  // After a chunked download the range in the request describes the last chunk fetched, not the
  // range the caller asked for, which began 2 MiB earlier.
  EXPECT_EQ(req.getRangeStart(), start + (2u << 20));
  EXPECT_EQ(req.getRangeEnd(), far.size - 1);
  EXPECT_FALSE(TMUtil::GetFileAttributesUtf8(dir.File("far.part")));
}

}  // namespace
}  // namespace TMClient
