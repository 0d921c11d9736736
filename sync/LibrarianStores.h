// The sync engine's store needs, served by the Librarian.
#pragma once

#include "sync/InternalValueStore.h"
#include "sync/SyncErrorTracker.h"

namespace TMClient {

// The rows of the internal key-value table "tm_internal" (uid = key, field "value"), taken under
// the Librarian lock with a transaction.
class LibrarianValueStore : public InternalValueStore {
 public:
  ReturnCode ReadValues(const std::vector<std::string>& keys, Values& values) override;
  ReturnCode WriteValues(const std::vector<std::pair<std::string, std::string>>& values) override;
};

}  // namespace TMClient

namespace TMInternal {

class LibrarianRecoveryStore : public SyncRecoveryStore {
 public:
  ReturnCode RemoveTable(const std::string& table) override;
  ReturnCode RemoveServiceRows(const std::string& table) override;
};

}  // namespace TMInternal
