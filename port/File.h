// Files by UTF-8 path: a file handle and the few whole-file operations the program uses.
// Paths of 2,048 UTF-16 units or more, and paths holding a zero byte, are refused.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "port/Clock.h"

namespace TMUtil {

class File {
 public:
  static constexpr uint64_t kInvalidSize = UINT64_MAX;

  File() = default;
  ~File();  // closes an open file
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Does nothing when already open (even for another path). readOnly opens an existing file;
  // otherwise the file is opened for reading and writing and made when missing, keeping its
  // content. append moves to the end. True when the file is open afterwards.
  bool Open(const std::string& path, bool readOnly, bool append);
  bool IsOpen() const { return fd_ >= 0; }
  // Bytes read, up to count; 0 when closed, at the end, or on error.
  size_t Read(void* buffer, size_t count);
  // True only when all count bytes were written.
  bool Write(const void* buffer, size_t count);
  // Moves to offset bytes from the start.
  bool Seek(uint64_t offset);
  // The size in bytes, or kInvalidSize when closed.
  uint64_t GetSize() const;
  // False when already closed or when the system reports an error (the file is closed anyway).
  bool Close();
  // printf without a length limit; true only when all bytes were written.
  bool Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool VPrintf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

 private:
  int fd_ = -1;
};

// Deletes a file (not a folder).
bool DeleteFileUtf8(const std::string& path);
// True when a file or folder of that name exists.
bool GetFileAttributesUtf8(const std::string& path);
// Renames or moves a file; fails when the target exists.
bool MoveFileUtf8(const std::string& from, const std::string& to);
// Copies a file. The copy appears whole or not at all: an existing target is replaced only once
// the copy is complete, and with failIfExists an existing target makes it fail. A failure leaves
// its errno (ENOSPC for a full disk).
bool CopyFileUtf8(const std::string& from, const std::string& to, bool failIfExists);
// Makes the file when missing and sets its access and modification times to now.
bool TouchFile(const std::string& path);
// The file's creation time (its modification time where the file system keeps none) in seconds
// since 1970-01-01 UTC. A missing file is not made: false, with seconds set to 0.
bool GetFileTimeSeconds(const std::string& path, int64_t& seconds);
// Suspends the calling thread for n seconds of the given clock.
void SleepSeconds(int n, lumo::Clock& clock = lumo::SystemClock());

}  // namespace TMUtil

namespace lumo::port {

// Physical addresses of the network adapters below netFolder (a folder laid out like
// "/sys/class/net/"), in interface-index order; unreadable adapters are left out.
std::vector<std::vector<uint8_t>> ListAdapterAddresses(const std::string& netFolder);

// A write failed for want of room (the disk or the user's quota is full).
bool IsDiskFull(int error);
// The file system of the folder has no block left for this user: a write that failed there
// failed for want of room. False when the folder cannot be asked.
bool HasNoRoom(const std::string& folder);
// What the user reads then: that the disk is full, and where.
std::string DiskFullText(const std::string& folder);

// The user's data is the user's alone: what the programs make for the user (the store, logs,
// downloads, indexes and the folders that hold them) gets these modes.
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateFolderMode = 0700;
// Makes the folder and each one missing above it with the folder mode; folders already there
// keep theirs. True when it is a folder afterwards.
bool MakePrivateFolders(const std::string& folder);
// Makes the file (empty) when missing and create is set, and narrows a file of the user's that
// others may read to the file mode. False when no such file is there afterwards.
bool KeepFileToOwner(const std::string& path, bool create);

}  // namespace lumo::port
