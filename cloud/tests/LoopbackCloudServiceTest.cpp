// Self-tests of the loopback cloud service, driven by a plain libcurl client.
#include "cloudsim/LoopbackCloudService.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include <string>
#include <thread>
#include <vector>

#include "cloud/WireMessage.h"
#include "cloud/external/accounts/Purchase.pb.h"
#include "cloud/external/accounts/Account.pb.h"
#include "cloud/external/accounts/LumoStudy.pb.h"
#include "cloud/external/product/ProductInfo.pb.h"
#include "cloud/external/sync/sync.pb.h"
#include "testsupport/WaitUntil.h"

namespace lumo::test {
using namespace lumo::cloudsim;
namespace {

// Exercises the loopback cloud service over real HTTP and compares what the client received with
// what the service recorded. A typical test scripts a reply with On or Enqueue, builds envelope
// bytes, posts them through PostEnvelope and Perform, and decodes the result with ReplyOf. Perform
// hands back the curl code, HTTP status and raw body without judging them, so tests can also
// assert on refusals, cut transfers and failed TLS handshakes. Each test, or each TLS case,
// creates its own service, so queued replies, handlers and recorded requests never carry over.
struct Answer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// libcurl may deliver one body in several calls, so this appends rather than assigns. Returning
// any count other than the bytes offered would make libcurl abort the transfer with a write error.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Runs one blocking transfer. A null body leaves libcurl's default GET, while a non-null body
// makes a POST even when the string is empty. An empty caFile or range leaves that option unset.
// No timeout is set, so a server that stops sending holds the caller here until it resumes or
// closes.
Answer Perform(const std::string& url, const std::string* body,
               const std::vector<std::string>& headers, const std::string& caFile = {},
               const std::string& range = {}) {
  Answer a;
  CURL* h = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& hd : headers) list = curl_slist_append(list, hd.c_str());
  // A header name with a colon and no value tells libcurl to drop that header. Otherwise it may
  // add "Expect: 100-continue" to a larger POST and wait for an interim response before sending
  // the body.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals, which do not mix well with a process that runs several
  // threads, as these tests do.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  if (body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer and does not copy the data, so the caller's string must outlive
    // curl_easy_perform.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    // The explicit size lets the body contain zero bytes; without it libcurl would measure the
    // data with strlen. The cast matters because the option is read through varargs as a
    // curl_off_t.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  if (!range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
  a.code = curl_easy_perform(h);
  // Must be read before the handle is cleaned up. The status remains 0 when no HTTP response
  // arrived, for example after a failed handshake, so check code as well.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  // The handle refers to this list during the transfer, so it can be freed only after
  // curl_easy_perform has returned.
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return a;
}

// Serializes twice: the payload message becomes the bytes field of the envelope, and the envelope
// becomes the POST body. No auth part is set; a test that needs one builds its envelope by hand.
std::string Envelope(const std::string& command, int version,
                     const google::protobuf::MessageLite& payload) {
  envelope::EnvelopeRequestV1 e;
  e.set_command(command);
  e.set_version(version);
  e.set_payload(TMClient::SerializeWireMessage(payload));
  e.set_deviceversion("1.8.0");
  return TMClient::SerializeWireMessage(e);
}

// The command here has to equal the one inside the envelope. The header test below sends SetSchool
// with a GetSchools envelope and expects a 400.
std::vector<std::string> TmHeaders(const std::string& command) {
  return {"Tm-Swversion: 3.1.0", "Tm-Model: Desk", "Tm-Command: " + command,
          "Content-Type: application/octet-stream"};
}

// Takes finished bytes rather than a message, so that tests can also post truncated envelopes.
Answer PostEnvelope(LoopbackCloudService& cloud, const std::string& bytes,
                    const std::string& command, const std::string& caFile = {}) {
  return Perform(cloud.EndpointUrl(), &bytes, TmHeaders(command), caFile);
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A body that does not
// parse therefore fails the test but still returns a message, and the caller's later checks go on
// running.
envelope::EnvelopeResponseV1 ReplyOf(const Answer& a) {
  envelope::EnvelopeResponseV1 r;
  EXPECT_TRUE(TMClient::ParseWireMessage(a.body, &r));
  return r;
}

TEST(LoopbackCloudService, AccountOnlyEnvelopeIsParsedAndAnswered) {
  LoopbackCloudService cloud;
  cloud.On("GetSchools", [](const CloudRequest& r) {
    account::GetSchoolsRequestV1 req;
    EXPECT_TRUE(r.PayloadAs(&req));
    account::GetSchoolsResponseV1 reply;
    reply.add_schools()->set_name("North High");
    return CloudReply::WithPayload(reply).Notify(notification::SYNC_TIME, "03:30:00");
  });

  envelope::EnvelopeRequestV1 e;
  e.set_command("GetSchools");
  e.set_version(1);
  // Setting an empty string still marks the field as present in proto2, which is what the
  // has_payload check on the recorded request relies on. Zero bytes also parse as a
  // GetSchoolsRequestV1 with nothing set.
  e.set_payload("");
  e.set_deviceversion("3.1.0");
  // Only the account check is filled in. The schema marks deviceCheck as required in the auth
  // message, so this envelope goes out incomplete, and the service must still report it as parsed.
  e.mutable_auth()->mutable_accountcheck()->set_accountid(77);
  e.mutable_auth()->mutable_accountcheck()->set_token("tok");
  Answer a = PostEnvelope(cloud, TMClient::SerializeWireMessage(e), "GetSchools");
  ASSERT_EQ(a.code, CURLE_OK);
  ASSERT_EQ(a.status, 200);

  auto reply = ReplyOf(a);
  account::GetSchoolsResponseV1 schools;
  ASSERT_TRUE(TMClient::ParseWireMessage(reply.payload(), &schools));
  ASSERT_EQ(schools.schools_size(), 1);
  EXPECT_EQ(schools.schools(0).name(), "North High");
  ASSERT_EQ(reply.notifications().notifications_size(), 1);
  EXPECT_EQ(reply.notifications().notifications(0).category(), notification::SYNC_TIME);
  EXPECT_EQ(reply.notifications().notifications(0).description(), "03:30:00");

  auto recorded = cloud.RequestsFor("GetSchools");
  // An ASSERT, because the next line indexes the first element.
  ASSERT_EQ(recorded.size(), 1u);
  const CloudRequest& r = recorded[0];
  EXPECT_TRUE(r.envelopeParsed);
  EXPECT_EQ(r.http.method, "POST");
  EXPECT_EQ(r.http.query, "version=1");
  EXPECT_EQ(r.http.Header("Tm-Swversion"), "3.1.0");
  EXPECT_EQ(r.expectedVersion, 1);
  EXPECT_TRUE(r.envelope.auth().has_accountcheck());
  EXPECT_FALSE(r.envelope.auth().has_devicecheck());
  EXPECT_EQ(r.envelope.auth().accountcheck().accountid(), 77);
  EXPECT_TRUE(r.envelope.has_payload());
  EXPECT_TRUE(r.headerProblems.empty());
}

// Sends six requests, five of them faulty in a different way, and then checks the records by
// index. The service records refused requests too, so adding or reordering a call here shifts the
// indexes used at the end.
TEST(LoopbackCloudService, ChecksTheEndpointAndTheTmHeaders) {
  LoopbackCloudService cloud;
  cloud.On("GetSchools", [](const CloudRequest&) {
    return CloudReply::WithPayload(account::GetSchoolsResponseV1());
  });
  const std::string body = Envelope("GetSchools", 1, account::GetSchoolsRequestV1());

  Answer missing =
      Perform(cloud.EndpointUrl(), &body, {"Tm-Swversion: 1", "Tm-Command: GetSchools"});
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("missing header Tm-Model"), std::string::npos);

  Answer wrong = Perform(cloud.EndpointUrl(), &body, TmHeaders("SetSchool"));
  EXPECT_EQ(wrong.status, 400);

  // Empty header values are still headers.
  Answer empty =
      Perform(cloud.EndpointUrl(), &body, {"Tm-Swversion;", "Tm-Model;", "Tm-Command: GetSchools"});
  EXPECT_EQ(empty.status, 200);

  // The null body turns this into a GET, which the endpoint answers with 405.
  EXPECT_EQ(Perform(cloud.EndpointUrl(), nullptr, TmHeaders("GetSchools")).status, 405);
  EXPECT_EQ(
      Perform(cloud.Url("/tmcloud/serviceD?version=2"), &body, TmHeaders("GetSchools")).status,
      404);
  // The high bit of each byte says that another varint byte follows, so the first field tag never
  // ends and the envelope cannot be parsed.
  std::string garbage = "\xff\xff\xff";
  EXPECT_EQ(Perform(cloud.EndpointUrl(), &garbage, TmHeaders("GetSchools")).status, 400);

  auto all = cloud.Requests();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0].headerProblems.size(), 1u);
  EXPECT_EQ(all[1].headerProblems.size(), 1u);
  EXPECT_FALSE(all[5].envelopeParsed);
}

