// The log upload, the product-data page and the analytics records with their upload, against
// the loopback service and a real database.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/Analytics.h"
#include "cloud/Client.h"
#include "cloud/tests/ClientTestSupport.h"
#include "foundation/ErrorReport.h"
#include "store/Librarian.h"

namespace TMClient::test {
namespace {

using lumo::cloudsim::HttpRequest;
using lumo::cloudsim::HttpResponse;

// The fixture puts a scripted answer behind every upload test. The handler set up here records
// each request, takes its status from a queue, runs an optional hook and then replies with a fixed
// body. A test first sets statuses_, answer_ or during_, then makes the client call, and
// afterwards compares Seen(), what went over the wire, with StoredRecords(), what is left in the
// database. The mutex guards the request list and the status queue, but not answer_ or during_, so
// those two are set only between calls.
class UploadTest : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    cloud_.SetHttpHandler([this](const HttpRequest& r) {
      HttpResponse reply;
      {
        std::lock_guard<std::mutex> hold(m_);
        seen_.push_back(r);
        // Each request uses up one status, and once the queue is empty the reply keeps its
        // default. With {500} the next request fails and the one after it succeeds without further
        // setup.
        if (!statuses_.empty()) {
          reply.status = statuses_.front();
          statuses_.erase(statuses_.begin());
        }
      }
      // The hook runs after the lock is released, so it may itself cause calls that need m_. It
      // also runs before the reply is returned, which means the client is still waiting for its
      // answer at that moment.
      if (during_) during_();
      reply.body = answer_;
      return reply;
    });
  }

  // Returns a copy made under the lock, so a test can walk the list while the handler is free to
  // append to it.
  std::vector<HttpRequest> Seen() {
    std::lock_guard<std::mutex> hold(m_);
    return seen_;
  }

  // The stored record texts, in row order.
  std::vector<std::string> StoredRecords() {
    TMInternal::LibrarianLock lib(TMInternal::LibrarianLock::Mode::Unlocked);
    std::map<std::string, TMInternal::ColumnMap> rows;
    lib->readAnalytics(rows);
    std::vector<std::string> out;
    for (auto& [uid, row] : rows) out.push_back(row["value"]);
    return out;
  }

  std::mutex m_;
  std::vector<HttpRequest> seen_;
  std::vector<int> statuses_;
  std::string answer_ = "ok";
  std::function<void()> during_;
};

// One log call makes two posts. The first is a form that holds the device values and the token;
// the second has the raw log text as its body and the device values as headers. The token may
// appear in the first body only.
TEST_F(UploadTest, LogUploadKnocksWithTheTokenThenUploadsWithout) {
  Start();
  account_.Set("deviceId", "dev-1");
  account_.Set("deviceAuthToken", "dev-token");
  account_.Set("appVersion", "3.1.0");
  ASSERT_EQ(client_->LogToCloud("line one\nline two\n").Code(), 1000);
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 2u);
  // Both went to the configured environment's service.
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/tmcloud/RESTUpload");
  }
  const std::string knock = seen[0].body;
  for (const char* part : {"HDR_DEVICE_ID=dev-1", "HDR_DEVICE_TOKEN=dev-token", "HDR_TYPE=LOG",
                           "HDR_BUILD_INFO=3.1.0", "COUNT=1"}) {
    EXPECT_NE(knock.find(part), std::string::npos) << part << " in " << knock;
  }
  EXPECT_FALSE(seen[0].Header("HDR_DEVICE_TOKEN").has_value());

  EXPECT_EQ(seen[1].body, "line one\nline two\n");
  EXPECT_EQ(seen[1].Header("HDR_DEVICE_ID").value_or("?"), "dev-1");
  EXPECT_EQ(seen[1].Header("HDR_BUILD_INFO").value_or("?"), "3.1.0");
  // The "?" fallback tells a missing header from an empty one: TOKEN has to be present with an
  // empty value, so an absent header would fail here.
  EXPECT_EQ(seen[1].Header("TOKEN").value_or("?"), "");
  EXPECT_FALSE(seen[1].Header("HDR_DEVICE_TOKEN").has_value());
  EXPECT_EQ(seen[1].body.find("dev-token"), std::string::npos);
}

// With no log text the second post has an empty body, so its parameters travel as a form instead
// of as headers. That is why HDR_BUILD_INFO is no longer found as a header.
TEST_F(UploadTest, LogUploadWithEmptyTextSendsTwoFormsAndStopsAfterAFailedKnock) {
  Start();
  account_.Set("deviceAuthToken", "dev-token");
  ASSERT_EQ(client_->LogToCloud("").Code(), 1000);
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].body.find("HDR_DEVICE_TOKEN=dev-token"), std::string::npos);
  // This search would also match the end of "HDR_DEVICE_TOKEN=", so the next check on the token's
  // value is needed to show that the second form does not carry it.
  EXPECT_NE(seen[1].body.find("TOKEN="), std::string::npos);
  EXPECT_EQ(seen[1].body.find("dev-token"), std::string::npos);
  EXPECT_FALSE(seen[1].Header("HDR_BUILD_INFO").has_value());

  // The single 500 goes to the first post. The total rises from two requests to three, not four,
  // because the log text is not sent after that failure.
  statuses_ = {500};
  EXPECT_TRUE(client_->LogToCloud("text").IsError());
  EXPECT_EQ(Seen().size(), 3u);
}

