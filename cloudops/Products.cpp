/*
 * Carries out whole-product operations on the local store and the cloud: importing a file, buying,
 * fetching details, finding and deleting. The cloud calls serialise a protobuf request, send it
 * through Client and parse the reply; fetched details then pass through a DataNode tree, the uid
 * merge and the tables before a handle is returned. Import and deletion share the Librarian's row
 * cache and Product's cached uids, which have to stay in step with what was committed. Both change
 * their rows under one lock, and a deletion touches the book file after its commit has succeeded.
 */
#include "cloudops/Products.h"

#include "cloud/Client.h"
#include "cloud/WireMessage.h"
#include "cloud/external/accounts/Purchase.pb.h"
#include "cloud/external/product/ProductInfoV2.pb.h"
#include "cloud/ObjectHooks.h"
#include "cloudops/ProductSyncHooks.h"
#include "store/UidGenerator.h"
#include "foundation/Log.h"
#include "foundation/StringHelpers.h"
#include "platform/AppDataLayout.h"
#include "port/File.h"
#include "port/PathInside.h"
#include "sync/MessageNodeMapper.h"

using TMInternal::LibrarianLock;

namespace TMClient {

namespace {

constexpr const char* kChannel = "Products";

#define PRODUCTS_LOG(level, ...) TM_LOG(kChannel, TMUtil::level, __VA_ARGS__)

// Zero means "not given": TimeOrNow(0) yields the adjusted clock, while TimeOrNow(1700000000)
// comes back unchanged.
int64_t TimeOrNow(int64_t given) { return given != 0 ? given : AdjustedTimeSeconds(); }

// A reply that is missing or does not parse counts as no reply.
bool ParseReply(const std::string& bytes, google::protobuf::Message* message) {
  // Protobuf can parse zero bytes as a message with no field set, so an empty reply has to be
  // caught before parsing.
  return !bytes.empty() && ParseWireMessage(bytes, message);
}

}  // namespace

// --- store product -----------------------------------------------------------------------------

ReturnCode StoreProduct::GetContributors(std::vector<UniqueObject>& out) const {
  // Results are appended; whatever out already holds stays in front of them.
  LibrarianLock lock(LibrarianLock::Mode::Unlocked);
  for (const std::string& uid : lock->getChildren(kClassName, GetUid(), "ContributorV1")) {
    out.push_back(ContributorV1Ref(uid));
  }
  return ReturnCode(kReturnCode_OK);
}

void StoreProduct::GetTitles(std::vector<std::string>& out) const {
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  for (const auto& [childUid, childClass] :
       lock->selectChildLinks(kClassName, GetUid(), "titles")) {
    (void)childClass;
    out.push_back(lock->getTable("tmr_titles").getRow(childUid).getField("titles").getString());
  }
}

ImagePair StoreProduct::images() const {
  // Made under the Librarian lock when missing, so two callers make one pair.
  return ImagePair(FindChildUid(*this, "images", ImagePair::kClassName, true));
}

// --- side-loaded content -----------------------------------------------------------------------

ReturnCode Products::AddSideLoadedContent(const std::string& path, std::string& ean,
                                          int64_t dateAdded) {
  if (path.empty()) return ReturnCode(kReturnCode_IllegalArgumentException, TM_RC_HERE);
  // The file is hashed when the caller gives no EAN, so the same bytes lead to the same EAN and a
  // second import is caught below. With a given EAN the file is not read here.
  std::string useEan = ean.empty() ? GetFileSha256Hex(path) : ean;
  if (useEan.empty()) {
    ReturnCode rc(kReturnCode_IllegalArgumentException, TM_RC_HERE);
    rc.SetInfoText("cannot read " + path);
    rc.Log(kChannel, TMUtil::kLogError);
    return rc;
  }
  PRODUCTS_LOG(kLogDebug, "Created hash-ean %s from %s", useEan.c_str(), path.c_str());

  // Held from the existence check to the final commit, so that two imports of one EAN cannot both
  // find it absent and both write it.
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  Product product(useEan);
  if (product.HasItem()) {
    PRODUCTS_LOG(kLogWarn, "Attempted to sideload item that already exists in db with hash-ean %s",
                 useEan.c_str());
    return ReturnCode(kReturnCode_FilesExistsException, TM_RC_HERE);
  }

  const std::string itemUid = UidGenerator::Generate();
  {
    DBRow& row = lock->getTable(LibraryItem::kClassName).getRow(itemUid);
    row.getField("tm_sideloaded").setBool(true, false);
    row.getField("tm_ean").setString(useEan, false);
    row.getField("productEan").assignString(useEan);
    row.getField("AssetPath").assignString(path);
    row.getField("dateAdded").setTime(TimeOrNow(dateAdded), true);
    row.getField("purchaseStatus").assignInt(1);
    // deliveryId and guid take the EAN here and again in the state row, so the two records of the
    // book agree.
    row.getField("deliveryId").assignString(useEan);
    row.getField("guid").assignString(useEan);
    row.getField("isSampleEan").assignBool(false);
    row.getField("isSubscription").assignBool(false);
  }
  // This and the two later Cache calls make the new uids known before the final commit;
  // ForgetCachedUids takes them back if that commit fails.
  Product::CacheItemUid(useEan, itemUid);

  // The new item has no "item" child yet, so item() creates and links one through FindChildUid.
  // That function calls commitAll before it adds the link, so the item's fields must be filled by
  // this point.
  LibraryProduct libraryProduct = LibraryItem(itemUid).item();
  {
    DBRow& row = lock->getTable(LibraryProduct::kClassName).getRow(libraryProduct.GetUid());
    row.getField("tm_sideloaded").setBool(true, false);
    row.getField("ean").assignString(useEan);
    row.getField("productType").assignInt(1);
    row.getField("publishedDate").setTime(TimeOrNow(dateAdded), true);
    TMUtil::File file;
    // A file that cannot be opened leaves fileSize unset and does not stop the import.
    if (file.Open(path, true, false)) {
      row.getField("fileSize").assignInt64Text(static_cast<int64_t>(file.GetSize()));
      file.Close();
    }
  }
  Product::CacheLibraryProductUid(useEan, libraryProduct.GetUid());

  {
    // The state shares the item's uid, as synchronised books do.
    DBRow& row = lock->getTable(LibraryItemState::kClassName).getRow(itemUid);
    row.getField("tm_sideloaded").setBool(true, false);
    row.getField("tm_ean").setString(useEan, false);
    row.getField("ean").assignString(useEan);
    row.getField("deliveryId").assignString(useEan);
    row.getField("guid").assignString(useEan);
    row.getField("isDownloadable").assignBool(false);
    row.getField("lendable").assignBool(false);
    row.getField("lendStatus").assignInt(0);
    row.getField("purchaseStatus").assignInt(1);
    row.getField("status").assignInt(1);
  }
  Product::CacheItemStateUid(useEan, itemUid);

  ReturnCode rc = lock->commitAll(true);
  if (rc.IsError()) {
    // Nothing may look imported that is not stored.
    lock->clearCache();
    Product::ForgetCachedUids(useEan);
    rc.SetInfoText("could not store the side-loaded item " + useEan);
    rc.Log(kChannel, TMUtil::kLogError);
    return rc;
  }
  // Assigned after the commit, so on each failure path the caller's ean keeps its old value.
  ean = useEan;
  PRODUCTS_LOG(kLogDebug, "Sideloaded item with hash-ean %s created", useEan.c_str());
  return rc;
}

// --- purchase and details ----------------------------------------------------------------------

ReturnCode Products::PurchaseProduct(const std::string& ean, const std::string& receiptId) {
  if (ean.empty()) {
    PRODUCTS_LOG(kLogError, "EAN is empty!");
    return ReturnCode(kReturnCode_IllegalArgumentException, TM_RC_HERE);
  }
  account::PurchaseRequestV1 request;
  request.set_ean(ean);
  request.set_receiptid(receiptId);
  PRODUCTS_LOG(kLogDebug, "sending Purchase request to server, PurchaseRequestV1:\n%s",
               MaskedTextForm(request).c_str());
  std::string reply;
  // The caller supplies no callback, so a default one fills that parameter of SendToCloud.
  CallbackBase plain;
  ReturnCode rc = Client::GetInstance()->SendToCloud("Purchase", 1, SerializeWireMessage(request),
                                                     reply, false, false, plain);
  if (rc.IsError()) {
    PRODUCTS_LOG(kLogError, "Problems sending Purchase to the server");
    return rc;
  }
  account::PurchaseResponseV1 response;
  if (!ParseReply(reply, &response)) {
    PRODUCTS_LOG(kLogError, "Did not receive a valid response from Purchase!");
    return ReturnCode(kReturnCode_NotFoundException, TM_RC_HERE);
  }
  PRODUCTS_LOG(kLogDebug, "received PurchaseResponseV1:\n%s", MaskedTextForm(response).c_str());
  // OK means that the request went through and its reply parsed. The response goes to the log, and
  // this method writes nothing to the local store.
  return ReturnCode(kReturnCode_OK);
}

// Stores the received record first and then looks it up by EAN, so the handle in out refers to a
// row found in the store. On every error return out is left as it was.
ReturnCode Products::FetchProductDetails(const std::string& ean, StoreProduct& out) {
  if (ean.empty()) return ReturnCode(kReturnCode_IllegalArgumentException, TM_RC_HERE);
  productinfo::ProductDetailsRequestV2 request;
  request.set_ean(ean);
  PRODUCTS_LOG(kLogDebug, "sending ProductDetails request to server, ProductDetailsRequestV2:\n%s",
               MaskedTextForm(request).c_str());
  std::string reply;
  CallbackBase plain;
  ReturnCode rc = Client::GetInstance()->SendToCloud(
      "ProductDetails", 2, SerializeWireMessage(request), reply, false, false, plain);
  if (rc.IsError()) {
    PRODUCTS_LOG(kLogError, "problems sending ProductDetailsRequestV2 to the server");
    return rc;
  }
  productinfo::ProductDetailsResponseV2 response;
  if (!ParseReply(reply, &response)) {
    PRODUCTS_LOG(kLogError, "%s", "");
    return ReturnCode(kReturnCode_IllegalArgumentException, TM_RC_HERE);
  }
  PRODUCTS_LOG(kLogInfo, "received ProductDetailsResponseV2:\n%s",
               MaskedTextForm(response).c_str());

  MessageNodeMapper mapper;
  mapper.MessageToNode(response.product(), nullptr, "");
  std::unique_ptr<DataNode> tree = mapper.TakeRoot();
  // Without a tree there is nothing to store, and the lookup below can still find a record kept
  // from an earlier fetch.
  if (tree) {
    // Must come before addNode: the merge gives the nodes the uids of objects already stored, and
    // without it a repeated fetch would add a second record instead of updating the first.
    ReturnCode merged = GetProductSyncHooks()->MergeNode(*tree, "");
    if (merged.IsError()) {
      merged.Log(kChannel, TMUtil::kLogError);
      return merged;
    }
    LibrarianLock lock(LibrarianLock::Mode::Unlocked);
    lock->addNode(*tree, false);
    ReturnCode flushed = lock->flushServerTables();
    // Done before the result is checked, so the cached rows are dropped on success and failure
    // alike and the lookup below does not depend on them.
    lock->clearCache();
    if (flushed.IsError()) {
      flushed.SetInfoText("could not store the product details of " + ean);
      flushed.Log(kChannel, TMUtil::kLogError);
      return flushed;
    }
  }

  LibrarianLock lock(LibrarianLock::Mode::Unlocked);
  std::string uid = lock->findUidMatching(FieldMatchMap(StoreProduct::kClassName, "ean", ean));
  // An empty uid must not reach StoreProduct: UniqueObject would generate a fresh one, and the
  // handle would name a record that is not in the store.
  if (uid.empty()) return ReturnCode(kReturnCode_NotFoundException, TM_RC_HERE);
  out = StoreProduct(ean, uid);
  return ReturnCode(kReturnCode_OK);
}

// --- finding -----------------------------------------------------------------------------------

ReturnCode Products::FindProduct(const std::string& ean, std::string& out) {
  // A miss returns before out is written, so the caller's string is unchanged.
  if (!Product(ean).HasItem()) return ReturnCode(kReturnCode_NotFoundException, TM_RC_HERE);
  out = ean;
  return ReturnCode(kReturnCode_OK);
}

std::vector<std::string> Products::FindProducts(const SearchCriteria& criteria) {
  std::vector<std::string> eans;
  if (criteria.table().empty()) return eans;
  LibrarianLock lock(LibrarianLock::Mode::Unlocked);
  TMInternal::TableUidList found = lock->search(criteria, SortCriteria());
  // A library item and its item state share one uid, so conditions on states find items too.
  for (const std::string& uid : found.uids) {
    eans.push_back(LibraryItem(uid).GetField("tm_ean").getString());
  }
  return eans;
}

int32_t Products::CountProducts(const SearchCriteria& criteria) {
  LibrarianLock lock(LibrarianLock::Mode::Unlocked);
  return lock->count(criteria);
}

// --- deletion ----------------------------------------------------------------------------------

bool Products::IsInLibraryFolders(const std::string& path) {
  // Each early exit answers false, which DeleteBook takes as "keep the file". The library folder's
  // own path does not count as inside either.
  if (path.empty()) return false;
  const std::string library = TMRVU_GetMainLibraryFolder(false);
  if (library.empty()) return false;
  // The file may be gone already, and the library folder with it.
  return lumo::port::IsPathInside(path, library, {.folderItself = false, .mustExist = false});
}

namespace {

// kRemove takes the book's records out of the store; kMark keeps the item row and flags it, so
// that the next sync can report the deletion.
enum class Deletion { kRemove, kMark };

// Works in a fixed order: read the uid and path, change the rows, commit, forget the cached uids,
// and delete the file last. A failed commit returns before the file step, so a book that is still
// listed keeps its file.
ReturnCode DeleteBook(const Product& product, Deletion how) {
  const std::string& ean = product.GetEan();
  if (ean.empty()) {
    ReturnCode rc(kReturnCode_IllegalArgumentException, TM_RC_HERE);
    rc.Log(kChannel, TMUtil::kLogError);
    return rc;
  }
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  const std::string itemUid = product.GetItemUid();
  if (itemUid.empty()) return ReturnCode(kReturnCode_NotFoundException, TM_RC_HERE);
  // Read now because the row that holds the path may be gone after removeFamily.
  const std::string assetPath = product.GetProperty("AssetPath").getString();

  if (how == Deletion::kRemove) {
    lock->removeFamily(LibraryItem::kClassName, itemUid);
    // The state and the read position are found by their EAN fields rather than by the item's uid,
    // so they are removed even when their uids differ from it. Either may be missing.
    std::string stateUid =
        lock->findUidMatching(FieldMatchMap(LibraryItemState::kClassName, "tm_ean", ean));
    if (!stateUid.empty()) lock->removeFamily(LibraryItemState::kClassName, stateUid);
    std::string positionUid =
        lock->findUidMatching(FieldMatchMap(ReadPosition::kClassName, "ean", ean));
    if (!positionUid.empty()) lock->removeFamily(ReadPosition::kClassName, positionUid);
  } else {
    lock->markDeleted(LibraryItem::kClassName, itemUid, true);
  }
  ReturnCode rc = lock->commitAll(true);
  // Runs whether or not the commit succeeded, so the next lookup of this EAN does not rely on uids
  // cached before the deletion.
  Product::ForgetCachedUids(ean);
  if (rc.IsError()) {
    // The book is still listed: its file stays with it.
    rc.SetInfoText("could not delete " + ean);
    rc.Log(kChannel, TMUtil::kLogError);
    return rc;
  }
  if (!assetPath.empty()) {
    // With the library at /lib, an AssetPath of /lib/a.epub is deleted, while /home/a.epub is kept
    // and logged. The outcome of the file deletion does not alter the return code, since the store
    // has already been changed.
    if (Products::IsInLibraryFolders(assetPath)) {
      TMUtil::DeleteFileUtf8(assetPath);
    } else {
      PRODUCTS_LOG(kLogInfo, "keeping %s of %s: the file is outside the library folders",
                   assetPath.c_str(), ean.c_str());
    }
  }
  return ReturnCode(kReturnCode_OK);
}

}  // namespace

ReturnCode Products::DeleteProduct(const Product& product) {
  return DeleteBook(product, Deletion::kRemove);
}
ReturnCode Products::DeleteLocalProduct(const Product& product) {
  return DeleteBook(product, Deletion::kMark);
}

}  // namespace TMClient
