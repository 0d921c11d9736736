// The library change set handed to the page after a synchronisation: no book in two product
// sets, removed-and-added books reported as upgraded, pending lend offers left out, and the
// books the program added or removed on its own since the last report put in.
#pragma once

#include <set>
#include <string>

#include "port/Locks.h"
#include "sync/SyncService.h"

using TMRVU_EanSet = std::set<std::string>;

extern TMUtil::Mutex TMRVU_PendingProductsLock;

void TMRVU_NotePendingAddedProduct(const std::string& ean);
void TMRVU_NotePendingRemovedProduct(const std::string& ean);
// The caller's set is replaced by the pending one, which is left empty.
void TMRVU_TakePendingAddedProducts(TMRVU_EanSet& out);
void TMRVU_TakePendingRemovedProducts(TMRVU_EanSet& out);

void TMRVU_SubtractSet(TMRVU_EanSet& a, const TMRVU_EanSet& b);
// Drops the items whose EAN is shorter than a product EAN from each listed reading list.
void TMRVU_RemoveShortEanListItems(const TMRVU_EanSet& listIds);
// Afterwards the delta holds the six product and folder entries, each sorted and unique.
void TMRVU_AdjustSyncDelta(TMInternal::SyncDelta& delta);
// The synchronisation's change handling: the delta in its final form (above), the open
// documents of changed books let go of, and their notes and bookmarks to be reloaded at the next
// open of a document still shared under their key.
void TMRVU_NotifyLibraryChanges(TMInternal::SyncDelta& delta);
