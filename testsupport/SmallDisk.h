// A small file system of its own mounted on a folder, for tests of a full disk. Mounting needs
// root; where it cannot be done, the reason says why, for the test's skip.
#pragma once

#include <cstddef>
#include <string>

namespace lumo::test {

class SmallDisk {
 public:
  // Mounts a tmpfs of that many bytes on folder (made when missing; what it held is hidden).
  SmallDisk(const std::string& folder, size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Mounted() const { return mounted_; }
  // Why it is not mounted; empty when it is.
  const std::string& WhyNot() const { return whyNot_; }
  // Takes every byte left but leave with a file of its own, so a write of more meets a full disk.
  void Fill(size_t leave = 0);
  // Removes that file again.
  void Free();
  // Unmounts at once (the folder's earlier contents show again); the destructor does it too.
  void Unmount();

 private:
  std::string folder_;
  bool mounted_ = false;
  std::string whyNot_;
};

}  // namespace lumo::test
