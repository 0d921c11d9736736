// The remote configuration against a real TLS server on 127.0.0.1: its path, the https-only
// fetch, the cache, and answers that are refused.
#include "library/RemoteConfig.h"

#include <gtest/gtest.h>

#include "cloud/CurlProxy.h"
#include "foundation/Config.h"
#include "platform/SettingsFile.h"
#include "platform/tests/PlatformFixture.h"
#include "cloudsim/LoopbackHttpServer.h"

namespace {

using lumo::cloudsim::HttpRequest;
using lumo::cloudsim::HttpResponse;
using lumo::cloudsim::LoopbackHttpServer;

// An empty suffix drops the revision too: "" with "r" gives only "pc/". An empty revision just
// leaves out its own part. A slash is added only where one is missing, so "a" and "a/" both lead
// to "a/r/pc/".
TEST(RemoteConfigPath, SuffixRevisionAndPc) {
  const struct {
    const char* suffix;
    const char* revision;
    const char* path;
  } rows[] = {{"a/", "r", "a/r/pc/"}, {"a", "r", "a/r/pc/"},   {"", "r", "pc/"},
              {"a/", "", "a/pc/"},    {"a/", "r/", "a/r/pc/"}, {"", "", "pc/"}};
  for (const auto& row : rows)
    EXPECT_EQ(TMRVU_MakeRemoteConfigPath(row.suffix, row.revision), row.path) << row.suffix;
}

class RemoteConfigTest : public lumo::test::PlatformFixture {
 protected:
  // The base class runs first because home_ comes from it. The file must be written and its folder
  // set before the parse, which takes suffix "a" and revision "r" from it.
  void SetUp() override {
    PlatformFixture::SetUp();
    html_ = home_.File("html/");
    home_.Write("html/config.xml",
                "<appSettings><updateUrlSuffix value=\"a\"/><app><revId value=\"r\"/></app>"
                "</appSettings>");
    TMRVU_ResetConfig();
    TMRVU_SetConfigHtmlFolder(html_);
    ASSERT_TRUE(TMRVU_ParseConfig());
  }
  // The configuration lives outside the fixture object, so it is reset here lest the next test see
  // this one's values or folder.
  void TearDown() override {
    TMRVU_ResetConfig();
    TMRVU_SetConfigHtmlFolder("");
    PlatformFixture::TearDown();
  }
  // A failed ASSERT here returns from this helper only; the test itself runs on.
  void UseBase(const std::string& url) {
    ASSERT_TRUE(TMRVP::WriteSetting(kRemoteConfigSettingsKey, kRemoteConfigBaseUrlName, url));
  }
  // Names the server's own certificate authority to the proxy, so that its TLS certificate can be
  // verified.
  static TMClient::CurlProxy ProxyFor(const LoopbackHttpServer& server) {
    TMClient::CurlProxy::Settings s;
    s.caFile = server.CaFile();
    return TMClient::CurlProxy(s);
  }

