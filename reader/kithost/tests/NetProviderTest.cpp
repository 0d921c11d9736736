// The kit's network streams against a real HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include "reader/kithost/NetProvider.h"
#include "cloudsim/LoopbackHttpServer.h"

namespace {

using lumo::cloudsim::HttpRequest;
using lumo::cloudsim::HttpResponse;
using lumo::cloudsim::LoopbackHttpServer;

// Runs the provider against a loopback server and records what a stream tells its client, so
// delivery order, errors and lifetime can be checked afterwards. A test opens a stream with a
// Recorder, optionally asks for the info, then asks for bytes; the assertions straight after those
// calls rely on the callbacks having run before the request returns. The caller releases the
// stream, except where the Recorder does so from inside a callback. Other tests look at what the
// server received, or replace the transfer with a chunked download function.
struct Recorder : dpio::StreamClient {
  struct Delivery {
    size_t offset, length;
    bool eof;
  };
  std::vector<Delivery> deliveries;
  std::string bytes, type, errors;
  size_t total = 0;
  bool propertiesDone = false;
  dpio::Stream* releaseOnFirstBytes = nullptr;
  void onPropertyReady(const dp::String& name, const dp::String& value) override {
    if (name.str() == "Content-Type") type = value.str();
  }
  void onTotalLengthReady(size_t length) override { total = length; }
  void onPropertiesReady() override { propertiesDone = true; }
  void onBytesReady(size_t offset, const dpio::Data& data, bool eof) override {
    deliveries.push_back({offset, data.length, eof});
    // A delivery may carry no bytes, as the closing one does, so the pointer is tested before
    // appending; the delivery itself has already been recorded with its length and end flag.
    if (data.bytes) bytes.append(reinterpret_cast<const char*>(data.bytes), data.length);
    // The pointer is cleared before the release, so a further delivery could not release the same
    // stream a second time.
    if (auto* s = std::exchange(releaseOnFirstBytes, nullptr)) s->release();
  }
  void onError(const dp::String& e) override { errors += e.str() + "\n"; }
};

std::string Body(size_t n) {
  std::string out;
  // The letters repeat with period 26, so lost or swapped pieces normally change the text instead
  // of going unnoticed as they would in a constant fill.
  for (size_t i = 0; i < n; ++i) out += static_cast<char>('a' + i % 26);
  return out;
}

TEST(KitNet, GetDeliversConsecutiveBytesThenAnEmptyEnd) {
  const std::string body = Body(50000);
  LoopbackHttpServer server(
      [&](const HttpRequest&) { return HttpResponse::Text(200, body, "text/x-test"); });
  TMRVP_WinNetProvider provider({});
  EXPECT_EQ(dpnet::NetProvider::getProvider(), &provider);
  Recorder r;
  dpio::Stream* s = provider.open("GET", dp::String(server.Url("/book")), &r, 0, nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->getCapabilities(), 1u);
  s->requestInfo();
  EXPECT_TRUE(r.propertiesDone);
  EXPECT_EQ(r.type, "text/x-test");
  EXPECT_EQ(r.total, body.size());
  s->requestBytes(0, dpio::kToEnd);
  EXPECT_EQ(r.bytes, body);
  // Three is the least that shows a split body: two deliveries with data and the closing one.
  ASSERT_GE(r.deliveries.size(), 3u);
  size_t expect = 0;
  for (const auto& d : r.deliveries) {
    // The expected offset is the sum of the lengths so far: after a first delivery of n bytes the
    // next must start at n, without gap or overlap.
    EXPECT_EQ(d.offset, expect);
    expect += d.length;
  }
  EXPECT_TRUE(r.deliveries.back().eof);
  EXPECT_EQ(r.errors, "");
  // Reading again at an offset other than the position is refused.
  Recorder again;
  s->setStreamClient(&again);
  // The first read left the position at 50000, so asking for offset 10 would mean going back. The
  // refusal still ends with one empty delivery marked as the end, so a client waiting for the end
  // is not left hanging.
  s->requestBytes(10, 5);
  EXPECT_NE(again.errors.find("E_STREAM_ERROR Internet stream should be read sequentially"),
            std::string::npos);
  ASSERT_EQ(again.deliveries.size(), 1u);
  EXPECT_EQ(again.deliveries[0].length, 0u);
  EXPECT_TRUE(again.deliveries[0].eof);
  s->release();
}

TEST(KitNet, PostSendsTheBodyWithItsContentType) {
  LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse::Text(200, "ok"); });
  TMRVP_WinNetProvider provider({});
  for (std::string payload : {std::string("a=1&b=2"), std::string()}) {
    // Both payloads share one server; without clearing, the second pass would find two requests
    // and the count of one below would fail.
    server.ClearRequests();
    dpio::Stream* body =
        dpio::Stream::createDataStream("application/x-www-form-urlencoded", payload, nullptr, 0);
    Recorder r;
    dpio::Stream* s = provider.open("POST", dp::String(server.Url("/form")), &r, 0, body);
    s->requestInfo();
    s->requestBytes(0, dpio::kToEnd);
    EXPECT_EQ(r.bytes, "ok");
    s->release();
    // The body stream is still the caller's after open, and is released here once the request
    // stream that reads it has gone.
    body->release();
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, payload);
    if (payload.empty()) {
      // With an empty payload the form type must not be announced. A missing header passes, and so
      // does a different value.
      EXPECT_FALSE(requests[0].Header("Content-Type").has_value() &&
                   requests[0].Header("Content-Type") == "application/x-www-form-urlencoded");
    } else {
      EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
    }
  }
}