TEST(LoopbackCloudService, RefusesBrokenRequestsAndSurvivesAFailingHandler) {
  LoopbackCloudService cloud;
  std::mutex m;
  std::string log;
  // The service answers while the test thread is blocked inside curl, so this callback runs on
  // another thread. The mutex guards the string against the reads at the end of the test.
  cloud.SetLog([&](const std::string& line) {
    std::lock_guard<std::mutex> hold(m);
    log += line + "\n";
  });
  // With payload checking on, a payload that does not parse as the command's request type is
  // answered with SIM400 and the handler is not called, hence the zero count below.
  cloud.CheckPayloads(true);
  std::atomic<int> calls{0};
  cloud.On("GetUrlsAndLicense", [&](const CloudRequest&) {
    ++calls;
    return CloudReply::WithPayloadBytes("");
  });
  // The return type has to be spelled out, since a lambda that only throws would be deduced as
  // returning void.
  cloud.On("GetUTCTime",
           [](const CloudRequest&) -> CloudReply { throw std::runtime_error("disk full"); });

  // A payload cut inside a field, then a whole one.
  envelope::EnvelopeRequestV1 e;
  e.set_command("GetUrlsAndLicense");
  e.set_version(1);
  // One byte: the tag of a varint field 1, with no value after it. The envelope around it is
  // intact, so the refusal arrives in error, whereas a broken envelope is reported in
  // frameworkError with HTTP 400.
  e.set_payload(std::string("\x08", 1));
  EXPECT_EQ(ReplyOf(PostEnvelope(cloud, TMClient::SerializeWireMessage(e), "GetUrlsAndLicense"))
                .error()
                .errorcode(),
            "SIM400");
  EXPECT_EQ(calls, 0);
  account::UrlsAndLicenseRequestV1 whole;
  whole.set_deliveryid(7);
  EXPECT_FALSE(
      ReplyOf(PostEnvelope(cloud, Envelope("GetUrlsAndLicense", 1, whole), "GetUrlsAndLicense"))
          .has_error());
  EXPECT_EQ(calls, 1);

  account::GetUTCTimeRequestV1 time;
  // The exception becomes a SIM500 reply instead of ending the service, and its text is looked for
  // in the log below.
  EXPECT_EQ(ReplyOf(PostEnvelope(cloud, Envelope("GetUTCTime", 1, time), "GetUTCTime"))
                .error()
                .errorcode(),
            "SIM500");

  // A body cut inside the envelope: HTTP 400 and an envelope the client can read.
  const std::string full = Envelope("GetUrlsAndLicense", 1, whole);
  Answer cut = PostEnvelope(cloud, full.substr(0, full.size() - 3), "GetUrlsAndLicense");
  EXPECT_EQ(cut.status, 400);
  EXPECT_EQ(ReplyOf(cut).frameworkerror().errorcode(), "SIM400");

  // The uncut bytes succeed straight afterwards, so neither the thrown exception nor the cut body
  // stopped the service from answering.
  EXPECT_FALSE(ReplyOf(PostEnvelope(cloud, full, "GetUrlsAndLicense")).has_error());
  // The service is still running, so reading the log takes the same mutex as the callback.
  std::lock_guard<std::mutex> hold(m);
  EXPECT_NE(log.find("not the command's request"), std::string::npos);
  EXPECT_NE(log.find("disk full"), std::string::npos);
  EXPECT_NE(log.find("is not an envelope"), std::string::npos);
}