  std::string html_;
};

TEST_F(RemoteConfigTest, TheConfigurationNamesThePath) {
  EXPECT_EQ(TMRVU_GetRemoteConfigPath(), "a/r/pc/");
  EXPECT_EQ(TMRVU_GetRemoteConfigBaseUrl(), kDefaultRemoteConfigBaseUrl);
}

TEST_F(RemoteConfigTest, AWellFormedFileIsCachedAndABadAnswerLeavesTheCacheAlone) {
  LoopbackHttpServer::Options tls;
  tls.tls = true;
  // No handler is given: each answer is queued just before the fetch that takes it.
  LoopbackHttpServer server({}, tls);
  UseBase(server.Url("/PResources/download/quillo2"));
  TMClient::CurlProxy proxy = ProxyFor(server);

  EXPECT_TRUE(TMRVU_ReadCachedRemoteConfig().empty());
  const std::string good = "<appSettings><feature value=\"on\"/></appSettings>";
  server.Enqueue(HttpResponse::Text(200, good, "text/xml"));
  EXPECT_EQ(TMRVU_CacheRemoteConfigThrough(&proxy).GetCode(), 1000);
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].path, "/PResources/download/quillo2/a/r/pc/config.xml");
  EXPECT_EQ(TMRVU_ReadCachedRemoteConfig(), good);
  EXPECT_EQ(TMRVU_ReadCachedRemoteConfig(), lumo::test::TempDir::Read(AppData() + "config.xml"));

  // Well-formed, so only its size can get it refused: the two tags add 13 and 14 bytes, 27 more
  // than the bound.
  const std::string tooLong =
      "<appSettings>" + std::string(kRemoteConfigMaxBytes, ' ') + "</appSettings>";
  const HttpResponse refused[] = {
      HttpResponse::Text(200, "<appSettings><feature value=\"on\">", "text/xml"),
      HttpResponse::Text(200, "<script>alert(1)</script><x/>", "text/html"),
      HttpResponse::Text(200, "plain words", "text/plain"),
      HttpResponse::Text(200, tooLong, "text/xml"),
      HttpResponse::Text(404, "<missing/>", "text/xml"),
  };
  // The cache is compared after each reply, so a failure points at the reply that caused it. The
  // 404 body is well-formed, so there the status alone must lead to the refusal.
  for (const HttpResponse& reply : refused) {
    server.Enqueue(reply);
    EXPECT_NE(TMRVU_CacheRemoteConfigThrough(&proxy).GetCode(), 1000) << reply.body.substr(0, 40);
    EXPECT_EQ(TMRVU_ReadCachedRemoteConfig(), good);
  }
  // An empty answer is no news: the cache stays.
  server.Enqueue(HttpResponse::Text(200, "", "text/xml"));
  // The code is the same as for a stored file, so it does not tell whether the cache changed.
  EXPECT_EQ(TMRVU_CacheRemoteConfigThrough(&proxy).GetCode(), 1000);
  EXPECT_EQ(TMRVU_ReadCachedRemoteConfig(), good);
  // A file exactly at the bound is still taken.
  const std::string atBound = "<a>" + std::string(kRemoteConfigMaxBytes - 7, ' ') + "</a>";
  // The tags "<a>" and "</a>" take 3 and 4 bytes, hence the 7 taken off the padding.
  ASSERT_EQ(atBound.size(), kRemoteConfigMaxBytes);
  server.Enqueue(HttpResponse::Text(200, atBound, "text/xml"));
  EXPECT_EQ(TMRVU_CacheRemoteConfigThrough(&proxy).GetCode(), 1000);
  EXPECT_EQ(TMRVU_ReadCachedRemoteConfig(), atBound);
}

TEST_F(RemoteConfigTest, PlainHttpAndUntrustedServersAreNotAsked) {
  LoopbackHttpServer plain([](const HttpRequest&) { return HttpResponse::Text(200, "<a/>"); });
  UseBase(plain.Url("/PResources/download/quillo2/"));
  TMClient::CurlProxy proxy;
  EXPECT_NE(TMRVU_CacheRemoteConfigThrough(&proxy).GetCode(), 1000);
  // No request arrived: the address was turned down for its scheme, not for its answer, which is
  // well-formed.
  EXPECT_EQ(plain.RequestCount(), 0u);

  LoopbackHttpServer::Options untrusted;
  untrusted.tls = true;
  untrusted.certificate = LoopbackHttpServer::Certificate::kUntrusted;
  LoopbackHttpServer other([](const HttpRequest&) { return HttpResponse::Text(200, "<a/>"); },
                           untrusted);
  UseBase(other.Url("/PResources/download/quillo2/"));
  EXPECT_NE(TMRVU_CacheRemoteConfigThrough(&proxy).GetCode(), 1000);
  // The connection ends at the certificate, before an HTTP request is sent, so the handler does
  // not run.
  EXPECT_EQ(other.RequestCount(), 0u);
  EXPECT_TRUE(TMRVU_ReadCachedRemoteConfig().empty());
}

TEST_F(RemoteConfigTest, NothingHappensBeforeTheClientLibraryHasATransport) {
  CacheRemoteConfigXML();
  EXPECT_TRUE(TMRVU_ReadCachedRemoteConfig().empty());
  // Writing directly works, so the empty cache above came from the lack of a transport and not
  // from a folder that cannot be written.
  EXPECT_TRUE(TMRVU_WriteRemoteConfigCache("<a/>"));
  EXPECT_EQ(TMRVU_ReadCachedRemoteConfig(), "<a/>");
}

}  // namespace
