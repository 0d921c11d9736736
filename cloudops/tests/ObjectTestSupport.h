// A store in a temporary folder with library objects stored the way sync stores them, and a
// snapshot of every table to show that reads leave the file as it was.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/DataNode.h"
#include "store/tests/StoreTestSupport.h"

namespace cloudops_test {

std::unique_ptr<DataNode> Node(const std::string& name, DataNode::AttributeMap attributes);

// Item "i<n>" (EAN "978<n>") with state "s<n>" and product record "p<n>" under "item".
std::unique_ptr<DataNode> Book(const std::string& n, bool sideloaded = false);

class ObjectFixture : public store_test::StoreFixture {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Stores a tree as received rows and empties the caches.
  void Store(const DataNode& node);
  std::vector<std::string> Rows(const std::string& sql);
  std::string Value(const std::string& sql);
  // Table name → every row of it, as text.
  std::map<std::string, std::vector<std::string>> Snapshot();
  // Commits the Librarian's caches (as any later write would).
  void CommitAll();
  std::vector<uint32_t> categories_;
};

}  // namespace cloudops_test
