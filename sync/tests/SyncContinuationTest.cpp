// A sync whose answer comes in several parts, against the loopback service keeping its records
// in its state file: what the reader changes while the later parts are asked for is neither
// undone by what comes back nor lost on the way to the service and the other device.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/WireMessage.h"
#include "cloudsim/ServiceState.h"
#include "sync/ClientSync.h"
#include "sync/tests/SyncTestSupport.h"

namespace TMClient::test {
namespace {

using lumo::cloudsim::LoopbackSyncModel;
using lumo::cloudsim::ServiceState;

const std::string kEan = "9781111111111";

// Runs work on a thread of its own, as the reader's edits come, and waits for it.
void OnTheReadersThread(const std::function<void()>& work) {
  std::thread reader(work);
  reader.join();
}

tmsync::AnnotationV1 Highlight(const std::string& text, int64_t created) {
  tmsync::AnnotationV1 a;
  a.set_ean(kEan);
  a.set_created(created);
  a.set_highlightedtext(text);
  return a;
}

tmsync::BookMarkV1 Mark(const std::string& snippet, int64_t created) {
  tmsync::BookMarkV1 b;
  b.set_ean(kEan);
  b.set_created(created);
  b.set_snippet(snippet);
  return b;
}

class SyncContinuationTest : public SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    state_ = std::make_unique<ServiceState>(dir_.File("service.db3"));
    // Serves "sync" in place of the fixture's model, keeping every record in the file.
    cloud_model_ = std::make_unique<LoopbackSyncModel>(cloud_, state_.get());
  }
  void TearDown() override {
    SyncFixture::TearDown();
    cloud_model_.reset();
    state_.reset();
  }

  void SwitchTo(const std::string& device, const std::string& database) {
    StopAll();
    UseDevice(device, database);
    account_.Set("cloudAccountId", acct_);
    StartAll(true);
  }
  ReturnCode SyncAll() { return ClientSync(client_, service_.get()).Synchronize(nullptr, 1023); }
  size_t Requests() { return cloud_model_->SyncRequests().size(); }

  // A field of a record as the service's state file holds it: "<deleted>" for a deleted record,
  // "<none>" when there is none.
  std::string Stored(int category, const std::string& guid, const std::string& field) {
    auto rows = state_->Query(
        "SELECT data, deleted FROM sync_records WHERE account = ? AND category = ? AND guid = ?",
        {acct_, int64_t{category}, guid});
    if (rows.empty()) return "<none>";
    if (rows[0][1] == "1") return "<deleted>";
    std::unique_ptr<google::protobuf::Message> record;
    if (category == tmsync::ANNOTATION)
      record = std::make_unique<tmsync::AnnotationV1>();
    else
      record = std::make_unique<tmsync::BookMarkV1>();
    if (!record->ParseFromString(rows[0][0])) return "<unreadable>";
    const auto* f = record->GetDescriptor()->FindFieldByName(field);
    return f ? record->GetReflection()->GetString(*record, f) : "<no field>";
  }

  std::unique_ptr<ServiceState> state_;
  std::unique_ptr<LoopbackSyncModel> cloud_model_;
  std::string acct_ = account;
};

