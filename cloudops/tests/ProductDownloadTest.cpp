/*
 * Follows Product::Download from the request for addresses to the path recorded for the book. The
 * service cloud_ answers GetUrlsAndLicense, the shared server content() normally hands out the
 * file over https, and the tests then look at the requests both received, the file on disk, the
 * AssetPath field and the completion callback. The fixture stores one book for this: item i1, EAN
 * 9781, delivery id 123. Through the tests runs the rule that a download reports its end once,
 * with the same code it returns.
 */
#include "cloudops/ProductDownload.h"

#include <gtest/gtest.h>

#include <map>

#include "cloud/external/accounts/Purchase.pb.h"
#include "cloudops/Products.h"
#include "cloudops/tests/ProductCloudSupport.h"
#include "port/File.h"
#include "testsupport/SmallDisk.h"

namespace cloudops_test {
namespace {

using lumo::cloudsim::CloudReply;
using lumo::cloudsim::CloudRequest;
using lumo::cloudsim::LoopbackCloudService;
using TMClient::Product;
using TMClient::ProductDownloadInfo;

// Counts the completions and keeps the code of the latest, so a test can tell one report from none
// or two. A last of 0 means that none has come.
class CountingCallback : public TMClient::CallbackBase {
 public:
  bool DownloadingComplete(const ReturnCode& result) override {
    ++completions;
    last = result.GetCode();
    return false;
  }
  int completions = 0;
  int32_t last = 0;
};

class DownloadTest : public CloudOpsFixture {
 protected:
  void SetUp() override {
    CloudOpsFixture::SetUp();
    // The content server is shared by all tests of the process, so requests of earlier ones must
    // go before this test counts its own.
    content().ClearRequests();
    Start();
    StoreBook("1", "123");
  }

  // Answers GetUrlsAndLicense with these addresses.
  void AnswerUrls(const std::vector<std::string>& urls, const std::string& environment = "prod-7") {
    // The handler runs later, during the download, so it holds copies of the addresses and the
    // environment and not references to the arguments.
    cloud_.On("GetUrlsAndLicense", [urls, environment](const CloudRequest&) {
      account::UrlsAndLicenseResponseV1 reply;
      for (const std::string& url : urls) {
        auto* entry = reply.add_downloadurls();
        entry->set_key("k");
        entry->set_url(url);
      }
      reply.set_environment(environment);
      return CloudReply::WithPayload(reply);
    });
  }

  // The suggested name has no extension; the download adds it from the address, so "book" becomes
  // book.pdf or book.epub. The partial file lies beside it as book.part.
  ProductDownloadInfo Info(const std::string& name = "book") {
    ProductDownloadInfo info;
    info.request.setSuggestedFileName(dir_.File(name));
    info.request.setPartialFileName(dir_.File(name + ".part"));
    return info;
  }

  std::vector<lumo::cloudsim::CloudRequest> ContentRequests() {
    std::vector<lumo::cloudsim::CloudRequest> out;
    for (auto& r : content().Requests()) {
      // Envelopes are the calls to the service; what is left are plain requests for files.
      if (!r.isEnvelope) out.push_back(r);
    }
    return out;
  }

