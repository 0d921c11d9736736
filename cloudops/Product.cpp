/*
 * Presents one book, identified by its EAN, as a single object over several store rows: item, item
 * state, library product, reading position and images. The uid of a row is kept in a cache keyed
 * by EAN once it is found, so separate Product objects for the same book share it. The library
 * product is reached through the item, and the images through the library product. The uid finders
 * return an empty text when there is no row, whereas readingPosition() creates the missing one.
 * Notes are separate rows tied to the book by its EAN.
 */
#include "cloudops/Product.h"

#include <mutex>
#include <set>

#include "cloud/ObjectHooks.h"
#include "store/UidGenerator.h"
#include "foundation/Log.h"
#include "store/ProductUidCache.h"

using TMInternal::LibrarianLock;

namespace TMClient {

namespace {

constexpr const char* kChannel = "Client";
// The class of a book's product details (the store product of Products.h).
constexpr const char* kStoreProductClass = "ProductV2";

// Maps a property name to the row that holds it: 0 is the item, 1 the item state and 2 the library
// product. PropertyOwner and GetProperty rely on these numbers, so a new name must go into the
// group of the row that stores it.
const std::map<std::string, int>& PropertyOwners() {
  static const std::map<std::string, int> owners = [] {
    std::map<std::string, int> map;
    for (const char* name :
         {"dateAdded", "purchaseStatus", "isSubscription", "subscriptionId", "subscriptionEAN",
          "deliveryId", "isSampleEan", "productEan", "tm_sideloaded"}) {
      map[name] = 0;
    }
    for (const char* name :
         {"ean", "lendable", "status", "lendStatus", "isComingSoon", "isDownloadable",
          "versionCode", "versionName", "downloadRestrictionCause", "lastReadPositionModTime",
          "tm_archivingState"}) {
      map[name] = 1;
    }
    for (const char* name : {"productType",
                             "deliveryFrequency",
                             "productCode",
                             "productSubTypeCode",
                             "formatCode",
                             "fileSize",
                             "pageCount",
                             "titles",
                             "subscriptionTitle",
                             "seriesTitle",
                             "publisher",
                             "publishedDate",
                             "category",
                             "ratingCount",
                             "avgRating",
                             "shortSynopsis",
                             "sampleEan",
                             "soldBy",
                             "isbn",
                             "dateOfCurrentIssue"}) {
      map[name] = 2;
    }
    return map;
  }();
  return owners;
}

}  // namespace

// Computes the archiving state after a request, where opposite requests cancel out: from 0,
// archiving gives 1 and unarchiving then returns to 0; likewise unarchiving gives 3 and archiving
// returns to 0. A state already in line with the request is kept, such as 1 or 2 when archiving
// and 3 or 4 when unarchiving.
uint32_t NextArchivingState(uint32_t current, bool archive) {
  if (archive) {
    if (current == 0 || current == 4) return 1;
    if (current == 3) return 0;
  } else {
    if (current == 0 || current == 2) return 3;
    if (current == 1) return 0;
  }
  return current;
}

// The call builds the shared name table when the first Product is made instead of at the first
// property lookup.
Product::Product(const std::string& ean) : ean_(ean) { PropertyOwners(); }

// --- uid cache -------------------------------------------------------------------------------

Product::ProductUids Product::GetCachedUids(const std::string& ean) {
  return CachedProductUids(ean);
}

Product::ProductUids Product::GetCachedUids() const { return GetCachedUids(ean_); }

void Product::CacheUid(const std::string& ean, Slot slot, const std::string& uid) {
  // The cast requires Slot and ProductUidSlot to number their slots alike, so a change to one enum
  // must be made in the other too.
  CacheProductUid(ean, static_cast<ProductUidSlot>(slot), uid);
}

void Product::ForgetCachedUids(const std::string& ean) { ForgetCachedProductUids(ean); }

std::string Product::CachedSlot(Slot slot) const {
  return CachedProductUid(ean_, static_cast<ProductUidSlot>(slot));
}

// --- lookups ---------------------------------------------------------------------------------

std::string Product::LookUp(Slot slot, const char* className) const {
  // A cached uid is returned without asking the store again, so ForgetCachedUids has to be called
  // when a book's rows are replaced.
  std::string uid = CachedSlot(slot);
  if (!uid.empty()) return uid;
  {
    LibrarianLock lock(LibrarianLock::Mode::Unlocked);
    FieldMatchMap match(className, "tm_ean", ean_);
    match.Add(className, "tm_deleted", "0");
    uid = lock->findUidMatching(match);
  }
  // A miss is not cached, so a row that arrives later is found by the next call.
  if (!uid.empty()) CacheUid(ean_, slot, uid);
  return uid;
}

std::string Product::GetItemUid() const { return LookUp(kItem, LibraryItem::kClassName); }
std::string Product::GetItemStateUid() const {
  return LookUp(kItemState, LibraryItemState::kClassName);
}

LibraryItem Product::item() const {
  std::string uid = GetItemUid();
  if (!uid.empty()) return LibraryItem(uid);
  TM_LOG(kChannel, TMUtil::kLogError, "Can't find LibraryProductV2 with ean=%s", ean_.c_str());
  // Callers get a handle without a uid here, not an error; test GetItemUid() first where the
  // difference matters.
  return LibraryItem();
}

LibraryItemState Product::itemState() const { return LibraryItemState(GetItemStateUid()); }

std::string Product::FindLibraryProductUid() const {
  std::string uid = CachedSlot(kLibraryProduct);
  if (!uid.empty()) return uid;
  // The item row names its product record, so a book without an item has no library product
  // either.
  std::string itemUid = GetItemUid();
  if (itemUid.empty()) return "";
  uid = LibraryItem(itemUid).GetProductUid();
  if (!uid.empty()) CacheUid(ean_, kLibraryProduct, uid);
  return uid;
}

bool Product::HasLibraryProduct() const { return !FindLibraryProductUid().empty(); }

LibraryProduct Product::libraryProduct() const {
  std::string uid = FindLibraryProductUid();
  if (!uid.empty()) return LibraryProduct(uid);
  std::string itemUid = GetItemUid();
  // A book that is not in the library gets no record made for it.
  if (itemUid.empty()) return LibraryProduct();
  // Reached when the item exists but FindLibraryProductUid found no product uid. The item supplies
  // the record, and its uid is cached so that later calls take the short way above.
  LibraryProduct product = LibraryItem(itemUid).item();
  CacheUid(ean_, kLibraryProduct, product.GetUid());
  return product;
}

bool Product::IsSideloaded() const {
  std::string itemUid = GetItemUid();
  return !itemUid.empty() && LibraryItem(itemUid).GetField("tm_sideloaded").getBool();
}

namespace {
// The position row of a book, looked up by the item state's EAN first, then by the book's own.
// A row the service knows (it has a guid) wins over one this device made before the service's
// came: only the service's is ever sent, so the other would keep the place from the user's
// other devices.
std::string LookUpReadPosition(LibrarianLock& lock, const std::string& stateEan,
                               const std::string& ean) {
  // The preference for a guid applies only among the rows of one EAN. If the item state's EAN has
  // any row, even one without a guid, the book's own EAN is not tried.
  for (const std::string* key : {&stateEan, &ean}) {
    if (key->empty()) continue;
    FieldMatchMap match(ReadPosition::kClassName, "ean", *key);
    match.Add(ReadPosition::kClassName, "tm_deleted", "0");
    const std::vector<std::string> found = lock->findUidsMatching(match);
    if (found.empty()) continue;
    for (const std::string& uid : found) {
      // With two rows of which only the second has a guid, the second is returned; when none has
      // one, the first row found is used.
      if (!ReadPosition(uid).GetField("guid").getString().empty()) return uid;
    }
    return found.front();
  }
  return std::string();
}
}  // namespace

std::string Product::findReadingPositionUid() const {
  // Does the same search as readingPosition() but neither creates a row nor caches what it finds,
  // so it suits callers that only want to know whether a position exists.
  std::string uid = CachedSlot(kReadPosition);
  if (!uid.empty()) return uid;
  LibrarianLock lock(LibrarianLock::Mode::Unlocked);
  std::string stateEan;
  std::string stateUid = GetItemStateUid();
  if (!stateUid.empty()) stateEan = LibraryItemState(stateUid).GetField("ean").getString();
  return LookUpReadPosition(lock, stateEan, ean_);
}

ReadPosition Product::readingPosition() const {
  std::string uid = CachedSlot(kReadPosition);
  if (!uid.empty()) return ReadPosition(uid);

  // The first search runs in Unlocked mode, so the usual case of an existing row does not need the
  // exclusive lock; that is taken only when a row may have to be made.
  LibrarianLock lock(LibrarianLock::Mode::Unlocked);
  std::string stateEan;
  std::string stateUid = GetItemStateUid();
  if (!stateUid.empty()) stateEan = LibraryItemState(stateUid).GetField("ean").getString();
  auto lookUp = [&]() { return LookUpReadPosition(lock, stateEan, ean_); };
  uid = lookUp();
  if (uid.empty()) {
    TM_LOG(kChannel, TMUtil::kLogInfo, "can't find ReadPosition with EAN=%s, so creating new one",
           ean_.c_str());
    lock.lock();
    // Asked again under the lock, so two threads never make two positions for one book.
    uid = lookUp();
    if (uid.empty()) {
      uid = UidGenerator::Generate();
      // The row is filled completely before the commit. It gets the book's own EAN, which
      // LookUpReadPosition tries second, so the row is found again even if the item state has a
      // different EAN without rows. No guid is set, so a row with one is preferred later.
      DBRow& row = lock->getTable(ReadPosition::kClassName).getRow(uid);
      row.getField("tm_id_field").assignInt64Text(UidGenerator::GenerateNumber());
      row.getField("ean").assignString(ean_);
      row.getField("lastUpdated").setTime(AdjustedTimeSeconds(), true);
      if (IsSideloaded()) row.getField("tm_sideloaded").setBool(true, false);
      ReturnCode rc = lock->commitAll(true);
      if (rc.IsError()) {
        TM_LOG(kChannel, TMUtil::kLogError, "could not store the reading position of %s: %s",
               ean_.c_str(), rc.Describe().c_str());
        // The uid is left out of the cache because the row was not stored; the next call searches
        // the store again. The caller still gets a usable handle for the uid.
        return ReadPosition(uid);
      }
    }
  }
  CacheUid(ean_, kReadPosition, uid);
  return ReadPosition(uid);
}

// --- images ----------------------------------------------------------------------------------

std::string Product::FindImageUid(bool small) const {
  // Small and large images have separate cache slots, so finding one says nothing about the other.
  // On a miss the path goes from the library product to its "image" pair and from there to the
  // image, and stops with an empty text at the first missing link.
  Slot slot = small ? kSmallImage : kLargeImage;
  std::string uid = CachedSlot(slot);
  if (!uid.empty()) return uid;
  std::string productUid = FindLibraryProductUid();
  if (productUid.empty()) return "";
  std::string pairUid =
      FindChildUid(LibraryProduct(productUid), "image", ImagePair::kClassName, false);
  if (pairUid.empty()) return "";
  uid = ImagePair(pairUid).GetImageUid(small);
  if (!uid.empty()) CacheUid(ean_, slot, uid);
  return uid;
}

bool Product::HasSmallImage() const { return !FindImageUid(true).empty(); }
bool Product::HasLargeImage() const { return !FindImageUid(false).empty(); }

UniqueObject Product::image(bool small) const {
  std::string uid = FindImageUid(small);
  if (!uid.empty()) return ImageV1Ref(uid);
  // A book without an item gets an empty handle. Past this point libraryProduct() has an item to
  // start from, and the image's uid is cached under the slot of the requested size.
  if (!HasItem()) return ImageV1Ref();
  ImagePair pair = libraryProduct().image();
  UniqueObject image = small ? pair.smallImage() : pair.largeImage();
  CacheUid(ean_, small ? kSmallImage : kLargeImage, image.GetUid());
  return image;
}

UniqueObject Product::smallImage() const { return image(true); }
UniqueObject Product::largeImage() const { return image(false); }

// --- properties ------------------------------------------------------------------------------

int Product::PropertyOwner(const std::string& name) {
  const auto& owners = PropertyOwners();
  auto it = owners.find(name);
  // A name missing from the table counts as a property of the item.
  return it == owners.end() ? 0 : it->second;
}

DBFieldRef Product::GetProperty(const std::string& name) const {
  switch (PropertyOwner(name)) {
    // Going by the table, "lendable" is read from the item state, "publisher" from the library
    // product and "dateAdded" from the item. The same handle serves for writing, so a wrong owner
    // in the table would put the value on the wrong row.
    case 1: return itemState().GetField(name);
    case 2: return libraryProduct().GetField(name);
    default: return item().GetField(name);
  }
}

std::map<std::string, std::string> Product::GetAllProperties() const {
  std::map<std::string, std::string> all;
  item().GetAllFields(all);
  std::map<std::string, std::string> more;
  itemState().GetAllFields(more);
  // insert keeps an existing key, so where rows share a field name the item's value wins over the
  // state's, and the state's over the product's. For such a name the result can differ from
  // GetProperty, which goes by the owner table.
  all.insert(more.begin(), more.end());
  more.clear();
  libraryProduct().GetAllFields(more);
  all.insert(more.begin(), more.end());
  return all;
}

// --- archiving -------------------------------------------------------------------------------

ReturnCode Product::SetArchived(bool archive) const {
  ReturnCode rc(kReturnCode_OK);
  std::string stateUid = GetItemStateUid();
  // A book without a state has nothing to archive; a state row is not made up for it.
  if (stateUid.empty()) return rc;
  LibraryItemState state(stateUid);
  state.GetField("status").setInt(archive ? 3 : 1);
  // The stored state is read before it is changed, because the next one depends on it, and the
  // field is written only when the value differs. Archiving at 0 writes 1; archiving again finds 1
  // and writes nothing here, though status is set each time.
  DBFieldRef archiving = state.GetField("tm_archivingState");
  uint32_t current = static_cast<uint32_t>(archiving.getInt());
  uint32_t next = NextArchivingState(current, archive);
  if (next != current) archiving.setInt(static_cast<int32_t>(next));
  // Marks the library category as having changes to synchronise. Sideloaded books are left out, so
  // archiving them does not ask for a sync.
  if (!IsSideloaded()) AddPendingCategories(DS_LIBRARYOBJECT);
  return rc;
}

ReturnCode Product::Archive() const { return SetArchived(true); }
ReturnCode Product::UnArchive() const { return SetArchived(false); }

// --- format and catalogue --------------------------------------------------------------------

namespace {
std::string FormatCode(const Product& product) {
  // Checked first so that asking for the format never makes libraryProduct() go on to obtain a
  // record for a book that has none. The empty answer matches none of the format tests below.
  if (!product.HasLibraryProduct()) return "";
  return product.libraryProduct().GetField("formatCode").getString();
}
}  // namespace

bool Product::IsFormatCodeE9() const { return FormatCode(*this) == "E9"; }
bool Product::IsFormatCodeEE() const { return FormatCode(*this) == "EE"; }
bool Product::IsFormatCodeE7E8EJ() const {
  std::string code = FormatCode(*this);
  return code == "E7" || code == "E8" || code == "EJ";
}

ReturnCode Product::getChildrenList(const std::string& parentClass, const std::string& childClass,
                                    std::vector<UniqueObject>& out) const {
  LibrarianLock lock(LibrarianLock::Mode::Unlocked);
  std::string itemUid = GetItemUid();
  // A missing item is logged but still returns success with nothing added, so callers cannot tell
  // it from a book without children by the code.
  if (itemUid.empty()) {
    TM_LOG(kChannel, TMUtil::kLogError, "Can't find LibraryProductV2 with ean=%s", ean_.c_str());
    return ReturnCode(kReturnCode_OK);
  }
  // Shared by both add() calls, so a child linked under the library record and under the store's
  // record is listed once, at its first place. Entries the caller already had in the vector are
  // not compared.
  std::set<std::string> seen;
  auto add = [&](const std::string& parent, const std::string& uid) {
    for (const std::string& child : lock->getChildren(parent, uid, childClass))
      if (seen.insert(child).second) out.push_back(UniqueObject(childClass, child));
  };
  // A synchronised item and its product record share one uid.
  add(parentClass, itemUid);
  // The store's record of the book (its product details) is where categories and reviews come:
  // "categories" of a "ProductV2".
  const std::string details = lock->findUidMatching(FieldMatchMap(kStoreProductClass, "ean", ean_));
  if (!details.empty()) add(kStoreProductClass, details);
  return ReturnCode(kReturnCode_OK);
}

ReturnCode Product::GetCategories(std::vector<Category>& out) const {
  std::vector<UniqueObject> found;
  ReturnCode rc = getChildrenList(LibraryProduct::kClassName, Category::kClassName, found);
  // Only the uid is carried over: the generic handles already have the right class, and this wraps
  // them in the typed one the caller expects.
  for (const UniqueObject& object : found) out.push_back(Category(object.GetUid()));
  return rc;
}

ReturnCode Product::GetEditorialReviews(std::vector<EditorialReview>& out) const {
  std::vector<UniqueObject> found;
  ReturnCode rc = getChildrenList(LibraryProduct::kClassName, EditorialReview::kClassName, found);
  for (const UniqueObject& object : found) out.push_back(EditorialReview(object.GetUid()));
  return rc;
}

ReturnCode Product::GetTitles(std::vector<std::string>& titles) const {
  // No product record means no titles, not a failure: the vector is left as it was and the code is
  // success.
  if (!HasLibraryProduct()) return ReturnCode(kReturnCode_OK);
  return libraryProduct().GetTitles(titles);
}

ReturnCode Product::GetContributorRecords(std::vector<UniqueObject>& list) const {
  if (!HasLibraryProduct()) return ReturnCode(kReturnCode_OK);
  return libraryProduct().GetContributorRecords(list);
}

// --- annotations and bookmarks ---------------------------------------------------------------

namespace {
// Serves annotations and bookmarks alike; the handle type has to offer kClassName and a
// constructor taking a uid. Unlike getChildrenList, it reports an empty result as not found, so
// callers must expect that code from a book without notes.
template <typename Handle>
ReturnCode FindNotes(const std::string& ean, std::vector<Handle>& out) {
  LibrarianLock lock(LibrarianLock::Mode::Unlocked);
  FieldMatchMap match(Handle::kClassName, "ean", ean);
  match.Add(Handle::kClassName, "tm_deleted", "0");
  std::vector<std::string> uids = lock->findUidsMatching(match);
  for (const std::string& uid : uids) out.push_back(Handle(uid));
  return ReturnCode(uids.empty() ? kReturnCode_NotFoundException : kReturnCode_OK);
}
}  // namespace

ReturnCode Product::GetAnnotations(std::vector<Annotation>& out) const {
  return FindNotes(ean_, out);
}
ReturnCode Product::GetBookmarks(std::vector<Bookmark>& out) const { return FindNotes(ean_, out); }

ReturnCode Product::AddNote(const UniqueObject& note) const {
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  // Notes are accepted only for books in the library. The check comes before any field is touched,
  // so a refused note is unchanged.
  if (GetItemUid().empty()) {
    TM_LOG(kChannel, TMUtil::kLogError, "Can't find LibraryProductV2 with ean=%s", ean_.c_str());
    return ReturnCode(kReturnCode_DataStoreException, "Product", __LINE__);
  }
  int64_t now = AdjustedTimeSeconds();
  // FindNotes selects by this field, so it is what ties the note to the book. Both times come from
  // one clock reading, which makes them equal on a new note; any values the note had before are
  // overwritten.
  note.GetField("ean").setString(ean_);
  note.GetField("created").setTime(now);
  note.GetField("modified").setTime(now);
  if (IsSideloaded()) {
    note.GetField("isSideLoaded").setBool(true);
    note.GetField("tm_sideloaded").setBool(true);
  }
  ReturnCode rc = lock->commitAll(true);
  // After a failed write the cache still holds the only copy of the changes.
  if (!rc.IsError()) lock->clearCache();
  if (rc.IsError()) {
    rc.SetInfoText("could not store the " + note.GetClassName() + " of " + ean_);
    rc.Log(kChannel, TMUtil::kLogError);
  }
  return rc;
}

ReturnCode Product::AddAnnotation(const Annotation& annotation) const {
  return AddNote(annotation);
}
ReturnCode Product::AddBookmark(const Bookmark& bookmark) const { return AddNote(bookmark); }

ReturnCode Product::RemoveAnnotation(const Annotation& annotation) const {
  LibrarianLock lock(LibrarianLock::Mode::Unlocked);
  // The row is marked, not erased; GetAnnotations no longer returns it because FindNotes asks for
  // tm_deleted "0". The annotation's own uid decides what is removed, and this book's EAN is not
  // compared.
  return lock->markDeleted(Annotation::kClassName, annotation.GetUid(), true);
}

ReturnCode Product::RemoveBookmark(const Bookmark& bookmark) const {
  LibrarianLock lock(LibrarianLock::Mode::Unlocked);
  return lock->markDeleted(Bookmark::kClassName, bookmark.GetUid(), true);
}

}  // namespace TMClient