// The context stays set on the provider while two URLs are fetched in turn. The address equal to
// context->url gets the environment and item headers; the other, on the same server, must get
// neither.
TEST(KitNet, DownloadHeadersGoOnlyToTheNamedContentUrl) {
  LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse::Text(200, "x"); });
  TMRVP_WinNetProvider provider({});
  auto context = std::make_shared<TMRVP_StreamDownloadContext>();
  context->url = server.Url("/content/1");
  context->environment = "prod";
  context->itemId = "item-9";
  provider.SetDownloadContext(context);
  for (const char* path : {"/content/1", "/other"}) {
    Recorder r;
    dpio::Stream* s = provider.open("GET", dp::String(server.Url(path)), &r, 0, nullptr);
    s->requestBytes(0, dpio::kToEnd);
    s->release();
  }
  auto requests = server.Requests();
  // The server lists requests in arrival order, so index 0 is /content/1 and index 1 is /other.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("TM-Environment"), "prod");
  EXPECT_EQ(requests[0].Header("TM-Item-ID"), "item-9");
  EXPECT_FALSE(requests[1].Header("TM-Environment").has_value());
  EXPECT_FALSE(requests[1].Header("TM-Item-ID").has_value());
}

// One provider goes through three outcomes of the download function: ranges refused, success, and
// cancellation. The function reads answer by reference, so assigning a new code between the phases
// changes the next download without building another provider.
TEST(KitNet, ChunkedDownloadFallsBackWhenRangesAreRefused) {
  const std::string body = Body(3000);
  LoopbackHttpServer server([&](const HttpRequest&) { return HttpResponse::Text(200, body); });
  std::vector<std::map<std::string, std::string>> seen;
  int32_t answer = kReturnCode_HTTPRangeNotSupported;
  TMRVP_WinNetProvider::Options options;
  options.chunkedDownload = [&](const std::string&, int64_t, int64_t,
                                const std::map<std::string, std::string>& headers,
                                const std::function<bool(uint32_t, uint32_t)>&, const std::string&,
                                const TMRVP_ChunkFunction& chunk) {
    seen.push_back(headers);
    if (answer == kReturnCode_OK) {
      // Pieces of 1000 and 2000 bytes make up the 3000-byte body, which is why the second delivery
      // is expected at offset 1000 and the third is the end.
      chunk(reinterpret_cast<const uint8_t*>(body.data()), 1000);
      chunk(reinterpret_cast<const uint8_t*>(body.data()) + 1000, 2000);
    }
    return ReturnCode(answer);
  };
  TMRVP_WinNetProvider provider(options);
  Recorder plain;
  dpio::Stream* s = provider.open("GET", dp::String(server.Url("/b")), &plain, 0, nullptr);
  s->requestInfo();
  s->requestBytes(0, dpio::kToEnd);
  s->release();
  EXPECT_EQ(plain.bytes, body);
  EXPECT_EQ(plain.errors, "");
  // The refusal stays hidden from the client: one ordinary request supplies the whole body and no
  // error is reported.
  EXPECT_EQ(server.RequestCount(), 1u);

  answer = kReturnCode_OK;
  Recorder chunked;
  s = provider.open("GET", dp::String(server.Url("/b")), &chunked, 0, nullptr);
  s->requestBytes(0, dpio::kToEnd);
  s->release();
  EXPECT_EQ(chunked.bytes, body);
  ASSERT_EQ(chunked.deliveries.size(), 3u);
  EXPECT_EQ(chunked.deliveries[1].offset, 1000u);
  EXPECT_TRUE(chunked.deliveries[2].eof);
  // The count is still the one from the first phase, which shows that these bytes came through the
  // chunk function and not from the server.
  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_TRUE(seen.back().empty());  // no download context: no TM- headers

  answer = kReturnCode_DownloadCanceled;
  auto context = std::make_shared<TMRVP_StreamDownloadContext>();
  context->url = server.Url("/b");
  context->itemId = "7";
  provider.SetDownloadContext(context);
  Recorder cancelled;
  s = provider.open("GET", dp::String(server.Url("/b")), &cancelled, 0, nullptr);
  s->requestBytes(0, dpio::kToEnd);
  s->release();
  // The return code appears in decimal and then in hexadecimal: 1021 is 3 * 256 + 253, or 3FD.
  EXPECT_EQ(cancelled.errors, "E_STREAM_ERROR: chunkedDownload returned 1021 (3FD)\n");
  // Cancellation is also written back to the shared context, where the holder of the context can
  // see it without parsing the error text.
  EXPECT_TRUE(context->cancelled);
  EXPECT_EQ(seen.back().at("TM-Item-ID"), "7");
}

