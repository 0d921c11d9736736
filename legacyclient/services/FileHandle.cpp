/*
 * Wraps one C stream for reading, writing and seeking, and adds path-based helpers that do not
 * touch that stream. Opening or creating closes the stream held before, and a failed open leaves
 * the handle closed. Opening for append can first shrink a large file to its newest part, which
 * bounds a log that is reopened regularly.
 */
#include "legacyclient/services/FileHandle.h"

#include <cstdarg>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace TMClient_1_0 {

// The result of close is lost here, so a caller that must know its last bytes were written calls
// flush or close itself.
FileHandle::~FileHandle() { close(); }

bool FileHandle::open(const std::string& path, bool append, bool readOnly) {
  close();
  if (path.empty()) return false;
  if (readOnly) {
    file_ = std::fopen(path.c_str(), "rb");
    return file_ != nullptr;
  }
  // "r+b" keeps existing content and "w+b" would empty it, so the latter is only the fallback.
  // Without append, writing starts at offset 0 over the old bytes.
  file_ = std::fopen(path.c_str(), "r+b");
  if (!file_) file_ = std::fopen(path.c_str(), "w+b");
  if (!file_) return false;
  if (append) trimForAppend(path);
  return true;
}

void FileHandle::trimForAppend(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (!ec && size >= kTrimThreshold) {
    // Keep the newest quarter megabyte; when the tail cannot be moved the file stays whole.
    std::vector<char> tail(kTrimKeep);
    // For a 600000-byte file this seeks to 337856, reads 262144 bytes and writes them at offset 0.
    // The seek between reading and writing is required on an update stream, and the flush gets the
    // tail into the file before it is cut.
    if (std::fseek(file_, static_cast<long>(size - kTrimKeep), SEEK_SET) == 0 &&
        std::fread(tail.data(), 1, tail.size(), file_) == tail.size() &&
        std::fseek(file_, 0, SEEK_SET) == 0 &&
        std::fwrite(tail.data(), 1, tail.size(), file_) == tail.size() && std::fflush(file_) == 0) {
      fs::resize_file(path, kTrimKeep, ec);
    }
  }
  std::fseek(file_, 0, SEEK_END);
}

bool FileHandle::create(const std::string& path) {
  close();
  if (path.empty()) return false;
  file_ = std::fopen(path.c_str(), "wb");
  return file_ != nullptr;
}

size_t FileHandle::read(void* buffer, size_t count) {
  if (!file_ || count == 0) return 0;
  return std::fread(buffer, 1, count, file_);
}

bool FileHandle::write(const void* data, size_t count) {
  if (!file_) return false;
  if (count == 0) return true;
  return std::fwrite(data, 1, count, file_) == count;
}

bool FileHandle::flush() { return file_ && std::fflush(file_) == 0; }

bool FileHandle::seek(uint64_t offset) {
  return file_ && std::fseek(file_, static_cast<long>(offset), SEEK_SET) == 0;
}

uint32_t FileHandle::size() {
  if (!file_) return 0;
  const long pos = std::ftell(file_);
  if (std::fseek(file_, 0, SEEK_END) != 0) return 0;
  const long end = std::ftell(file_);
  std::fseek(file_, pos, SEEK_SET);
  return end < 0 ? 0 : static_cast<uint32_t>(end);
}

// The pointer is cleared even when fclose fails, because the stream may not be used again after
// that call.
bool FileHandle::close() {
  if (!file_) return false;
  const bool ok = std::fclose(file_) == 0;
  file_ = nullptr;
  return ok;
}

bool FileHandle::writeFormatted(const char* format, ...) {
  if (!file_ || !format) return false;
  char buffer[2048];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return false;
  // vsnprintf reports the full length, not what fitted: a result of 3000 writes 2047 characters, a
  // result of 5 writes 5. The terminating zero is never written.
  const size_t len =
      static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1;
  return write(buffer, len);
}

bool FileHandle::deleteFile(const std::string& path) {
  std::error_code ec;
  return fs::remove(path, ec);
}

bool FileHandle::moveFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return !ec;
}

bool FileHandle::touch(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  fs::last_write_time(path, fs::file_time_type::clock::now(), ec);
  return !ec;
}

int64_t FileHandle::fileTime(const std::string& path) {
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);
  if (ec) return 0;
  // The file clock's epoch is implementation-defined, so the time is converted to the system clock
  // before seconds are counted.
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

}  // namespace TMClient_1_0
