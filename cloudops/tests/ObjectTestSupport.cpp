/*
 * Builds trees of library records, writes them through the Librarian and reads them back from the
 * database file. Rows, Value and Snapshot open the file on their own, past the Librarian's caches,
 * so a change still held there has to go through CommitAll before they can see it. SetUp installs
 * a fixed time and a sink for the whole process, and TearDown takes both out again.
 */
#include "cloudops/tests/ObjectTestSupport.h"

#include "cloud/ObjectHooks.h"
#include "cloudops/Product.h"
#include "store/Librarian.h"

namespace cloudops_test {

std::unique_ptr<DataNode> Node(const std::string& name, DataNode::AttributeMap attributes) {
  return std::make_unique<DataNode>(
      name, std::make_unique<DataNode::AttributeMap>(std::move(attributes)));
}

std::unique_ptr<DataNode> Book(const std::string& n, bool sideloaded) {
  // Book("1") gives the item and its state the EAN 9781 but the product record P9781, so a search
  // by EAN can tell them apart.
  std::string ean = "978" + n;
  auto item = Node("LibraryItemV2", {{"tm_uid", "i" + n},
                                     {"tm_ean", ean},
                                     {"deliveryId", "7" + n},
                                     {"tm_sideloaded", sideloaded ? "1" : "0"}});
  item->AddChild("itemState", Node("LibraryItemStateV2", {{"tm_uid", "s" + n},
                                                          {"tm_ean", ean},
                                                          {"ean", ean},
                                                          {"lendStatus", "2"},
                                                          {"status", "1"}}));
  item->AddChild(
      "item",
      Node("LibraryProductV2",
           {{"tm_uid", "p" + n}, {"ean", "P" + ean}, {"formatCode", "E9"}, {"publisher", "Ink"}}));
  return item;
}

void ObjectFixture::SetUp() {
  StoreFixture::SetUp();
  TMClient::SetAdjustedTimeSource([] { return int64_t{1750000000}; });
  // The sink keeps a pointer to this fixture, so TearDown must remove it before the object is
  // gone.
  TMClient::SetPendingCategoriesSink([this](uint32_t c) { categories_.push_back(c); });
}

void ObjectFixture::TearDown() {
  // Only these EANs are forgotten, 9781 to 9786 being those of Book("1") to Book("6"). A test that
  // looks up another one through Product has to forget it itself.
  for (const char* ean : {"9781", "9782", "9783", "9784", "9785", "9786", "4000000000001"})
    TMClient::Product::ForgetCachedUids(ean);
  TMClient::SetAdjustedTimeSource(nullptr);
  TMClient::SetPendingCategoriesSink(nullptr);
  StoreFixture::TearDown();
}

void ObjectFixture::Store(const DataNode& node) {
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
  lock->addNode(node, false);
  // The flush comes before the caches are emptied, so that later reads have to fetch the rows from
  // the file. A failure here leaves only Store, and the calling test runs on.
  ASSERT_EQ(lock->flushServerTables().GetCode(), kReturnCode_OK);
  lock->clearCache();
}

std::vector<std::string> ObjectFixture::Rows(const std::string& sql) {
  store_test::RawDb raw(path_);
  return raw.rows(sql);
}

std::string ObjectFixture::Value(const std::string& sql) {
  store_test::RawDb raw(path_);
  return raw.value(sql);
}

std::map<std::string, std::vector<std::string>> ObjectFixture::Snapshot() {
  store_test::RawDb raw(path_);
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& table :
       raw.rows("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")) {
    // Sorting by the first column keeps the comparison from hanging on the order in which SQLite
    // happens to return rows.
    out[table] = raw.rows("SELECT * FROM \"" + table + "\" ORDER BY 1");
  }
  return out;
}

void ObjectFixture::CommitAll() {
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
  ASSERT_EQ(lock->commitAll(true).GetCode(), kReturnCode_OK);
}

}  // namespace cloudops_test
