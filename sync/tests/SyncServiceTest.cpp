// The sync service against the loopback cloud service: requests, responses, local changes.
#include <gtest/gtest.h>

#include "sync/tests/MemoryValueStore.h"
#include "sync/tests/SyncTestSupport.h"

namespace TMClient::test {
namespace {

using TMInternal::SyncService;

tmsync::BookMarkV1 Bookmark(const std::string& ean, const std::string& snippet) {
  tmsync::BookMarkV1 b;
  b.set_ean(ean);
  b.set_created(1600000000);
  b.set_snippet(snippet);
  return b;
}

// Gives each category as type@anchor, then " initial" and " more" where those flags are set: type
// 0 at anchor 7 with both becomes "0@7 initial more". The request's order is kept, so a comparison
// also checks the order of the categories.
std::vector<std::string> Categories(const tmsync::SyncRequestV1& r) {
  std::vector<std::string> out;
  for (const auto& c : r.category())
    out.push_back(std::to_string(c.categorytype()) + "@" + std::to_string(c.lastanchor()) +
                  (c.initialsync() ? " initial" : "") + (c.continuationrequired() ? " more" : ""));
  return out;
}

// Gives each item as category, action, local uid and, if there is one, guid. A row new to the
// service has no guid and becomes "0 ADD b1"; one it has acknowledged becomes "0 UPDATE b1 G1".
// The request's order is kept here too.
std::vector<std::string> Items(const tmsync::SyncRequestV1& r) {
  std::vector<std::string> out;
  for (const auto& i : r.items())
    out.push_back(std::to_string(i.categorytype()) + " " + tmsync::SyncAction_Name(i.action()) +
                  " " + i.luid() + (i.has_guid() ? " " + i.guid() : ""));
  return out;
}

class SyncServiceTest : public SyncFixture {};

TEST_F(SyncServiceTest, FirstSyncSendsEveryCategoryFromAnchorZeroWithTheLocalRows) {
  StartAll();
  Edit("BookMarkV1", "b1", {{"ean", "9780000000001"}, {"created", "1600000000"}, {"snippet", "s"}});
  // Never reached the service and deleted since: nothing to tell it.
  Edit("AnnotationV1", "a-gone", {{"ean", "9780000000001"}, {"created", "1"}, {"tm_deleted", "1"}});
  // A store book's place without guid is the service's to make; an imported book's goes as new.
  Edit("ReadPositionV1", "rp-local",
       {{"ean", "9780000000001"}, {"tm_id_field", "1"}, {"lastUpdated", "5"}});
  // Apart from ean, id and time, this row differs from rp-unread below just by its offsetRmsdk.
  // That value is what makes it a place to send.
  Edit("ReadPositionV1", "rp-imported",
       {{"ean", "5d41402abc4b2a76b9719d911017c592"},
        {"tm_id_field", "2"},
        {"lastUpdated", "6"},
        {"tm_sideloaded", "1"},
        {"offsetRmsdk", "LK1:C3:10"}});
  // Shown, never read: nothing to tell.
  Edit("ReadPositionV1", "rp-unread",
       {{"ean", "7d793037a0760186574b0282f2f435e7"},
        {"tm_id_field", "3"},
        {"lastUpdated", "7"},
        {"tm_sideloaded", "1"}});
  Edit("ListSyncV1", "L1", {{"name", "Summer"}, {"category", "1"}, {"position", "0"}});
  Edit("ListItemSyncV1", "e1",
       {{"ean", "9780000000001"}, {"listpos", "0"}, {"description", "keep"}});
  // A listpos of -1 marks an entry taken off the list. It is still linked to L1 below, yet must
  // not appear in the list that is sent.
  Edit("ListItemSyncV1", "e2",
       {{"ean", "9780000000002"}, {"listpos", "-1"}, {"description", "removed"}});
  Link("ListSyncV1", "L1", "ListItemSyncV1", "e1", "items");
  Link("ListSyncV1", "L1", "ListItemSyncV1", "e2", "items");

  ASSERT_EQ(Sync(1023).Code(), 1000);

  auto requests = model_.SyncRequests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  // The mask 1023 has its ten lowest bits set, but five of them stand for no synced category,
  // which leaves these. Annotations (1) go before bookmarks (0), so the order is not that of the
  // numbers.
  EXPECT_EQ(Categories(r), (std::vector<std::string>{"1@0 initial", "0@0 initial", "2@0 initial",
                                                     "9@0 initial", "11@0 initial"}));
  EXPECT_EQ(r.chunksize(), 5000);
  // The list entries are not items of their own: L1, the last item, carries them inside its data,
  // which is parsed next.
  EXPECT_EQ(Items(r), (std::vector<std::string>{"0 ADD b1", "2 ADD rp-imported", "11 ADD L1"}));
  community::ListSyncV1 list;
  ASSERT_TRUE(list.ParseFromString(r.items(2).data()));
  ASSERT_EQ(list.items_size(), 1);
  EXPECT_EQ(list.items(0).description(), "keep");

  // Acknowledged rows carry the service's guid and are in step: the next sync sends nothing.
  EXPECT_EQ(Value("SELECT guid FROM BookMarkV1 WHERE tm_uid='b1'"), "G1");
  EXPECT_EQ(Value("SELECT tm_uid FROM ReadPositionV1 WHERE guid IS NOT NULL AND guid <> ''"),
            "rp-imported");
  EXPECT_EQ(service_->GetState(), TMInternal::SYNCSTATE_READY);
  EXPECT_NE(service_->Anchors()[DS_BOOKMARK], 0);
  EXPECT_FALSE(service_->GetLocalChanges().hasLocalChanges);
  ASSERT_EQ(Sync(1023).Code(), 1000);
  EXPECT_TRUE(Items(LastRequest()).empty());
  // The message needs a name: category() refers into it, and a temporary from LastRequest() could
  // be gone before the loop body runs.
  const tmsync::SyncRequestV1 second = LastRequest();
  for (const auto& c : second.category()) EXPECT_FALSE(c.initialsync());
}

// The fields decide the group: a guid makes an update, no guid an addition, a guid with tm_deleted
// a deletion. The rows are stored as updates, additions, deletions, and u3 goes in before u2, so
// neither the order of insertion nor its reverse would give the expected list.
TEST_F(SyncServiceTest, LocalChangesGoDeletedThenNewThenUpdatedEachByDescendingUid) {
  StartAll();
  for (const char* uid : {"u1", "u3", "u2"})
    Edit("BookMarkV1", uid,
         {{"ean", "9780000000001"},
          {"created", "1"},
          {"guid", std::string("g-") + uid},
          {"tm_server_modtime", "77"}});
  for (const char* uid : {"n1", "n2"})
    Edit("BookMarkV1", uid, {{"ean", "9780000000001"}, {"created", "1"}});
  for (const char* uid : {"d1", "d2"})
    Edit("BookMarkV1", uid,
         {{"ean", "9780000000001"},
          {"created", "1"},
          {"guid", std::string("g-") + uid},
          {"tm_deleted", "1"},
          {"tm_server_modtime", "88"}});
  tmsync::SyncRequestV1 request;
  ASSERT_EQ(service_->BuildSyncRequest(DS_BOOKMARK, request, false).Code(), 1000);
  EXPECT_EQ(Items(request), (std::vector<std::string>{"0 DELETE d2 g-d2", "0 DELETE d1 g-d1",
                                                      "0 ADD n2", "0 ADD n1", "0 UPDATE u3 g-u3",
                                                      "0 UPDATE u2 g-u2", "0 UPDATE u1 g-u1"}));
  EXPECT_EQ(request.items(0).modtime(), 88);
  // An update says which service version it was made on.
  tmsync::BookMarkV1 sent;
  // Index 4 is u3, the first update after two deletions and two additions. Its tm_server_modtime
  // of 77 comes out as modified in the serialized bookmark.
  ASSERT_TRUE(sent.ParseFromString(request.items(4).data()));
  EXPECT_EQ(sent.modified(), 77);
}

TEST_F(SyncServiceTest, MasksWithoutSyncedCategoriesCompleteWithoutARequest) {
  StartAll();
  for (uint32_t mask : {8u, 16u, 32u, 64u, 256u}) {
    EXPECT_EQ(Sync(mask).Code(), 1000) << mask;
    EXPECT_EQ(service_->GetState(), TMInternal::SYNCSTATE_READY);
  }
  EXPECT_TRUE(model_.SyncRequests().empty());
  // A sync that needs no request still counts as done and is timed. The options give the time in
  // seconds, lastSyncTime is in milliseconds, and the product 1700000000000 needs 64 bits.
  EXPECT_EQ(service_->GetLocalChanges().lastSyncTime, int64_t{1700000000} * 1000);
}

TEST_F(SyncServiceTest, NetworkStopEndsTheSyncBeforeAnything) {
  StartAll();
  client_->StopNetwork();
  ReturnCode rc = Sync(1023);
  EXPECT_EQ(rc.Code(), 1021);
  EXPECT_EQ(rc.GetInfoText(), "NetworkStopEvent was set");
  EXPECT_TRUE(model_.SyncRequests().empty());
  client_->StartNetwork();
}

// Five bookmarks at two per page need three exchanges. The single annotation is complete after the
// first, so the later requests name just the bookmark category. The local row "mine" goes out with
// the first request and must not be repeated in the continuations.
TEST_F(SyncServiceTest, ContinuationAsksForTheSameCategoryWithTheNewAnchorAndNoItems) {
  StartAll();
  model_.SetPageSize(2);
  for (int i = 1; i <= 5; ++i)
    model_.Put(account, tmsync::BOOKMARK, "B" + std::to_string(i),
               Bookmark("97800000000" + std::to_string(10 + i), "x"));
  model_.Put(account, tmsync::ANNOTATION, "A1", [] {
    tmsync::AnnotationV1 a;
    a.set_ean("9780000000011");
    a.set_created(1);
    return a;
  }());
  Edit("BookMarkV1", "mine", {{"ean", "9780000000099"}, {"created", "1"}});

  ASSERT_EQ(Sync(DS_BOOKMARK | DS_ANNOTATION).Code(), 1000);

  auto requests = model_.SyncRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(Items(requests[0]).size(), 1u);
  // The service chooses the anchor, so its value is read from the second request. What can be
  // checked is the form it is sent in and that the third request has moved past it.
  const int64_t firstAnchor = requests[1].category(0).lastanchor();
  EXPECT_EQ(Categories(requests[1]),
            (std::vector<std::string>{"0@" + std::to_string(firstAnchor) + " initial more"}));
  EXPECT_TRUE(requests[1].items().empty());
  EXPECT_TRUE(requests[1].erroracks().empty());
  EXPECT_GT(requests[2].category(0).lastanchor(), firstAnchor);
  EXPECT_EQ(Value("SELECT count(*) FROM BookMarkV1"), "6");
  EXPECT_EQ(Value("SELECT count(*) FROM AnnotationV1"), "1");
}

// maxExchanges limits the exchanges of one sync. With six records at one per page and a limit of
// three, the first sync succeeds with half of them stored. The next one goes on from the anchor
// reached, so six exchanges bring six rows and no record is fetched twice.
TEST_F(SyncServiceTest, ContinuationIsCappedAndTheNextSyncGoesOnFromThere) {
  client_->SetSyncScheduler(nullptr);
  Start();
  auto options = ServiceOptions();
  options.maxExchanges = 3;
  service_ = std::make_unique<SyncService>(options);
  service_->Init();
  model_.SetPageSize(1);
  // The bookmarks share one ean and snippet; their guids alone keep them apart as six rows.
  for (int i = 1; i <= 6; ++i)
    model_.Put(account, tmsync::BOOKMARK, "B" + std::to_string(i), Bookmark("9780000000011", "x"));

  ASSERT_EQ(Sync(DS_BOOKMARK).Code(), 1000);
  EXPECT_EQ(model_.SyncRequests().size(), 3u);
  EXPECT_EQ(Value("SELECT count(*) FROM BookMarkV1"), "3");
  ASSERT_EQ(Sync(DS_BOOKMARK).Code(), 1000);
  EXPECT_EQ(Value("SELECT count(*) FROM BookMarkV1"), "6");
  EXPECT_EQ(model_.SyncRequests().size(), 6u);
}

// The edit is stamped 1700000000 s, which is 1700000000000 ms, while the anchor lies near
// 1700000000500 ms. Compared directly, the edit would seem 500 ms older than the anchor and be
// lost, so a change within the anchor's own second has to count as unsent.
TEST_F(SyncServiceTest, AnEditInTheSecondOfTheAnchorIsStillSent) {
  StartAll();
  model_.Put(account, tmsync::BOOKMARK, "B1", Bookmark("9780000000011", "first"));
  // The service's clock is half a second into the device's current second.
  model_.SetNow(int64_t{1700000000} * 1000 + 500);
  model_.SetStep(0);
  ASSERT_EQ(Sync(DS_BOOKMARK).Code(), 1000);
  const int64_t anchor = service_->Anchors()[DS_BOOKMARK];
  ASSERT_EQ(anchor / 1000, 1700000000);

  const std::string uid = Value("SELECT tm_uid FROM BookMarkV1 WHERE guid='B1'");
  Edit("BookMarkV1", uid, {{"snippet", "edited in the same second"}});
  EXPECT_TRUE(service_->GetLocalChanges().hasLocalChanges);
  ASSERT_EQ(Sync(DS_BOOKMARK).Code(), 1000);
  EXPECT_EQ(Items(LastRequest()), (std::vector<std::string>{"0 UPDATE " + uid + " B1"}));
  lumo::cloudsim::LoopbackSyncModel::Record r;
  ASSERT_TRUE(model_.Find(account, tmsync::BOOKMARK, "B1", r));
  tmsync::BookMarkV1 stored;
  ASSERT_TRUE(stored.ParseFromString(r.data));
  EXPECT_EQ(stored.snippet(), "edited in the same second");
}

// The service's clock is 200,000,000 seconds ahead of the device's, so the edit's time lies below
// the anchor by far more than the one second of the test above. The change has to be found without
// relying on its time being the later one.
TEST_F(SyncServiceTest, AnEditOnAClockFarBehindTheServiceIsStillSent) {
  StartAll();
  model_.SetNow(int64_t{1900000000} * 1000);
  model_.Put(account, tmsync::BOOKMARK, "B1", Bookmark("9780000000011", "first"));
  ASSERT_EQ(Sync(DS_BOOKMARK).Code(), 1000);
  const std::string uid = Value("SELECT tm_uid FROM BookMarkV1 WHERE guid='B1'");
  Edit("BookMarkV1", uid, {{"snippet", "late clock"}});
  ASSERT_EQ(Sync(DS_BOOKMARK).Code(), 1000);
  EXPECT_EQ(Items(LastRequest()).size(), 1u);
}

// The row changes after the request was built and before its answer. The acknowledgement is for
// the old text, so it may give the row its guid but must neither overwrite the new text nor mark
// the row as in step.
TEST_F(SyncServiceTest, AnEditMadeWhileTheRequestTravelsIsSentNextTime) {
  StartAll();
  Edit("BookMarkV1", "b1", {{"ean", "9780000000001"}, {"created", "1"}, {"snippet", "before"}});
  bool once = true;
  transport_.beforeSend = [&] {
    // The hook stays installed for the second sync, which must not edit the row again.
    if (!once) return;
    once = false;
    // The user edits the row after it went into the request, in the same second, uncommitted.
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
    lock->getTable("BookMarkV1").getRow("b1").getField("snippet").assignString("during");
  };
  ASSERT_EQ(Sync(DS_BOOKMARK).Code(), 1000);
  EXPECT_EQ(Value("SELECT guid FROM BookMarkV1 WHERE tm_uid='b1'"), "G1");
  // Value opens the database file itself and does not go through the row cache, so the edit,
  // uncommitted when it was made, must have been written by now.
  EXPECT_EQ(Value("SELECT snippet FROM BookMarkV1 WHERE tm_uid='b1'"), "during");
  ASSERT_EQ(Sync(DS_BOOKMARK).Code(), 1000);
  EXPECT_EQ(Items(LastRequest()), (std::vector<std::string>{"0 UPDATE b1 G1"}));
  lumo::cloudsim::LoopbackSyncModel::Record r;
  ASSERT_TRUE(model_.Find(account, tmsync::BOOKMARK, "G1", r));
  tmsync::BookMarkV1 stored;
  ASSERT_TRUE(stored.ParseFromString(r.data));
  EXPECT_EQ(stored.snippet(), "during");
}

// The new service has nothing but the stored state to go by. Without the anchor it would start
// again from 0, and without a record that the received rows are in step it would send B1 and B2
// back.
TEST_F(SyncServiceTest, ACrashAfterASyncDoesNotSendReceivedRowsBackOrStartOver) {
  StartAll();
  model_.Put(account, tmsync::BOOKMARK, "B1", Bookmark("9780000000011", "x"));
  model_.Put(account, tmsync::BOOKMARK, "B2", Bookmark("9780000000012", "y"));
  ASSERT_EQ(Sync(DS_BOOKMARK).Code(), 1000);
  const int64_t anchor = service_->Anchors()[DS_BOOKMARK];

  // The process dies: no Shutdown of the service; the store was committed by the sync itself.
  service_.reset();
  NewService();
  EXPECT_EQ(service_->Anchors()[DS_BOOKMARK], anchor);
  ASSERT_EQ(Sync(DS_BOOKMARK).Code(), 1000);
  EXPECT_TRUE(Items(LastRequest()).empty());
  EXPECT_EQ(LastRequest().category(0).lastanchor(), anchor);
  EXPECT_EQ(Value("SELECT count(*) FROM BookMarkV1"), "2");
}

// A store that cannot take the anchors (a read-only or full disk) fails the sync instead of
// reporting it done; the next sync asks again from where the store stands.
TEST_F(SyncServiceTest, ASyncWhoseAnchorsCannotBeStoredFailsAndIsAskedAgain) {
  StartAll();
  model_.Put(account, tmsync::BOOKMARK, "B1", Bookmark("9780000000011", "x"));
  lumo::test::MemoryValueStore values;
  values.failWrites = true;
  TMInternal::SyncService::Options options = ServiceOptions();
  options.values = &values;
  service_ = std::make_unique<TMInternal::SyncService>(options);
  service_->Init();
  ReturnCode failed = Sync(DS_BOOKMARK);
  EXPECT_TRUE(failed.IsError());
  EXPECT_EQ(failed.Code(), kReturnCode_DataStoreException);
  // The anchor in memory must not run ahead of the stored one, or the next sync would pass over
  // what came with the failed one.
  EXPECT_EQ(service_->Anchors()[DS_BOOKMARK], 0);

  values.failWrites = false;
  ASSERT_EQ(Sync(DS_BOOKMARK).Code(), 1000);
  EXPECT_EQ(LastRequest().category(0).lastanchor(), 0);
  EXPECT_GT(service_->Anchors()[DS_BOOKMARK], 0);
}

// The refusal concerns the item and not the sync, which still ends with 1000. The note has to stay
// marked as changed, and as it has no guid yet, the second attempt is an addition again.
TEST_F(SyncServiceTest, ARefusedNewNoteIsKeptAndSentAgain) {
  StartAll();
  Edit("AnnotationV1", "note1",
       {{"ean", "9780000000001"}, {"created", "1"}, {"note", "my thought"}});
  model_.RefuseNextItem(tmsync::ANNOTATION, "SI0005");
  ASSERT_EQ(Sync(DS_ANNOTATION).Code(), 1000);
  EXPECT_EQ(Value("SELECT note FROM AnnotationV1 WHERE tm_uid='note1'"), "my thought");
  EXPECT_EQ(service_->Tracker()->RetryMask(), 0u);  // finalised: recorded in the history
  EXPECT_TRUE(service_->GetLocalChanges().hasLocalChanges);

  ASSERT_EQ(Sync(DS_ANNOTATION).Code(), 1000);
  EXPECT_EQ(Items(LastRequest()), (std::vector<std::string>{"1 ADD note1"}));
  EXPECT_EQ(Value("SELECT guid FROM AnnotationV1 WHERE tm_uid='note1'"), "G1");
  EXPECT_FALSE(service_->GetLocalChanges().hasLocalChanges);
}

TEST_F(SyncServiceTest, AcknowledgementsOfDeletesAndArchivingFinishTheLocalChange) {
  StartAll();
  Edit("BookMarkV1", "gone", {{"ean", "9780000000001"}, {"created", "1"}});
  // This sync gives the row its guid. A row deleted before it ever had one is not reported to the
  // service, so the deletion below would send nothing.
  ASSERT_EQ(Sync(DS_BOOKMARK).Code(), 1000);
  {
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
    lock->markDeleted("BookMarkV1", "gone", true);
  }
  ASSERT_EQ(Sync(DS_BOOKMARK).Code(), 1000);
  EXPECT_EQ(Items(LastRequest()), (std::vector<std::string>{"0 DELETE gone G1"}));
  EXPECT_EQ(Value("SELECT count(*) FROM BookMarkV1"), "0");

  struct Case {
    const char* before;
    const char* after;
  };
  // The states 1 and 3 each move up by one when the service acknowledges the row; 0 has no step to
  // finish and must stay.
  for (Case c : {Case{"1", "2"}, Case{"3", "4"}, Case{"0", "0"}}) {
    const std::string uid = std::string("s") + c.before;
    Edit("LibraryItemStateV2", uid,
         {{"ean", "978000000000" + std::string(c.before)},
          {"deliveryId", "1"},
          {"guid", "GS" + std::string(c.before)},
          {"tm_archivingState", c.before}});
    model_.Put(account, tmsync::LIBRARYOBJECT, "GS" + std::string(c.before), tmsync::LibraryV2());
  }
  model_.SetStep(0);
  ASSERT_EQ(Sync(DS_LIBRARYOBJECT).Code(), 1000);
  for (Case c : {Case{"1", "2"}, Case{"3", "4"}, Case{"0", "0"}})
    EXPECT_EQ(
        Value(std::string("SELECT tm_archivingState FROM LibraryItemStateV2 WHERE tm_uid='s") +
              c.before + "'"),
        c.after);
}

TEST_F(SyncServiceTest, ScheduledSyncTimeMovesOnlyWhenNewOrForced) {
  StartAll();
  const std::string text = "03:00:00";
  service_->SetScheduledSyncTime(text, false);
  // The text names a time of day and no date, so the due time is checked just for being set. The
  // later checks compare with this value.
  const int64_t due = service_->GetNextScheduledSyncTime();
  EXPECT_NE(due, 0);
  service_->SetScheduledSyncTime(text, false);
  EXPECT_EQ(service_->GetNextScheduledSyncTime(), due);
  service_->ScheduleNextSync();
  // One day of 86400 seconds, counted from the old due time and not from the present moment.
  EXPECT_EQ(service_->GetNextScheduledSyncTime(), due + 86400);
  // Persisted: a new service reads the same.
  NewService();
  EXPECT_EQ(service_->GetNextScheduledSyncTime(), due + 86400);
  EXPECT_EQ(service_->GetSyncTime(), text);
}

// The conversions are static, so no service is started. A value without a category of its own goes
// to the library, which is 9 as a category and 128 as a datastore. The 3 has two bits set and so
// is no single datastore.
TEST_F(SyncServiceTest, CategoryConversionsFallBackToTheLibrary) {
  EXPECT_EQ(SyncService::DatastoreToSyncCategory(DS_LIST), 11);
  EXPECT_EQ(SyncService::DatastoreToSyncCategory(3), 9);
  EXPECT_EQ(SyncService::SyncCategoryToDatastore(0), DS_BOOKMARK);
  for (int c : {3, 4, 12, 13, 99}) EXPECT_EQ(SyncService::SyncCategoryToDatastore(c), 128u) << c;
}

}  // namespace
}  // namespace TMClient::test

