// Whole-product operations: importing a book file (side-loaded content), buying, fetching and
// keeping a store product's details, finding and deleting library products; and the two
// records exchanged with them, the store-product handle and the download description.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/Proxy.h"
#include "cloudops/Product.h"
#include "cloudops/UniqueObject.h"
#include "foundation/ReturnCode.h"
#include "store/SqlBuilder.h"

namespace TMClient {

// The stored catalogue record ("ProductV2") of a store product.
class StoreProduct : public UniqueObject {
 public:
  static constexpr const char* kClassName = "ProductV2";
  StoreProduct(const std::string& ean = "", const std::string& uid = "")
      : UniqueObject(kClassName, uid), ean_(ean) {}

  const std::string& GetEan() const { return ean_; }
  DBFieldRef GetField(const std::string& name) const { return ObjectRef::GetFieldRef(*this, name); }
  // Every "ContributorV1" below the record, in the store's order; always 1000.
  ReturnCode GetContributors(std::vector<UniqueObject>& out) const;
  // The "titles" entries in ascending uid.
  void GetTitles(std::vector<std::string>& out) const;
  // The first "images" child; made (once) when the record has none.
  ImagePair images() const;
  UniqueObject GetSmallImage() const { return images().smallImage(); }
  UniqueObject GetLargeImage() const { return images().largeImage(); }

 private:
  std::string ean_;
};

// What the application hands to a product download; environment and itemId are written by it.
struct ProductDownloadInfo {
  ProductDownloadInfo() = default;
  DownloadRequest request;
  std::string environment;
  std::string itemId;
};

class Products {
 public:
  // A side-loaded book file: with an empty EAN its SHA-256 (64 lower-case hex digits) is used;
  // on success ean holds the product's EAN. dateAdded 0 means now. 1013 when it is already in
  // the library (nothing is written then).
  ReturnCode AddSideLoadedContent(const std::string& path, std::string& ean, int64_t dateAdded);
  ReturnCode PurchaseProduct(const std::string& ean, const std::string& receiptId);
  // Stores the service's record of the product ("ProductV2", one per EAN).
  ReturnCode FetchProductDetails(const std::string& ean, StoreProduct& out);
  ReturnCode FindProduct(const std::string& ean, std::string& out);
  // The EANs of the library items whose uid the condition selects.
  std::vector<std::string> FindProducts(const SearchCriteria& criteria);
  int32_t CountProducts(const SearchCriteria& criteria);
  // Removes the book from the local store, no sync record.
  ReturnCode DeleteProduct(const Product& product);
  // Marks the library item deleted, so that the next sync reports it.
  ReturnCode DeleteLocalProduct(const Product& product);

  // True when path lies inside the library folders, where the program keeps the book files it
  // owns. A file the user registered where it is stays untouched by a deletion.
  static bool IsInLibraryFolders(const std::string& path);
};

}  // namespace TMClient