// Device A has a note, a second note and a bookmark it has not sent; the service has more
// highlights and bookmarks of another device than fit in one answer. Just before the request of
// the given part goes out, the reader edits A's note and bookmark, adds a note to a highlight
// that came in the first part and deletes A's second note. Every part boundary of the sync is
// tried: nothing of it is undone, on A, at the service or on a device that syncs afterwards.
TEST_F(SyncContinuationTest, EditsMadeWhileALaterPartIsAskedForAreKeptEverywhere) {
  for (size_t part : {2u, 3u, 4u}) {
    SCOPED_TRACE("edited before the request of part " + std::to_string(part));
    const std::string tag = std::to_string(part);
    // An account of its own for each boundary.
    acct_ = std::to_string(5000 + part);
    cloud_model_->SetPageSize(2);
    // Four parts of highlights, three of bookmarks, at two records a part.
    for (int i = 1; i <= 7; ++i) {
      cloud_model_->Put(acct_, tmsync::ANNOTATION, "GH" + tag + std::to_string(i),
                        Highlight("highlight " + std::to_string(i), 1600000000 + i));
      if (i <= 5)
        cloud_model_->Put(acct_, tmsync::BOOKMARK, "GM" + tag + std::to_string(i),
                          Mark("mark " + std::to_string(i), 1600000000 + i));
    }
    const std::string database = "client-a-" + tag + ".db3";
    SwitchTo("device-A-" + tag, database);
    DBFieldRef("AnnotationV1", "note-a", "ean").setString(kEan);
    DBFieldRef("AnnotationV1", "note-a", "created").setString("1700000001");
    DBFieldRef("AnnotationV1", "note-a", "note").setString("first text");
    DBFieldRef("AnnotationV1", "note-gone", "ean").setString(kEan);
    DBFieldRef("AnnotationV1", "note-gone", "created").setString("1700000002");
    DBFieldRef("AnnotationV1", "note-gone", "note").setString("to be deleted");
    DBFieldRef("BookMarkV1", "mark-a", "ean").setString(kEan);
    DBFieldRef("BookMarkV1", "mark-a", "created").setString("1700000003");
    DBFieldRef("BookMarkV1", "mark-a", "snippet").setString("first snippet");

    const size_t before = Requests();
    bool edited = false;
    transport_.beforeSend = [&] {
      if (edited || Requests() - before != part - 1) return;
      edited = true;
      // The first part brought the oldest highlight.
      const std::string received =
          Value("SELECT tm_uid FROM AnnotationV1 WHERE guid='GH" + tag + "1'");
      EXPECT_FALSE(received.empty());
      OnTheReadersThread([&] {
        DBFieldRef("AnnotationV1", "note-a", "note").setString("edited during the sync");
        DBFieldRef("BookMarkV1", "mark-a", "snippet").setString("edited snippet");
        DBFieldRef("AnnotationV1", received, "note").setString("a note on a received highlight");
        TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
        lock->markDeleted("AnnotationV1", "note-gone", true);
      });
    };
    std::vector<std::string> sentBack;  // the guids of what the answers carried
    transport_.received = [&](const std::string& answer) {
      tmsync::SyncResponseV1 response;
      ASSERT_TRUE(TMClient::ParseWireMessage(answer, &response));
      for (const auto& item : response.items()) sentBack.push_back(item.guid());
    };
    ASSERT_EQ(SyncAll().Code(), 1000);
    transport_.beforeSend = nullptr;
    transport_.received = nullptr;
    ASSERT_TRUE(edited) << "the sync ended before part " << part;
    ASSERT_GE(Requests() - before, part);
    // The service never sent A what A wrote during that sync.
    for (const char* table : {"AnnotationV1", "BookMarkV1"}) {
      for (const std::string& own : Rows(std::string("SELECT guid FROM ") + table +
                                         " WHERE tm_uid IN ('note-a', 'note-gone', 'mark-a')"))
        EXPECT_EQ(std::count(sentBack.begin(), sentBack.end(), own), 0) << own;
    }
    EXPECT_EQ(sentBack.size(), 12u) << "seven highlights and five bookmarks";

    // Right after that sync A still shows the edits and has them to send.
    EXPECT_EQ(Value("SELECT note FROM AnnotationV1 WHERE tm_uid='note-a'"),
              "edited during the sync");
    EXPECT_EQ(Value("SELECT snippet FROM BookMarkV1 WHERE tm_uid='mark-a'"), "edited snippet");
    EXPECT_EQ(Value("SELECT tm_deleted FROM AnnotationV1 WHERE tm_uid='note-gone'"), "1");
    EXPECT_TRUE(service_->GetLocalChanges().hasLocalChanges);

    ASSERT_EQ(SyncAll().Code(), 1000);
    EXPECT_FALSE(service_->GetLocalChanges().hasLocalChanges);
    const std::string note = Value("SELECT guid FROM AnnotationV1 WHERE tm_uid='note-a'");
    const std::string mark = Value("SELECT guid FROM BookMarkV1 WHERE tm_uid='mark-a'");
    ASSERT_FALSE(note.empty());
    ASSERT_FALSE(mark.empty());
    EXPECT_EQ(Value("SELECT note FROM AnnotationV1 WHERE tm_uid='note-a'"),
              "edited during the sync");
    EXPECT_EQ(Value("SELECT snippet FROM BookMarkV1 WHERE tm_uid='mark-a'"), "edited snippet");
    EXPECT_EQ(Value("SELECT note FROM AnnotationV1 WHERE guid='GH" + tag + "1'"),
              "a note on a received highlight");
    EXPECT_EQ(Value("SELECT count(*) FROM AnnotationV1 WHERE tm_uid='note-gone'"), "0");
    EXPECT_EQ(Value("SELECT count(*) FROM AnnotationV1"), "8");
    EXPECT_EQ(Value("SELECT count(*) FROM BookMarkV1"), "6");

    EXPECT_EQ(Stored(tmsync::ANNOTATION, note, "note"), "edited during the sync");
    EXPECT_EQ(Stored(tmsync::BOOKMARK, mark, "snippet"), "edited snippet");
    EXPECT_EQ(Stored(tmsync::ANNOTATION, "GH" + tag + "1", "note"),
              "a note on a received highlight");
    auto gone = state_->Query(
        "SELECT guid FROM sync_records WHERE account = ? AND luid = 'note-gone'", {acct_});
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(Stored(tmsync::ANNOTATION, gone[0][0], "note"), "<deleted>");

    SwitchTo("device-B-" + tag, "client-b-" + tag + ".db3");
    ASSERT_EQ(SyncAll().Code(), 1000);
    EXPECT_EQ(Value("SELECT note FROM AnnotationV1 WHERE guid='" + note + "'"),
              "edited during the sync");
    EXPECT_EQ(Value("SELECT snippet FROM BookMarkV1 WHERE guid='" + mark + "'"), "edited snippet");
    EXPECT_EQ(Value("SELECT note FROM AnnotationV1 WHERE guid='GH" + tag + "1'"),
              "a note on a received highlight");
    EXPECT_EQ(Value("SELECT count(*) FROM AnnotationV1 WHERE guid='" + gone[0][0] + "'"), "0");
    EXPECT_EQ(Value("SELECT count(*) FROM AnnotationV1"), "8");
    EXPECT_EQ(Value("SELECT count(*) FROM BookMarkV1"), "6");
    StopAll();
  }
}

