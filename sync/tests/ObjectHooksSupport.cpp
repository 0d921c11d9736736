// Kept apart from the sync headers: the object layer's hooks header and sync/Datastores.h both
// name DS_LIBRARYOBJECT.
#include "cloud/Client.h"
#include "cloud/ObjectHooks.h"

namespace TMClient::test {

void RoutePendingCategoriesTo(Client* client) {
  if (!client) {
    SetPendingCategoriesSink(nullptr);
    return;
  }
  SetPendingCategoriesSink([client](uint32_t flags) { client->AddPendingCategories(flags); });
}

}  // namespace TMClient::test
