#include "foundation/EarlyLog.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

#include "foundation/Log.h"
#include "port/ProcessInfo.h"
#include "port/Text.h"

namespace {

constexpr long kTrimThreshold = 0x7FFFF;
constexpr long kKeptTail = 0x40000;

// Closing at exit must not race a late writer on another thread.
constinit std::mutex g_lock;
std::FILE* g_file = nullptr;
uint32_t g_processId = 0;
std::atomic<bool> g_clientRunning{false};

// What ctime writes, without its line break.
std::string TimeText() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm tm = lumo::LocalTime(std::time(nullptr));
  return TMRVU_FormatString("%.3s %.3s%3d %.2d:%.2d:%.2d %d", kDays[tm.tm_wday % 7],
                            kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                            tm.tm_year + 1900);
}

std::string Prefix(bool skipIds) {
  std::string s = TimeText() + "|";
  if (!skipIds) s += TMRVU_FormatString("0x%08X|0x%08X| ", g_processId, lumo::CurrentThreadId());
  return s;
}

// Under g_lock. One write per line, flushed, so the file is complete if the process dies.
void WriteLine(const std::string& line) {
  if (!g_file) return;
  std::fwrite(line.data(), 1, line.size(), g_file);
  std::fflush(g_file);
}

void CloseLocked() {
  if (!g_file) return;
  WriteLine(Prefix(true) + "===== End\n");
  std::fclose(g_file);
  g_file = nullptr;
}

struct EarlyLogLifetime {
  EarlyLogLifetime() { EarlyLog_Open(EarlyLog_DefaultPath()); }
  ~EarlyLogLifetime() { EarlyLog_Close(); }
} g_lifetime;

}  // namespace

// The same per-user temporary folder the platform layer uses: $XDG_RUNTIME_DIR, else
// $XDG_CACHE_HOME, else ~/.cache/. Never a shared /tmp name.
std::string EarlyLog_DefaultPath() {
  for (const char* var : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
    const char* dir = std::getenv(var);
    if (dir && dir[0]) return TMRVU_EnsureTrailingBackslash(dir) + "NonClientApiLog.txt";
  }
  const char* home = std::getenv("HOME");
  if (home && home[0]) return TMRVU_EnsureTrailingBackslash(home) + ".cache/NonClientApiLog.txt";
  return {};
}

void EarlyLog_Open(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_lock);
  CloseLocked();
  g_processId = lumo::CurrentProcessId();
  // The same limit as every other path of the program.
  if (path.empty() || TMRVP_Utf8ToWide(path).size() >= 2048) return;
  // On a fresh home the per-user cache folder does not exist yet; the first lines of the first
  // start are the ones most worth keeping.
  std::error_code ignored;
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty() && std::filesystem::create_directories(parent, ignored))
    std::filesystem::permissions(parent, std::filesystem::perms::owner_all, ignored);
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  if (!f) f = std::fopen(path.c_str(), "w+b");
  if (!f) return;
  fchmod(fileno(f), 0600);  // the user's alone, also one made earlier
  if (std::fseek(f, 0, SEEK_END) == 0 && std::ftell(f) > kTrimThreshold) {
    std::vector<char> tail(static_cast<size_t>(kKeptTail));
    if (std::fseek(f, -kKeptTail, SEEK_END) == 0) {
      const size_t got = std::fread(tail.data(), 1, tail.size(), f);
      if (got > 0) {
        std::FILE* emptied = std::freopen(path.c_str(), "w+b", f);
        f = emptied;
        if (f) std::fwrite(tail.data(), 1, got, f);
      }
    }
  }
  if (!f) return;
  // Both of the main program's processes write this file: append mode puts every line at the
  // current end instead of over the other's.
  f = std::freopen(path.c_str(), "ab", f);
  if (!f) return;
  g_file = f;
  WriteLine(Prefix(false) + "===== Start\n");
}

void EarlyLog_Close() {
  std::lock_guard<std::mutex> lock(g_lock);
  CloseLocked();
}

void TMRVU_SetClientLibraryRunning(bool running) { g_clientRunning = running; }

bool TMRVU_IsClientLibraryRunning() { return g_clientRunning; }

int TMRVU_LogMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = TMRVU_FormatString(format, args);
  va_end(args);
  if (g_clientRunning) {
    TMUtil::Log("GLUE", TMUtil::kLogSucc, __FILE__, __LINE__, "TMRVU_LogMessage", "%s",
                message.c_str());
    return 0;
  }
  std::lock_guard<std::mutex> lock(g_lock);
  WriteLine(Prefix(false) + message + "\n");
  return 0;
}
