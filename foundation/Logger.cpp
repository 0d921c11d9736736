#include "foundation/Logger.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "port/File.h"
#include "port/ProcessInfo.h"
#include "port/Text.h"

namespace TMUtil {

namespace {

// The process-wide pointer and the number of callers using it. Shutdown takes the pointer away
// and waits until no caller is inside the logger before it frees it. (A reader-writer lock would
// let a steady stream of log calls starve Shutdown.)
struct Instance {
  std::mutex lifecycle;  // serialises Initialize and Shutdown
  std::mutex lock;
  std::condition_variable idle;
  Logger* logger = nullptr;
  int users = 0;
};
Instance& TheInstance() {
  static Instance* instance = new Instance;  // outlives every static destructor
  return *instance;
}

// Holds the logger for one call; null when none exists.
class Use {
 public:
  Use() {
    Instance& in = TheInstance();
    std::lock_guard<std::mutex> hold(in.lock);
    logger_ = in.logger;
    if (logger_) ++in.users;
  }
  ~Use() {
    if (!logger_) return;
    Instance& in = TheInstance();
    std::lock_guard<std::mutex> hold(in.lock);
    if (--in.users == 0) in.idle.notify_all();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  Logger* get() const { return logger_; }

 private:
  Logger* logger_ = nullptr;
};

// The part after the last separator; "/" counts like "\".
const char* BaseName(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  return path.c_str() + (cut == std::string::npos ? 0 : cut + 1);
}

// "%05d " of the calling thread, made once per thread (the id is a system call).
const std::string& ThreadText() {
  thread_local const std::string text =
      TMRVU_FormatString("%05d ", static_cast<int>(lumo::CurrentThreadId()));
  return text;
}

}  // namespace

const char* LogLevelName(int level) {
  static const char* const kNames[] = {"",     "SUCC",  "ERROR", "WARN",
                                       "INFO", "DEBUG", "TRACE", "HEX"};
  return (level >= 0 && level <= 7) ? kNames[level] : "";
}

int Log(const char* category, int level, const char* file, int line, const char* function,
        const char* format, ...) {
  Use use;
  if (!use.get()) return 0;
  va_list args;
  va_start(args, format);
  const int result = use.get()->Queue(category, level, file, line, function, format, args);
  va_end(args);
  return result;
}

void LogV(const char* category, int level, const char* file, int line, const char* function,
          const char* format, va_list args) {
  Use use;
  if (use.get()) use.get()->Queue(category, level, file, line, function, format, args);
}

void LogLater(const char* category, int level, const char* file, int line, const char* function,
              LogMessageMaker make) {
  Use use;
  if (use.get()) use.get()->QueueLater(category, level, file, line, function, std::move(make));
}

bool Logger::Initialize(const char* path, int level, int mode) {
  Instance& in = TheInstance();
  std::lock_guard<std::mutex> life(in.lifecycle);
  Logger* logger = nullptr;
  {
    std::lock_guard<std::mutex> hold(in.lock);
    if (!in.logger) in.logger = new Logger;
    logger = in.logger;
  }
  // Outside the pointer lock: the writer may log while it holds the file lock Configure wants.
  return logger->Configure(path, level, mode);
}

void Logger::Shutdown() {
  Instance& in = TheInstance();
  std::lock_guard<std::mutex> life(in.lifecycle);
  Logger* logger = nullptr;
  {
    std::unique_lock<std::mutex> hold(in.lock);
    logger = in.logger;
    in.logger = nullptr;
    in.idle.wait(hold, [&] { return in.users == 0; });
  }
  if (!logger) return;
  logger->Stop();
  delete logger;
}

std::string Logger::GetLogFilePath() {
  Use use;
  if (!use.get()) return {};
  MutexLock lock(use.get()->fileLock_);
  return use.get()->path_;
}

void Logger::FlushNow() {
  Use use;
  if (!use.get()) return;
  MutexLock lock(use.get()->fileLock_);
  if (use.get()->mode_ == kModeBatch) use.get()->BatchWrite();
}

void Logger::SetSizeLimit(uint64_t bytes) {
  Use use;
  if (!use.get()) return;
  MutexLock lock(use.get()->fileLock_);
  use.get()->sizeLimit_ = bytes;
}

Logger::~Logger() { file_.Close(); }

bool Logger::Configure(const char* path, int level, int mode) {
  bool ok = true;
  {
    MutexLock lock(fileLock_);
    sizeLimit_ = kDefaultSizeLimit;
    ringCapacity_ = kDefaultRingCapacity;
    ringLevel_ = kDefaultRingLevel;
    flushLevel_ = kDefaultFlushLevel;
    level_ = level;
    callerLevel_.store(level, std::memory_order_relaxed);
    if (path) path_ = path;
    mode_ = mode;
    // Batch mode opens the file per batch; a handle left from mode 1 would be lost.
    if (file_.IsOpen()) file_.Close();
    if (mode_ == kModeImmediate) ok = OpenFile();
  }
  if (!writer_.joinable()) writer_ = std::thread(LoggerThread(this));
  return ok;
}

bool Logger::OpenFile() {
  if (!file_.Open(path_, false, true)) return false;
  // The log tells what the user read and did: it is the user's alone, also one made earlier.
  lumo::port::KeepFileToOwner(path_, false);
  return true;
}

bool Logger::Stopping() {
  std::lock_guard<std::mutex> lock(queueLock_);
  return stop_;
}

LogEntry Logger::MakeEntry(const char* category, int level, const char* file, int line,
                           const char* function) {
  LogEntry entry;
  entry.category = category ? category : "";
  entry.level = level;
  entry.file = file ? file : "";
  entry.line = line;
  entry.function = function ? function : "";
  entry.threadText = ThreadText();
  return entry;
}

int Logger::Queue(const char* category, int level, const char* file, int line, const char* function,
                  const char* format, va_list args) {
  if (Stopping()) return 0;
  LogEntry entry = MakeEntry(category, level, file, line, function);
  entry.message = TMRVU_FormatString(format, args);
  Enqueue(std::move(entry), false);
  return 0;
}

void Logger::QueueLater(const char* category, int level, const char* file, int line,
                        const char* function, LogMessageMaker make) {
  if (Stopping()) return;
  LogEntry entry = MakeEntry(category, level, file, line, function);
  entry.make = std::move(make);
  Enqueue(std::move(entry), false);
}

void Logger::Enqueue(LogEntry entry, bool internal) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    // Checked again under the lock: an entry accepted here is always written before the
    // writer leaves.
    if (stop_ && !internal) return;
    // A line that is not written only waits for the ring: the writer takes it with the next
    // written line, in order, so the ring is the same when an error comes; a bounded number
    // wait. The writer clears the flag when it takes the queue, so only the first line of a
    // batch wakes it (a wake-up per line cost a system call per line).
    const bool written = entry.level <= callerLevel_.load(std::memory_order_relaxed);
    incoming_->push_back(std::move(entry));
    wake = !dataReady_ && (written || internal || incoming_->size() >= kDefaultRingCapacity);
    if (wake) dataReady_ = true;
  }
  if (wake) queueSignal_.notify_one();
}

