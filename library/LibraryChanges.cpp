/*
 * Turns the raw result of a synchronisation into the change sets the page is told about, and
 * collects book changes made between two such reports. Callers note EANs in two pending sets under
 * one lock, and the next report takes them out and merges them. TMRVU_NotifyLibraryChanges first
 * has the delta adjusted, which also releases documents and sets old files of upgraded books
 * aside, and then marks the collections of the books in the product entries as stale. The
 * adjusting depends on its order: upgrades are picked out before the sets are subtracted from one
 * another.
 */
#include "library/LibraryChanges.h"

#include <vector>

#include "cloudops/Lists.h"
#include "cloudops/Product.h"
#include "cloudops/ListWrappers.h"
#include "cloudops/ProductWrappers.h"
#include "platform/AppDataLayout.h"
#include "platform/Platform.h"
#include "platform/SystemInfo.h"
#include "platform/Settings.h"
#include "port/File.h"
#include "library/LibraryHooks.h"
#include "reader/DocumentManager.h"
#include "store/FieldAccessors.h"

// Guards both pending sets below; constinit makes it ready before any dynamic initialisation runs.
constinit TMUtil::Mutex TMRVU_PendingProductsLock;

namespace {

TMRVU_EanSet g_pendingAdded;
TMRVU_EanSet g_pendingRemoved;

TMRVU_EanSet ToSet(const std::vector<std::string>& list) {
  return TMRVU_EanSet(list.begin(), list.end());
}
std::vector<std::string> ToList(const TMRVU_EanSet& set) {
  return std::vector<std::string>(set.begin(), set.end());
}

// Walks the store's two product lists joined together; an EAN found in both is merely checked
// twice. The book itself is skipped, since its own record may still name the path.
bool PathUsedByOtherBook(const std::string& path, const std::string& self) {
  std::vector<std::string> eans, sideloaded;
  TMRVCL_FetchAllProducts(eans);
  TMRVCL_FetchPurchasedProducts(sideloaded);
  eans.insert(eans.end(), sideloaded.begin(), sideloaded.end());
  for (const std::string& ean : eans) {
    if (ean == self) continue;
    TMClient::Product product(ean);
    if (!product.HasItem()) continue;
    if (TMRVP_PathsEqual(product.GetProperty("AssetPath").getString(), path)) return true;
  }
  return false;
}

// The upgraded book's old file is moved aside to a name nobody else will choose before it goes
// on the "dead" list: the re-download may take the old name again, and the later retry must
// not delete that new file. A file that another book names, or that cannot be moved, stays.
void RetireOldFile(const std::string& path, const std::string& ean) {
  if (PathUsedByOtherBook(path, ean)) return;
  // The new name is joined straight onto the folder text, which must therefore end in its
  // separator.
  const std::string retired =
      TMRVP_GetFolderOfPath(path) + TMRVU_MakeSafeFileName(TMRVP_NewGuidString(), false) + ".old";
  if (!TMUtil::MoveFileUtf8(path, retired)) return;
  TMRVU_AddToSettingList("dead", retired, false);
}

}  // namespace

void TMRVU_NotePendingAddedProduct(const std::string& ean) {
  TMUtil::MutexLock lock(TMRVU_PendingProductsLock);
  g_pendingAdded.insert(ean);
}

void TMRVU_NotePendingRemovedProduct(const std::string& ean) {
  TMUtil::MutexLock lock(TMRVU_PendingProductsLock);
  g_pendingRemoved.insert(ean);
}

void TMRVU_TakePendingAddedProducts(TMRVU_EanSet& out) {
  TMUtil::MutexLock lock(TMRVU_PendingProductsLock);
  // Emptied before the swap, because whatever the caller's set held would otherwise land in the
  // pending set and be reported next time.
  out.clear();
  out.swap(g_pendingAdded);
}

void TMRVU_TakePendingRemovedProducts(TMRVU_EanSet& out) {
  TMUtil::MutexLock lock(TMRVU_PendingProductsLock);
  out.clear();
  out.swap(g_pendingRemoved);
}

// The two sets must be different objects: erasing from the set being walked would invalidate the
// loop's iterator.
void TMRVU_SubtractSet(TMRVU_EanSet& a, const TMRVU_EanSet& b) {
  for (const std::string& s : b) a.erase(s);
}

