/*
 * Runs CurlProxy against a loopback HTTP server and compares what the caller gets, a numeric
 * return code and the response text, with the requests the server recorded. The code 1000 stands
 * for success, while HTTP errors, failed TLS checks and refused URLs lead to other codes. Servers
 * and proxies are made inside the tests, but the cookie store belongs to the process, so a cookie
 * received through one proxy goes out through another. Where recorded requests are read by index,
 * the order of the calls decides which entry is which.
 */
#include <gtest/gtest.h>

#include "legacyclient/services/CurlProxy.h"
#include "cloudsim/LoopbackHttpServer.h"

using namespace TMClient_1_0;
using lumo::cloudsim::HttpRequest;
using lumo::cloudsim::HttpResponse;
using lumo::cloudsim::LoopbackHttpServer;

namespace {

// Answers with the path alone, so the query string does not show up in the reply: a request for
// /q?a=1 gets "echo /q".
HttpResponse Echo(const HttpRequest& r) { return HttpResponse::Text(200, "echo " + r.path); }

}  // namespace

TEST(LegacyTransport, QueryAndFormEncoding) {
  LoopbackHttpServer server(Echo);
  CurlProxy proxy;
  proxy.setUserAgent("X", "D", "2", "S");
  // The text already in the string shows that a response is appended and does not replace what is
  // there. Callers that want only the new body have to clear the string first.
  std::string response = "before;";
  ASSERT_EQ(proxy.get(server.Url("/q"), "host", {{"b", "2 3"}, {"a", "x&y"}}, response), 1000);
  EXPECT_EQ(response, "before;echo /q");
  // A post without parameters sends neither a body nor a Content-Type, in contrast to the form
  // post that follows.
  ASSERT_EQ(proxy.post(server.Url("/form"), "host", {}, response), 1000);
  ASSERT_EQ(proxy.post(server.Url("/form"), "host", {{"email", "a+b@c.d"}, {"UIAction", "signIn"}},
                       response),
            1000);
  ASSERT_EQ(proxy.getNoCache(server.Url("/fresh"), "host", {}, response), 1000);

  // Taken after the four calls, so that index 0 is the get, 1 the empty post, 2 the form and 3 the
  // uncached get.
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "GET");
  // The parameters were given as b, a and go out as a, b. The ampersand inside the value becomes
  // %26, so it cannot start a new parameter, and the space becomes %20.
  EXPECT_EQ(requests[0].target, "/q?a=x%26y&b=2%203");
  EXPECT_EQ(requests[0].Header("User-Agent").value_or(""), "TM ClientAPI CPP/1.0.1.1043 (X;D;2;S)");
  EXPECT_EQ(requests[0].Header("Accept").value_or(""), "*/*");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_FALSE(requests[1].Header("Content-Type").has_value());
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[2].Header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
  // UIAction goes before email because capitals sort before small letters in byte order. The plus
  // sign is encoded as %2B, as a form decoder would read a bare one as a space.
  EXPECT_EQ(requests[2].body, "UIAction=signIn&email=a%2Bb%40c.d");
  EXPECT_EQ(requests[3].Header("Pragma").value_or(""), "no-cache");
}

