// Folders of the user's library and the memberships of products in them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "legacyclient/store/DataStore.h"

namespace TMClient_1_0 {

class Product;

class Folder : public ActiveRecord {
 public:
  Folder() = default;
  Folder(std::string parentId, std::string details)
      : parentId_(std::move(parentId)), details_(std::move(details)) {}
  explicit Folder(SqliteStatement& row);
  explicit Folder(std::vector<std::string> products) : products_(std::move(products)) {}

  void toMap(ColumnMap& map) const override;
  void fromMap(const ColumnMap& map) override;
  // The row, then the memberships from the product list.
  ReturnCode insert() override;
  // The row, then every membership of the folder.
  ReturnCode remove() override;
  int getTableId() const override { return kTableFolders; }

  const std::string& folderId() const { return folderId_; }
  const std::string& parentId() const { return parentId_; }
  const std::string& details() const { return details_; }
  const std::vector<std::string>& products() const { return products_; }
  void setFolderId(std::string v) { folderId_ = std::move(v); }
  void setParentId(std::string v) { parentId_ = std::move(v); }
  void setDetails(std::string v) { details_ = std::move(v); }
  bool differsFrom(const Folder* other) const;
  // Takes over the other's columns and rewrites the memberships; the row is not stored here.
  ReturnCode createFromParsed(const Folder& other);

  static std::unique_ptr<Folder> findByFolderId(const std::string& folderId);
  static std::unique_ptr<Folder> findById(int64_t id);
  static void findByParentId(const std::string& parentId,
                             std::vector<std::unique_ptr<Folder>>& list);
  // Rewrites the folder's memberships from the list (brought into its normal form first).
  static ReturnCode create(const std::string& folderId, std::vector<std::string> products);
  static void appendProducts(const std::string& folderId, std::vector<std::string>& products,
                             bool removeUnresolved);

 private:
  std::string folderId_;
  std::string parentId_;
  std::string details_;
  std::vector<std::string> products_;
};

class FolderProduct : public ActiveRecord {
 public:
  FolderProduct() = default;
  FolderProduct(std::string folderId, std::string productEan)
      : folderId_(std::move(folderId)), productEan_(std::move(productEan)) {}
  explicit FolderProduct(SqliteStatement& row);

  void toMap(ColumnMap& map) const override;
  void fromMap(const ColumnMap& map) override;
  int getTableId() const override { return kTableFolderProduct; }

  const std::string& folderId() const { return folderId_; }
  const std::string& productEan() const { return productEan_; }

  static std::unique_ptr<FolderProduct> findMembership(const std::string& folderId,
                                                       const std::string& ean);
  // Each queues a replace of the folder; 1007 without arguments or folder, 1008 when the
  // membership could not be written.
  static ReturnCode addProduct(const std::string& folderId, const Product* product);
  static ReturnCode removeProduct(const std::string& folderId, const std::string& ean);
  static ReturnCode removeProduct(const std::string& folderId, const Product* product);
  static ReturnCode removeProductFromAllFolders(const std::string& ean);
  static ReturnCode removeAllProductsOfFolder(const std::string& folderId);
  // Pairs of delivery id and locker EAN, ordered by delivery id; true when the list changed.
  static bool normalizeProductList(const std::string& folderId, std::vector<std::string>& products,
                                   bool removeUnresolved);
  static ReturnCode oneTimeUpdateFromSchemaFromV21toV22();

 private:
  std::string folderId_;
  std::string productEan_;
};

}  // namespace TMClient_1_0
