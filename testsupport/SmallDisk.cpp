/*
 * Mounts a tmpfs with a size limit and uses up its space with one filler file, which Free deletes
 * again. Fill, Free and Unmount do nothing unless the mount succeeded.
 */
#include "testsupport/SmallDisk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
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
  // An error here is not reported: the mount below then fails and supplies the reason.
  std::filesystem::create_directories(folder_, ec);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("lumo-small", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    whyNot_ = std::string("a tmpfs cannot be mounted here: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() { Unmount(); }

void SmallDisk::Fill(size_t leave) {
  if (!mounted_) return;
  // Appending lets a second Fill go on growing the same file.
  int fd = ::open((folder_ + kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::vector<char> block(64 * 1024, 'f');
  struct statvfs st {};
  // What is left is counted in blocks: the filler takes whole ones until only leave remains.
  while (::fstatvfs(fd, &st) == 0) {
    // With 139264 bytes left and leave at 4096, the writes are 65536, 65536 and 4096 bytes.
    const unsigned long long left = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
    if (left <= leave) break;
    const size_t size =
        static_cast<size_t>(std::min<unsigned long long>(block.size(), left - leave));
    // A write that does not fit writes what does; the one after it fails.
    if (::write(fd, block.data(), size) <= 0) break;
  }
  ::close(fd);
}

void SmallDisk::Free() {
  if (mounted_) ::unlink((folder_ + kFiller).c_str());
}

void SmallDisk::Unmount() {
  // MNT_DETACH takes the folder out of the tree even while files on it are open.
  if (!mounted_) return;
  ::umount2(folder_.c_str(), MNT_DETACH);
  // Makes the destructor's call do nothing after an explicit Unmount.
  mounted_ = false;
}

}  // namespace lumo::test
