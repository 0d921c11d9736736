// Two devices of one account against one loopback cloud service: what one does, the other gets.
#include <gtest/gtest.h>

#include "cloudops/Product.h"
#include "sync/ClientSync.h"
#include "sync/tests/SyncTestSupport.h"
#include "testsupport/WaitUntil.h"

namespace TMClient::test {

void RoutePendingCategoriesTo(Client* client);

namespace {

class SyncEndToEndTest : public SyncFixture {
 protected:
  void SwitchTo(const std::string& device, const std::string& database) {
    StopAll();
    UseDevice(device, database);
    StartAll(true);
  }
  ReturnCode SyncAllAndWait() { return ClientSync(client_, service_.get()).Synchronize(nullptr, 1023); }
};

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
  RoutePendingCategoriesTo(client_);
  ASSERT_EQ(SyncAllAndWait().Code(), 1000);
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
  Link("AnnotationV1", "an-a", "AnnotationPostitionV1", "an-a-pos", "rmsdkPostion");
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
  ASSERT_TRUE(lumo::test::WaitUntil([&] { return !service_->IsBusy(); }, std::chrono::seconds(30),
                                     "the pending-category synchronisation to end"));
  ASSERT_EQ(SyncAllAndWait().Code(), 1000);
  EXPECT_FALSE(service_->GetLocalChanges().hasLocalChanges);
  // The service has acknowledged the archiving request.
  EXPECT_EQ(Value("SELECT tm_archivingState FROM LibraryItemStateV2 WHERE tm_uid='GBOOK'"), "2");

  SwitchTo("device-B", "client-b.db3");
  ASSERT_EQ(SyncAllAndWait().Code(), 1000);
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
  EXPECT_EQ(Value("SELECT count(*) FROM BookMarkV1"), "1");

  // The user's texts never reach the log, though the exchanges are logged.
  service_->Shutdown();
  const std::string log = StopAndReadLog();
  RoutePendingCategoriesTo(nullptr);
  EXPECT_NE(log.find("sending Sync request to server"), std::string::npos);
  EXPECT_EQ(log.find("a private note"), std::string::npos);
  EXPECT_EQ(log.find("a bookmark snippet"), std::string::npos);
}

}  // namespace
}  // namespace TMClient::test
