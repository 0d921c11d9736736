/*
 * Changes the local library: annotations, bookmarks, folders, product states and sideloaded
 * products. An edit that must be sent onward runs inside Unit, which writes the record first and
 * then queues a SyncItem, so row and queue entry are committed or undone together. A step reports
 * success as 1000; any other code leaves the unit early and is handed to the caller. Units nest,
 * as when ArchiveProduct calls SaveProductState or the sideload import calls AddBookmark.
 */
#include "legacyclient/services/LibraryEditing.h"

#include "legacyclient/services/DeviceService.h"
#include "legacyclient/store/SyncItem.h"
#include "legacyclient/store/UniqueIdGenerator.h"
#include "legacyclient/sync/ListParsers.h"

namespace TMClient_1_0 {

namespace {

// Runs a local change and its queue entry as one unit.
template <typename Change>
ReturnCode Unit(Change change) {
  // Declared before the transaction and so destroyed after it: a rollback in the transaction's
  // destructor still runs under the lock. Nested units take this lock again on the same thread, so
  // it must stay recursive.
  ScopedLock lock;
  ScopedTransaction unit;
  if (!unit.started()) return 1008;
  const ReturnCode rc = change();
  if (rc != 1000) return rc;  // the unit rolls back
  // The commit's own code is returned, so a change that ran well but could not be committed is not
  // reported as 1000.
  return unit.commit();
}

}  // namespace

ReturnCode AddAnnotation(const Product* product, TextAnnotation& a) {
  if (!product) return 1007;
  return Unit([&] {
    // Set before the insert, so the stored row and the queue entry below carry the same EAN.
    a.setProductEan(GetLockerEan(product));
    const ReturnCode rc = a.insert();
    // An annotation with an author stays local: the row is committed, but nothing is queued for
    // it.
    if (rc != 1000 || !a.author().empty()) return rc;
    return SyncItem::queueChange(3, a.getId(), a.serverId(), SyncItem::kAdd, a.productEan());
  });
}

ReturnCode UpdateAnnotation(TextAnnotation& a) {
  return Unit([&] {
    const ReturnCode rc = a.update();
    // A replace is queued only when the row has a server id and no author. Otherwise rc is 1000
    // here and the local update is committed alone.
    if (rc != 1000 || a.serverId().empty() || !a.author().empty()) return rc;
    return SyncItem::queueChange(3, a.getId(), a.serverId(), SyncItem::kReplace, a.productEan());
  });
}

ReturnCode DeleteAnnotation(TextAnnotation& a) {
  return Unit([&] {
    const ReturnCode rc = a.remove();
    // Unlike an update, a delete is queued even when the server id is empty; only an author keeps
    // it local.
    if (rc != 1000 || !a.author().empty()) return rc;
    return SyncItem::queueChange(3, a.getId(), a.serverId(), SyncItem::kDelete, a.productEan());
  });
}

ReturnCode RemoveAnnotationsByAuthor(const Product* product, const std::string& author) {
  // An empty author marks the annotations that AddAnnotation queues, so it is refused here. What
  // this call removes has an author, which fits with queueing nothing.
  if (!product || author.empty()) return 1007;
  ScopedLock lock;
  TextAnnotation::removeByProductAndAuthor(GetLockerEan(product), author);
  return 1000;
}

ReturnCode AddBookmark(const Product* product, Bookmark& b) {
  if (!product) return 1007;
  return Unit([&] {
    b.setProductEan(GetLockerEan(product));
    const ReturnCode rc = b.insert();
    if (rc != 1000) return rc;
    return SyncItem::queueChange(9, b.getId(), b.serverId(), SyncItem::kAdd, b.productEan());
  });
}

ReturnCode UpdateBookmark(Bookmark& b) {
  return Unit([&] {
    const ReturnCode rc = b.update();
    if (rc != 1000 || b.serverId().empty()) return rc;
    return SyncItem::queueChange(9, b.getId(), b.serverId(), SyncItem::kReplace, b.productEan());
  });
}

ReturnCode DeleteBookmark(Bookmark& b) {
  return Unit([&] {
    const ReturnCode rc = b.remove();
    if (rc != 1000) return rc;
    return SyncItem::queueChange(9, b.getId(), b.serverId(), SyncItem::kDelete, b.productEan());
  });
}

ReturnCode CreateFolder(Folder& folder) {
  if (folder.details().empty()) return 1007;
  return Unit([&] {
    // Folder ids are made on the client and replace whatever id the caller had set. The same id
    // goes into the queue entry in the place where annotations and bookmarks put their server id.
    folder.setFolderId(UniqueIdGenerator::instance().next());
    const ReturnCode rc = folder.insert();
    if (rc != 1000) return rc;
    return SyncItem::queueChange(12, folder.getId(), folder.folderId(), SyncItem::kAdd, "");
  });
}

ReturnCode UpdateFolder(Folder* folder) {
  if (!folder) return 1000;
  return Unit([&] {
    auto stored = Folder::findByFolderId(folder->folderId());
    // An unchanged folder ends here with 1000, so saving it twice causes neither a write nor a
    // second queue entry.
    if (!folder->differsFrom(stored.get())) return ReturnCode{1000};
    const ReturnCode rc = folder->update();
    if (rc != 1000) return rc;
    return SyncItem::queueChange(12, folder->getId(), folder->folderId(), SyncItem::kReplace, "");
  });
}

namespace {
// Deletes depth first, queueing one delete for each folder. With A holding B and B holding C, the
// order is C, B, A, so a parent goes only after its children. It opens no unit itself: the caller
// must run it in one, since a failure halfway relies on the rollback to bring the removed children
// back.
ReturnCode DeleteFolderTree(Folder& folder) {
  std::vector<std::unique_ptr<Folder>> children;
  GetChildFolders(&folder, children);
  for (auto& child : children) {
    const ReturnCode rc = DeleteFolderTree(*child);
    if (rc != 1000) return rc;
  }
  const ReturnCode rc = folder.remove();
  if (rc != 1000) return rc;
  return SyncItem::queueChange(12, folder.getId(), folder.folderId(), SyncItem::kDelete, "");
}
}  // namespace

ReturnCode DeleteFolder(const Folder* folder) {
  if (!folder || folder->folderId().empty()) return 1007;
  return Unit([&] {
    // The tree is deleted from the stored row, not from the caller's const object, which may be
    // out of date or lack a row id.
    auto stored = Folder::findByFolderId(folder->folderId());
    if (!stored) return ReturnCode{1005};
    return DeleteFolderTree(*stored);
  });
}

ReturnCode GetChildFolders(const Folder* parent, std::vector<std::unique_ptr<Folder>>& folders) {
  Folder::findByParentId(parent ? parent->folderId() : std::string(), folders);
  return 1000;
}

ReturnCode GetChildFoldersById(const std::string& parentId,
                               std::vector<std::unique_ptr<Folder>>& folders) {
  Folder::findByParentId(parentId, folders);
  return 1000;
}

ReturnCode GetFolder(const std::string& folderId, Folder& folder) {
  auto stored = Folder::findByFolderId(folderId);
  if (!stored) return 1005;
  ColumnMap map;
  stored->toMap(map);
  folder.fromMap(map);
  // Set apart from the column map, so that the caller's object refers to the same row as the
  // stored one.
  folder.setId(stored->getId());
  return 1000;
}

ReturnCode AddProductToFolderById(const std::string& folderId, const Product* product) {
  return FolderProduct::addProduct(folderId, product);
}
ReturnCode AddProductToFolder(const Folder& folder, const Product* product) {
  return FolderProduct::addProduct(folder.folderId(), product);
}
ReturnCode RemoveProductFromFolderById(const std::string& folderId, const Product* product) {
  return FolderProduct::removeProduct(folderId, product);
}
ReturnCode RemoveProductFromFolder(const Folder& folder, const Product* product) {
  return FolderProduct::removeProduct(folder.folderId(), product);
}

ReturnCode SaveProductState(ProductState& state, bool queue) {
  return Unit([&] {
    const ReturnCode rc = state.update();
    if (rc != 1000 || !queue) return rc;
    auto product = Product::findByLockerEan(state.getProductEan());
    // A sideloaded product's state is saved but not queued. When no product is found for the EAN,
    // the change is still queued.
    if (product && product->isSideloaded()) return ReturnCode{1000};
    return SyncItem::queueChange(8, state.getId(), "", SyncItem::kReplace, state.deliveryId());
  });
}

ReturnCode ArchiveProduct(Product* product) {
  if (!IsRegistered()) return 1004;
  if (!product || product->isSideloaded()) return 1007;
  ProductState* state = product->getProductState();
  // A product without a state has nothing to archive, which counts as success and queues nothing.
  if (!state) return 1000;
  return Unit([&] {
    state->setLockerStatus(2);
    // Opens a nested unit and queues the state change (kind 8). The product delete (kind 1)
    // follows in the outer unit, so both entries are kept or dropped together.
    const ReturnCode rc = SaveProductState(*state, true);
    if (rc != 1000) return rc;
    return SyncItem::queueChange(1, product->getId(), "", SyncItem::kDelete, product->getEan());
  });
}

ReturnCode AddSideloadedProduct(Product* product, ProductState* state) {
  if (!product || !state) return 1007;
  // Only the lock is taken here. The import calls this inside its own unit, which then covers both
  // saves.
  ScopedLock lock;
  product->setSideloaded(true);
  state->setProductEan(product->getEan());
  const ReturnCode rc = product->save();
  return rc != 1000 ? rc : state->save();
}

ReturnCode ImportSideloadedProducts(std::vector<Product*> products,
                                    std::vector<ProductState*> states,
                                    std::vector<std::vector<Bookmark*>> bookmarks,
                                    std::vector<std::vector<TextAnnotation*>> annotations) {
  if (products.size() != states.size() || products.size() != bookmarks.size() ||
      products.size() != annotations.size()) {
    return 1007;
  }
  // One unit: the adds inside are savepoints of it, so a failure undoes the whole import.
  return Unit([&] {
    for (size_t i = 0; i < products.size(); ++i) {
      // A missing product or state skips the whole index, with its bookmarks and annotations.
      if (!products[i] || !states[i]) continue;
      ReturnCode rc = AddSideloadedProduct(products[i], states[i]);
      for (Bookmark* b : bookmarks[i]) {
        // After the first failure rc is no longer 1000, so the remaining adds of this product are
        // skipped and the return below undoes the import.
        if (rc == 1000 && b) rc = AddBookmark(products[i], *b);
      }
      for (TextAnnotation* a : annotations[i]) {
        if (rc == 1000 && a) rc = AddAnnotation(products[i], *a);
      }
      if (rc != 1000) return rc;
    }
    return ReturnCode{1000};
  });
}

ReturnCode RemoveSideloadedProduct(Product* product) {
  if (!product) return 1007;
  return product->removeSideloaded();
}

ReturnCode ClearLocalFilename(Product& product) {
  product.setLocalFilename("");
  return product.save();
}

ReturnCode UpdateRecordWithoutSync(ActiveRecord& record) {
  return Unit([&] { return record.update(); });
}

ReturnCode ImportProductListXml(const std::string& answer) {
  ProductList list;
  // An answer that cannot be parsed counts as one without products, so the caller sees 1000.
  if (Parser::parseProductListResponse(answer, list) != 1000) return 1000;
  ReturnCode result = 1000;
  for (auto& product : list) {
    auto locker = std::make_unique<LockerItem>();
    // The locker item gets the product's own EAN, so both EANs are equal for products imported
    // this way.
    locker->setEan(product->getEan());
    product->setLockerItem(std::move(locker));
    ReturnCode rc = product->insert();
    ProductState state(ColumnMap{{"locker_status", "1"}, {"product_ean", product->getEan()}});
    if (rc == 1000) rc = state.insert();
    // A failure does not stop the loop, and the last failing code wins. If the second of three
    // products fails with 1008, the third is still tried and the result is 1008.
    if (rc != 1000) result = rc;
  }
  return result;
}

ReturnCode DeleteAllLocalData(bool keepSideloaded) {
  return DataStore::getInstance().deleteAllOfKinds(keepSideloaded, kKindAll);
}

}  // namespace TMClient_1_0
