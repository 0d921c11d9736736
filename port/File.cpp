/*
 * Wraps Linux file calls for UTF-8 paths: an owning File object, helpers that move, copy and stamp
 * files, and a port layer for adapter addresses, disk space and private permissions. The TMUtil
 * functions refuse unusable paths through UsablePath before they reach the system. Failures come
 * back as return values, and CopyFileUtf8 also keeps errno for its caller. MoveFileUtf8 falls back
 * on CopyFileUtf8 between file systems.
 */
#include "port/File.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "port/Text.h"

namespace TMUtil {
namespace {

constexpr size_t kMaxPathUnits = 2048;

// Refuses what the program's paths never are: too long, or cut short by a zero byte.
bool UsablePath(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  if (path.size() < kMaxPathUnits) return true;  // UTF-16 never has more units than UTF-8 bytes
  // A long byte count alone is no reason to refuse: 1000 characters of three bytes are 3000 bytes
  // but only 1000 units.
  return TMRVP_Utf8ToWide(std::string_view(path)).size() < kMaxPathUnits;
}

// write may take fewer bytes than asked, so this goes on until all are written. On failure errno
// is left as write set it, which CopyFileUtf8 relies on.
bool WriteAll(int fd, const void* buffer, size_t count) {
  const char* p = static_cast<const char*>(buffer);
  while (count > 0) {
    ssize_t n = ::write(fd, p, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool CopyContent(int in, int out) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!WriteAll(out, buffer, static_cast<size_t>(n))) return false;
  }
}

// Checks the opened descriptor, not the path, so the file that was checked is the file that is
// read. The caller owns the descriptor and also gets st, from which the copy takes its mode.
int OpenRegularForReading(const std::string& path, struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

File::~File() { Close(); }

bool File::Open(const std::string& path, bool readOnly, bool append) {
  // An open object keeps its current file and reports success, whatever path is passed. Call Close
  // first to switch files.
  if (IsOpen()) return true;
  if (!UsablePath(path)) return false;
  // Opening for writing creates a missing file but does not truncate an existing one; without
  // append, writes go over the old content from the start.
  int flags = readOnly ? O_RDONLY : (O_RDWR | O_CREAT);
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, lumo::port::kPrivateFileMode);
  if (fd < 0) return false;
  struct stat st;
  // Opening a folder read-only succeeds on Linux, so it has to be refused here.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return false;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Moves to the end once. This is not O_APPEND, so a later Seek also moves where writes go.
  if (append && ::lseek(fd, 0, SEEK_END) < 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

// Reads until count is reached or the file ends, so a short result means the end. A result of 0
// can also mean a read error or a closed file.
size_t File::Read(void* buffer, size_t count) {
  if (!IsOpen()) return 0;
  char* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::read(fd_, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool File::Write(const void* buffer, size_t count) {
  if (!IsOpen()) return false;
  return WriteAll(fd_, buffer, count);
}

bool File::Seek(uint64_t offset) {
  // off_t is signed, and a larger offset would turn negative in the cast.
  if (!IsOpen() || offset > static_cast<uint64_t>(INT64_MAX)) return false;
  return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

uint64_t File::GetSize() const {
  struct stat st;
  if (!IsOpen() || ::fstat(fd_, &st) != 0) return kInvalidSize;
  return static_cast<uint64_t>(st.st_size);
}

bool File::Close() {
  if (!IsOpen()) return false;
  int fd = fd_;
  // Linux releases the descriptor even when close reports an error, so never close it twice.
  fd_ = -1;
  return ::close(fd) == 0;
}

bool File::Printf(const char* format, ...) {
  if (!IsOpen()) return false;
  va_list args;
  va_start(args, format);
  bool ok = VPrintf(format, args);
  va_end(args);
  return ok;
}

bool File::VPrintf(const char* format, va_list args) {
  if (!IsOpen() || !format) return false;
  std::string text = TMRVU_FormatString(format, args);
  return Write(text.data(), text.size());
}

bool DeleteFileUtf8(const std::string& path) {
  return UsablePath(path) && ::unlink(path.c_str()) == 0;
}

// Tells only whether the path exists; folders count as well. stat follows links, so a link without
// a target counts as missing.
bool GetFileAttributesUtf8(const std::string& path) {
  struct stat st;
  return UsablePath(path) && ::stat(path.c_str(), &st) == 0;
}

// Never replaces an existing target. The plain rename is tried first, and each fallback keeps that
// rule in its own way.
bool MoveFileUtf8(const std::string& from, const std::string& to) {
  if (!UsablePath(from) || !UsablePath(to)) return false;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno == EINVAL) {
    // A file system without no-replace renames: a hard link fails atomically on a taken name.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
  }
  if (errno != EXDEV) return false;
  // Another file system: copy, then remove the source once the copy is whole.
  struct stat st;
  // lstat looks at the link itself, so a symbolic link is refused here and not turned into a copy
  // of its target.
  if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (!CopyFileUtf8(from, to, /*failIfExists=*/true)) return false;
  ::unlink(from.c_str());
  return true;
}

bool CopyFileUtf8(const std::string& from, const std::string& to, bool failIfExists) {
  if (!UsablePath(from) || !UsablePath(to)) return false;
  struct stat st;
  int in = OpenRegularForReading(from, st);
  if (in < 0) return false;
  // The copy gets the permission bits of the source, which the umask may still narrow.
  const mode_t mode = st.st_mode & 07777;

  if (failIfExists) {
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (out < 0) {
      ::close(in);
      return false;
    }
    bool ok = CopyContent(in, out);
    // Saved at once, since the close and unlink calls below may overwrite errno.
    int error = ok ? 0 : errno;
    // Some file systems report a failed write only on close, so its result decides too.
    if (::close(out) != 0 && ok) {
      ok = false;
      error = errno;
    }
    ::close(in);
    if (!ok) ::unlink(to.c_str());  // ours alone: the name was free
    if (!ok) errno = error;         // the caller tells a full disk from other failures
    return ok;
  }

  // Copy beside the target, then swap it in, so a failed copy leaves the old target intact.
  std::random_device random;
  std::string temp;
  int out = -1;
  // Only a taken name is worth another try with a new suffix; any other error would come again.
  // The temporary file sits in the target's folder because rename works only within one file
  // system.
  for (int attempt = 0; attempt < 16 && out < 0; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x~", static_cast<unsigned>(random()));
    temp = to + suffix;
    out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = CopyContent(in, out);
  int error = ok ? 0 : errno;
  if (::close(out) != 0 && ok) {
    ok = false;
    error = errno;
  }
  ::close(in);
  // rename swaps the name in one step, so a reader finds either the old file or the complete new
  // one.
  if (ok && ::rename(temp.c_str(), to.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) ::unlink(temp.c_str());
  if (!ok) errno = error;
  return ok;
}

bool TouchFile(const std::string& path) {
  if (!UsablePath(path)) return false;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, lumo::port::kPrivateFileMode);
  if (fd < 0) return false;
  // A null time list sets both access and modification time to now; the content is untouched.
  bool ok = ::futimens(fd, nullptr) == 0;
  ok = (::close(fd) == 0) && ok;
  return ok;
}

bool GetFileTimeSeconds(const std::string& path, int64_t& seconds) {
  seconds = 0;
  if (!UsablePath(path)) return false;
  struct statx sx;
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME | STATX_TYPE, &sx) != 0) {
    return false;
  }
  if (S_ISDIR(sx.stx_mode)) return false;
  // Prefers the creation time. Not every file system records it, and the mask tells whether it was
  // filled in; otherwise the modification time is used.
  seconds = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
  return true;
}

void SleepSeconds(int n, lumo::Clock& clock) {
  if (n > 0) clock.SleepFor(std::chrono::seconds(n));
}

}  // namespace TMUtil

namespace lumo::port {

namespace {

// Returns an empty string when the file can't be opened or read. The limit of about 4 KB bounds
// what a wrong path can load.
std::string ReadSmallFile(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 4096) text.append(buffer, n);
  ::close(fd);
  return text;
}

// "00:1a:2b:3c:4d:5e" -> bytes; empty when the text is not such a list.
std::vector<uint8_t> ParseHexAddress(const std::string& text) {
  std::vector<uint8_t> bytes;
  size_t i = 0;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // For "00:1a" and a newline, the first round gives 0 and skips the colon, the second gives 1 *
  // 16 + 10 = 26 and stops at the newline. A lone digit or other text left over makes the whole
  // result empty, never a partial address.
  while (i + 1 < text.size()) {
    int hi = hex(text[i]), lo = hex(text[i + 1]);
    if (hi < 0 || lo < 0) return {};
    bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
    i += 2;
    if (i < text.size() && text[i] == ':') {
      ++i;
    } else {
      break;
    }
  }
  std::string rest = text.substr(std::min(i, text.size()));
  if (rest.find_first_not_of(" \n") != std::string::npos) return {};
  return bytes;
}

}  // namespace

std::vector<std::vector<uint8_t>> ListAdapterAddresses(const std::string& netFolder) {
  std::vector<std::pair<long, std::vector<uint8_t>>> found;
  DIR* dir = ::opendir(netFolder.c_str());
  // An empty folder name fails to open and returns here, so back() below always has a character.
  if (!dir) return {};
  std::string folder = netFolder;
  if (folder.back() != '/') folder += '/';
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string index = ReadSmallFile(folder + name + "/ifindex");
    std::vector<uint8_t> address = ParseHexAddress(ReadSmallFile(folder + name + "/address"));
    // Adapters without a hardware address are dropped here. An all-zero address, as a loopback
    // has, still parses and stays in the list.
    if (index.empty() || address.empty()) continue;
    found.emplace_back(std::strtol(index.c_str(), nullptr, 10), std::move(address));
  }
  ::closedir(dir);
  // readdir gives entries in no fixed order; sorting by interface index makes the result
  // repeatable.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::vector<uint8_t>> addresses;
  for (auto& f : found) addresses.push_back(std::move(f.second));
  return addresses;
}

// A used-up quota counts as a full disk, since the user can't write in either case.
bool IsDiskFull(int error) { return error == ENOSPC || error == EDQUOT; }

bool HasNoRoom(const std::string& folder) {
  struct statvfs st;
  if (folder.empty() || ::statvfs(folder.c_str(), &st) != 0) return false;
  // f_bavail leaves out the blocks reserved for root. A folder that can't be queried counts as
  // having room.
  return st.f_bavail == 0;
}

std::string DiskFullText(const std::string& folder) {
  return "The disk is full: there is no room left in " + folder + ".";
}

bool MakePrivateFolders(const std::string& folder) {
  if (folder.empty() || folder.find('\0') != std::string::npos) return false;
  // Each part in turn, so that every folder made here is made private; mkdir's mode is narrowed
  // by the umask only, never widened.
  for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
    // "/a/b" gives "/a" and then "/a/b"; the search starts at 1 so that the root itself is not a
    // part. A part that exists already is fine and keeps its mode.
    const std::string part = folder.substr(0, at);
    if (!part.empty() && ::mkdir(part.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST)
      return false;
    if (at == std::string::npos) break;
  }
  struct stat st {};
  // mkdir also reports EEXIST for a plain file, so the last part is checked to be a folder.
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool KeepFileToOwner(const std::string& path, bool create) {
  // O_NOFOLLOW makes the open fail when the last part is a symbolic link, so the mode of a link's
  // target is never changed.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0),
                  kPrivateFileMode);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // Takes all rights from group and others, so 0644 becomes 0600. A file of another owner is left
  // as it is, and the result still says true for it.
  if (ok && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
  ::close(fd);
  return ok;
}

}  // namespace lumo::port
