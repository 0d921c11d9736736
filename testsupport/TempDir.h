// A fresh folder for one test, removed with everything in it when the object dies.
#pragma once

#include <string>

namespace lumo::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder, ending in "/".
  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string File(const std::string& name) const { return path_ + name; }

  // Writes bytes to a file below the folder (creating parent folders) and returns its path.
  std::string Write(const std::string& name, const std::string& bytes) const;
  // Reads a whole file; empty when missing.
  static std::string Read(const std::string& path);

 private:
  std::string path_;
};

}  // namespace lumo::test
