// Install records held in memory.
#pragma once

#include <map>
#include <set>
#include <utility>

#include "printcapture/InstallRecords.h"

namespace lumo::printcapture::test {

// Keeps keys apart from their values, so a test can set up a key that exists but lacks the value
// asked for; lookups match letter case exactly.
class FakeRecords : public InstallRecords {
 public:
  void Set(const std::string& key, const std::string& name, InstallValue value) {
    keys_.insert(key);
    // Setting the same pair again replaces its earlier value.
    values_[{key, name}] = std::move(value);
  }
  void AddKey(const std::string& key) { keys_.insert(key); }
  bool HasKey(const std::string& key) const override { return keys_.count(key) != 0; }
  // A missing key and a missing name both give nullopt; HasKey tells them apart.
  std::optional<InstallValue> Read(const std::string& key, const std::string& name) const override {
    auto it = values_.find({key, name});
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::set<std::string> keys_;
  std::map<std::pair<std::string, std::string>, InstallValue> values_;
};

}  // namespace lumo::printcapture::test
