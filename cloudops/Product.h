// One book of the user's library, named by its EAN: the uids of its stored objects (cached per
// EAN), its fields as one set of named properties, archiving, annotations and bookmarks.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cloudops/UniqueObject.h"
#include "foundation/ReturnCode.h"
#include "store/ProductUidCache.h"

namespace TMClient {

class CallbackBase;
struct ProductDownloadInfo;

// The next tm_archivingState of an archive (true) or un-archive (false) from the current one.
uint32_t NextArchivingState(uint32_t current, bool archive);

class Product {
 public:
  // Item, item state, library product, reading position, small image, large image.
  using ProductUids = TMClient::ProductUids;
  enum Slot {
    kItem = kProductUidItem,
    kItemState = kProductUidItemState,
    kLibraryProduct = kProductUidLibraryProduct,
    kReadPosition = kProductUidReadPosition,
    kSmallImage = kProductUidSmallImage,
    kLargeImage = kProductUidLargeImage,
  };

  explicit Product(const std::string& ean);

  const std::string& GetEan() const { return ean_; }

  // Lookups: cached, else asked of the store; never write.
  std::string GetItemUid() const;
  std::string GetItemStateUid() const;
  bool HasItem() const { return !GetItemUid().empty(); }
  bool HasItemState() const { return !GetItemStateUid().empty(); }
  bool HasLibraryProduct() const;
  bool HasSmallImage() const;
  bool HasLargeImage() const;

  // An unknown book gets handles with fresh uids that name no stored object.
  LibraryItem item() const;
  LibraryItemState itemState() const;
  LibraryProduct libraryProduct() const;
  // Found by the item state's ean, then by this EAN; made (exactly once per EAN) when missing.
  ReadPosition readingPosition() const;
  // The uid of the book's reading position, or empty; never creates one.
  std::string findReadingPositionUid() const;
  UniqueObject smallImage() const;
  UniqueObject largeImage() const;

  // Uid cache; nothing happens for an empty EAN.
  ProductUids GetCachedUids() const;
  static ProductUids GetCachedUids(const std::string& ean);
  static void CacheItemUid(const std::string& ean, const std::string& uid) {
    CacheUid(ean, kItem, uid);
  }
  static void CacheItemStateUid(const std::string& ean, const std::string& uid) {
    CacheUid(ean, kItemState, uid);
  }
  static void CacheLibraryProductUid(const std::string& ean, const std::string& uid) {
    CacheUid(ean, kLibraryProduct, uid);
  }
  static void CacheReadPositionUid(const std::string& ean, const std::string& uid) {
    CacheUid(ean, kReadPosition, uid);
  }
  static void CacheSmallImageUid(const std::string& ean, const std::string& uid) {
    CacheUid(ean, kSmallImage, uid);
  }
  static void CacheLargeImageUid(const std::string& ean, const std::string& uid) {
    CacheUid(ean, kLargeImage, uid);
  }
  static void ForgetCachedUids(const std::string& ean);

  // Owner of a property name: 0 item, 1 item state, 2 library product (unknown names: 0).
  static int PropertyOwner(const std::string& name);
  DBFieldRef GetProperty(const std::string& name) const;
  // Item fields, then the state's and the product record's where the name is not yet present.
  std::map<std::string, std::string> GetAllProperties() const;

  ReturnCode Archive() const;
  ReturnCode UnArchive() const;

  bool IsFormatCodeE9() const;
  bool IsFormatCodeEE() const;
  bool IsFormatCodeE7E8EJ() const;
  ReturnCode GetCategories(std::vector<Category>& out) const;
  ReturnCode GetEditorialReviews(std::vector<EditorialReview>& out) const;
  ReturnCode getChildrenList(const std::string& parentClass, const std::string& childClass,
                             std::vector<UniqueObject>& out) const;

  // The product record's repeated fields.
  ReturnCode SetTitles(const std::vector<std::string>& titles) const {
    return libraryProduct().SetTitles(titles);
  }
  ReturnCode GetTitles(std::vector<std::string>& titles) const;
  ReturnCode SetContributors(const std::vector<UniqueObject>& list) const {
    return libraryProduct().SetContributors(list);
  }
  ReturnCode GetContributorRecords(std::vector<UniqueObject>& list) const;
  ReturnCode RemoveContributors(const std::vector<UniqueObject>& list) const {
    return libraryProduct().RemoveContributors(list);
  }
  ReturnCode RemoveAllContributors() const { return libraryProduct().RemoveAllContributors(); }

  // Annotations and bookmarks of this book.
  ReturnCode GetAnnotations(std::vector<Annotation>& out) const;
  ReturnCode GetBookmarks(std::vector<Bookmark>& out) const;
  ReturnCode AddAnnotation(const Annotation& annotation) const;
  ReturnCode AddBookmark(const Bookmark& bookmark) const;
  ReturnCode RemoveAnnotation(const Annotation& annotation) const;
  ReturnCode RemoveBookmark(const Bookmark& bookmark) const;

  // The content file of the owned book (ProductDownload.cpp); blocks until done. The callback
  // hears the transfer's progress and exactly one completion with the returned result.
  ReturnCode Download(ProductDownloadInfo& info, CallbackBase& callback) const;

  // Lending and the full synopsis (ProductLending.cpp): one cloud command each; the sync items
  // of lending replies are applied to the store at once.
  ReturnCode Lend(const std::string& recipientEmail, const std::string& message) const;
  // On success ean holds the accepted book's EAN.
  ReturnCode AcceptLendOffer(std::string& ean) const;
  ReturnCode RejectLendOffer() const;
  ReturnCode ReturnLend() const;
  ReturnCode GetFullSynopsis() const;

 private:
  static void CacheUid(const std::string& ean, Slot slot, const std::string& uid);
  std::string CachedSlot(Slot slot) const;
  std::string LookUp(Slot slot, const char* className) const;
  // The product record's uid without creating it; empty when there is none.
  std::string FindLibraryProductUid() const;
  std::string FindImageUid(bool small) const;
  UniqueObject image(bool small) const;
  bool IsSideloaded() const;
  ReturnCode SetArchived(bool archive) const;
  ReturnCode AddNote(const UniqueObject& note) const;

  std::string ean_;
};

}  // namespace TMClient