void Logger::LogInternal(int line, const char* function, std::string message) {
  LogEntry entry = MakeEntry("Client", kLogInfo, __FILE__, line, function);
  entry.message = std::move(message);
  Enqueue(std::move(entry), true);
}

void Logger::Stop() {
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    stop_ = true;
  }
  queueSignal_.notify_one();
  if (writer_.joinable()) writer_.join();
  MutexLock lock(fileLock_);
  if (mode_ == kModeImmediate) file_.Close();
}

void LoggerThread::operator()() {
  Logger& log = *logger_;
  log.LogInternal(__LINE__, "TMUtil::LoggerThread::operator ()", "Starting thread");
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(log.queueLock_);
      log.queueSignal_.wait(lock, [&] { return log.dataReady_ || log.stop_; });
      // Data wins over the stop request, so everything queued before the stop is written
      // (lines waiting for the ring too).
      log.dataReady_ = false;
      if (log.incoming_->empty()) {
        if (log.stop_) return;
        continue;
      }
      std::swap(log.incoming_, log.work_);
    }
    while (!log.work_->empty()) {
      log.ProcessEntry(log.work_->front());
      log.work_->pop_front();
    }
    MutexLock lock(log.fileLock_);
    if (log.mode_ == Logger::kModeBatch) log.BatchWrite();
  }
}

