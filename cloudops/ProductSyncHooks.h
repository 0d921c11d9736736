// What the product operations need of the sync service: the uids of a received object tree and
// the application of the sync items that lending replies carry. By default the process-wide
// sync service serves them; tests may install their own.
#pragma once

#include <string>
#include <vector>

#include "foundation/DataNode.h"
#include "foundation/ReturnCode.h"

namespace tmsync {
class SyncItem;
}

namespace TMClient {

class ProductSyncHooks {
 public:
  virtual ~ProductSyncHooks() = default;
  // Gives the tree below parentUid its uids, so that objects already stored are updated in
  // place (the merge of received items).
  virtual ReturnCode MergeNode(DataNode& root, const std::string& parentUid) = 0;
  // Applies received sync items to the store; the caller holds the Librarian lock and a
  // transaction, and flushes the received rows afterwards.
  virtual ReturnCode HandleSyncItems(const std::vector<const tmsync::SyncItem*>& items) = 0;
};

// Not owned; null goes back to the sync service.
void SetProductSyncHooks(ProductSyncHooks* hooks);
ProductSyncHooks* GetProductSyncHooks();

// The sync service's entry points as the lending operations call them.
ReturnCode HandleSyncItemList(const std::vector<const tmsync::SyncItem*>& items);
ReturnCode HandleSyncItem(const tmsync::SyncItem& item);

}  // namespace TMClient