void TMRVU_RemoveShortEanListItems(const TMRVU_EanSet& listIds) {
  for (const std::string& id : listIds) {
    TMClient::ListSyncV1Ref list;
    if (TMRVCL_GetListById(id, list).IsError()) continue;
    std::vector<TMClient::ListItemSync> items;
    TMRVCL_GetListContents(list, items);
    for (const TMClient::ListItemSync& item : items) {
      // A 12-character EAN goes, a 13-character one stays; an empty one counts as short too.
      if (GetListSyncEan(item).size() < 13) TMRVCL_RemoveListItem(list, item.GetUid());
    }
  }
}

void TMRVU_AdjustSyncDelta(TMInternal::SyncDelta& delta) {
  auto& changes = delta.changes;
  TMRVU_EanSet added = ToSet(changes["productAdded"]);
  TMRVU_EanSet removed = ToSet(changes["productRemoved"]);
  TMRVU_EanSet updated = ToSet(changes["productUpdated"]);
  TMRVU_EanSet upgraded = ToSet(changes["productUpgraded"]);
  TMRVU_EanSet folderAdded = ToSet(changes["folderAdded"]);
  TMRVU_EanSet folderUpdated = ToSet(changes["folderUpdated"]);

  std::vector<std::string> offers;
  TMRVCL_GetLendOffers(offers);
  // Offers leave the sets before upgrades are looked for, so an offer listed as added and removed
  // does not turn into an upgrade.
  for (const std::string& ean : offers) {
    added.erase(ean);
    removed.erase(ean);
    updated.erase(ean);
    upgraded.erase(ean);
  }

  for (auto it = updated.begin(); it != updated.end();) {
    it = TMClient::Product(*it).HasItem() ? std::next(it) : updated.erase(it);
  }

  // Walks a copy, since the body erases from the set itself. With added {A, B} and removed {B, C},
  // B moves to upgraded, leaving added {A} and removed {C}.
  for (const std::string& ean : TMRVU_EanSet(added)) {
    if (!removed.count(ean)) continue;
    lumo::utils::ReleaseDocument(ean);
    upgraded.insert(ean);
    updated.erase(ean);
    added.erase(ean);
    removed.erase(ean);
  }

  // Upgraded wins over the other sets and updated yields to them: a book both updated and upgraded
  // is reported here as upgraded alone.
  TMRVU_SubtractSet(removed, added);
  TMRVU_SubtractSet(updated, added);
  TMRVU_SubtractSet(updated, removed);
  TMRVU_SubtractSet(updated, upgraded);
  TMRVU_SubtractSet(added, upgraded);
  TMRVU_SubtractSet(removed, upgraded);

  for (const TMRVU_EanSet* set : {&added, &removed, &updated}) {
    for (const std::string& ean : *set) lumo::utils::ReleaseDocument(ean);
  }
  for (const std::string& ean : upgraded) {
    // Released before the move, so that the file is not renamed under a document still open on it.
    lumo::utils::ReleaseDocument(ean);
    const std::string path = TMClient::Product(ean).GetProperty("AssetPath").getString();
    if (!path.empty() && TMUtil::GetFileAttributesUtf8(path)) RetireOldFile(path, ean);
  }

  // Merged after the releases above, so noting a book as pending does not release its document
  // here. The subtraction is repeated because merging can bring new overlaps: a book noted as both
  // added and removed stays in added only.
  TMRVU_EanSet pending;
  TMRVU_TakePendingAddedProducts(pending);
  added.insert(pending.begin(), pending.end());
  TMRVU_TakePendingRemovedProducts(pending);
  removed.insert(pending.begin(), pending.end());
  TMRVU_SubtractSet(removed, added);
  TMRVU_SubtractSet(updated, added);
  TMRVU_SubtractSet(updated, removed);

  TMRVU_RemoveShortEanListItems(folderAdded);
  TMRVU_RemoveShortEanListItems(folderUpdated);

  changes["productAdded"] = ToList(added);
  changes["productRemoved"] = ToList(removed);
  changes["productUpdated"] = ToList(updated);
  changes["productUpgraded"] = ToList(upgraded);
  changes["folderAdded"] = ToList(folderAdded);
  changes["folderUpdated"] = ToList(folderUpdated);
}

void TMRVU_NotifyLibraryChanges(TMInternal::SyncDelta& delta) {
  // Has to come first: it merges the pending books, which are then marked below as well.
  TMRVU_AdjustSyncDelta(delta);
  for (const char* name : {"productAdded", "productRemoved", "productUpdated", "productUpgraded"}) {
    for (const std::string& ean : delta.changes[name])
      TMRVU_DocumentManager::MarkCollectionsStale(ean);
  }
}