TEST(KitNet, ReleaseInsideACallbackTakesEffectAfterIt) {
  LoopbackHttpServer server(
      [](const HttpRequest&) { return HttpResponse::Text(200, Body(60000)); });
  TMRVP_WinNetProvider provider({});
  Recorder r;
  dpio::Stream* s = provider.open("GET", dp::String(server.Url("/x")), &r, 0, nullptr);
  // The Recorder takes over the release, so this test must not call release itself after
  // requestBytes.
  r.releaseOnFirstBytes = s;
  s->requestBytes(0, dpio::kToEnd);  // the stream goes when this returns; no further delivery
  EXPECT_EQ(r.deliveries.size(), 1u);
}

TEST(KitNet, FailuresReachTheClientAsStreamErrors) {
  Recorder offline;
  {
    TMRVP_WinNetProvider::Options options;
    options.internetAvailable = false;
    TMRVP_WinNetProvider provider(options);
    // Being offline is reported during open: the client gets the error although no stream comes
    // back, so there is nothing to request or release.
    EXPECT_EQ(provider.open("GET", "http://127.0.0.1/", &offline, 0, nullptr), nullptr);
  }
  EXPECT_EQ(offline.errors, "E_STREAM_ERROR Internet is not available\n");

  TMRVP_WinNetProvider provider({});
  Recorder bad;
  // A URL of an unsupported scheme still yields a stream, unlike the offline case, so the caller
  // has to release it as usual.
  dpio::Stream* s = provider.open("GET", "file:///etc/passwd", &bad, 0, nullptr);
  s->requestBytes(0, dpio::kToEnd);
  s->release();
  EXPECT_EQ(bad.errors, "E_STREAM_ERROR Invalid url\n");
  EXPECT_EQ(bad.bytes, "");

  uint16_t port;
  {
    // The server lives just long enough to obtain a port number. Once it is destroyed nobody
    // listens there, and the connection is refused.
    LoopbackHttpServer gone;
    port = gone.port();
  }
  Recorder refused;
  s = provider.open("GET", dp::String("http://127.0.0.1:" + std::to_string(port) + "/x"), &refused,
                    0, nullptr);
  s->requestInfo();
  s->requestBytes(0, dpio::kToEnd);
  s->release();
  EXPECT_NE(refused.errors.find("E_STREAM_ERROR: WinInet returned 12029 (2EFD)"), std::string::npos)
      << refused.errors;
  ASSERT_FALSE(refused.deliveries.empty());
  // A failed transfer also finishes with an end delivery, so a client can rely on the end mark for
  // completion and on onError for the reason.
  EXPECT_TRUE(refused.deliveries.back().eof);
  EXPECT_EQ(TMRVP_WinInetErrorForCurl(28), 12002);  // time-out
  EXPECT_EQ(TMRVP_WinInetErrorForCurl(6), 12007);   // name not resolved
}

// The server presents an untrusted certificate, so the transfer must fail before any body byte
// reaches the client. Just the start of the message is compared, which leaves the exact error
// number open.
TEST(KitNet, HttpsVerifiesTheServer) {
  LoopbackHttpServer::Options tls;
  tls.tls = true;
  tls.certificate = LoopbackHttpServer::Certificate::kUntrusted;
  LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse::Text(200, "secret"); },
                            tls);
  TMRVP_WinNetProvider provider({});
  Recorder r;
  dpio::Stream* s = provider.open("GET", dp::String(server.Url("/x")), &r, 0, nullptr);
  s->requestBytes(0, dpio::kToEnd);
  s->release();
  EXPECT_EQ(r.bytes, "");
  EXPECT_NE(r.errors.find("E_STREAM_ERROR: WinInet returned"), std::string::npos);
}

}  // namespace