// Pins the order in which a reply is chosen. Queued replies are used first, one per request and in
// the order added; then the command's handler runs; then the default handler. With none of these
// the answer is SIM404.
TEST(LoopbackCloudService, QueueThenHandlerThenDefault) {
  LoopbackCloudService cloud;
  cloud.Enqueue("sync", CloudReply::WithError("E1", "first"));
  cloud.Enqueue("sync", CloudReply::WithFrameworkError("AD1002", "expired"));
  cloud.On("sync", [](const CloudRequest& r) {
    EXPECT_EQ(r.envelope.version(), 3);
    EXPECT_EQ(r.expectedVersion, 3);
    return CloudReply::WithPayload(tmsync::SyncResponseV1());
  });
  const std::string body = Envelope("sync", 3, tmsync::SyncRequestV1());
  auto r1 = ReplyOf(PostEnvelope(cloud, body, "sync"));
  auto r2 = ReplyOf(PostEnvelope(cloud, body, "sync"));
  auto r3 = ReplyOf(PostEnvelope(cloud, body, "sync"));
  EXPECT_EQ(r1.error().errorcode(), "E1");
  EXPECT_EQ(r2.frameworkerror().errorcode(), "AD1002");
  EXPECT_FALSE(r3.has_error());
  EXPECT_TRUE(r3.has_payload());

  const std::string other = Envelope("GetUTCTime", 1, account::GetUTCTimeRequestV1());
  EXPECT_EQ(ReplyOf(PostEnvelope(cloud, other, "GetUTCTime")).error().errorcode(), "SIM404");
  cloud.SetDefaultHandler([](const CloudRequest&) { return CloudReply::WithError("D", "d"); });
  EXPECT_EQ(ReplyOf(PostEnvelope(cloud, other, "GetUTCTime")).error().errorcode(), "D");
  // Requests answered from the queue are recorded just like the one that reached the handler: two
  // plus one.
  EXPECT_EQ(cloud.RequestsFor("sync").size(), 3u);
}

