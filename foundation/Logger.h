// The process-wide log writer: callers queue entries, one writer thread filters them by level,
// formats the lines and writes the client log, rolling it over to a ".old" copy.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "foundation/Log.h"
#include "port/File.h"
#include "port/Locks.h"

namespace TMUtil {

struct LogEntry {
  std::string category;
  int level = 0;
  std::string file;
  int line = 0;
  std::string function;
  std::string threadText;  // "%05d " of the logging thread, taken at the call
  std::string message;
  LogMessageMaker make;  // when set, makes the message once the line is needed
};

class Logger;

// The writer thread's body.
class LoggerThread {
 public:
  explicit LoggerThread(Logger* logger) : logger_(logger) {}
  void operator()();

 private:
  Logger* logger_;
};

class Logger {
 public:
  enum Mode : int { kModeImmediate = 1, kModeBatch = 2 };
  static constexpr uint64_t kDefaultSizeLimit = 10485760;
  static constexpr uint16_t kDefaultRingCapacity = 50;
  static constexpr int kDefaultRingLevel = kLogDebug;
  static constexpr int kDefaultFlushLevel = kLogError;

  // Creates the logger when none exists, then configures it. False only when mode 1 cannot
  // open the file. A null path keeps the previous one.
  static bool Initialize(const char* path, int level, int mode);
  // Writes every entry queued so far, stops the writer and destroys the logger.
  static void Shutdown();
  // Empty when no logger exists.
  static std::string GetLogFilePath();
  // Mode 2: writes the pending lines now, on the calling thread.
  static void FlushNow();
  // Replaces the roll-over size of the current logger until the next configuration.
  static void SetSizeLimit(uint64_t bytes);

  bool Configure(const char* path, int level, int mode);
  // The queuing step of TMUtil::Log; 0.
  int Queue(const char* category, int level, const char* file, int line, const char* function,
            const char* format, va_list args) __attribute__((format(printf, 7, 0)));
  void QueueLater(const char* category, int level, const char* file, int line, const char* function,
                  LogMessageMaker make);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  friend class LoggerThread;
  Logger() = default;
  ~Logger();

  bool Stopping();
  // An entry with everything but its message.
  static LogEntry MakeEntry(const char* category, int level, const char* file, int line,
                            const char* function);
  // internal: the writer's own lines, accepted while stopping so they are not lost.
  void Enqueue(LogEntry entry, bool internal);
  void LogInternal(int line, const char* function, std::string message);
  void Stop();
  void ProcessEntry(LogEntry& entry);
  void WriteLine(const std::string& line, bool sizeCheck);
  // Writes one line to the open file; a line a full disk keeps out is counted, and the next line
  // that fits is preceded by how many were lost and why.
  void PutLine(const std::string& line);
  void BatchWrite();
  void RollOver();
  bool OpenFile();
  // The line without its message.
  std::string FormatPrefix(const LogEntry& entry) const;

  std::string path_;
  File file_;
  uint64_t lostLines_ = 0;
  Mutex fileLock_;  // the file, the ring and the pending lines; re-entrant
  int level_ = kLogInfo;
  int mode_ = kModeImmediate;
  std::deque<std::string> pending_;
  // A ring line's text is its prefix, stamped when the writer took it; a made-later message is
  // added only when the ring is written.
  struct RingLine {
    int level;
    std::string text;
    LogMessageMaker make;
  };
  std::deque<RingLine> ring_;  // newest at the front
  std::unique_ptr<std::deque<LogEntry>> incoming_ = std::make_unique<std::deque<LogEntry>>();
  std::unique_ptr<std::deque<LogEntry>> work_ = std::make_unique<std::deque<LogEntry>>();
  std::mutex queueLock_;
  std::condition_variable queueSignal_;
  bool dataReady_ = false;
  bool stop_ = false;
  // The level as callers read it, without the file lock: a line above it only waits for the
  // ring, so it need not wake the writer.
  std::atomic<int> callerLevel_{kLogInfo};
  uint64_t sizeLimit_ = kDefaultSizeLimit;
  uint16_t ringCapacity_ = kDefaultRingCapacity;
  int ringLevel_ = kDefaultRingLevel;
  int flushLevel_ = kDefaultFlushLevel;
  std::thread writer_;
};

// The level's name as printed in each line ("" for 0 and unknown values).
const char* LogLevelName(int level);

}  // namespace TMUtil