TEST(LegacyTransport, ErrorStatusesKeepOrDropTheBody) {
  LoopbackHttpServer server([](const HttpRequest& r) {
    if (r.path == "/ok") return HttpResponse::Text(200, "fine");
    if (r.path == "/boom") return HttpResponse::Text(503, "down");
    return HttpResponse::Text(404, "not here");
  });
  CurlProxy proxy;
  std::string response;
  // For get, post and syncML an error status sets the return code but the body is still handed
  // over, so a caller can read the service's message.
  EXPECT_EQ(proxy.get(server.Url("/missing"), "", {}, response), 1015);
  EXPECT_EQ(response, "not here");
  response.clear();
  EXPECT_EQ(proxy.post(server.Url("/boom"), "", {{"a", "1"}}, response), 1016);
  EXPECT_EQ(response, "down");
  response.clear();
  EXPECT_EQ(proxy.syncML(server.Url("/missing"), "", "<SyncML/>", response), 1015);
  EXPECT_EQ(response, "not here");
  response.clear();
  // sendData differs from the other calls: on an error status the body is dropped and the string
  // stays empty.
  EXPECT_EQ(proxy.sendData(server.Url("/missing"), "", "{}", "application/json", response), 1015);
  EXPECT_EQ(response, "");
  EXPECT_EQ(proxy.sendData(server.Url("/ok"), "", "{}", "application/json", response), 1000);
  EXPECT_EQ(response, "fine");
  EXPECT_EQ(server.Requests().back().Header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(server.Requests().back().body, "{}");

  // The values sit at the edges of the ranges: 299 is still success and 300 is not, 599 still
  // counts as a server error, and 600 or a negative status falls into the code for anything else.
  // Status 0 counts as success.
  struct Case {
    long status;
    ReturnCode code;
  } statuses[] = {{0, 1000},   {299, 1000}, {300, 1014}, {404, 1015},
                  {599, 1016}, {600, 1019}, {-1, 1019}};
  for (const auto& c : statuses) EXPECT_EQ(StatusToReturnCode(c.status), c.code) << c.status;
}

TEST(LegacyTransport, SignInCookieGoesWithLaterPostsUntilCleared) {
  LoopbackHttpServer server([](const HttpRequest& r) {
    HttpResponse reply = HttpResponse::Text(200, "ok");
    if (r.path == "/signin") reply.headers.push_back({"Set-Cookie", "session=abc123; Path=/"});
    return reply;
  });
  CurlProxy signIn;
  CurlProxy later;  // another transport object: the cookie store is the process's
  std::string response;
  ASSERT_EQ(signIn.post(server.Url("/signin"), "", {{"email", "e"}}, response), 1000);
  // The cookie was set by /signin with Path=/, so it also applies to this other path. The result
  // is the whole name=value pair, and an unknown name gives an empty string.
  EXPECT_EQ(signIn.getCookie(server.Url("/services/service.aspx"), "session"), "session=abc123");
  EXPECT_EQ(signIn.getCookie(server.Url("/"), "other"), "");
  ASSERT_EQ(later.post(server.Url("/cart"), "", {{"a", "1"}}, response), 1000);
  EXPECT_EQ(server.Requests().back().Header("Cookie").value_or(""), "session=abc123");

  // Cleared through one object and looked up through the other, which shows that both work on the
  // same store.
  later.clearCookies();
  EXPECT_EQ(signIn.getCookie(server.Url("/"), "session"), "");
  ASSERT_EQ(signIn.post(server.Url("/cart"), "", {{"a", "1"}}, response), 1000);
  EXPECT_FALSE(server.Requests().back().Header("Cookie").has_value());
}

TEST(LegacyTransport, TlsIsVerifiedAndAnExpiredCertificateGives1033) {
  // Only an expired certificate has a code of its own, 1033; an unknown issuer and a wrong host
  // name both end in the general 1017.
  struct Case {
    LoopbackHttpServer::Certificate certificate;
    ReturnCode expected;
  } cases[] = {
      {LoopbackHttpServer::Certificate::kValid, 1000},
      {LoopbackHttpServer::Certificate::kExpired, 1033},
      {LoopbackHttpServer::Certificate::kUntrusted, 1017},
      {LoopbackHttpServer::Certificate::kWrongHost, 1017},
  };
  for (const auto& c : cases) {
    LoopbackHttpServer::Options options;
    options.tls = true;
    options.certificate = c.certificate;
    LoopbackHttpServer server(Echo, options);
    // The proxy is given the server's own CA file, without which even the valid certificate could
    // not be verified.
    CurlProxy proxy(CurlProxy::Options{server.CaFile()});
    std::string response;
    EXPECT_EQ(proxy.post(server.Url("/services/service.aspx"), "", {{"a", "1"}}, response),
              c.expected)
        << static_cast<int>(c.certificate);
    // A body may arrive exactly when the certificate was accepted; a failed check must leave the
    // string empty.
    EXPECT_EQ(response.empty(), c.expected != 1000);
  }
}

TEST(LegacyTransport, NoRequestForOverlongOrForeignUrlsAndRefusedConnections) {
  LoopbackHttpServer server(Echo);
  CurlProxy proxy;
  std::string response;
  // Both URLs are refused before anything is sent, which the request count of 0 below confirms:
  // the first for its length, the second because its scheme is file and not HTTP.
  EXPECT_EQ(proxy.get(server.Url("/" + std::string(600, 'a')), "", {}, response), 1017);
  EXPECT_EQ(proxy.get("file:///etc/passwd", "", {}, response), 1017);
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_TRUE(response.empty());

  // The server lives only inside the block, so its address is well formed but nobody listens there
  // once the block ends.
  std::string closed;
  {
    LoopbackHttpServer gone(Echo);
    closed = gone.Url("/x");
  }
  EXPECT_EQ(proxy.post(closed, "", {}, response), 1017);
  // Translates libcurl's error numbers to those of WinInet for a connection refused, a timeout and
  // an unresolved host name.
  EXPECT_EQ(CurlProxy::WinInetError(7 /* CURLE_COULDNT_CONNECT */, 0), 12029);
  EXPECT_EQ(CurlProxy::WinInetError(28 /* CURLE_OPERATION_TIMEDOUT */, 0), 12002);
  EXPECT_EQ(CurlProxy::WinInetError(6 /* CURLE_COULDNT_RESOLVE_HOST */, 0), 12007);
}

TEST(LegacyTransport, RedirectResolutionIsBounded) {
  // Created without a handler, because the handler needs the server's own address to build its
  // Location headers.
  LoopbackHttpServer server;
  server.SetHandler([&server](const HttpRequest& r) {
    HttpResponse reply = HttpResponse::Text(302, "");
    if (r.path == "/start")
      reply.headers.push_back({"Location", server.Url("/final")});
    else if (r.path == "/ping")
      reply.headers.push_back({"Location", server.Url("/pong")});
    else if (r.path == "/pong")
      reply.headers.push_back({"Location", server.Url("/ping")});
    else if (r.path == "/other")
      reply.status = 303, reply.headers.push_back({"Location", server.Url("/final")});
    else
      reply = HttpResponse::Text(200, "here");
    return reply;
  });
  CurlProxy proxy;
  std::string location;
  EXPECT_EQ(proxy.hitUrlAndGetRedirectLocation(server.Url("/start"), location), 1000);
  EXPECT_EQ(location, server.Url("/final"));
  // A 303 is not followed here although it carries a Location: the result is the address that was
  // asked for, still with code 1000.
  EXPECT_EQ(proxy.hitUrlAndGetRedirectLocation(server.Url("/other"), location), 1000);
  EXPECT_EQ(location, server.Url("/other"));
  std::string finalUrl;
  EXPECT_EQ(proxy.followRedirects(server.Url("/start"), finalUrl), 1000);
  EXPECT_EQ(finalUrl, server.Url("/final"));
  // An address with a scheme other than HTTP ends the chain at once and comes back unchanged,
  // without a request.
  EXPECT_EQ(proxy.followRedirects("tmbook:open", finalUrl), 1000);
  EXPECT_EQ(finalUrl, "tmbook:open");
  // Drops the requests of the earlier calls so that the count below covers only the loop between
  // /ping and /pong.
  server.ClearRequests();
  EXPECT_NE(proxy.followRedirects(server.Url("/ping"), finalUrl), 1000);
  // One first request plus at most one for each permitted redirect.
  EXPECT_LE(server.RequestCount(), static_cast<size_t>(Proxy::kMaxRedirects + 1));
}