TEST(LoopbackCloudService, RawBytesReachTheClientUnchanged) {
  LoopbackCloudService cloud;
  // A category value the enum does not list, after a listed one.
  cloud.Enqueue("GetUTCTime", CloudReply::WithPayload(account::GetUTCTimeResponseV1())
                                  .Notify(notification::SYNC_AN)
                                  .NotifyRawCategory(42));
  // A CategoryV1 without its required name, as payload bytes.
  productinfo::CategoryV1 partial;
  // The required name is left out on purpose, so these payload bytes decode to a message that is
  // not fully initialized.
  partial.set_id(5);
  partial.set_producttype(productinfo::NULLPTYPE);
  cloud.Enqueue("GetUTCTime",
                CloudReply::WithPayloadBytes(TMClient::SerializeWireMessage(partial)));
  // A whole envelope from raw bytes.
  CloudReply raw;
  // Tag 0x0a is field 1 with a length, 0x03 is that length, and three letters follow: five bytes
  // in all. The literal is split because a, b and c are hex digits and would otherwise be read as
  // part of the \x03 escape.
  raw.envelopeBytes = std::string("\x0a\x03"
                                  "abc",
                                  5);
  cloud.Enqueue("GetUTCTime", raw);

  const std::string body = Envelope("GetUTCTime", 1, account::GetUTCTimeRequestV1());
  auto r1 = ReplyOf(PostEnvelope(cloud, body, "GetUTCTime"));
  ASSERT_EQ(r1.notifications().notifications_size(), 2);
  EXPECT_EQ(r1.notifications().notifications(0).category(), notification::SYNC_AN);
  // proto2 moves an unlisted enum value to the unknown fields, so 42 reads as absent and the
  // getter falls back to the default, SW.
  EXPECT_FALSE(r1.notifications().notifications(1).has_category());
  EXPECT_EQ(r1.notifications().notifications(1).category(), notification::SW);

  auto r2 = ReplyOf(PostEnvelope(cloud, body, "GetUTCTime"));
  productinfo::CategoryV1 back;
  // Parsing succeeds although a required field is missing; only IsInitialized reveals the gap.
  EXPECT_TRUE(TMClient::ParseWireMessage(r2.payload(), &back));
  EXPECT_FALSE(back.IsInitialized());
  EXPECT_EQ(back.producttype(), productinfo::NULLPTYPE);

  EXPECT_EQ(ReplyOf(PostEnvelope(cloud, body, "GetUTCTime")).payload(), "abc");
}