// A device whose store starts from nothing (its data folder deleted, or signed out and in
// again) gets back all the account has, its own earlier work too, when that takes several parts.
TEST_F(SyncContinuationTest, AStoreStartingAnewGetsEverythingBackInSeveralParts) {
  cloud_model_->SetPageSize(2);
  for (int i = 1; i <= 3; ++i) {
    cloud_model_->Put(account, tmsync::ANNOTATION, "GH" + std::to_string(i),
                      Highlight("theirs " + std::to_string(i), 1600000000 + i));
    cloud_model_->Put(account, tmsync::BOOKMARK, "GM" + std::to_string(i),
                      Mark("theirs " + std::to_string(i), 1600000000 + i));
  }
  StartAll(true);
  for (int i = 1; i <= 4; ++i) {
    const std::string n = std::to_string(i);
    DBFieldRef("AnnotationV1", "note-" + n, "ean").setString(kEan);
    DBFieldRef("AnnotationV1", "note-" + n, "created").setString("170000000" + n);
    DBFieldRef("AnnotationV1", "note-" + n, "note").setString("mine " + n);
    DBFieldRef("BookMarkV1", "mark-" + n, "ean").setString(kEan);
    DBFieldRef("BookMarkV1", "mark-" + n, "created").setString("170000000" + n);
    DBFieldRef("BookMarkV1", "mark-" + n, "snippet").setString("mine " + n);
  }
  ASSERT_EQ(SyncAll().Code(), 1000);
  const std::vector<std::string> notes =
      Rows("SELECT note FROM AnnotationV1 WHERE note IS NOT NULL ORDER BY note");
  ASSERT_EQ(notes, (std::vector<std::string>{"mine 1", "mine 2", "mine 3", "mine 4"}));

  SwitchTo("device-A", "client-a-again.db3");
  const size_t before = Requests();
  ASSERT_EQ(SyncAll().Code(), 1000);
  EXPECT_GE(Requests() - before, 4u) << "seven records of a kind at two a part";
  EXPECT_EQ(Rows("SELECT note FROM AnnotationV1 WHERE note IS NOT NULL ORDER BY note"), notes);
  EXPECT_EQ(
      Rows("SELECT highlightedText FROM AnnotationV1 WHERE highlightedText IS NOT NULL ORDER BY 1"),
      (std::vector<std::string>{"theirs 1", "theirs 2", "theirs 3"}));
  EXPECT_EQ(Rows("SELECT snippet FROM BookMarkV1 ORDER BY snippet"),
            (std::vector<std::string>{"mine 1", "mine 2", "mine 3", "mine 4", "theirs 1",
                                      "theirs 2", "theirs 3"}));
  EXPECT_FALSE(service_->GetLocalChanges().hasLocalChanges);
}

