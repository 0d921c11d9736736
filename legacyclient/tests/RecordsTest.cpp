/*
 * Tests the smaller records kept beside the products: device values, annotations with their tags,
 * bookmarks, and folders with their memberships. Each test opens its own database file through the
 * fixture, stores the books it needs with a helper, acts through the record classes and then
 * checks both their answers and the table contents. Device values are the exception, as they go to
 * a secure store that the test has to install first. A recurring theme is the key that ties
 * records to a book: it is the locker EAN, which may differ from the product's own EAN.
 */
#include <gtest/gtest.h>

#include "LegacyFixtures.h"
#include "legacyclient/services/Crypto.h"
#include "legacyclient/services/SecureRegistryStore.h"
#include "legacyclient/store/Annotation.h"
#include "legacyclient/store/Device.h"
#include "legacyclient/tests/LegacyFixtures.h"
#include "legacyclient/store/Folder.h"
#include "legacyclient/store/Product.h"
#include "legacyclient/store/SyncItem.h"
#include "testsupport/TempDir.h"

using namespace TMClient_1_0;
using namespace legacy_fixtures;
using lumo::test::TempDir;

namespace {

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.File("ClientAPI.db");
    ASSERT_EQ(SqliteDatabase::getInstance().openDatabaseFile(path), 1000);
  }
  // The store and the crypto settings are shared by the whole process. Clearing them keeps a value
  // set in one test from being seen by the next.
  void TearDown() override {
    SecureDataStoreHolder::SetStore(nullptr);
    SetCryptoSettings(nullptr);
    SqliteDatabase::getInstance().close();
  }
  // With an empty lockerEan the book gets no locker item and the delivery argument is ignored. A
  // failed save is reported with EXPECT, as ASSERT cannot be used in a function that returns a
  // value.
  std::unique_ptr<Product> StoredBook(const std::string& ean, const std::string& lockerEan,
                                      const std::string& delivery) {
    auto book = std::make_unique<BookProduct>(ean, std::vector<std::string>{ean}, ContributorList{},
                                              "", "", nullptr, nullptr, nullptr);
    if (!lockerEan.empty()) {
      auto locker = std::make_unique<LockerItem>();
      locker->setEan(lockerEan);
      locker->setDeliveryId(delivery);
      book->setLockerItem(std::move(locker));
    }
    EXPECT_EQ(book->save(), 1000);
    return book;
  }

  TempDir dir;
  std::string path;
};

}  // namespace

TEST_F(RecordsTest, DeviceValuesLiveInTheSecureStore) {
  // Without an installed store, reading gives the empty defaults and writing reports false instead
  // of failing hard.
  EXPECT_EQ(Device::getEmail(), "");
  EXPECT_EQ(Device::getLastSync(), 0);
  EXPECT_FALSE(Device::setEmail("me@example.org"));  // the plain stub stores no account values

  // The crypto settings are put in place before the store is created, and from here on account
  // values can be written.
  SetCryptoSettings(std::make_shared<legacy_fixtures::KeyFileCrypto>(dir.File("key.pem")));
  SecureDataStoreHolder::SetStore(SecureRegistryStore::create());
  EXPECT_TRUE(Device::setEmail("me@example.org"));
  EXPECT_TRUE(Device::setLastBookmarksSync(4102444800));  // after 2038
  EXPECT_EQ(Device::getLastBookmarksSync(), 4102444800);
  // Digits at the start of the text are used and the rest is ignored, so a damaged value still
  // gives 123.
  EXPECT_TRUE(SecureDataStoreHolder::GetStore()->setString("last_sync", "123abc"));
  EXPECT_EQ(Device::getLastSync(), 123);
  // The wipe clears the account values written above but must leave the public key in the store.
  EXPECT_TRUE(SecureDataStoreHolder::GetStore()->setString("PublicKey", "pk"));
  Device::wipe();
  EXPECT_EQ(Device::getEmail(), "");
  EXPECT_EQ(Device::getLastBookmarksSync(), 0);
  EXPECT_EQ(Device::getPublicKey(), "pk");
}

TEST_F(RecordsTest, AnnotationTagsFollowTheTagsText) {
  auto book = StoredBook("9780000000001", "9789999999991", "5");
  TextAnnotation note;
  note.setProductEan(GetLockerEan(book.get()));
  // The empty entry between the two commas does not become a tag, so two tags are expected, not
  // three.
  note.setTags("a,,b");
  note.setLinkName("x");
  // Does not fit in 32 bits, signed or unsigned, so it shows that the color is stored and read at
  // full width.
  note.setColor(5000000000);
  ASSERT_EQ(note.save(), 1000);
  std::vector<std::unique_ptr<Tag>> tags;
  ASSERT_EQ(note.findTags(tags), 1000);
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0]->name(), "a");
  EXPECT_EQ(tags[1]->name(), "b");
  // Saving again replaces the tag rows instead of adding to them. The same vector is passed to
  // findTags, which must also discard its two earlier entries.
  note.setTags("c");
  ASSERT_EQ(note.save(), 1000);
  ASSERT_EQ(note.findTags(tags), 1000);
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0]->name(), "c");
  EXPECT_EQ(note.linkUrl(), "[none]");

  TextAnnotation page;
  page.setProductEan(GetLockerEan(book.get()));
  // Form 22 returns both annotations of the book, while form 23 below returns just the first note,
  // recognised by its color.
  page.setLinkName("{\"startPagePos\":{}}");
  ASSERT_EQ(page.save(), 1000);
  std::vector<std::unique_ptr<TextAnnotation>> found;
  TextAnnotation::findByProduct(book.get(), 22, found);
  EXPECT_EQ(found.size(), 2u);
  found.clear();
  TextAnnotation::findFiltered(nullptr, true, 23, found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->getColor(), 5000000000);

  // Removing the note takes its tag rows along. Creating a tag with 0 as the second argument is
  // then refused with 1007 and leaves no row behind.
  ASSERT_EQ(note.remove(), 1000);
  EXPECT_EQ(Query(path, "SELECT count(*) FROM tm_client_tags"), "0");
  ASSERT_EQ(Tag::createTag("1", 0, "x"), 1007);
  EXPECT_EQ(Query(path, "SELECT count(*) FROM tm_client_tags"), "0");
}

