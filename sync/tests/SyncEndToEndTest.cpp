// Two devices of one account against one loopback cloud service: what one does, the other gets.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "cloud/ObjectHooks.h"
#include "cloudops/Product.h"
#include "cloudops/Products.h"
#include "store/SQLiteDatabase.h"
#include "sync/ClientSync.h"
#include "sync/tests/SyncTestSupport.h"
#include "testsupport/WaitUntil.h"

namespace TMClient::test {

// Declared here instead of through a header, and outside the unnamed namespace below, because
// inside it the name would get internal linkage and no longer refer to the definition in the rest
// of the program.
void RoutePendingCategoriesTo(Client* client);

namespace {

// Runs work on a thread of its own and waits for it, at most 20 seconds.
void RunOnAnotherThread(const std::function<void()>& work) {
  lumo::Event done{true, false};
  std::thread worker([&] {
    work();
    done.Set();
  });
  // The time limit turns a deadlock into a failure that can be read: if the calling thread holds a
  // lock that the work needs, a plain join would wait forever. Returning early is no way out
  // either, since the worker still refers to the locals here and destroying a joinable std::thread
  // ends the process anyway.
  if (!done.Wait(std::chrono::seconds(20))) {
    std::fprintf(stderr, "the work on the other thread did not finish: the store stayed locked\n");
    std::abort();
  }
  worker.join();
}

// Writes each item as category number, action name and local id, for example "1 UPDATE note-old"
// for an annotation and "0 UPDATE mark-old" for a bookmark. The ids are the sending device's own,
// not the guids, so a test can compare them with the names it gave its rows.
std::vector<std::string> Items(const tmsync::SyncRequestV1& r) {
  std::vector<std::string> out;
  for (const auto& i : r.items())
    out.push_back(std::to_string(i.categorytype()) + " " + tmsync::SyncAction_Name(i.action()) +
                  " " + i.luid());
  return out;
}

// A bought book of the library, active, as the service delivers it.
tmsync::LibraryV2 ActiveBook(const std::string& ean) {
  // The same ean goes into both the state and the library item. The date added is in seconds, and
  // the test of times reads exactly this 1699990000 back through the product.
  tmsync::LibraryV2 book;
  book.mutable_state()->set_ean(ean);
  book.mutable_state()->set_deliveryid(1);
  book.mutable_state()->set_status(tmsync::ACTIVE);
  book.mutable_library()->set_dateadded(1699990000);
  book.mutable_library()->set_purchasestatus(tmsync::STATUS_ACTIVE);
  book.mutable_library()->mutable_item()->set_ean(ean);
  book.mutable_library()->mutable_item()->set_producttype(productinfo::EBOOK);
  return book;
}

// Plays the two devices one after the other in a single process. Switching stops everything,
// changes the device and its database file and starts again, while the records in model_ stay.
// Going back to a file used before therefore resumes that device with its rows and local ids,
// which the tests rely on when they return to client-a.db3.
class SyncEndToEndTest : public SyncFixture {
 protected:
  void SwitchTo(const std::string& device, const std::string& database) {
    StopAll();
    UseDevice(device, database);
    StartAll(true);
  }
  // The tests look at the store and at the recorded requests straight after this returns, so it
  // has to come back only when the exchange is over. They take code 1000 as success.
  ReturnCode SyncAllAndWait() {
    return ClientSync(client_, service_.get()).Synchronize(nullptr, 1023);
  }
};

// Goes round in a full circle: A receives the seeded book and position, changes one of everything
// and sends it, B receives all of it and edits the bookmark, and A gets that edit back. The log is
// read last so that it covers the exchanges before it.
TEST_F(SyncEndToEndTest, WhatOneDeviceAddsTheOtherReceives) {
  const std::string ean = "9781111111111";
  {
    tmsync::LibraryV2 book;
    book.mutable_state()->set_ean(ean);
    book.mutable_state()->set_deliveryid(1);
    book.mutable_state()->set_status(tmsync::ACTIVE);
    book.mutable_library()->set_dateadded(1);
    book.mutable_library()->set_purchasestatus(tmsync::STATUS_ACTIVE);
    book.mutable_library()->mutable_item()->set_ean(ean);
    book.mutable_library()->mutable_item()->set_producttype(productinfo::EBOOK);
    model_.Put(account, tmsync::LIBRARYOBJECT, "GBOOK", book);
    tmsync::ReadPositionV1 position;
    position.set_id(1);
    position.set_ean(ean);
    position.set_lastupdated(1);
    position.set_offset("page 1");
    model_.Put(account, tmsync::READPOSITION, "GPOS", position);
  }

  StartAll(true);
  // Set before the edits, because the check for pending categories that follows them depends on
  // the changes being reported to this client. The route is taken away again with nullptr at the
  // end of the test.
  RoutePendingCategoriesTo(client_);
  ASSERT_EQ(SyncAllAndWait().Code(), 1000);
  // The position has to be in A's store by now, since the edit below changes this received row and
  // does not create one.
  ASSERT_EQ(Value("SELECT offset FROM ReadPositionV1 WHERE guid='GPOS'"), "page 1");

  // Device A: a bookmark, a highlight with a note, a new reading position, a list with an entry
  // and the book archived, all through the object handles.
  DBFieldRef("BookMarkV1", "bm-a", "ean").setString(ean);
  DBFieldRef("BookMarkV1", "bm-a", "created").setString("1700000001");
  DBFieldRef("BookMarkV1", "bm-a", "snippet").setString("a bookmark snippet");
  DBFieldRef("AnnotationV1", "an-a", "ean").setString(ean);
  DBFieldRef("AnnotationV1", "an-a", "created").setString("1700000002");
  DBFieldRef("AnnotationV1", "an-a", "note").setString("a private note");
  DBFieldRef("AnnotationPostitionV1", "an-a-pos", "startAbsOffset").setString("42");
  // The position of a highlight is a row of its own, tied to the annotation through this field.
  // The link makes the two travel as one record, which is why B is later asked for the offset 42.
  Link("AnnotationV1", "an-a", "AnnotationPostitionV1", "an-a-pos", "rmsdkPostion");
  // A row that came from the service has a local id this test did not choose, so it is looked up
  // by its guid before it can be edited.
  const std::string position = Value("SELECT tm_uid FROM ReadPositionV1 WHERE guid='GPOS'");
  DBFieldRef("ReadPositionV1", position, "offset").setString("page 99");
  DBFieldRef("ListSyncV1", "list-a", "name").setString("Holiday");
  DBFieldRef("ListSyncV1", "list-a", "category").setString("2");
  DBFieldRef("ListSyncV1", "list-a", "position").setString("1");
  DBFieldRef("ListItemSyncV1", "entry-a", "ean").setString(ean);
  DBFieldRef("ListItemSyncV1", "entry-a", "listpos").setString("0");
  DBFieldRef("ListItemSyncV1", "entry-a", "description").setString("to read");
  Link("ListSyncV1", "list-a", "ListItemSyncV1", "entry-a", "items");
  ASSERT_EQ(Product(ean).Archive().Code(), 1000);
  EXPECT_TRUE(client_->HasPendingCategories());

  ASSERT_EQ(ClientSync(client_, service_.get()).SyncPendingCategories(nullptr).Code(), 1000);
  // A return code of 1000 does not yet mean that this synchronisation has ended. Waiting until the
  // service is idle keeps the full sync below from starting while it still runs.
  ASSERT_TRUE(lumo::test::WaitUntil([&] { return !service_->IsBusy(); }, std::chrono::seconds(30),
                                    "the pending-category synchronisation to end"));
  ASSERT_EQ(SyncAllAndWait().Code(), 1000);
  EXPECT_FALSE(service_->GetLocalChanges().hasLocalChanges);
  // The service has acknowledged the archiving request.
  EXPECT_EQ(Value("SELECT tm_archivingState FROM LibraryItemStateV2 WHERE tm_uid='GBOOK'"), "2");

  SwitchTo("device-B", "client-b.db3");
  ASSERT_EQ(SyncAllAndWait().Code(), 1000);
  // B starts with a database file first used here and the test made one record of each of these
  // kinds, so the queries can do without an id.
  EXPECT_EQ(Value("SELECT snippet FROM BookMarkV1"), "a bookmark snippet");
  EXPECT_EQ(Value("SELECT note FROM AnnotationV1"), "a private note");
  EXPECT_EQ(Value("SELECT startAbsOffset FROM AnnotationPostitionV1"), "42");
  EXPECT_EQ(Value("SELECT offset FROM ReadPositionV1 WHERE guid='GPOS'"), "page 99");
  EXPECT_EQ(Value("SELECT name FROM ListSyncV1"), "Holiday");
  EXPECT_EQ(Value("SELECT description FROM ListItemSyncV1"), "to read");
  EXPECT_EQ(Value("SELECT status FROM LibraryItemStateV2 WHERE guid='GBOOK'"), "3");
  EXPECT_FALSE(service_->GetLocalChanges().hasLocalChanges);

  // And back: B's bookmark edit reaches A.
  const std::string bookmark = Value("SELECT tm_uid FROM BookMarkV1");
  DBFieldRef("BookMarkV1", bookmark, "snippet").setString("edited on B");
  ASSERT_EQ(SyncAllAndWait().Code(), 1000);
  SwitchTo("device-A", "client-a.db3");
  ASSERT_EQ(SyncAllAndWait().Code(), 1000);
  EXPECT_EQ(Value("SELECT snippet FROM BookMarkV1 WHERE tm_uid='bm-a'"), "edited on B");
  // A count of one shows that the edit was matched to A's existing row by the service's id and was
  // not added as a second bookmark.
  EXPECT_EQ(Value("SELECT count(*) FROM BookMarkV1"), "1");

  // The user's texts never reach the log, though the exchanges are logged.
  service_->Shutdown();
  const std::string log = StopAndReadLog();
  RoutePendingCategoriesTo(nullptr);
  // These three lines must be present first: they prove that requests, received items and sent
  // records were logged at all. Without them the two searches for private text would also pass on
  // an empty log.
  EXPECT_NE(log.find("sending Sync request to server"), std::string::npos);
  EXPECT_NE(log.find("...found item, AnnotationV1:"), std::string::npos);
  EXPECT_NE(log.find("--> GPBWriter built BookMarkV1:"), std::string::npos);
  EXPECT_EQ(log.find("a private note"), std::string::npos);
  EXPECT_EQ(log.find("a bookmark snippet"), std::string::npos);
}

// Another program holding the store: the sync says so and sends nothing, rather than calling
// the library up to date; the note it could not send goes with the next sync, once the store is
// free, and then reaches the other device.
TEST_F(SyncEndToEndTest, ASyncWhileAnotherProgramHoldsTheStoreFailsAndTheNextOneSendsTheNote) {
  const std::string ean = "9781111111111";
  model_.Put(account, tmsync::LIBRARYOBJECT, "GBOOK", ActiveBook(ean));
  StartAll(true);
  ASSERT_EQ(SyncAllAndWait().Code(), 1000);
  Edit("AnnotationV1", "note-held",
       {{"ean", ean}, {"created", "1700000001"}, {"note", "made before the hold"}});
  ASSERT_TRUE(service_->GetLocalChanges().hasLocalChanges);
  // Counted after the first sync, so that any request made during the hold shows up as a
  // difference.
  const size_t sent = model_.SyncRequests().size();
  ReturnCode held;
  {
    store_test::RawDb other(params_.databaseFolder + params_.databaseName);
    // EXCLUSIVE takes the SQLite lock at once and not at the first write, so the store is already
    // held when the sync starts. The COMMIT has to come before the checks below, which need to
    // read the store again.
    ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    held = SyncAllAndWait();
    ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
  }
  EXPECT_TRUE(held.IsError());
  // Any error would satisfy the line above; this one asks for the particular kind that tells the
  // caller the store is in use. The unchanged request count then shows that the sync gave up
  // before sending.
  EXPECT_TRUE(TMInternal::IsStoreInUse(held)) << held.Describe();
  EXPECT_EQ(model_.SyncRequests().size(), sent);
  EXPECT_TRUE(service_->GetLocalChanges().hasLocalChanges);

  // The note is not touched again in between, so it can only go out now if the failed sync left it
  // marked as unsent.
  ASSERT_EQ(SyncAllAndWait().Code(), 1000);
  EXPECT_FALSE(service_->GetLocalChanges().hasLocalChanges);
  SwitchTo("device-B", "client-b.db3");
  ASSERT_EQ(SyncAllAndWait().Code(), 1000);
  EXPECT_EQ(Value("SELECT note FROM AnnotationV1"), "made before the hold");
}

// A note, a bookmark and a reading list sent as updates and a note sent as an add, all deleted
// while the request is on its way: the acknowledgement keeps them as deletions still to send, and the next
// sync deletes them at the service and on the other device.
TEST_F(SyncEndToEndTest, WhatIsDeletedWhileItsChangeTravelsIsDeletedEverywhere) {
  const std::string ean = "9781111111111";
  StartAll(true);
  DBFieldRef("AnnotationV1", "note-old", "ean").setString(ean);
  DBFieldRef("AnnotationV1", "note-old", "created").setString("1700000001");
  DBFieldRef("AnnotationV1", "note-old", "note").setString("first words");
  DBFieldRef("BookMarkV1", "mark-old", "ean").setString(ean);
  DBFieldRef("BookMarkV1", "mark-old", "created").setString("1700000002");
  DBFieldRef("BookMarkV1", "mark-old", "snippet").setString("first snippet");
  DBFieldRef("ListSyncV1", "list-old", "name").setString("Holiday");
  DBFieldRef("ListSyncV1", "list-old", "category").setString("2");
  DBFieldRef("ListSyncV1", "list-old", "position").setString("1");
  DBFieldRef("ListItemSyncV1", "entry-old", "ean").setString(ean);
  DBFieldRef("ListItemSyncV1", "entry-old", "listpos").setString("0");
  DBFieldRef("ListItemSyncV1", "entry-old", "description").setString("to read");
  Link("ListSyncV1", "list-old", "ListItemSyncV1", "entry-old", "items");
  ASSERT_EQ(SyncAllAndWait().Code(), 1000);
  // The guids are kept now because the rows will be gone from A's store once the deletions are
  // sent, and the service's records are looked up by guid at the end.
  const std::string listGuid = Value("SELECT guid FROM ListSyncV1 WHERE tm_uid='list-old'");
  ASSERT_FALSE(listGuid.empty());
  const std::string noteGuid = Value("SELECT guid FROM AnnotationV1 WHERE tm_uid='note-old'");
  const std::string markGuid = Value("SELECT guid FROM BookMarkV1 WHERE tm_uid='mark-old'");
  ASSERT_FALSE(noteGuid.empty());
  ASSERT_FALSE(markGuid.empty());

  // B takes its copies before anything is deleted; otherwise its empty tables at the end would
  // prove nothing.
  SwitchTo("device-B", "client-b.db3");
  ASSERT_EQ(SyncAllAndWait().Code(), 1000);
  ASSERT_EQ(Value("SELECT count(*) FROM AnnotationV1"), "1");
  ASSERT_EQ(Value("SELECT count(*) FROM BookMarkV1"), "1");
  ASSERT_EQ(Value("SELECT name FROM ListSyncV1"), "Holiday");

  SwitchTo("device-A", "client-a.db3");
  // The three records changed here have already been sent, so they go out as UPDATE. The note
  // created after them is unknown to the service and goes out as ADD, which puts both kinds of
  // acknowledgement to the test.
  DBFieldRef("ListSyncV1", "list-old", "name").setString("Winter");
  DBFieldRef("AnnotationV1", "note-old", "note").setString("second words");
  DBFieldRef("BookMarkV1", "mark-old", "snippet").setString("second snippet");
  DBFieldRef("AnnotationV1", "note-new", "ean").setString(ean);
  DBFieldRef("AnnotationV1", "note-new", "created").setString("1700000003");
  DBFieldRef("AnnotationV1", "note-new", "note").setString("never kept");
  bool once = true;
  transport_.beforeSend = [&] {
    // The exchange yields true on the first call only and leaves false behind. The hook stays
    // installed for the later syncs, where it must not delete anything a second time.
    if (!std::exchange(once, false)) return;
    // The deletions come from another thread while the sync is in the middle of sending. If the
    // sync kept the store locked during the transfer, the lock below could not be had and the
    // helper would abort after 20 seconds.
    RunOnAnotherThread([] {
      TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
      lock->markDeleted("AnnotationV1", "note-old", true);
      lock->markDeleted("BookMarkV1", "mark-old", true);
      lock->markDeleted("AnnotationV1", "note-new", true);
      lock->markDeleted("ListSyncV1", "list-old", true);
    });
  };
  ASSERT_EQ(SyncAllAndWait().Code(), 1000);
  // The request was built before the hook ran, so it still carries the changes and not the
  // deletions. Only the next request may say DELETE.
  std::vector<std::string> sent = Items(LastRequest());
  const std::string list = std::to_string(tmsync::LIST);
  for (const std::string& item :
       {std::string("1 UPDATE note-old"), std::string("0 UPDATE mark-old"),
        std::string("1 ADD note-new"), list + " UPDATE list-old"})
    EXPECT_NE(std::find(sent.begin(), sent.end(), item), sent.end()) << item;
  // The add now has the service's id, and all three wait to be sent as deletions.
  const std::string newGuid = Value("SELECT guid FROM AnnotationV1 WHERE tm_uid='note-new'");
  EXPECT_FALSE(newGuid.empty());
  EXPECT_TRUE(service_->GetLocalChanges().hasLocalChanges);

  ASSERT_EQ(SyncAllAndWait().Code(), 1000);
  sent = Items(LastRequest());
  for (const std::string& item :
       {std::string("1 DELETE note-old"), std::string("0 DELETE mark-old"),
        std::string("1 DELETE note-new"), list + " DELETE list-old"})
    EXPECT_NE(std::find(sent.begin(), sent.end(), item), sent.end()) << item;
  EXPECT_FALSE(service_->GetLocalChanges().hasLocalChanges);
  // These counts have no condition on tm_deleted: after the acknowledged deletion the rows
  // themselves must be gone from A, not merely marked.
  EXPECT_EQ(Value("SELECT count(*) FROM AnnotationV1"), "0");
  EXPECT_EQ(Value("SELECT count(*) FROM BookMarkV1"), "0");
  EXPECT_EQ(Value("SELECT count(*) FROM ListSyncV1"), "0");
  const std::pair<int, std::string> records[] = {{tmsync::ANNOTATION, noteGuid},
                                                 {tmsync::BOOKMARK, markGuid},
                                                 {tmsync::ANNOTATION, newGuid},
                                                 {tmsync::LIST, listGuid}};
  for (const auto& [category, guid] : records) {
    lumo::cloudsim::LoopbackSyncModel::Record record;
    // Either outcome counts as deleted at the service: no record under the guid any more, or one
    // that is marked deleted.
    if (model_.Find(account, category, guid, record)) {
      EXPECT_TRUE(record.deleted) << guid;
    }
  }

  SwitchTo("device-B", "client-b.db3");
  ASSERT_EQ(SyncAllAndWait().Code(), 1000);
  // B may drop the row or keep it marked, so only rows that are still alive are counted. The IS
  // NULL part is needed because in SQL NULL <> 1 is not true, and a live row that was never marked
  // would otherwise be missed.
  EXPECT_EQ(Value("SELECT count(*) FROM AnnotationV1 WHERE tm_deleted IS NULL OR tm_deleted <> 1"),
            "0");
  EXPECT_EQ(Value("SELECT count(*) FROM BookMarkV1 WHERE tm_deleted IS NULL OR tm_deleted <> 1"),
            "0");
  EXPECT_EQ(Value("SELECT count(*) FROM ListSyncV1 WHERE tm_deleted IS NULL OR tm_deleted <> 1"),
            "0");
  // Applying deletions that came from the service must not leave B with changes of its own to send
  // back.
  EXPECT_FALSE(service_->GetLocalChanges().hasLocalChanges);
}

// The store keeps times in milliseconds, the wire in seconds: a bookmark, a highlight and a
// reading position made here go out with the clock's seconds, and records made elsewhere in
// seconds are read back as the same seconds.
TEST_F(SyncEndToEndTest, TimesGoOnTheWireInSecondsAndComeBackAsTheSameSeconds) {
  const std::string ean = "9781111111111";
  {
    model_.Put(account, tmsync::LIBRARYOBJECT, "GBOOK", ActiveBook(ean));
    tmsync::ReadPositionV1 position;
    position.set_id(1);
    position.set_ean(ean);
    position.set_lastupdated(1699990100);
    model_.Put(account, tmsync::READPOSITION, "GPOS", position);
  }
  StartAll(true);
  ASSERT_EQ(SyncAllAndWait().Code(), 1000);
  EXPECT_EQ(Product(ean).item().GetField("dateAdded").getTime(), 1699990000);
  EXPECT_EQ(Product(ean).readingPosition().GetField("lastUpdated").getTime(), 1699990100);

  // Moves the clock away from its starting time, so that the new records carry a time of their
  // own. With 1700000500 on the clock, the store must hold 1700000500000 and the wire 1700000500
  // again.
  clock_.Advance(std::chrono::seconds(500));
  const int64_t made = 1700000500;
  Bookmark mark;
  ASSERT_EQ(Product(ean).AddBookmark(mark).Code(), 1000);
  Annotation note;
  note.GetFieldRef("note").setString("in seconds");
  ASSERT_EQ(Product(ean).AddAnnotation(note).Code(), 1000);
  // As the reader keeps its place.
  Product(ean).readingPosition().GetField("lastUpdated").setTime(AdjustedTimeSeconds());
  // The store's own form stays milliseconds.
  EXPECT_EQ(Value("SELECT created FROM BookMarkV1 WHERE tm_uid='" + mark.GetUid() + "'"),
            std::to_string(made) + "000");
  ASSERT_EQ(SyncAllAndWait().Code(), 1000);

  std::map<int, int> seen;
  const tmsync::SyncRequestV1 request = LastRequest();
  for (const auto& item : request.items()) {
    // Counting by category guards the checks below, which would all pass if the request had no
    // items. The comparison after the loop demands exactly one bookmark, one annotation and one
    // reading position, and nothing else.
    ++seen[item.categorytype()];
    if (item.categorytype() == tmsync::BOOKMARK) {
      tmsync::BookMarkV1 sent;
      ASSERT_TRUE(sent.ParseFromString(item.data()));
      EXPECT_EQ(sent.created(), made);
      EXPECT_EQ(sent.modified(), made);
    } else if (item.categorytype() == tmsync::ANNOTATION) {
      tmsync::AnnotationV1 sent;
      ASSERT_TRUE(sent.ParseFromString(item.data()));
      EXPECT_EQ(sent.created(), made);
      EXPECT_EQ(sent.modified(), made);
    } else if (item.categorytype() == tmsync::READPOSITION) {
      tmsync::ReadPositionV1 sent;
      ASSERT_TRUE(sent.ParseFromString(item.data()));
      EXPECT_EQ(sent.lastupdated(), made);
    }
  }
  EXPECT_EQ(seen, (std::map<int, int>{
                      {tmsync::BOOKMARK, 1}, {tmsync::ANNOTATION, 1}, {tmsync::READPOSITION, 1}}));

  // Another device's bookmark, in seconds.
  tmsync::BookMarkV1 other;
  other.set_ean(ean);
  // Created and modified differ by 100 seconds, so mixing up the two fields on the way in would be
  // noticed.
  other.set_created(1700000700);
  other.set_modified(1700000800);
  model_.Put(account, tmsync::BOOKMARK, "GMARK", other);
  ASSERT_EQ(SyncAllAndWait().Code(), 1000);
  const Bookmark received(Value("SELECT tm_uid FROM BookMarkV1 WHERE guid='GMARK'"));
  EXPECT_EQ(received.created(), 1700000700);
  EXPECT_EQ(received.modified(), 1700000800);
  // Read from the table directly, the received 1700000800 seconds must appear multiplied by 1000,
  // although the handle above gives seconds.
  EXPECT_EQ(Value("SELECT modified FROM BookMarkV1 WHERE guid='GMARK'"), "1700000800000");
}

// The service takes only times in seconds: a record whose time is milliseconds is refused with
// an error that names the field, and the other items of the request are applied.
TEST_F(SyncEndToEndTest, TheServiceRefusesARecordWhoseTimeIsNotInSeconds) {
  StartAll();
  tmsync::SyncRequestV1 request;
  request.set_type(tmsync::USER_INITIATED);
  // Builds the items by hand, since the request goes straight to the inner transport. The client's
  // own conversion to seconds has no part in it, and times in another unit can reach the service.
  auto add = [&](int category, const std::string& luid,
                 const google::protobuf::MessageLite& record) {
    tmsync::SyncItem* item = request.add_items();
    item->set_luid(luid);
    item->set_categorytype(static_cast<tmsync::SyncCategoryType>(category));
    item->set_action(tmsync::ADD);
    item->set_data(record.SerializeAsString());
  };
  tmsync::BookMarkV1 mark;
  mark.set_ean("9781111111111");
  mark.set_created(1700000500);
  mark.set_modified(1700000500);
  add(tmsync::BOOKMARK, "in-seconds", mark);
  // The factor is widened first because 1700000500 * 1000 does not fit in a 32-bit int. Created
  // keeps its value in seconds, so the refusal has to name modified.
  mark.set_modified(int64_t{1700000500} * 1000);
  add(tmsync::BOOKMARK, "in-milliseconds", mark);
  tmsync::ReadPositionV1 position;
  position.set_id(1);
  position.set_ean("9781111111111");
  position.set_lastupdated(-5);
  add(tmsync::READPOSITION, "before-1970", position);

  std::string reply;
  RecordingCallback callback("raw");
  // The exchange as a whole succeeds even though two of the three items are refused; each refusal
  // is found only in the acknowledgement of its own item.
  ASSERT_EQ(transport_.inner.Send(request.SerializeAsString(), reply, callback).Code(), 1000);
  tmsync::SyncResponseV1 response;
  ASSERT_TRUE(response.ParseFromString(reply));
  // Keyed by local id, so the order in which the acknowledgements arrive does not matter.
  std::map<std::string, std::string> outcome;
  for (const auto& ack : response.acks())
    outcome[ack.luid()] = ack.status() == tmsync::SUCCESS_STATUS
                              ? "applied"
                              : ack.error().errorcode() + ": " + ack.error().errordesc();
  EXPECT_EQ(
      outcome,
      (std::map<std::string, std::string>{
          {"in-seconds", "applied"},
          {"in-milliseconds", "SIM422: modified of BookMarkV1 is 1700000500000, not a time in "
                              "seconds since 1970"},
          {"before-1970", "SIM422: lastUpdated of ReadPositionV1 is -5, not a time in seconds "
                          "since 1970"}}));
  // Looks behind the acknowledgements: of the two bookmarks only the one in seconds was stored,
  // and the refused position left no record.
  EXPECT_EQ(model_.Records(account, tmsync::BOOKMARK).size(), 1u);
  EXPECT_TRUE(model_.Records(account, tmsync::READPOSITION).empty());
}

// A book of the synced library lists the store categories its product details bring.
TEST_F(SyncEndToEndTest, ASyncedBookListsTheCategoriesOfItsProductDetails) {
  const std::string ean = "9781111111111";
  model_.Put(account, tmsync::LIBRARYOBJECT, "GBOOK", ActiveBook(ean));
  // The reply takes over the ean that was asked for and gives the two categories the ids 1 and 2.
  cloud_.On("ProductDetails", [](const lumo::cloudsim::CloudRequest& r) {
    productinfo::ProductDetailsRequestV2 request;
    r.PayloadAs(&request);
    productinfo::ProductDetailsResponseV2 reply;
    productinfo::ProductV2* product = reply.mutable_product();
    product->set_ean(request.ean());
    product->set_availableforsale(true);
    product->set_producttype(productinfo::EBOOK);
    product->set_isrecentlyreleased(false);
    product->set_iscomingsoon(false);
    product->set_isbrowsable(true);
    product->set_islendable(false);
    product->set_isfreeproduct(false);
    product->set_onlineprice(0);
    int id = 1;
    for (const char* name : {"Reference", "Computing"}) {
      productinfo::CategoryV1* category = product->add_categories();
      category->set_id(id++);
      category->set_name(name);
    }
    return lumo::cloudsim::CloudReply::WithPayload(reply);
  });
  StartAll(true);
  ASSERT_EQ(SyncAllAndWait().Code(), 1000);
  std::vector<Category> categories;
  // Before the details are fetched the book is in the library but has no categories, and asking
  // for them is still a success with an empty list.
  ASSERT_EQ(Product(ean).GetCategories(categories).Code(), 1000);
  EXPECT_TRUE(categories.empty());

  StoreProduct details;
  // The fetch does more than fill details: it is the only step between the empty list above and
  // the two names below, so it must also have put the categories in the store for this book.
  ASSERT_EQ(Products().FetchProductDetails(ean, details).Code(), 1000);
  ASSERT_EQ(Product(ean).GetCategories(categories).Code(), 1000);
  std::vector<std::string> names;
  for (const Category& category : categories)
    names.push_back(category.GetField("name").getString());
  // Sorted because the order of the categories is not what is tested; the reply names Reference
  // before Computing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Computing", "Reference"}));
}

}  // namespace
}  // namespace TMClient::test