// A sync stopped after its first part goes on with the next sync, which the service answers with
// everything after the anchor, this device's own earlier writes included. A local change made
// while that answer travels stays when what comes is the version it was made on; a newer
// version written by another device takes its place.
TEST_F(SyncContinuationTest, AReceivedVersionReplacesAnUnsentChangeOnlyWhenItIsNewer) {
  client_->SetSyncScheduler(nullptr);
  Start();
  auto options = ServiceOptions(true);
  options.maxExchanges = 1;
  service_ = std::make_unique<TMInternal::SyncService>(options);
  service_->Init();
  cloud_model_->SetPageSize(1);
  for (int i = 1; i <= 2; ++i)
    cloud_model_->Put(account, tmsync::BOOKMARK, "GM" + std::to_string(i),
                      Mark("theirs " + std::to_string(i), 1600000000 + i));
  DBFieldRef("BookMarkV1", "mine", "ean").setString(kEan);
  DBFieldRef("BookMarkV1", "mine", "created").setString("1700000001");
  DBFieldRef("BookMarkV1", "mine", "snippet").setString("first text");
  ASSERT_EQ(SyncAll().Code(), 1000);
  ASSERT_EQ(Value("SELECT count(*) FROM BookMarkV1"), "2")
      << "the first part: my bookmark and one of theirs";
  const std::string mine = Value("SELECT guid FROM BookMarkV1 WHERE tm_uid='mine'");
  ASSERT_FALSE(mine.empty());
  const std::string theirs = Value("SELECT tm_uid FROM BookMarkV1 WHERE guid='GM1'");
  ASSERT_FALSE(theirs.empty());

  // While the next request travels, the reader edits both; meanwhile the other device changes
  // its own bookmark again.
  cloud_model_->SetPageSize(10);
  bool edited = false;
  transport_.beforeSend = [&] {
    if (std::exchange(edited, true)) return;
    OnTheReadersThread([&] {
      DBFieldRef("BookMarkV1", "mine", "snippet").setString("my edit");
      DBFieldRef("BookMarkV1", theirs, "snippet").setString("my edit of theirs");
    });
    cloud_model_->Put(account, tmsync::BOOKMARK, "GM1", Mark("their newer text", 1600000001));
  };
  ASSERT_EQ(SyncAll().Code(), 1000);
  const auto requests = cloud_model_->SyncRequests();
  ASSERT_TRUE(requests.back().items().empty()) << "the edits came after the request was made";

  struct Case {
    std::string uid, guid, local, service;
  };
  const Case cases[] = {
      {"mine", mine, "my edit", "my edit"},
      {theirs, "GM1", "their newer text", "their newer text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(Value("SELECT snippet FROM BookMarkV1 WHERE tm_uid='" + c.uid + "'"), c.local);
  }
  EXPECT_TRUE(service_->GetLocalChanges().hasLocalChanges);
  ASSERT_EQ(SyncAll().Code(), 1000);
  EXPECT_FALSE(service_->GetLocalChanges().hasLocalChanges);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(Value("SELECT snippet FROM BookMarkV1 WHERE tm_uid='" + c.uid + "'"), c.local);
    EXPECT_EQ(Stored(tmsync::BOOKMARK, c.guid, "snippet"), c.service);
  }
  EXPECT_EQ(Value("SELECT count(*) FROM BookMarkV1"), "3");
}

}  // namespace
}  // namespace TMClient::test