namespace TMClient::test {
namespace {

// Starting the category over empties its table, and the refused item is still without a guid at
// that time. A reset that dropped the rows as they are would lose the user's text for good, since
// the service has no copy of it to send back.
TEST_F(SyncServiceTest, ACategoryResetKeepsTheNotesNotYetSent) {
  StartAll();
  tmsync::AnnotationV1 remote;
  remote.set_ean("9780000000011");
  remote.set_created(1);
  remote.set_note("from the service");
  model_.Put(account, tmsync::ANNOTATION, "GA", remote);
  model_.FailCategory(tmsync::ANNOTATION, "SI0029", "start the category over");
  ASSERT_EQ(Sync(DS_ANNOTATION).Code(), 1000);

  Edit("AnnotationV1", "fresh",
       {{"ean", "9780000000011"}, {"created", "2"}, {"note", "written just now"}});
  model_.RefuseNextItem(tmsync::ANNOTATION,
                        "SI0005");  // so it is still unsent when the reset empties the table
  ASSERT_EQ(Sync(DS_ANNOTATION).Code(), 1000);
  EXPECT_EQ(LastRequest().category(0).lastanchor(), 0);
  EXPECT_EQ(Value("SELECT note FROM AnnotationV1 WHERE tm_uid='fresh'"), "written just now");
  EXPECT_EQ(Value("SELECT count(*) FROM AnnotationV1 WHERE guid='GA'"), "1");
  ASSERT_EQ(Sync(DS_ANNOTATION).Code(), 1000);
  // GA and "fresh", once each: the third sync gets the note accepted without doubling either row.
  EXPECT_EQ(Value("SELECT count(*) FROM AnnotationV1"), "2");
  EXPECT_FALSE(service_->GetLocalChanges().hasLocalChanges);
}

}  // namespace
}  // namespace TMClient::test
