// The legacy library's own logger: one per process, levels 0 (banners) to 5 (TRACE).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "legacyclient/services/FileHandle.h"

namespace TMClient_1_0 {

enum LogLevel : int {
  kLogNone = 0,  // banners and slow-request lines; no name in the prefix
  kLogError = 1,
  kLogWarn = 2,
  kLogInfo = 3,
  kLogDebug = 4,
  kLogTrace = 5,
};

class Logger {
 public:
  // Mode 1 writes each line at once; mode 2 queues until FlushLog; other modes drop lines.
  bool configure(const char* fileName, int threshold, int mode);
  void write(int level, const char* sourceFile, int line, const char* format, va_list args);
  void writeText(int level, const char* sourceFile, int line, const std::string& text);
  void flushQueue();
  void closeFile();
  std::string fileName() const { return fileName_; }
  int threshold() const { return threshold_; }

 private:
  void emit(int level, const char* sourceFile, int line, const std::string& message);

  std::string fileName_;
  FileHandle file_;
  int threshold_ = 0;
  int mode_ = 0;
  std::deque<std::string> queue_;
  std::mutex mutex_;
};

bool CreateLogger(const char* fileName, int threshold, int mode);
void DestroyLogger();
void FlushLog();
std::string GetLogFileName();

void Log(int level, const char* sourceFile, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void LogV(int level, const char* sourceFile, int line, const char* format, va_list args);
void LogEvent(int level, const char* category, const char* action, const char* sourceFile, int line,
              const char* format, ...) __attribute__((format(printf, 6, 7)));
void LogHexDump(int level, const char* sourceFile, int line, const void* data, size_t count);

std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatStringV(const char* format, va_list args);

}  // namespace TMClient_1_0
