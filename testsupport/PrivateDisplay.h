// A private X server for tests that show real windows: Xvfb on a display number it picks itself
// (-displayfd), so parallel test programs never share or fight over one.
#pragma once

#include <sys/types.h>

#include <string>

namespace lumo::test {

class PrivateDisplay {
 public:
  // Starts the server (a few tries: two servers started at once can race for one number).
  PrivateDisplay();
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }  // ":N"

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace lumo::test
