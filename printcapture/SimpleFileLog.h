// The small line log of the print-capture and URL-handler programs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace lumo::printcapture {

class SimpleFileLog {
 public:
  static constexpr long kTrimAbove = 0x7FFFF;
  static constexpr long kKeepBytes = 0x40000;

  SimpleFileLog() = default;
  ~SimpleFileLog();
  SimpleFileLog(const SimpleFileLog&) = delete;
  SimpleFileLog& operator=(const SimpleFileLog&) = delete;

  // Opens (or creates) the file, keeps only its newest 256 KiB when it grew past 512 KiB and
  // writes the "===== Start" line. An empty path, or a file that cannot be made, leaves it closed.
  void open(const std::string& path);
  bool isOpen() const { return file_ != nullptr; }

  // Time stamp, then (unless bare) the process and thread ids.
  SimpleFileLog& beginLine(bool bare = false);
  SimpleFileLog& writeText(const std::string& text);
  SimpleFileLog& writeNumber(int64_t value, bool hex = false);
  void endLine();
  // One whole line: prefix, text, line end.
  void line(const std::string& text);

  // Writes the "===== End" line and closes the file.
  void close();

 private:
  FILE* file_ = nullptr;
  uint32_t processId_ = 0;
};

// The process-wide log; closed (with its end line) at process exit.
SimpleFileLog& ProcessLog();

// The executable's own path, empty when it cannot be read.
std::string OwnExecutablePath();

}  // namespace lumo::printcapture