TEST(LoopbackCloudService, FaultModes) {
  LoopbackCloudService cloud;
  const std::string body = Envelope("GetSchools", 1, account::GetSchoolsRequestV1());
  account::GetSchoolsResponseV1 big;
  // Two hundred names of at least 15 characters make over 3000 bytes, well beyond the 100 and 500
  // byte limits used below.
  for (int i = 0; i < 200; ++i) big.add_schools()->set_name("School number " + std::to_string(i));
  // The expected body has nothing but the payload set. Comparing whole bodies with it therefore
  // also proves that the service adds no other field to a plain payload reply.
  const std::string bigEnvelope = [&] {
    envelope::EnvelopeResponseV1 e;
    e.set_payload(TMClient::SerializeWireMessage(big));
    return TMClient::SerializeWireMessage(e);
  }();

  cloud.Enqueue("GetSchools", CloudReply::Status(503, "busy"));
  Answer a = PostEnvelope(cloud, body, "GetSchools");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "busy");

  cloud.Enqueue("GetSchools", CloudReply::Body(""));
  a = PostEnvelope(cloud, body, "GetSchools");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body.empty());

  // The first character, 0x3c, reads as a tag for field 7 with wire type 4, an end-group without a
  // start, so the text fails to parse as an envelope.
  cloud.Enqueue("GetSchools", CloudReply::Body("<html>not an envelope</html>"));
  a = PostEnvelope(cloud, body, "GetSchools");
  EXPECT_EQ(a.status, 200);
  envelope::EnvelopeResponseV1 garbage;
  EXPECT_FALSE(TMClient::ParseWireMessage(a.body, &garbage));

  CloudReply chunked = CloudReply::WithPayload(big);
  chunked.http.chunkSize = 100;
  cloud.Enqueue("GetSchools", chunked);
  a = PostEnvelope(cloud, body, "GetSchools");
  EXPECT_EQ(a.code, CURLE_OK);
  EXPECT_EQ(a.body, bigEnvelope);

  CloudReply cut = CloudReply::WithPayload(big);
  cut.http.cutAfterBodyBytes = 500;
  cloud.Enqueue("GetSchools", cut);
  a = PostEnvelope(cloud, body, "GetSchools");
  // libcurl reports a partial file when the connection closes before the announced body is
  // complete. The 500 bytes that did arrive are kept in the answer.
  EXPECT_EQ(a.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(a.body.size(), 500u);

  CloudReply stall = CloudReply::WithPayload(big);
  stall.http.stallAfterBodyBytes = 100;
  cloud.Enqueue("GetSchools", stall);
  // The post below blocks this thread while the reply is stalled, so another thread has to release
  // it. It waits for six recorded GetSchools requests: the 503, empty, HTML, chunked and cut ones,
  // and then the stalled one.
  std::thread release([&] {
    EXPECT_TRUE(lumo::test::WaitUntil([&] { return cloud.RequestsFor("GetSchools").size() >= 6; },
                                      std::chrono::seconds(30), "the sixth GetSchools request"));
    cloud.server().ReleaseStalls();
  });
  a = PostEnvelope(cloud, body, "GetSchools");
  release.join();
  EXPECT_EQ(a.code, CURLE_OK);
  EXPECT_EQ(a.body, bigEnvelope);
}