  CountingCallback callback_;
};

TEST_F(DownloadTest, TheFileComesWithTheFiveHeadersAndIsRecordedUnderItsFinalName) {
  content().ServeContent("/books/b1.pdf", "%PDF the book");
  content().ServeContent("/books/second.epub", "not this one");
  // Only the first address may be used. The second would give other bytes, and the third names a
  // host under the reserved .invalid domain, which does not resolve.
  AnswerUrls({content().Url("/books/b1.pdf?sig=a.b"), content().Url("/books/second.epub"),
              "https://x.invalid/c"});
  ProductDownloadInfo info = Info();

  ReturnCode rc = Product("9781").Download(info, callback_);
  ASSERT_EQ(rc.GetCode(), 1000) << rc.Describe();
  EXPECT_EQ(callback_.completions, 1);
  EXPECT_EQ(callback_.last, 1000);

  // The query is no part of the file name.
  const std::string final = dir_.File("book.pdf");
  EXPECT_EQ(info.request.getFileName(), final);
  EXPECT_EQ(lumo::test::TempDir::Read(final), "%PDF the book");
  // The path is checked twice: as the product gives it, and in the item's own row.
  EXPECT_EQ(Product("9781").GetProperty("AssetPath").getString(), final);
  EXPECT_EQ(Value("LibraryItemV2", "i1", "AssetPath"), final);
  EXPECT_EQ(info.environment, "prod-7");
  EXPECT_EQ(info.itemId, "123");

  auto asked = cloud_.RequestsFor("GetUrlsAndLicense");
  ASSERT_EQ(asked.size(), 1u);
  account::UrlsAndLicenseRequestV1 request;
  ASSERT_TRUE(asked[0].PayloadAs(&request));
  // The delivery id is stored as the text "123" and has to reach the service as a number.
  EXPECT_EQ(request.deliveryid(), 123);

  auto fetched = ContentRequests();
  // Without this check the loop below would pass when no file request was made at all. The
  // transport may ask more than once, so the headers are checked on each request.
  ASSERT_FALSE(fetched.empty());
  for (const auto& r : fetched) {
    EXPECT_EQ(r.http.path, "/books/b1.pdf");
    EXPECT_EQ(r.http.Header("TM-Account-Token"), std::optional<std::string>("account-secret"));
    EXPECT_EQ(r.http.Header("TM-Device-Token"), std::optional<std::string>("device-secret"));
    EXPECT_EQ(r.http.Header("TM-Category"), std::optional<std::string>("purchase"));
    EXPECT_EQ(r.http.Header("TM-Environment"), std::optional<std::string>("prod-7"));
    EXPECT_EQ(r.http.Header("TM-Item-ID"), std::optional<std::string>("123"));
  }
}

TEST_F(DownloadTest, AnAddressWithoutExtensionGivesAnEpub) {
  content().ServeContent("/content/abc", "epub bytes");
  AnswerUrls({content().Url("/content/abc")});
  ProductDownloadInfo info = Info();
  ASSERT_EQ(Product("9781").Download(info, callback_).GetCode(), 1000);
  EXPECT_EQ(info.request.getFileName(), dir_.File("book.epub"));
  EXPECT_EQ(lumo::test::TempDir::Read(dir_.File("book.epub")), "epub bytes");
}

TEST(ContentFileExtension, ComesFromTheLastPathSegmentOnly) {
  // The extension is what follows the last dot of the last path segment, once query and fragment
  // are cut off; with no dot there it is .epub. So x.pdf#p.2 gives .pdf and not .2, dir.v2/file
  // gives .epub because the dot belongs to the folder, a bare host does not give .com, and
  // book.tar.pdf gives only .pdf.
  struct Case {
    const char* url;
    const char* extension;
  } cases[] = {
      {"https://cdn.example.com/a/b/book.pdf", ".pdf"},
      {"https://cdn.example.com/a/b/book", ".epub"},
      {"https://cdn.example.com/a/x.epub?a.b", ".epub"},
      {"https://cdn.example.com/a/x?name=y.pdf", ".epub"},
      {"https://cdn.example.com/a/x.pdf#p.2", ".pdf"},
      {"https://cdn.example.com", ".epub"},
      {"https://cdn.example.com/dir.v2/file", ".epub"},
      {"book.tar.pdf", ".pdf"},
      {"nodot", ".epub"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TMClient::ContentFileExtension(c.url), c.extension) << c.url;
}

TEST_F(DownloadTest, EveryEarlyFailureReportsExactlyOneCompletion) {
  // The service answers in every case, but with an empty list. The first case needs just that, and
  // the others must fail before they ask.
  AnswerUrls({});
  struct Case {
    const char* what;
    std::function<void(ProductDownloadInfo&)> prepare;
    int32_t code;
  } cases[] = {
      {"no addresses", [](ProductDownloadInfo&) {}, 1005},
      {"no file names", [](ProductDownloadInfo& i) { i.request = TMClient::DownloadRequest(); },
       1007},
      {"device name unreadable", [this](ProductDownloadInfo&) { account_.failRead = true; }, 1008},
      {"network stopped", [this](ProductDownloadInfo&) { client_->StopNetwork(); }, 1021},
  };
  // The loop does not undo what a case prepares, so their order counts: the stopped network comes
  // last, as it would hit any case after it.
  for (const Case& c : cases) {
    // A new callback for each case keeps the counts from adding up.
    CountingCallback callback;
    ProductDownloadInfo info = Info();
    c.prepare(info);
    const size_t before = cloud_.RequestsFor("GetUrlsAndLicense").size();
    EXPECT_EQ(Product("9781").Download(info, callback).GetCode(), c.code) << c.what;
    EXPECT_EQ(callback.completions, 1) << c.what;
    EXPECT_EQ(callback.last, c.code) << c.what;
    // Only the case without addresses has to ask the service to find out. For the others the
    // number of calls must stay where it was.
    if (c.code != 1005) {
      EXPECT_EQ(cloud_.RequestsFor("GetUrlsAndLicense").size(), before) << c.what;
    }
    EXPECT_EQ(Value("LibraryItemV2", "i1", "AssetPath"), "") << c.what;
  }
  // The network runs again before the fixture is taken down.
  client_->StartNetwork();
}

TEST_F(DownloadTest, AFailedMoveIsReportedAndTheBookKeepsItsOldFile) {
  Product("9781").GetProperty("AssetPath").setString("/old/book.epub");
  {
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
    // The old path is committed first, so that the failed download meets a stored value it has to
    // leave alone.
    ASSERT_EQ(lock->commitAll(true).GetCode(), 1000);
  }
  // This file holds the final name that the .pdf address leads to, and the download must fail
  // rather than overwrite it.
  dir_.Write("book.pdf", "in the way");
  content().ServeContent("/books/new.pdf", "new bytes");
  AnswerUrls({content().Url("/books/new.pdf")});
  ProductDownloadInfo info = Info();
  ReturnCode rc = Product("9781").Download(info, callback_);
  // The exact code is left open; what counts is that it is an error and that the callback gets the
  // same one.
  EXPECT_TRUE(rc.IsError());
  EXPECT_EQ(callback_.completions, 1);
  EXPECT_EQ(callback_.last, rc.GetCode());
  EXPECT_EQ(Value("LibraryItemV2", "i1", "AssetPath"), "/old/book.epub");
  EXPECT_EQ(lumo::test::TempDir::Read(dir_.File("book.pdf")), "in the way");
  // The downloaded file stays where the transport left it, named by the request.
  EXPECT_NE(info.request.getFileName(), dir_.File("book.pdf"));
  EXPECT_EQ(lumo::test::TempDir::Read(info.request.getFileName()), "new bytes");
}

// A library folder on a full disk: the download says so and names the folder, and the book
// keeps no file. A small file system of its own needs root to be mounted.
TEST_F(DownloadTest, AFullDiskIsNamedWithItsFolder) {
  // The folder keeps its closing slash because the names below are appended to it directly, and
  // the expected message shows it with the slash as well.
  const std::string folder = dir_.File("library") + "/";
  lumo::test::SmallDisk disk(folder, 64 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
  // Half a megabyte cannot fit on a disk of 64 KiB, so writing must fail partway through the
  // transfer.
  content().ServeContent("/books/big.pdf", "%PDF" + std::string(512 * 1024, 'b'));
  AnswerUrls({content().Url("/books/big.pdf")});
  ProductDownloadInfo info;
  info.request.setSuggestedFileName(folder + "big");
  info.request.setPartialFileName(folder + "big.part");
  ReturnCode rc = Product("9781").Download(info, callback_);
  disk.Unmount();
  EXPECT_TRUE(rc.IsError());
  EXPECT_EQ(rc.GetErrorText(), "The disk is full: there is no room left in " + folder + ".")
      << rc.Describe();
  EXPECT_EQ(callback_.last, rc.GetCode());
  EXPECT_EQ(Value("LibraryItemV2", "i1", "AssetPath"), "");
}

TEST_F(DownloadTest, TheServicesTextsCannotAddHeaderLines) {
  content().ServeContent("/books/h.epub", "bytes");
  // The environment goes into the TM-Environment header, where a line break would begin a header
  // of its own.
  AnswerUrls({content().Url("/books/h.epub")}, "prod\r\nX-Injected: 1");
  ProductDownloadInfo info = Info();
  ASSERT_EQ(Product("9781").Download(info, callback_).GetCode(), 1000);
  auto fetched = ContentRequests();
  ASSERT_FALSE(fetched.empty());
  for (const auto& r : fetched) {
    EXPECT_FALSE(r.http.Header("X-Injected").has_value());
    // Only the two line break characters are dropped. The rest of the text stays, joined into one
    // value, and the download still succeeds.
    EXPECT_EQ(r.http.Header("TM-Environment"), std::optional<std::string>("prodX-Injected: 1"));
  }
}

TEST_F(DownloadTest, TheTokensNeverTravelInClearText) {
  // The file comes from cloud_ here and not from the https server of the other tests.
  cloud_.ServeContent("/plain/book.epub", "plain bytes");
  AnswerUrls({cloud_.Url("/plain/book.epub")});
  ProductDownloadInfo info = Info();
  ASSERT_EQ(Product("9781").Download(info, callback_).GetCode(), 1000);
  bool fetched = false;
  for (const auto& r : cloud_.Requests()) {
    // cloud_ also received the GetUrlsAndLicense call, which is not the request for the file.
    if (r.isEnvelope) continue;
    fetched = true;
    EXPECT_FALSE(r.http.Header("TM-Account-Token").has_value());
    EXPECT_FALSE(r.http.Header("TM-Device-Token").has_value());
    // Just the two tokens are held back; the item id is still sent.
    EXPECT_EQ(r.http.Header("TM-Item-ID"), std::optional<std::string>("123"));
  }
  EXPECT_TRUE(fetched);
}

TEST_F(DownloadTest, TheTokensFollowARedirectOnlyWithinTheNamedHost) {
  // 127.0.0.1 and localhost are two hosts of one server (its certificate names both).
  const std::string port = TMClient::test::PortOf(content().Url("/"));
  content().SetHttpHandler([port](const lumo::cloudsim::HttpRequest& r) {
    lumo::cloudsim::HttpResponse reply;
    reply.status = 302;
    if (r.path == "/same") {
      reply.headers.push_back({"Location", "https://127.0.0.1:" + port + "/other-host"});
    } else if (r.path == "/other-host") {
      reply.headers.push_back({"Location", "https://localhost:" + port + "/files/final.pdf"});
    } else {
      reply = lumo::cloudsim::HttpResponse::Text(404, "no");
    }
    return reply;
  });
  content().ServeContent("/files/final.pdf", "redirected bytes");
  AnswerUrls({content().Url("/same")});
  ProductDownloadInfo info = Info();
  ReturnCode rc = Product("9781").Download(info, callback_);
  ASSERT_EQ(rc.GetCode(), 1000) << rc.Describe();
  // The name ends in .epub although the last address ends in .pdf, because the extension comes
  // from the address the service gave, /same, and not from where the redirects lead.
  EXPECT_EQ(lumo::test::TempDir::Read(dir_.File("book.epub")), "redirected bytes");

  // Requests are counted by path, apart for those with and without tokens. One of the two tokens
  // is enough to count as with.
  std::map<std::string, int> withTokens, withoutTokens;
  for (const auto& r : ContentRequests()) {
    const bool tokens = r.http.Header("TM-Account-Token").has_value() ||
                        r.http.Header("TM-Device-Token").has_value();
    (tokens ? withTokens : withoutTokens)[r.http.path]++;
  }
  EXPECT_GT(withTokens["/same"], 0);
  EXPECT_GT(withTokens["/other-host"], 0);
  // The last path must be missing from the first map altogether, so not even a repeated request
  // may have carried a token there.
  EXPECT_EQ(withTokens.count("/files/final.pdf"), 0u);
  EXPECT_GT(withoutTokens["/files/final.pdf"], 0);
}

}  // namespace
}  // namespace cloudops_test
