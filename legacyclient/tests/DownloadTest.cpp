/*
 * Runs the curl-based proxy against an HTTP server on the local machine and compares what lands on
 * disk, or in a sink, with the bytes served. The tests go from single requests (ranges, file
 * names, errors, cancelling) to chunked downloads, which fetch 2 MiB at a time into a partial file
 * and can resume or retry. A DownloadRequest carries the paths in and brings the sizes, server
 * file name and final path back. Request counts and Range headers show how the proxy got its
 * result, which the file content alone can't.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "legacyclient/services/CurlProxy.h"
#include "legacyclient/services/TextHelpers.h"
#include "testsupport/FakeClock.h"
#include "cloudsim/LoopbackHttpServer.h"
#include "testsupport/TempDir.h"

using namespace TMClient_1_0;
using lumo::cloudsim::HttpRequest;
using lumo::cloudsim::HttpResponse;
using lumo::cloudsim::LoopbackHttpServer;
using lumo::test::TempDir;

namespace {

// The term i / 1000 shifts the pattern by one letter every 1000 bytes; without it the text would
// repeat every 26 bytes and a piece from a wrong offset could pass. Byte 1 is 'h' (7), and byte
// 1000 is 7001 % 26 = 7, again 'h'.
std::string Content(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return s;
}

// Answering true asks for a stop, so the transfer runs until the first bytes have been counted and
// then ends with 1021.
bool CancelAfterFirst(ReturnCode, uint32_t, uint32_t done, void*) { return done > 0; }

// The context must point to a std::string. Answering 1000 lets the transfer go on.
ReturnCode Collect(const char* bytes, uint32_t count, void* context) {
  static_cast<std::string*>(context)->append(bytes, count);
  return 1000;
}

}  // namespace

TEST(LegacyDownload, RangeHeaderAndServerFileName) {
  const std::string content = Content(1000);
  LoopbackHttpServer server([&](const HttpRequest& r) {
    HttpResponse reply = HttpResponse::ServeRange(r, content);
    if (r.path == "/named")
      reply.headers.push_back({"Content-Disposition", "attachment; filename=\"book.epub\""});
    if (r.path == "/evil")
      reply.headers.push_back(
          {"Content-Disposition", "attachment; filename=\"x.epub/../../../e\""});
    return reply;
  });
  TempDir dir;
  CurlProxy proxy;
  std::string response;

  // An offset of 100 and a count of 50 end at byte 149, because the last byte is inclusive.
  // totalSize is that of the whole file, 1000, and not of the part.
  DownloadRequest part;
  part.targetBasePath = dir.File("part");
  ASSERT_EQ(
      proxy.downloadWithRequest(server.Url("/file"), {}, nullptr, nullptr, part, response, 100, 50),
      1000);
  EXPECT_EQ(server.Requests().back().Header("Range").value_or(""), "bytes=100-149");
  EXPECT_EQ(TempDir::Read(part.finalPath), content.substr(100, 50));
  EXPECT_EQ(part.firstByte, 100u);
  EXPECT_EQ(part.lastByte, 149u);
  EXPECT_EQ(part.totalSize, 1000u);

  // Offset 0 and count 0 ask for the whole file. The base path has no extension; the final path
  // ends in .epub, as the server's name does.
  DownloadRequest named;
  named.targetBasePath = dir.File("book");
  ASSERT_EQ(
      proxy.downloadWithRequest(server.Url("/named"), {}, nullptr, nullptr, named, response, 0, 0),
      1000);
  EXPECT_EQ(named.serverFileName, "book.epub");
  EXPECT_EQ(named.finalPath, dir.File("book.epub"));
  EXPECT_EQ(TempDir::Read(named.finalPath), content);
  EXPECT_EQ(named.bytesDone, 1000u);

  // A server name with path separators has no say in where the file goes: it stays at the base
  // path.
  DownloadRequest evil;
  evil.targetBasePath = dir.File("safe");
  ASSERT_EQ(
      proxy.downloadWithRequest(server.Url("/evil"), {}, nullptr, nullptr, evil, response, 0, 0),
      1000);
  EXPECT_EQ(evil.finalPath, dir.File("safe"));
  EXPECT_EQ(TempDir::Read(dir.File("safe")), content);

  DownloadRequest size;
  EXPECT_EQ(proxy.getDownloadSize(server.Url("/named"), &size), 1000);
  EXPECT_EQ(size.totalSize, 1000u);
  EXPECT_EQ(size.serverFileName, "book.epub");
  EXPECT_EQ(proxy.getDownloadSize(server.Url("/named"), nullptr), 1007);
}

TEST(LegacyDownload, ErrorsCancelAndFailedWrites) {
  LoopbackHttpServer server([](const HttpRequest& r) {
    if (r.path == "/missing") return HttpResponse::Text(404, "no such book");
    return HttpResponse::Text(200, Content(200000));
  });
  TempDir dir;
  CurlProxy proxy;
  std::string response;
  DownloadRequest missing;
  missing.targetBasePath = dir.File("m");
  // An HTTP error gives 1015, and the server's error text still reaches the caller in response.
  EXPECT_EQ(proxy.downloadWithRequest(server.Url("/missing"), {}, nullptr, nullptr, missing,
                                      response, 0, 0),
            1015);
  EXPECT_EQ(response, "no such book");
  DownloadRequest size;
  // The size query answers 1000 even for a 404, so a caller has to look at totalSize, which is 0
  // here.
  EXPECT_EQ(proxy.getDownloadSize(server.Url("/missing"), &size), 1000);
  EXPECT_EQ(size.totalSize, 0u);

  DownloadRequest cancelled;
  cancelled.targetBasePath = dir.File("c");
  EXPECT_EQ(proxy.downloadWithRequest(server.Url("/big"), {}, &CancelAfterFirst, nullptr, cancelled,
                                      response, 0, 0),
            1021);

  // The target folder doesn't exist, so the file can't be opened for writing and the result is
  // 1009.
  DownloadRequest nowhere;
  nowhere.targetBasePath = dir.File("no/such/folder/file");
  EXPECT_EQ(
      proxy.downloadWithRequest(server.Url("/big"), {}, nullptr, nullptr, nowhere, response, 0, 0),
      1009);

  // Called through the base interface with a sink and no target path: the sink receives all 200000
  // bytes in order.
  Proxy* base = &proxy;
  std::string sunk;
  DownloadRequest toSink;
  EXPECT_EQ(base->download(server.Url("/big"), {}, nullptr, nullptr, nullptr, nullptr, toSink,
                           response, 0, 0, {}, &Collect, &sunk),
            1000);
  EXPECT_EQ(sunk, Content(200000));
}

TEST(LegacyDownload, ChunkedDownloadsRangesRefusalAndResume) {
  const std::string three = Content(3 * 1048576);
  // 1.5 MiB, less than one 2 MiB chunk, so a server that ignores ranges can send the whole file in
  // its first answer.
  const std::string small = Content(1572864);
  LoopbackHttpServer server([&](const HttpRequest& r) {
    if (r.path == "/ranges") return HttpResponse::ServeRange(r, three);
    if (r.path == "/norange") return HttpResponse::Text(200, three, "application/octet-stream");
    return HttpResponse::Text(200, small, "application/octet-stream");
  });
  TempDir dir;
  CurlProxy proxy;
  std::string response;

  DownloadRequest ranged;
  ranged.targetBasePath = dir.File("ranged.bin");
  ranged.partialFilePath = dir.File("ranged.part");
  ASSERT_EQ(proxy.chunkedDownload(server.Url("/ranges"), {}, nullptr, nullptr, nullptr, nullptr,
                                  ranged, response, 0, 0, {}, nullptr, nullptr),
            1000);
  EXPECT_EQ(TempDir::Read(dir.File("ranged.bin")), three);
  EXPECT_EQ(server.RequestCount(), 2u);  // 2 MiB, then the last 1 MiB
  EXPECT_FALSE(std::filesystem::exists(ranged.partialFilePath));

  // A server that ignores ranges: the first answer is larger than the chunk, so the file comes
  // again in one plain download.
  server.ClearRequests();
  DownloadRequest refused;
  refused.targetBasePath = dir.File("refused.bin");
  refused.partialFilePath = dir.File("refused.part");
  ASSERT_EQ(proxy.chunkedDownload(server.Url("/norange"), {}, nullptr, nullptr, nullptr, nullptr,
                                  refused, response, 0, 0, {}, nullptr, nullptr),
            1000);
  EXPECT_EQ(TempDir::Read(dir.File("refused.bin")), three);
  EXPECT_EQ(server.RequestCount(), 2u);

  DownloadRequest whole;
  whole.targetBasePath = dir.File("whole.bin");
  whole.partialFilePath = dir.File("whole.part");
  ASSERT_EQ(proxy.chunkedDownload(server.Url("/small"), {}, nullptr, nullptr, nullptr, nullptr,
                                  whole, response, 0, 0, {}, nullptr, nullptr),
            1000);
  EXPECT_EQ(TempDir::Read(dir.File("whole.bin")), small);

  // A partial file of 2.5 MiB: its first 2 MiB are used as they are, the rest is fetched.
  server.ClearRequests();
  // The 2621440 bytes on disk hold one full chunk and half of another. The half is dropped, so the
  // one request starts at 2097152 and runs to 3145727, the last byte of 3 MiB.
  DownloadRequest resumed;
  resumed.targetBasePath = dir.File("resumed.bin");
  resumed.partialFilePath = dir.Write("resumed.part", three.substr(0, 2621440));
  ASSERT_EQ(proxy.chunkedDownload(server.Url("/ranges"), {}, nullptr, nullptr, nullptr, nullptr,
                                  resumed, response, 0, 0, {}, nullptr, nullptr),
            1000);
  EXPECT_EQ(TempDir::Read(dir.File("resumed.bin")), three);
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Range").value_or(""), "bytes=2097152-3145727");
}

TEST(LegacyDownload, FailedChunksAreRetriedFiveSecondsApart) {
  const std::string three = Content(3 * 1048576);
  int failures = 2;
  LoopbackHttpServer server([&](const HttpRequest& r) {
    // The counter goes down only when the range matches, since && stops early. So the first chunk
    // is served at once and the second fails twice before it succeeds.
    if (r.Header("Range").value_or("") == "bytes=2097152-3145727" && failures-- > 0) {
      return HttpResponse::Text(503, "busy");
    }
    return HttpResponse::ServeRange(r, three);
  });
  // The waits between tries go through this clock, so two waits of five seconds add up to 10
  // without the test really sleeping.
  lumo::test::FakeClock clock;
  SetLegacyClock(&clock);
  TempDir dir;
  CurlProxy proxy;
  std::string response;
  DownloadRequest request;
  request.targetBasePath = dir.File("retried.bin");
  request.partialFilePath = dir.File("retried.part");
  EXPECT_EQ(proxy.chunkedDownload(server.Url("/f"), {}, nullptr, nullptr, nullptr, nullptr, request,
                                  response, 0, 0, {}, nullptr, nullptr),
            1000);
  // The clock is a local object, so the library must let go of it before the test returns. The
  // download above is checked with EXPECT and not ASSERT, so this line is reached even if it
  // fails.
  SetLegacyClock(nullptr);
  EXPECT_EQ(TempDir::Read(dir.File("retried.bin")), three);
  EXPECT_EQ(clock.Elapsed(), std::chrono::seconds(10));
  // One request for the first chunk, two failed ones for the second and one that succeeds.
  EXPECT_EQ(server.RequestCount(), 4u);
}