TEST_F(UploadTest, ProductPageEscapesTheEanAndOverwritesTheFile) {
  Start();
  const std::filesystem::path before = std::filesystem::current_path();
  // The product file is written relative to the working directory, so the test moves into its
  // temporary directory. The directory belongs to the whole process and is restored before the
  // first ASSERT, which could otherwise leave the test early and strand later tests there.
  std::filesystem::current_path(dir_.path());
  // The old content is longer than the new answer, so a write that did not truncate would leave a
  // tail and fail the comparison at the end.
  dir_.Write(Client::kProductInfoFile, "an older and much longer answer\n");
  answer_ = "<product>\r\n<ean>1</ean>\n</product>";
  ReturnCode rc = client_->DownloadProductInfo("978&uiAction=Delete #1");
  std::filesystem::current_path(before);
  ASSERT_EQ(rc.Code(), 1000) << rc.Describe();
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/communityportal/ServiceRequest.aspx");
  // The value is compared in its escaped form: "&" became %26, "=" became %3D, the space %20 and
  // "#" %23. Unescaped, the "&" would start a second uiAction parameter and the "#" would cut off
  // the rest of the query.
  EXPECT_EQ(seen[0].QueryParam("ean").value_or("?"), "978%26uiAction%3DDelete%20%231");
  EXPECT_EQ(seen[0].QueryParam("uiAction").value_or("?"), "GetProductData");
  EXPECT_EQ(seen[0].QueryParam("schema").value_or("?"), "1");
  EXPECT_EQ(lumo::test::TempDir::Read(dir_.File(Client::kProductInfoFile)), answer_);
}

TEST_F(UploadTest, ProductPageIsNotFetchedWhileTheNetworkIsStopped) {
  Start();
  client_->StopNetwork();
  ReturnCode rc = client_->DownloadProductInfo("978");
  EXPECT_EQ(rc.Code(), 1021);
  EXPECT_EQ(rc.GetInfoText(), "NetworkStopEvent was set");
  EXPECT_TRUE(Seen().empty());
}

TEST(AnalyticRecord, TextsOfTheThreeKinds) {
  EXPECT_EQ(AnalyticRecord("GLUE", "Client.Get", "l", "a/b\n\"q\"\\\x01").ToJson(),
            "{\"action\":\"Client.Get\",\"category\":\"GLUE\",\"data\":\"a\\/b\\n\\\"q\\\"\\\\"
            "\\u0001\",\"label\":\"l\"}");
  EXPECT_EQ(AnalyticRecord("C", "A", "L", -12).ToJson(),
            "{\"action\":\"A\",\"category\":\"C\",\"data\":\"-12\",\"label\":\"L\"}");
  // With three strings the arguments are category, label and data, and the action is set to "log".
  // The record also holds a type field, which ToJson leaves out of the text.
  AnalyticRecord log("C", "L", "D");
  EXPECT_EQ(log.ToJson(), "{\"action\":\"log\",\"category\":\"C\",\"data\":\"D\",\"label\":\"L\"}");
  EXPECT_EQ(log.fields().at("type"), "0");

  // fromMap replaces the earlier fields: "action" would sort before "b", yet the text now starts
  // with "b". The id and modified entries are dropped from the text, while created is written
  // last, after a readable createdString.
  AnalyticRecord::FieldMap fields{{"id", "9"}, {"created", "0"}, {"b", "x"}, {"modified", "1"}};
  log.fromMap(fields);
  const std::string text = log.ToJson();
  EXPECT_EQ(text.find("\"id\""), std::string::npos);
  EXPECT_EQ(text.find("modified"), std::string::npos);
  // rfind with position 0 is a starts-with test. Only "19" of the date is compared, because time 0
  // falls in 1969 or 1970 depending on the time zone.
  EXPECT_EQ(text.rfind("{\"b\":\"x\",\"createdString\":\"19", 0), 0u) << text;
  EXPECT_NE(text.find(",\"created\":\"0\"}"), std::string::npos) << text;
}

