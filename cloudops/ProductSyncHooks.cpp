#include "cloudops/ProductSyncHooks.h"

#include <atomic>

#include "foundation/Log.h"

namespace TMClient {

namespace {
std::atomic<ProductSyncHooks*> g_hooks{nullptr};
}

void SetProductSyncHooks(ProductSyncHooks* hooks) { g_hooks.store(hooks); }
ProductSyncHooks* GetProductSyncHooks() { return g_hooks.load(); }

ReturnCode HandleSyncItemList(const std::vector<const tmsync::SyncItem*>& items) {
  ProductSyncHooks* hooks = GetProductSyncHooks();
  if (!hooks) {
    ReturnCode rc(kReturnCode_NotInitialized, TM_RC_HERE);
    rc.SetInfoText("no sync service to apply the received items");
    rc.Log("Client", TMUtil::kLogError);
    return rc;
  }
  return hooks->HandleSyncItems(items);
}

ReturnCode HandleSyncItem(const tmsync::SyncItem& item) { return HandleSyncItemList({&item}); }

}  // namespace TMClient