TEST_F(RecordsTest, BookmarksByLockerEan) {
  // The two EANs differ and the bookmark carries the locker one, so looking up by product has to
  // go through the locker item. The apostrophes make sure that the values are quoted or bound in
  // each query.
  auto book = StoredBook("it's", "locker'1", "6");
  Bookmark mark;
  mark.setProductEan("locker'1");
  mark.setServerId("srv'1");
  ASSERT_EQ(mark.save(), 1000);
  EXPECT_EQ(Bookmark::countByProduct(book.get()), 1);
  std::vector<std::unique_ptr<Bookmark>> marks;
  Bookmark::findByProduct(book.get(), 0, marks);
  EXPECT_EQ(marks.size(), 1u);
  auto byServer = Bookmark::findByServerId("srv'1");
  ASSERT_TRUE(byServer);
  EXPECT_EQ(byServer->getId(), mark.getId());
  // A book without a locker item must find no bookmarks, and not pick up those of another book.
  auto other = StoredBook("other", "", "");
  EXPECT_EQ(Bookmark::countByProduct(other.get()), 0);
}

TEST_F(RecordsTest, FolderMembershipsQueueReplacesAndNormalise) {
  auto book = StoredBook("9780000000001", "9780000000001", "77");
  auto second = StoredBook("9780000000002", "9780000000002", "78");
  Folder folder("", "{\"name\":\"F\"}");
  folder.setFolderId("folder-1");
  ASSERT_EQ(folder.save(), 1000);

  // An unknown folder is refused before anything is queued, so the table of sync items stays
  // empty.
  EXPECT_EQ(FolderProduct::addProduct("no-such-folder", book.get()), 1007);
  EXPECT_EQ(Query(path, "SELECT count(*) FROM tm_client_sync_items"), "0");
  EXPECT_EQ(FolderProduct::addProduct("folder-1", book.get()), 1000);
  EXPECT_TRUE(FolderProduct::findMembership("folder-1", "9780000000001"));
  // The successful call both stores the membership and queues one sync item, with operation 4 and
  // data type 12.
  EXPECT_EQ(Query(path, "SELECT sync_operation || ':' || data_type FROM tm_client_sync_items"),
            "4:12");

  std::vector<std::string> list{"9780000000001"};
  // The stored form lists the delivery id in front of the EAN. A list with the EAN alone is
  // completed and the call returns true; the completed list is left as it is, and the second call
  // returns false.
  EXPECT_TRUE(FolderProduct::normalizeProductList("folder-1", list, false));
  EXPECT_EQ(list, (std::vector<std::string>{"77", "9780000000001"}));
  EXPECT_FALSE(FolderProduct::normalizeProductList("folder-1", list, false));
  // A 13-digit EAN is not read as a delivery id.
  std::vector<std::string> eanOnly{"9780000000002"};
  EXPECT_TRUE(FolderProduct::normalizeProductList("folder-1", eanOnly, false));
  EXPECT_EQ(eanOnly, (std::vector<std::string>{"78", "9780000000002"}));

  // The four entries are two pairs of delivery id and EAN for the same two books. They must give
  // two membership rows, including the one that addProduct has already stored.
  ASSERT_EQ(Folder::create("folder-1", {"77", "9780000000001", "78", "9780000000002"}), 1000);
  EXPECT_EQ(Query(path, "SELECT count(*) FROM tm_client_folder_product"), "2");
  std::vector<std::string> members;
  Folder::appendProducts("folder-1", members, false);
  // Reading the memberships back gives the same pairs again, delivery id first.
  EXPECT_EQ(members, (std::vector<std::string>{"77", "9780000000001", "78", "9780000000002"}));
  std::vector<std::string> none;
  Folder::appendProducts("missing", none, false);
  EXPECT_TRUE(none.empty());

  EXPECT_EQ(FolderProduct::removeProductFromAllFolders("9780000000002"), 1000);
  EXPECT_EQ(Query(path, "SELECT count(*) FROM tm_client_folder_product"), "1");
  auto stored = Folder::findByFolderId("folder-1");
  ASSERT_TRUE(stored);
  // The calls above changed the memberships only; the folder's own data still equals the object
  // saved at the start.
  EXPECT_FALSE(stored->differsFrom(&folder));
  // Deleting the folder also deletes its remaining membership, so no row points to a folder that
  // is gone.
  ASSERT_EQ(stored->remove(), 1000);
  EXPECT_EQ(Query(path, "SELECT count(*) FROM tm_client_folder_product"), "0");

  // A membership that cannot be written is not reported as success.
  Folder again("", "");
  again.setFolderId("folder-2");
  ASSERT_EQ(again.save(), 1000);
  Exec(
      path,
      "CREATE TRIGGER no_members BEFORE INSERT ON tm_client_folder_product BEGIN SELECT RAISE(FAIL, 'no'); END");
  // The folder exists this time, so the failure comes from the insert that the trigger rejects. It
  // gives 1008, distinct from the 1007 for an unknown folder.
  EXPECT_EQ(FolderProduct::addProduct("folder-2", book.get()), 1008);
}
