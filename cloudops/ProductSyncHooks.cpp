/*
 * Routes the product operations' sync calls to the installed ProductSyncHooks object. When none is
 * installed, the process-wide SyncService serves them. Each call reads the shared atomic pointer
 * anew, so an object that is being replaced must outlive the calls that already fetched it.
 */
#include "cloudops/ProductSyncHooks.h"

#include <atomic>

#include "cloud/external/sync/sync.pb.h"
#include "foundation/Log.h"
#include "sync/SyncMessages.h"

namespace TMClient {

namespace {

// The process-wide sync service, used while no other hooks are installed.
class SyncServiceHooks : public ProductSyncHooks {
 public:
  ReturnCode MergeNode(DataNode& root, const std::string& parentUid) override {
    return TMInternal::SyncService::GetInstance()->MergeNode(root, parentUid);
  }
  ReturnCode HandleSyncItems(const std::vector<const tmsync::SyncItem*>& items) override {
    google::protobuf::RepeatedPtrField<tmsync::SyncItem> list;
    // Each item is copied into the protobuf list, so the pointers must not be null and are not
    // needed after the loop.
    for (const tmsync::SyncItem* item : items) *list.Add() = *item;
    return TMInternal::SyncService::GetInstance()->HandleSyncItemList(list, list.size());
  }
};

std::atomic<ProductSyncHooks*> g_hooks{nullptr};

}  // namespace

void SetProductSyncHooks(ProductSyncHooks* hooks) { g_hooks.store(hooks); }

ProductSyncHooks* GetProductSyncHooks() {
  static SyncServiceHooks service;
  ProductSyncHooks* hooks = g_hooks.load();
  return hooks ? hooks : &service;
}

ReturnCode HandleSyncItemList(const std::vector<const tmsync::SyncItem*>& items) {
  return GetProductSyncHooks()->HandleSyncItems(items);
}

ReturnCode HandleSyncItem(const tmsync::SyncItem& item) { return HandleSyncItemList({&item}); }

}  // namespace TMClient
