// A stand-in for the store's key-value rows until the Librarian is there: a map shared by the
// service instances of one test, so a "restart" reads what the last one wrote.
#pragma once

#include <mutex>

#include "sync/InternalValueStore.h"

namespace lumo::test {

class MemoryValueStore : public TMClient::InternalValueStore {
 public:
  ReturnCode ReadValues(const std::vector<std::string>& keys, Values& values) override {
    std::lock_guard<std::mutex> l(m_);
    ++reads;
    for (const std::string& key : keys) {
      auto it = rows.find(key);
      if (it != rows.end()) values[key] = it->second;
    }
    return ReturnCode(kReturnCode_OK);
  }
  ReturnCode WriteValues(const std::vector<std::pair<std::string, std::string>>& values) override {
    std::lock_guard<std::mutex> l(m_);
    if (failWrites) return ReturnCode(kReturnCode_DataStoreException, TM_RC_HERE);
    ++writes;
    for (const auto& [key, value] : values) rows[key] = value;
    return ReturnCode(kReturnCode_OK);
  }
  bool Has(const std::string& key) {
    std::lock_guard<std::mutex> l(m_);
    return rows.count(key) > 0;
  }
  // Under the lock: the service's thread may be writing at the same moment.
  void Clear() {
    std::lock_guard<std::mutex> l(m_);
    rows.clear();
  }

  Values rows;
  int reads = 0;
  int writes = 0;
  bool failWrites = false;

 private:
  std::mutex m_;
};

}  // namespace lumo::test
