/*
 * Stores folders and their links to products in two tables, and keeps product lists in a normal
 * form of delivery id and EAN pairs. Lookups build SQL text and go through Rows, while deletions
 * of links go through the DataStore with a column filter. Folder::insert and createFromParsed both
 * end in Folder::create, which normalizes the list, deletes the folder's old links and then writes
 * one link per product found. addProduct and removeProduct change a single membership and
 * afterwards queue a replace of the whole folder.
 */
#include "legacyclient/store/Folder.h"

#include <map>

#include "legacyclient/services/Logger.h"
#include "legacyclient/services/TextHelpers.h"
#include "legacyclient/store/Product.h"
#include "legacyclient/store/Schema.h"
#include "legacyclient/store/SyncItem.h"

namespace TMClient_1_0 {

namespace {
constexpr const char kSource[] = "FolderProduct";

// Text values are placed in the SQL string rather than bound, so a query that compares a text
// column must pass the value through here.
std::string Quoted(const std::string& text) { return "'" + EscapeSqlQuotes(text) + "'"; }

template <typename Record>
void Rows(const std::string& sql, std::vector<std::unique_ptr<Record>>& list) {
  std::unique_ptr<SqliteStatement> stmt;
  // A failed prepare leaves the list as it was, so callers see the same result as for a query
  // without matches.
  if (SqliteDatabase::getInstance().prepare(sql, stmt) != 1000) return;
  while (stmt->step()) list.push_back(std::make_unique<Record>(*stmt));
}

// Reads all matches and hands out the last one. The queries used here have no ORDER BY, so with
// duplicates the winner depends on the order in which SQLite returns the rows.
template <typename Record>
std::unique_ptr<Record> LastRow(const std::string& sql) {
  ScopedLock lock;
  std::vector<std::unique_ptr<Record>> rows;
  Rows(sql, rows);
  if (rows.empty()) return nullptr;
  return std::move(rows.back());
}

// Adding and removing a product both queue the same kind of change, because a membership is
// reported as part of its folder and not as a record of its own.
ReturnCode QueueFolderReplace(const Folder& folder) {
  return SyncItem::queueChange(kTableFolders, folder.getId(), folder.folderId(), SyncItem::kReplace,
                               "");
}

// The leading digits of a text as a delivery id; none when there are none.
bool LeadingNumber(const std::string& text, int64_t& number) {
  // Only the first character is tested, so "12ab" passes while "-5" and " 5" do not. On false the
  // number is left untouched.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  number = StringToInt64(text.c_str());
  return true;
}
}  // namespace

Folder::Folder(SqliteStatement& row)
    : ActiveRecord(row),
      folderId_(row.getText(std::string("folder_id"))),
      parentId_(row.getText(std::string("parent_id"))),
      details_(row.getText(std::string("details"))) {}

void Folder::toMap(ColumnMap& map) const {
  ActiveRecord::toMap(map);
  map["folder_id"] = folderId_;
  map["parent_id"] = parentId_;
  map["details"] = details_;
}

// The product list is not a column and stays as it is, which is why createFromParsed passes the
// other folder's list on separately.
void Folder::fromMap(const ColumnMap& map) {
  ActiveRecord::fromMap(map);
  folderId_ = MapText(map, "folder_id");
  parentId_ = MapText(map, "parent_id");
  details_ = MapText(map, "details");
}

ReturnCode Folder::insert() {
  const ReturnCode rc = ActiveRecord::insert();
  if (rc != 1000) return rc;
  // Links are keyed by the folder id text, not the row id, so it must be set before the insert. If
  // a link fails, the folder row stays stored although an error is returned.
  return create(folderId_, products_);
}

ReturnCode Folder::remove() {
  const ReturnCode rc = ActiveRecord::remove();
  // The links are deleted even when deleting the row failed; the row's error then takes precedence
  // over the result for the links.
  const ReturnCode links = FolderProduct::removeAllProductsOfFolder(folderId_);
  return rc != 1000 ? rc : links;
}

// A missing folder counts as different. Row ids and product lists are not compared.
bool Folder::differsFrom(const Folder* other) const {
  return !other || folderId_ != other->folderId_ || parentId_ != other->parentId_ ||
         details_ != other->details_;
}

ReturnCode Folder::createFromParsed(const Folder& other) {
  ColumnMap map;
  other.toMap(map);
  fromMap(map);
  return create(folderId_, other.products_);
}

std::unique_ptr<Folder> Folder::findByFolderId(const std::string& folderId) {
  return LastRow<Folder>("select * from tm_client_folders where folder_id = " + Quoted(folderId));
}

std::unique_ptr<Folder> Folder::findById(int64_t id) {
  return LastRow<Folder>("select * from tm_client_folders where rowid = " + Int64ToString(id));
}

void Folder::findByParentId(const std::string& parentId,
                            std::vector<std::unique_ptr<Folder>>& list) {
  ScopedLock lock;
  Rows("select * from tm_client_folders where parent_id = " + Quoted(parentId), list);
}

// The list is taken by value because normalizing rewrites it. An empty list just clears the
// folder's links and returns 1000.
ReturnCode Folder::create(const std::string& folderId, std::vector<std::string> products) {
  FolderProduct::normalizeProductList(folderId, products, false);
  FolderProduct::removeAllProductsOfFolder(folderId);
  // In normal form each product takes two entries, so a folder with three products logs 6.
  Log(kLogInfo, kSource, 178, "Folder::create() number of items contained within folder: %i",
      static_cast<int>(products.size()));
  ReturnCode result = 1000;
  for (const auto& text : products) {
    auto product = Product::findByLockerEan(text);
    // This also passes over the delivery ids: of the pair "120", "E1", the text "120" normally
    // matches no locker EAN and "E1" yields the one link.
    if (!product) continue;
    FolderProduct membership(folderId, GetLockerEan(product.get()));
    // A failed link does not stop the loop; the remaining products are still linked and 1008 is
    // returned at the end.
    if (membership.save() != 1000) result = 1008;
  }
  return result;
}

// Adds the stored EANs to whatever the list already holds, then normalizes the whole list, so the
// caller's own entries can be reordered too. For an unknown folder the list is not touched.
void Folder::appendProducts(const std::string& folderId, std::vector<std::string>& products,
                            bool removeUnresolved) {
  ScopedLock lock;
  auto folder = findByFolderId(folderId);
  if (!folder) return;
  std::unique_ptr<SqliteStatement> stmt;
  if (SqliteDatabase::getInstance().prepare(
          "select * from tm_client_folder_product where folder_id = " + Quoted(folder->folderId()) +
              " ",
          stmt) == 1000) {
    while (stmt->step()) {
      std::string ean = stmt->getText(std::string("product_ean"));
      if (!ean.empty()) products.push_back(std::move(ean));
    }
  }
  FolderProduct::normalizeProductList(folderId, products, removeUnresolved);
}

FolderProduct::FolderProduct(SqliteStatement& row)
    : ActiveRecord(row),
      folderId_(row.getText(std::string("folder_id"))),
      productEan_(row.getText(std::string("product_ean"))) {}

void FolderProduct::toMap(ColumnMap& map) const {
  ActiveRecord::toMap(map);
  map["folder_id"] = folderId_;
  map["product_ean"] = productEan_;
}

void FolderProduct::fromMap(const ColumnMap& map) {
  ActiveRecord::fromMap(map);
  folderId_ = MapText(map, "folder_id");
  productEan_ = MapText(map, "product_ean");
}

std::unique_ptr<FolderProduct> FolderProduct::findMembership(const std::string& folderId,
                                                             const std::string& ean) {
  return LastRow<FolderProduct>("select * from tm_client_folder_product where folder_id = " +
                                Quoted(folderId) + " and product_ean = " + Quoted(ean));
}

ReturnCode FolderProduct::addProduct(const std::string& folderId, const Product* product) {
  if (folderId.empty() || !product) return 1007;
  auto folder = Folder::findByFolderId(folderId);
  if (!folder) return 1007;
  FolderProduct membership(folderId, GetLockerEan(product));
  // A membership that was not stored is a failure, not a success with nothing queued.
  if (membership.save() != 1000) return 1008;
  return QueueFolderReplace(*folder);
}

ReturnCode FolderProduct::removeProduct(const std::string& folderId, const std::string& ean) {
  if (folderId.empty() || ean.empty()) return 1007;
  auto folder = Folder::findByFolderId(folderId);
  if (!folder) return 1007;
  ColumnMap filter{{"folder_id", folderId}, {"product_ean", ean}};
  // A membership still stored must not be reported as removed.
  if (DataStore::getInstance().removeWhere(kTableFolderProduct, filter) != 1000) return 1008;
  return QueueFolderReplace(*folder);
}

// Resolves the product to the same EAN that addProduct stores, so both address the same membership
// as long as the locker EAN is unchanged.
ReturnCode FolderProduct::removeProduct(const std::string& folderId, const Product* product) {
  if (folderId.empty() || !product) return 1007;
  return removeProduct(folderId, GetLockerEan(product));
}

namespace {
// Deletes one match per round until readFirst returns id 0, so three links take three deletes and
// a fourth read. A failed delete must end the loop, since the same row would be read again
// forever. Nothing is queued for sync here.
ReturnCode RemoveEach(const char* column, const std::string& value) {
  DataStore& store = DataStore::getInstance();
  for (;;) {
    ColumnMap row, filter{{column, value}};
    const int64_t id = store.readFirst(kTableFolderProduct, row, filter);
    if (id == 0) return 1000;
    if (store.remove(kTableFolderProduct, "id", id) != 1000) return 1008;
  }
}
}  // namespace

ReturnCode FolderProduct::removeProductFromAllFolders(const std::string& ean) {
  return RemoveEach("product_ean", ean);
}

ReturnCode FolderProduct::removeAllProductsOfFolder(const std::string& folderId) {
  return RemoveEach("folder_id", folderId);
}

// Each text is tried as a delivery id first and as a locker EAN second. If product "120" has EAN
// "E1", then "120" alone or "E1" alone becomes "120", "E1", while a list already holding both is
// left alone, order included.
bool FolderProduct::normalizeProductList(const std::string& folderId,
                                         std::vector<std::string>& products,
                                         bool removeUnresolved) {
  ScopedLock lock;
  std::map<std::string, std::string> byDelivery, byEan;
  std::vector<std::string> unresolved;
  for (const auto& text : products) {
    int64_t number = 0;
    std::unique_ptr<Product> product;
    // 64-bit, so a 13-digit EAN is not wrapped into some delivery id.
    if (LeadingNumber(text, number)) product = Product::findByDeliveryId(number);
    if (product) {
      byDelivery[text] = GetLockerEan(product.get());
      continue;
    }
    product = Product::findByLockerEan(text);
    if (product) {
      // A product without a locker EAN cannot form a pair, but it is not unresolved either, so its
      // membership is not deleted below.
      if (const LockerItem* locker = product->getLockerItem(); locker && !locker->ean().empty()) {
        byEan[text] = locker->deliveryId();
      }
    } else {
      unresolved.push_back(text);
    }
  }
  bool changed = false;
  // Adds the pairs known only by their EAN.
  for (const auto& [ean, delivery] : byEan) {
    if (!byDelivery.count(delivery)) {
      byDelivery[delivery] = ean;
      changed = true;
    }
  }
  // Catches the opposite case, a delivery id whose EAN was not in the list.
  for (const auto& [delivery, ean] : byDelivery) {
    if (!byEan.count(ean)) changed = true;
  }
  if (changed) {
    // Only pairs are written back, so texts without one drop out of a rebuilt list. The map sorts
    // delivery ids as text, which puts "10" before "9".
    products.clear();
    for (const auto& [delivery, ean] : byDelivery) {
      products.push_back(delivery);
      products.push_back(ean);
    }
  }
  if (removeUnresolved) {
    // Each call that deletes a membership also queues a replace of the folder, so several
    // unresolved texts lead to several queue calls.
    for (const auto& text : unresolved) removeProduct(folderId, text);
  }
  return changed;
}

ReturnCode FolderProduct::oneTimeUpdateFromSchemaFromV21toV22() {
  return OneTimeUpdateFolderProductsV21toV22(SqliteDatabase::getInstance());
}

}  // namespace TMClient_1_0