void Logger::ProcessEntry(LogEntry& entry) {
  MutexLock lock(fileLock_);
  const bool suppressed = level_ < entry.level;
  if (suppressed && (entry.level > ringLevel_ || entry.level == kLogSucc)) return;
  std::string line = FormatPrefix(entry);
  if (suppressed) {
    if (!entry.make) line += entry.message;
    ring_.push_front(RingLine{entry.level, std::move(line), std::move(entry.make)});
    while (ring_.size() > ringCapacity_) ring_.pop_back();
    return;
  }
  if (entry.level <= flushLevel_ && entry.level != kLogSucc) {
    for (auto it = ring_.rbegin(); it != ring_.rend(); ++it) {
      if (it->make) it->text += it->make();
      WriteLine(it->text, false);
    }
    ring_.clear();
  }
  line += entry.make ? entry.make() : entry.message;
  WriteLine(line, true);
}

void Logger::WriteLine(const std::string& line, bool sizeCheck) {
  MutexLock lock(fileLock_);
  if (mode_ == kModeBatch) {
    pending_.push_back(line);
    return;
  }
  if (!file_.IsOpen()) return;
  PutLine(line);
  if (sizeCheck && file_.GetSize() > sizeLimit_) RollOver();
}

void Logger::PutLine(const std::string& line) {
  auto put = [this](const std::string& text) {
    errno = 0;
    bool written = file_.Write(text.data(), text.size()) && file_.Write("\r\n", 2);
    if (!written && lumo::port::IsDiskFull(errno)) ++lostLines_;
    return written;
  };
  if (lostLines_ > 0) {
    const uint64_t lost = lostLines_;
    const size_t slash = path_.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string("./") : path_.substr(0, slash + 1);
    // On a line of its own: the last line that met the full disk may have been cut off.
    if (!put("\r\n" + std::to_string(lost) +
             " log lines were not written: " + lumo::port::DiskFullText(folder))) {
      lostLines_ = lost + 1;  // this line too
      return;
    }
    lostLines_ = 0;
  }
  put(line);
}

void Logger::BatchWrite() {
  MutexLock lock(fileLock_);
  if (pending_.empty()) return;
  if (OpenFile() && file_.GetSize() > sizeLimit_) RollOver();
  while (!pending_.empty()) {
    if (file_.IsOpen()) PutLine(pending_.front());
    pending_.pop_front();
  }
  file_.Close();
}

void Logger::RollOver() {
  MutexLock lock(fileLock_);
  const std::string oldPath = path_ + ".old";
  LogInternal(
      __LINE__, "TMUtil::Logger::rollOver",
      TMRVU_FormatString("rolling over logfile from [%s] to [%s]", path_.c_str(), oldPath.c_str()));
  file_.Close();
  if (GetFileAttributesUtf8(oldPath) && !DeleteFileUtf8(oldPath)) return;
  if (!MoveFileUtf8(path_, oldPath)) return;
  OpenFile();
  LogInternal(
      __LINE__, "TMUtil::Logger::rollOver",
      TMRVU_FormatString("rolled over logfile from [%s] to [%s]", path_.c_str(), oldPath.c_str()));
}

std::string Logger::FormatPrefix(const LogEntry& entry) const {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const std::tm tm = lumo::LocalTime(secs);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::string line =
      TMRVU_FormatString("%04d-%02d-%02d %02d:%02d:%02d.%08d ", tm.tm_year + 1900, tm.tm_mon + 1,
                         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms) * 1000);
  line += entry.threadText;
  line += TMRVU_FormatString("%-5s [%s] [%s:%-d] [%s] ", LogLevelName(entry.level),
                             entry.category.c_str(), BaseName(entry.file), entry.line,
                             entry.function.c_str());
  return line;
}

std::string LogExcerpt(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "\u2026 (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace TMUtil
