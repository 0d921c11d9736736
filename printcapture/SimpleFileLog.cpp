/*
 * Writes a log file of time-stamped lines, each built by beginLine, any number of writeText or
 * writeNumber calls and endLine; line does all three. While no file is open these calls write
 * nothing, so callers need not check. ProcessLog gives the one shared log and has it closed at
 * exit.
 */
#include "printcapture/SimpleFileLog.h"

#include "port/System.h"
#include "port/UserProcess.h"

#include <ctime>
#include <cstdlib>
#include <string>
#include <vector>


namespace lumo::printcapture {

namespace {

std::string TimeStamp() {
  std::time_t now = std::time(nullptr);
  char buffer[64] = {};
  std::tm local{};
  localtime_r(&now, &local);
  // The ctime form, without its line feed.
  std::strftime(buffer, sizeof buffer, "%a %b %e %H:%M:%S %Y", &local);
  return std::string(buffer) + "|";
}

std::string Hex8(uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%08X", value);
  return buffer;
}

}  // namespace

SimpleFileLog::~SimpleFileLog() {
  if (file_) std::fclose(file_);
}

void SimpleFileLog::open(const std::string& path) {
  processId_ = static_cast<uint32_t>(port::CurrentProcessId());
  if (path.empty() || file_) return;
  // "r+" keeps the existing content and fails when the file is missing; only then does "w+" create
  // it.
  file_ = std::fopen(path.c_str(), "r+");
  if (!file_) file_ = std::fopen(path.c_str(), "w+");
  if (!file_) return;

  if (std::fseek(file_, 0, SEEK_END) == 0) {
    long size = std::ftell(file_);
    if (size > kTrimAbove) {
      // The last kKeepBytes are read before freopen empties the file, then written back. The cut
      // ignores line ends, so the first kept line may be partial. If freopen fails, the old stream
      // is gone too and logging stops.
      std::vector<char> tail(static_cast<size_t>(kKeepBytes));
      size_t got = 0;
      if (std::fseek(file_, size - kKeepBytes, SEEK_SET) == 0)
        got = std::fread(tail.data(), 1, tail.size(), file_);
      FILE* reopened = std::freopen(path.c_str(), "w+", file_);
      file_ = reopened;
      if (!file_) return;
      std::fwrite(tail.data(), 1, got, file_);
    }
  }
  std::fseek(file_, 0, SEEK_END);
  line("===== Start");
}

SimpleFileLog& SimpleFileLog::beginLine(bool bare) {
  if (!file_) return *this;
  writeText(TimeStamp());
  if (!bare) {
    writeText(Hex8(processId_) + "|");
    writeText(Hex8(port::CurrentThreadId()) + "| ");
  }
  return *this;
}

SimpleFileLog& SimpleFileLog::writeText(const std::string& text) {
  if (file_) std::fwrite(text.data(), 1, text.size(), file_);
  return *this;
}

SimpleFileLog& SimpleFileLog::writeNumber(int64_t value, bool hex) {
  // Only the low 32 bits are shown: -1 gives FFFFFFFF.
  if (hex) return writeText(Hex8(static_cast<uint32_t>(value)));
  return writeText(std::to_string(value));
}

void SimpleFileLog::endLine() {
  if (!file_) return;
  std::fputc('\n', file_);
  // Flushed at each line end, so finished lines survive a crash of the process.
  std::fflush(file_);
}

void SimpleFileLog::line(const std::string& text) { beginLine().writeText(text).endLine(); }

void SimpleFileLog::close() {
  if (!file_) return;
  beginLine(true).writeText("===== End").endLine();
  std::fclose(file_);
  // Makes a second close harmless and keeps the destructor from closing the stream again.
  file_ = nullptr;
}

SimpleFileLog& ProcessLog() {
  // Never destroyed: the exit routine closes it, and nothing may run after that.
  static SimpleFileLog* log = [] {
    auto* created = new SimpleFileLog;
    std::atexit([] { ProcessLog().close(); });
    return created;
  }();
  return *log;
}

std::string OwnExecutablePath() { return port::ExecutablePath(); }

}  // namespace lumo::printcapture
