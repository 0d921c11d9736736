/*
 * Formats log lines and passes them through one process-wide logger, which writes them straight to
 * a file or queues them for later. The logging functions load the shared pointer and do nothing
 * while no logger exists, so callers need no check of their own. A line that passes the threshold
 * goes to emit, which adds time, level and source under the logger's mutex. In queue mode FlushLog
 * has to run before DestroyLogger, which deletes the queue together with the logger.
 */
#include "legacyclient/services/Logger.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "legacyclient/services/TextHelpers.h"

namespace TMClient_1_0 {
namespace {

std::atomic<Logger*> gLogger{nullptr};

// Lines of at most this many characters reach the file, line end included.
constexpr size_t kMaxWrite = 2047;

const char* LevelName(int level) {
  switch (level) {
    case 0: return "";
    case 1: return "ERROR";
    case 2: return "WARN";
    case 3: return "INFO";
    case 4: return "DEBUG";
    case 5: return "TRACE";
    default: return "?";
  }
}

// Accepts both kinds of separator, so "src\a/b.cpp" gives "b.cpp". Null gives an empty text, which
// the %s in emit can print.
const char* BaseName(const char* path) {
  if (!path) return "";
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '\\' || *p == '/') base = p + 1;
  }
  return base;
}

std::string TimeStamp() {
  // Seconds and milliseconds come from this one reading. Two readings could fall on either side of
  // a full second and give a time that jumps.
  const auto now = std::chrono::system_clock::now();
  const int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  const std::tm tm = LocalTime(&seconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%08d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms * 1000);
  return buf;
}

}  // namespace

std::string FormatStringV(const char* format, va_list args) {
  if (!format) return {};
  std::vector<char> buffer(256);
  for (;;) {
    // vsnprintf uses up the list it is given, so each round works on a fresh copy and args stays
    // usable for the next one.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(buffer.data(), buffer.size(), format, copy);
    va_end(copy);
    if (n < 0) return {};
    // n leaves out the terminating zero: 255 characters fit in 256 bytes, 256 do not. A text of
    // 600 goes through buffers of 256, 512 and 1024.
    if (static_cast<size_t>(n) < buffer.size())
      return std::string(buffer.data(), static_cast<size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatStringV(format, args);
  va_end(args);
  return text;
}

bool Logger::configure(const char* fileName, int threshold, int mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  threshold_ = threshold;
  // A null name keeps the one set before.
  if (fileName) fileName_ = fileName;
  mode_ = mode;
  if (mode_ == 1) return file_.open(fileName_, true, false);
  return true;
}

void Logger::write(int level, const char* sourceFile, int line, const char* format, va_list args) {
  // Tested before formatting, so a suppressed line costs no formatting. Level 0 passes a threshold
  // of 0 or more.
  if (level > threshold_) return;
  emit(level, sourceFile, line, FormatStringV(format, args));
}

void Logger::writeText(int level, const char* sourceFile, int line, const std::string& text) {
  if (level > threshold_) return;
  emit(level, sourceFile, line, text);
}

void Logger::emit(int level, const char* sourceFile, int line, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  char prefix[300];
  std::snprintf(prefix, sizeof prefix, "%-5s [%s:%-d] ", LevelName(level), BaseName(sourceFile),
                line);
  std::string text = TimeStamp() + prefix + message;
  if (mode_ == 1) {
    // A long line is cut so that its line end still fits the one write.
    if (text.size() > kMaxWrite - 2) text.resize(kMaxWrite - 2);
    text += "\r\n";
    file_.write(text.data(), text.size());
    file_.flush();
  } else if (mode_ == 2) {
    // Stored without a line end; flushQueue adds it when it writes the line.
    queue_.push_back(std::move(text));
  }
}

// Writes through a handle of its own and holds the mutex throughout, so emit waits until the queue
// is empty. The queue is emptied even when the file does not open; those lines are dropped.
void Logger::flushQueue() {
  std::lock_guard<std::mutex> lock(mutex_);
  FileHandle out;
  const bool open = out.open(fileName_, true, false);
  while (!queue_.empty()) {
    if (open) {
      const std::string text = queue_.front() + "\r\n";
      out.write(text.data(), text.size());
    }
    queue_.pop_front();
  }
  out.close();
}

void Logger::closeFile() {
  std::lock_guard<std::mutex> lock(mutex_);
  file_.close();
}

// False has two meanings: a logger already exists and stays unchanged, or the new one could not
// open its file. In the second case the new logger is still installed.
bool CreateLogger(const char* fileName, int threshold, int mode) {
  if (gLogger.load()) return false;
  auto* logger = new Logger();
  const bool ok = logger->configure(fileName, threshold, mode);
  gLogger.store(logger);
  return ok;
}

void DestroyLogger() {
  // The exchange hands the pointer to a single caller, so two calls cannot delete the same logger.
  Logger* logger = gLogger.exchange(nullptr);
  if (!logger) return;
  logger->closeFile();
  delete logger;
}

void FlushLog() {
  if (Logger* logger = gLogger.load()) logger->flushQueue();
}

std::string GetLogFileName() {
  Logger* logger = gLogger.load();
  return logger ? logger->fileName() : std::string();
}

void LogV(int level, const char* sourceFile, int line, const char* format, va_list args) {
  if (Logger* logger = gLogger.load()) logger->write(level, sourceFile, line, format, args);
}

void Log(int level, const char* sourceFile, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(level, sourceFile, line, format, args);
  va_end(args);
}

void LogEvent(int level, const char* category, const char* action, const char* sourceFile, int line,
              const char* format, ...) {
  Logger* logger = gLogger.load();
  if (!logger || level > logger->threshold()) return;
  va_list args;
  va_start(args, format);
  const std::string message = FormatStringV(format, args);
  va_end(args);
  logger->writeText(level, sourceFile, line,
                    std::string("Category:") + (category ? category : "") +
                        ", Action:" + (action ? action : "") + ", Message:" + message);
}

void LogHexDump(int level, const char* sourceFile, int line, const void* data, size_t count) {
  Logger* logger = gLogger.load();
  if (!logger || !data) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t row = 0; row < count; row += 16) {
    std::string text(64, ' ');
    const size_t n = count - row < 16 ? count - row : 16;
    for (size_t i = 0; i < n; ++i) {
      const unsigned char b = bytes[row + i];
      // Two digits a byte and a blank after every fourth: byte 0 lands in column 2, byte 4 in 11,
      // byte 15 in 35. The characters fill columns 39 to 54 and the row offset starts at 56, so a
      // short last row keeps the same layout.
      const size_t col = 2 + i * 2 + i / 4;
      text[col] = kHex[b >> 4];
      text[col + 1] = kHex[b & 0x0F];
      text[39 + i] = (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
    }
    char offset[24];
    std::snprintf(offset, sizeof offset, "%08lX", static_cast<unsigned long>(row));
    text.replace(56, 8, offset);
    logger->writeText(level, sourceFile, line, text);
  }
}

}  // namespace TMClient_1_0
