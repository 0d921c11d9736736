// The store's internal key-value rows ("tm_internal": the key is the row's uid, the text in its
// field "value") as the sync engine and the time service use them. The local store implements
// it over the Librarian; tests use a double.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ReturnCode.h"

namespace TMClient {

class InternalValueStore {
 public:
  using Values = std::map<std::string, std::string>;

  virtual ~InternalValueStore() = default;

  // The values of the keys that have a row, read under the store lock; missing keys are absent.
  virtual ReturnCode ReadValues(const std::vector<std::string>& keys, Values& values) = 0;
  // Writes every pair in one transaction under the store lock, then writes the store's cached
  // rows back and clears its cache.
  virtual ReturnCode WriteValues(
      const std::vector<std::pair<std::string, std::string>>& values) = 0;
};

}  // namespace TMClient
