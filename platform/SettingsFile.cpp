/*
 * Keeps settings as text lines of key, name and value in one file under the user's configuration
 * folder. Reads load the whole file and search it; changes go through Modify, which loads the
 * lines, edits them in memory and saves them all. A mutex orders the threads and a lock file
 * orders the processes, both held from load to save, so that no change made in between is lost. A
 * key and name may occur on several lines, which is how lists are stored.
 */
#include "platform/SettingsFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "foundation/Log.h"
#include "port/File.h"
#include "port/System.h"

namespace fs = std::filesystem;

namespace TMRVP {
namespace {

struct Line {
  std::string key, name, value;
};

std::mutex g_lock;  // one writer per process; flock orders the processes

// Leaves no raw tab or line break in a field, so Load can split the text before it unescapes. The
// backslash is doubled so that a backslash followed by "n" does not come back as a line break.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A lone backslash at the end stays as it is. An unknown escape yields the character after it,
    // so "\x" reads as "x".
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

std::vector<Line> Load(const std::string& path) {
  std::vector<Line> lines;
  // A file that does not exist or cannot be opened reads as having no settings.
  std::ifstream in(path, std::ios::binary);
  std::string text;
  while (std::getline(in, text)) {
    if (text.empty() || text[0] == '#') continue;
    size_t t1 = text.find('\t');
    // Without a first tab t2 becomes npos too, so one test skips lines with fewer than two tabs.
    // Tabs after the second stay in the value.
    size_t t2 = t1 == std::string::npos ? t1 : text.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    lines.push_back({Unescape(text.substr(0, t1)), Unescape(text.substr(t1 + 1, t2 - t1 - 1)),
                     Unescape(text.substr(t2 + 1))});
  }
  return lines;
}

// Writes to path + ".new", flushes that to disk and only then renames it over the settings, so a
// failure before the rename leaves the old file whole. The temporary name is fixed, so the caller
// must hold the exclusive lock.
bool Save(const std::string& path, const std::vector<Line>& lines) {
  std::ostringstream out;
  out << "# LumoStudy settings 1\n";
  for (const Line& l : lines) {
    out << Escape(l.key) << '\t' << Escape(l.name) << '\t' << Escape(l.value) << '\n';
  }
  std::string text = out.str();
  std::string temp = path + ".new";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  int error = 0;
  // Keeps the first error only. The argument is evaluated before the body runs, so errno still
  // belongs to the call just made. A short write sets no errno and therefore counts as EIO.
  auto failed = [&error](bool failedNow) {
    if (failedNow && !error) error = errno ? errno : EIO;
    return failedNow;
  };
  errno = 0;
  failed(write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()));
  failed(fsync(fd) != 0);
  failed(close(fd) != 0);
  if (!error) failed(rename(temp.c_str(), path.c_str()) != 0);
  if (!error) return true;
  unlink(temp.c_str());
  // The file keeps its earlier settings; the log says why the new ones are not in it.
  if (lumo::port::IsDiskFull(error))
    TM_LOG("GLUE", TMUtil::kLogError, "The settings were not saved. %s",
           lumo::port::DiskFullText(fs::path(path).parent_path().string() + "/").c_str());
  return false;
}

// Holds the file's lock (shared for reading, exclusive for changing) for its life.
class FileLock {
 public:
  // The lock sits on a file of its own because Save replaces the settings file: a lock on that
  // would stay with the old file, and the next process would lock the new one. The folder is made
  // first, for reading too, since open cannot create the lock file without it.
  FileLock(const std::string& path, bool exclusive) {
    std::string folder = fs::path(path).parent_path().string();
    std::error_code ec;
    fs::create_directories(folder, ec);
    chmod(folder.c_str(), 0700);
    fd_ = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0 && flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~FileLock() {
    // Closing the descriptor also releases the flock.
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// change runs with g_lock held, which is not recursive, so it must not call the functions below
// that read or write settings.
template <typename Change>
bool Modify(Change change) {
  std::string path = SettingsFilePath();
  if (path.empty()) return false;
  std::lock_guard<std::mutex> g(g_lock);
  FileLock lock(path, true);
  if (!lock.ok()) return false;
  std::vector<Line> lines = Load(path);
  // change answers whether the lines need saving. Having nothing to do counts as success and
  // leaves the file untouched.
  if (!change(lines)) return true;
  return Save(path, lines);
}

// The default path is worked out at each call, so it follows the environment. Unlike Modify, this
// reads on without the lock; as Save renames a finished file into place, a reader finds the old or
// the new one.
std::vector<Line> Snapshot(std::string path = SettingsFilePath()) {
  if (path.empty()) return {};
  std::lock_guard<std::mutex> g(g_lock);
  FileLock lock(path, false);
  return Load(path);
}

}  // namespace

// Relative values of XDG_CONFIG_HOME and HOME are passed over. An empty result means no home is
// known; reads then find nothing and changes fail.
std::string SettingsFilePath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (config && *config == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    std::string h = (home && *home == '/') ? std::string(home) : lumo::port::PasswdHome();
    if (h.empty()) return std::string();
    base = h + "/.config";
  }
  if (base.back() != '/') base += '/';
  return base + "Tallmark/settings";
}

std::optional<std::string> ReadSetting(const std::string& key, const std::string& name) {
  for (const Line& l : Snapshot()) {
    // The first match wins, which for a list is its earliest value.
    if (l.key == key && l.name == name) return l.value;
  }
  return std::nullopt;
}

std::optional<std::string> ReadSettingFrom(const std::string& settingsFile, const std::string& key,
                                           const std::string& name) {
  for (const Line& l : Snapshot(settingsFile)) {
    if (l.key == key && l.name == name) return l.value;
  }
  return std::nullopt;
}

// Does not look at XDG_CONFIG_HOME. "/home/u" and "/home/u/" both give
// "/home/u/.config/Tallmark/settings".
std::string SettingsFilePathIn(const std::string& home) {
  if (home.empty() || home[0] != '/') return std::string();
  return home + (home.back() == '/' ? "" : "/") + ".config/Tallmark/settings";
}

std::optional<uint32_t> ReadSettingNumber(const std::string& key, const std::string& name) {
  std::optional<std::string> text = ReadSetting(key, name);
  // Without the test for empty text, strtoull would read it as 0.
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text->c_str(), &end, 10);
  // Rejects trailing text ("12a") and values above 4294967295; on overflow strtoull returns its
  // maximum, which is rejected too. The minus sign needs its own test because strtoull negates and
  // wraps instead of failing.
  if (*end != '\0' || v > UINT32_MAX || (*text)[0] == '-') return std::nullopt;
  return static_cast<uint32_t>(v);
}

bool WriteSetting(const std::string& key, const std::string& name, const std::string& value) {
  return Modify([&](std::vector<Line>& lines) {
    std::vector<Line> kept;
    for (Line& l : lines) {
      // Drops each entry of this key and name, so writing a single value also replaces a whole
      // list.
      if (!(l.key == key && l.name == name)) kept.push_back(std::move(l));
    }
    kept.push_back({key, name, value});
    lines = std::move(kept);
    return true;
  });
}

bool WriteSettingNumber(const std::string& key, const std::string& name, uint32_t value) {
  return WriteSetting(key, name, std::to_string(value));
}

std::vector<std::string> ReadSettingList(const std::string& key, const std::string& name) {
  std::vector<std::string> values;
  for (const Line& l : Snapshot()) {
    if (l.key == key && l.name == name) values.push_back(l.value);
  }
  return values;
}

bool AddToSettingListFile(const std::string& key, const std::string& name,
                          const std::string& value) {
  return Modify([&](std::vector<Line>& lines) {
    for (const Line& l : lines) {
      // A value already listed is not added twice; Modify still answers true.
      if (l.key == key && l.name == name && l.value == value) return false;
    }
    lines.push_back({key, name, value});
    return true;
  });
}

bool RemoveFromSettingListFile(const std::string& key, const std::string& name,
                               const std::string& value) {
  return Modify([&](std::vector<Line>& lines) {
    size_t before = lines.size();
    std::vector<Line> kept;
    for (Line& l : lines) {
      if (!(l.key == key && l.name == name && l.value == value)) kept.push_back(std::move(l));
    }
    lines = std::move(kept);
    // An equal size means nothing matched, so the file is not rewritten and the call succeeds.
    return lines.size() != before;
  });
}

}  // namespace TMRVP
