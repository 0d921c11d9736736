// The legacy library's file handle: its log file, its downloads and its database open use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace TMClient_1_0 {

class FileHandle {
 public:
  FileHandle() = default;
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // Read-only: the file must exist. Otherwise read-write, created when missing. With append, a
  // file of 512 KiB or more keeps only its last 256 KiB; writing continues at the end.
  bool open(const std::string& path, bool append, bool readOnly);
  // Write-only, truncating.
  bool create(const std::string& path);
  bool isOpen() const { return file_ != nullptr; }
  // Bytes read; 0 when not open.
  size_t read(void* buffer, size_t count);
  // True when every byte was written.
  bool write(const void* data, size_t count);
  bool flush();
  bool seek(uint64_t offset);
  // Size of the open file; 0 when not open.
  uint32_t size();
  bool close();
  // printf-style; a text longer than 2047 characters is cut to that length.
  bool writeFormatted(const char* format, ...) __attribute__((format(printf, 2, 3)));

  static bool deleteFile(const std::string& path);
  static bool moveFile(const std::string& from, const std::string& to);
  // Sets the file's times to now; false when it does not exist.
  static bool touch(const std::string& path);
  // Modification time in Unix seconds; 0 when it cannot be read.
  static int64_t fileTime(const std::string& path);

  static constexpr uint64_t kTrimThreshold = 0x80000;
  static constexpr uint64_t kTrimKeep = 0x40000;

 private:
  void trimForAppend(const std::string& path);

  FILE* file_ = nullptr;
};

}  // namespace TMClient_1_0
