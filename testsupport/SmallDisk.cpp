#include "testsupport/SmallDisk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace lumo::test {
namespace {

constexpr const char* kFiller = ".lumo-filler";

}  // namespace

SmallDisk::SmallDisk(const std::string& folder, size_t bytes) : folder_(folder) {
  if (folder_.empty() || folder_.back() != '/') folder_ += '/';
  if (::geteuid() != 0) {
    whyNot_ = "mounting a small file system needs root";
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("lumo-small", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    whyNot_ = std::string("a tmpfs cannot be mounted here: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() { Unmount(); }

void SmallDisk::Fill() {
  if (!mounted_) return;
  int fd = ::open((folder_ + kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::vector<char> block(64 * 1024, 'f');
  // A write that does not fit writes what does; the one after it fails.
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
}

void SmallDisk::Free() {
  if (mounted_) ::unlink((folder_ + kFiller).c_str());
}

void SmallDisk::Unmount() {
  if (!mounted_) return;
  ::umount2(folder_.c_str(), MNT_DETACH);
  mounted_ = false;
}

}  // namespace lumo::test
