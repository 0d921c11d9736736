// Points HOME and the XDG folders into a temporary tree for one test ("home/" and "run/" below
// it, both created) and puts the old values back when it goes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "testsupport/TempDir.h"

namespace lumo::test {

class PrivateHome {
 public:
  explicit PrivateHome(const TempDir& root);
  ~PrivateHome();
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;  // "\x01": was not set
};

}  // namespace lumo::test