TEST(LoopbackCloudService, ServesContentWithOrWithoutRanges) {
  LoopbackCloudService cloud;
  std::string content(100000, '\0');
  // The pattern repeats only every 256 bytes, so a range served from a slightly wrong offset would
  // not match. Offset 60000, for instance, holds 160 (420000 modulo 256), while offset 0 holds 0.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  cloud.ServeContent("/content/book.epub", content);
  cloud.ServeContent("/content/noranges.epub", content, false);
  HttpResponse cutFault;
  cutFault.cutAfterBodyBytes = 1000;
  cloud.ServeContent("/content/cut.epub", content, true, cutFault);

  Answer whole = Perform(cloud.Url("/content/book.epub"), nullptr, {});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  // An open-ended range from offset 60000 must return the last 40000 bytes with status 206.
  Answer part = Perform(cloud.Url("/content/book.epub"), nullptr, {}, {}, "60000-");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, content.substr(60000));
  // Served with ranges turned off, so the same header is ignored and the whole content comes back
  // with 200. A client that resumes downloads has to tell the two apart by status.
  Answer ignored = Perform(cloud.Url("/content/noranges.epub"), nullptr, {}, {}, "60000-");
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(ignored.body.size(), content.size());
  Answer cut = Perform(cloud.Url("/content/cut.epub"), nullptr, {});
  EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(Perform(cloud.Url("/content/missing"), nullptr, {}).status, 404);

  // Installed only after the missing path has been checked for its 404. The handler echoes the
  // path, and the POST it answers is recorded as a plain request rather than an envelope.
  cloud.SetHttpHandler([](const HttpRequest& r) { return HttpResponse::Text(201, r.path); });
  Answer upload = Perform(cloud.Url("/tmcloud/RESTUpload"), &content, {});
  EXPECT_EQ(upload.status, 201);
  auto all = cloud.Requests();
  ASSERT_FALSE(all.empty());
  EXPECT_FALSE(all.back().isEnvelope);
  EXPECT_EQ(all.back().http.body.size(), content.size());
}

TEST(LoopbackCloudService, TlsWithTheTestCa) {
  struct Case {
    LoopbackHttpServer::Certificate cert;
    bool ok;
  } cases[] = {{LoopbackHttpServer::Certificate::kValid, true},
               {LoopbackHttpServer::Certificate::kExpired, false},
               {LoopbackHttpServer::Certificate::kWrongHost, false}};
  // The same CA file is passed in each case, so the server certificate is the only thing that
  // varies. The service is rebuilt on every pass, which makes the request count start from zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.cert));
    LoopbackCloudService::Options options;
    options.tls = true;
    options.certificate = c.cert;
    LoopbackCloudService cloud(options);
    cloud.On("GetUTCTime", [](const CloudRequest& r) {
      EXPECT_TRUE(r.http.tls);
      return CloudReply::WithPayload(account::GetUTCTimeResponseV1());
    });
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(cloud.EndpointUrl().rfind("https://", 0), 0u);
    Answer a = PostEnvelope(cloud, Envelope("GetUTCTime", 1, account::GetUTCTimeRequestV1()),
                            "GetUTCTime", cloud.server().CaFile());
    // Compares success only and leaves the exact curl error open, as it may differ between TLS
    // backends.
    EXPECT_EQ(a.code == CURLE_OK, c.ok) << curl_easy_strerror(a.code);
    // A rejected certificate ends the handshake before any HTTP is sent, so the service must have
    // recorded nothing.
    EXPECT_EQ(cloud.Requests().size(), c.ok ? 1u : 0u);
  }
}

}  // namespace
}  // namespace lumo::test