TEST_F(UploadTest, ReportedErrorsAreStoredWithTheirLabel) {
  Start();
  // The label is first put together as file:"path" line:77 and then escaped once as a JSON string,
  // so the quotes and backslashes inside the path get the same treatment as those around it. The
  // first argument, the log level and the function name do not show up in the record.
  LogAndReportError("Client", TMUtil::kLogError, "GLUE", "Client.GetSchools", "c:\\src\\\"x\".cpp",
                    77, "Fn", "failed with %d", 1015);
  auto records = StoredRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0],
            "{\"action\":\"Client.GetSchools\",\"category\":\"GLUE\",\"data\":\"failed with "
            "1015\",\"label\":\"file:\\\"c:\\\\src\\\\\\\"x\\\".cpp\\\" line:77\"}");
  EXPECT_TRUE(HasQueuedAnalytics());
}

TEST_F(UploadTest, TransportFailuresAndFoundationReportsBecomeRecords) {
  Start();
  statuses_ = {500};
  CallbackBase plain;
  std::ostringstream out;
  EXPECT_TRUE(SharedProxy().post(cloud_.Url("/broken"), "", {}, out, plain, "x").IsError());
  TMUtil::ReportError({"GLUE", "Config.Parse", "config.cpp", 12, "Parse", "bad element"});
  auto records = StoredRecords();
  ASSERT_EQ(records.size(), 2u);
  // The two records are joined before searching, so the test does not depend on which of them is
  // read back first.
  std::string all = records[0] + records[1];
  EXPECT_NE(all.find("\"category\":\"CLIENTAPI\""), std::string::npos) << all;
  EXPECT_NE(all.find("HTTP Status: 500"), std::string::npos) << all;
  EXPECT_NE(all.find("\"label\":\"file:\\\"config.cpp\\\" line:12\""), std::string::npos) << all;
}

TEST_F(UploadTest, UploadSendsEveryRecordAndKeepsThemWhenRefused) {
  Start();
  UploadAnalyticsErrors();  // nothing stored: nothing sent
  EXPECT_TRUE(Seen().empty());

  QueueAnalyticsError("C", "first", "L", "1");
  QueueAnalyticsError("C", "second", "L", "2");
  statuses_ = {500};
  UploadAnalyticsErrors();
  ASSERT_EQ(Seen().size(), 1u);
  const HttpRequest refused = Seen()[0];
  EXPECT_EQ(refused.path, "/DeviceAnalyticsService/errors");
  EXPECT_EQ(refused.Header("Content-Type").value_or("?"), "text/plain");
  // The identity fields are empty because SetAnalyticsIdentity has not been called yet. The
  // records are pasted in exactly as stored, so the upload may not reformat or reorder them.
  EXPECT_EQ(refused.body,
            "{\"ID\":\"\", \"email\":\"\", \"appVersion\":\"\", \"partnerCode\":\"\" , "
            "\"Analytics\":[" +
                StoredRecords()[0] + "," + StoredRecords()[1] + "]}");
  // Still two: the records survive the refusal, and the failed upload adds no record about itself,
  // although other failed posts do become records.
  EXPECT_EQ(StoredRecords().size(), 2u);

  SetAnalyticsIdentity("42", "a@b.c", "2.0.0", "P/1");
  QueueAnalyticsError("C", "third", "L", "3");
  // The records kept from the refused attempt go out together with the new one in a single
  // request, and only this accepted upload empties the store.
  UploadAnalyticsErrors();
  ASSERT_EQ(Seen().size(), 2u);
  const std::string sent = Seen()[1].body;
  EXPECT_EQ(sent.rfind("{\"ID\":\"42\", \"email\":\"a@b.c\", \"appVersion\":\"2.0.0\", "
                       "\"partnerCode\":\"P\\/1\" , \"Analytics\":[",
                       0),
            0u)
      << sent;
  for (const char* action : {"first", "second", "third"}) {
    EXPECT_NE(sent.find(std::string("\"action\":\"") + action + "\""), std::string::npos);
  }
  EXPECT_TRUE(StoredRecords().empty());
  EXPECT_FALSE(HasQueuedAnalytics());
}

// A report made while the upload is on the wire neither waits for it nor is lost with it.
TEST_F(UploadTest, RecordsQueuedDuringAnUploadStayForTheNext) {
  Start();
  QueueAnalyticsError("C", "sent", "L", "1");
  // The hook fires when the request has already arrived, so the second record cannot be part of
  // it. The queueing call must return before the reply goes out; if it waited for the upload, both
  // would wait for each other. Afterwards only the sent record may be deleted, not everything in
  // the store.
  during_ = [] { QueueAnalyticsError("C", "while sending", "L", "2"); };
  UploadAnalyticsErrors();
  during_ = nullptr;
  ASSERT_EQ(Seen().size(), 1u);
  EXPECT_EQ(Seen()[0].body.find("while sending"), std::string::npos);
  auto left = StoredRecords();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].find("while sending"), std::string::npos);
}

}  // namespace
}  // namespace TMClient::test
