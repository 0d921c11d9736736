/*
 * Supplies path handling, the user's and the program's folders, folder walking and deletion,
 * opening of links, and control of the indexer process. Settings that can be replaced, such as the
 * message pump, the tree remover and the launcher, sit behind one lock and are copied out before
 * they are called. The indexer refresh ties several parts together: it closes the running indexer
 * over the message channel, commits the library, copies the database and starts the indexer again.
 * Unknown folders are mostly reported as empty strings, so callers test for those before they join
 * names to them.
 */
#include "platform/Platform.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "foundation/EarlyLog.h"
#include "foundation/Log.h"
#include "platform/AppDataLayout.h"
#include "platform/ClientServices.h"
#include "platform/IndexerStatus.h"
#include "platform/LogPlaces.h"
#include "platform/MessageChannel.h"
#include "port/File.h"
#include "port/System.h"
#include "port/Text.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kIndexerProgram = "TmIndexerApp";
constexpr const char* kDatabaseName = "Cirrolink.db";
constexpr const char* kIndexerDatabaseName = "Cirrolink_ForIndexing.db";
constexpr const char* kDefaultIndexerName = "Indexer{5C223BEF-EFCD-495d-8764-9DC90AAC1430}";

std::mutex g_lock;  // guards everything below
std::string g_roamingFolder;
std::string g_indexerName = kDefaultIndexerName;
// Empty here and in g_programFolder means that no override is set and the path is worked out from
// the running executable.
std::string g_indexerProgram;
std::string g_programFolder;
TMRVP_TreeRemover g_remover;
// The last refresh did not hand the indexer its copy; the next chance tries again.
std::atomic<bool> g_refreshPending{false};
TMRVP_UriLauncher g_launcher;
std::function<void()> g_pump;
std::atomic<lumo::Clock*> g_clock{nullptr};

// Only absolute values count; a relative one would depend on the current folder.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v == '/') ? std::string(v) : std::string();
}

std::string Home() {
  std::string home = Env("HOME");
  // Covers a process started without a usable HOME.
  if (home.empty()) home = lumo::port::PasswdHome();
  return home;
}

// The reason for a failure is left in errno, where TMRVP_DeleteDirectoryRecursive picks it up for
// its log. A path that does not exist counts as removed.
bool RealRemoveTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) {
    errno = ec.value();
    return false;
  }
  // symlink_status looks at a link itself, so a dangling link still counts as present.
  return !fs::exists(fs::symlink_status(path, ec));
}

bool RealLaunch(const std::string& uri) {
  GError* error = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  if (error) g_error_free(error);
  return ok;
}

// Works byte by byte on the UTF-8 text and keeps the slashes: a space becomes %20 and "é" (bytes
// C3 A9) becomes %C3%A9. The unsigned loop variable keeps the hex index within 0 to 15.
std::string PercentEncodePath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// "scheme:" with a scheme of two or more letters, digits, "+", "-" or ".", starting with a letter.
bool HasUrlScheme(const std::string& text) {
  size_t colon = text.find(':');
  // A single letter before the colon is refused, so "c:/books" is not taken for a link.
  if (colon == std::string::npos || colon < 2) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = LowerAscii(text[i]);
    bool ok = (c >= 'a' && c <= 'z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  // Something must follow the colon: "http:" alone does not count.
  return colon + 1 < text.size();
}

bool IsFileUrl(const std::string& text) { return StartsWithNoCase("file:", text); }

// Matches name from n against pattern from p, without regard to ASCII case. "?" stands for one
// character and "*" for any run, even an empty one. For "report.pdf" and "*.pdf" the star tries
// ever longer runs until it has taken "report", then the rest matches letter by letter.
bool MatchFrom(const std::string& name, size_t n, const std::string& pattern, size_t p) {
  while (p < pattern.size()) {
    char pc = pattern[p];
    if (pc == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      // A star at the end accepts whatever is left, so no more positions need trying.
      if (p == pattern.size()) return true;
      // k may equal the name's length, which lets what follows the star be tried against an empty
      // rest.
      for (size_t k = n; k <= name.size(); ++k) {
        if (MatchFrom(name, k, pattern, p)) return true;
      }
      return false;
    }
    if (n >= name.size()) return false;
    if (pc != '?' && LowerAscii(pc) != LowerAscii(name[n])) return false;
    ++n;
    ++p;
  }
  // The pattern is used up, so the name must be too; "a.txt2" does not match "a.txt".
  return n == name.size();
}

// The errno of a failed copy (ENOSPC for a full disk), 0 when the copy is in place.
int CopyDatabase(const std::string& source, const std::string& target) {
  // A consistent snapshot even while the client writes: the backup API, into a temporary
  // file that replaces the old copy only when complete.
  std::string temp = target + ".partial";
  std::error_code ec;
  // A copy that was broken off may have left this file, and O_EXCL below would then fail.
  fs::remove(temp, ec);
  // The copy holds what the store holds: the user's alone, as the store is.
  int made = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (made < 0) return errno != 0 ? errno : EIO;
  ::close(made);
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  // Stands when a step fails and SQLite has no system error to offer, so a failure is never
  // returned as 0.
  int error = EIO;
  if (sqlite3_open_v2(source.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_open_v2(temp.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
          SQLITE_OK) {
    sqlite3_backup* backup = sqlite3_backup_init(dst, "main", src, "main");
    if (backup) {
      int rc = SQLITE_OK;
      for (int attempt = 0; attempt < 50; ++attempt) {
        // -1 asks for all remaining pages in one step. A busy or locked database is tried again
        // every 100 ms, up to 50 times, so for about five seconds.
        rc = sqlite3_backup_step(backup, -1);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
        TMRVP_Clock().SleepFor(std::chrono::milliseconds(100));
      }
      // Finish is needed after a failed step too, as it releases the backup. Its own error counts
      // only if the steps had succeeded; otherwise the earlier code is kept.
      if (sqlite3_backup_finish(backup) != SQLITE_OK && rc == SQLITE_DONE)
        rc = sqlite3_errcode(dst);
      // SQLite keeps no errno for a short write: that one is a full disk.
      if (rc == SQLITE_DONE)
        error = 0;
      else if ((rc & 0xff) == SQLITE_FULL)
        error = ENOSPC;
      else if (sqlite3_system_errno(dst) != 0)
        error = sqlite3_system_errno(dst);
      else if (sqlite3_system_errno(src) != 0)
        error = sqlite3_system_errno(src);
    }
  } else if (src && sqlite3_system_errno(src) != 0) {
    error = sqlite3_system_errno(src);
  } else if (dst && sqlite3_system_errno(dst) != 0) {
    error = sqlite3_system_errno(dst);
  }
  // SQLite can leave a handle even when opening failed, so both are closed on every path, and
  // before the file is renamed.
  if (src) sqlite3_close(src);
  if (dst) sqlite3_close(dst);
  if (error == 0) {
    // Both names are in one folder, so the rename replaces the old copy in one go and a reader
    // finds either the old or the new file.
    fs::rename(temp, target, ec);
    if (ec) error = ec.value();
  }
  if (error != 0) fs::remove(temp, ec);
  return error;
}

}  // namespace

// --- Paths ---------------------------------------------------------------------------------

std::string TMRVP_GetFileExtension(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  // A dot in a folder name does not count: "/a.b/c" has no extension. "x.tar.gz" gives ".gz", and
  // ".profile" gives its whole name.
  if (dot == std::string::npos || dot < start) return std::string();
  std::string ext = path.substr(dot);
  // A space after the dot means ordinary text: in "Vol. 2" the part ". 2" is not an extension.
  if (ext.find(' ') != std::string::npos) return std::string();
  return ext;
}

void TMRVP_RemoveExtension(std::string& path) {
  std::string ext = TMRVP_GetFileExtension(path);
  path.resize(path.size() - ext.size());
}

// Takes the extension with or without its dot: "/b/a.txt" becomes "/b/a.pdf" for both "pdf" and
// ".pdf". An empty one just strips the old, and an empty path is refused.
bool TMRVP_RenameExtension(const std::string& extension, std::string& path) {
  if (path.empty()) return false;
  std::string copy = path;
  TMRVP_RemoveExtension(copy);
  if (!extension.empty() && extension[0] != '.') copy += '.';
  path = copy + extension;
  return true;
}

// The result ends in a slash, and a folder gives its parent: "/a/b/" and "/a/b" both give "/a/". A
// name without any slash gives an empty string.
std::string TMRVP_GetFolderOfPath(const std::string& path) {
  if (path.empty()) return std::string();
  std::string p = path;
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return WithTrailingSlash(p.substr(0, slash));
}

// A folder keeps its trailing slash in the result: "/a/b/" gives "b/", while "/a/b" gives "b".
std::string TMRVP_GetFileName(const std::string& path) {
  if (path.empty()) return std::string();
  std::string p = path;
  bool folder = p.size() > 1 && p.back() == '/';
  if (folder) p.pop_back();
  size_t slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  return folder ? name + "/" : name;
}

bool TMRVP_IsRelativePath(const std::string& path) { return path.empty() || path[0] != '/'; }

bool TMRVP_IsDirectory(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

std::string TMRVP_JoinPath(const std::string& folder, const std::string& name, bool isFile) {
  std::string result = WithTrailingSlash(folder) + name;
  return isFile ? result : WithTrailingSlash(result);
}

// Unlike TMRVP_JoinPath this takes the name first, and it puts no slash between the parts, so the
// folder must already end in one.
std::u16string TMRVP_JoinPathW(const std::u16string& name, const std::u16string& folder,
                               bool isFile) {
  std::u16string result = folder + name;
  if (!isFile && !result.empty() && result.back() != u'/') result += u'/';
  return result;
}

void TMRVP_GetLongPathName(std::string&) {}

bool TMRVP_PathsEqual(const std::string& a, const std::string& b) {
  return WithTrailingSlash(a) == WithTrailingSlash(b);
}

// Exact comparison: "/a" and "/a/" differ here but are equal for TMRVP_PathsEqual.
bool TMRVP_FoldersEqual(const std::string& a, const std::string& b) { return a == b; }

void TMRVP_CreateDirectoryTree(const std::string& path) {
  if (path.empty()) return;
  lumo::port::MakePrivateFolders(path);
}

// --- Folders -------------------------------------------------------------------------------

std::string TMRVP_GetDocumentsFolder() {
  std::string home = Home();
  if (home.empty()) return std::string();
  std::string config = Env("XDG_CONFIG_HOME");
  if (config.empty()) config = home + "/.config";
  // A missing file simply yields no lines, and the default at the end applies.
  std::ifstream dirs(config + "/user-dirs.dirs");
  std::string line;
  while (std::getline(dirs, line)) {
    const std::string key = "XDG_DOCUMENTS_DIR=\"";
    // The prefix is tested first, so an empty line never reaches line.back(), which needs at least
    // one character.
    if (line.compare(0, key.size(), key) != 0 || line.back() != '"') continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    // The desktop writes the folder relative to the home folder: "$HOME/Papers" becomes the home
    // path followed by "/Papers".
    if (value.compare(0, 5, "$HOME") == 0) value = home + value.substr(5);
    // A documents folder that is the home folder itself is ignored, as the desktop does.
    if (!value.empty() && value[0] == '/' && WithTrailingSlash(value) != WithTrailingSlash(home)) {
      return WithTrailingSlash(value);
    }
  }
  return WithTrailingSlash(home) + "Documents/";
}

std::string TMRVP_GetRoamingAppDataFolder() {
  std::lock_guard<std::mutex> g(g_lock);
  // Worked out once and then remembered, so a later change of the environment shows only after
  // TMRVP_ForgetRememberedFolders.
  if (g_roamingFolder.empty()) {
    std::string data = Env("XDG_DATA_HOME");
    if (data.empty()) {
      std::string home = Home();
      if (!home.empty()) data = WithTrailingSlash(home) + ".local/share";
    }
    g_roamingFolder = WithTrailingSlash(data);
  }
  return g_roamingFolder;
}

// Read afresh on each call, unlike the roaming folder. The runtime folder is preferred, then the
// cache folder.
std::string TMRVP_GetTempFolder() {
  std::string base = Env("XDG_RUNTIME_DIR");
  if (base.empty()) base = Env("XDG_CACHE_HOME");
  if (base.empty()) {
    std::string home = Home();
    if (!home.empty()) base = WithTrailingSlash(home) + ".cache";
  }
  return WithTrailingSlash(base);
}

std::u16string TMRVP_GetProgramFolderW() {
  std::string folder = TMRVP_GetProgramFolder();
  // The program folder's path is taken as it is; only ASCII paths are expected here, others
  // pass through unchanged byte by byte as code units.
  return std::u16string(folder.begin(), folder.end());
}

std::string TMRVP_GetProgramFolder() {
  {
    std::lock_guard<std::mutex> g(g_lock);
    // A folder that was set is returned without checking that it exists; the one derived from the
    // executable must be a real directory.
    if (!g_programFolder.empty()) return g_programFolder;
  }
  std::string exe = lumo::port::ExecutablePath();
  std::string folder = TMRVP_GetFolderOfPath(exe);
  return TMRVP_IsDirectory(folder) ? folder : std::string();
}

static std::string ProgramSubFolder(const char* name) {
  std::string program = TMRVP_GetProgramFolder();
  // Tested before joining, so an unknown program folder does not turn into a path made of the
  // subfolder's name alone.
  return program.empty() ? std::string() : TMRVP_JoinPath(program, name, false);
}

std::string TMRVP_GetHtmlFolder() { return ProgramSubFolder("HTML"); }
std::string TMRVP_GetNormalizerFolder() { return ProgramSubFolder("Normalizer"); }
std::string TMRVP_GetFontsFolder() { return ProgramSubFolder("Fonts"); }
std::string TMRVP_GetKitFontsFolder() {
  std::string fonts = TMRVP_GetFontsFolder();
  return fonts.empty() ? std::string() : TMRVP_JoinPath(fonts, "RMSDK", false);
}
std::string TMRVP_GetDictionariesFolder() { return ProgramSubFolder("Dictionaries"); }

void TMRVP_GetSiblingLogFiles(std::list<std::string>& list) {
  // Where those programs write them: the table they open their logs through.
  list.push_back(TMRVP_GetLogPlace(TMRVP_LogPlace::kUrlHandlerLog));
  list.push_back(TMRVP_GetLogPlace(TMRVP_LogPlace::kKitLog));
  list.push_back(TMRVP_GetLogPlace(TMRVP_LogPlace::kPrintCaptureLog));
}

std::u16string TMRVP_GetExecutablePath() {
  std::string exe = lumo::port::ExecutablePath();
  return std::u16string(exe.begin(), exe.end());
}

std::string TMRVP_GetAppLaunchPath() { return lumo::port::ExecutablePath(); }

// Drops only the roaming folder; folders and paths that were set explicitly stay.
void TMRVP_ForgetRememberedFolders() {
  std::lock_guard<std::mutex> g(g_lock);
  g_roamingFolder.clear();
}

// --- Walking and deleting ------------------------------------------------------------------

void TMRVP_ListFiles(const std::string& folder, const std::string& namePattern,
                     const std::string& extension, std::list<std::string>& list, bool recursive,
                     bool libraryTypesOnly, bool foldersOnly, bool namesOnly) {
  TMRVP_WalkFolder(folder, namePattern, extension, list, recursive, libraryTypesOnly, foldersOnly,
                   namesOnly);
}

bool TMRVP_MatchSpec(const std::string& name, const std::string& pattern) {
  return MatchFrom(name, 0, pattern, 0);
}

// Appends to the list without clearing it. Each folder is read completely and sorted before its
// entries are handled, so the order does not depend on the file system. The name filters apply to
// files only: with recursion every subfolder is entered, whatever it is called.
void TMRVP_WalkFolder(const std::string& folder, const std::string& namePattern,
                      const std::string& extension, std::list<std::string>& list, bool recursive,
                      bool libraryTypesOnly, bool foldersOnly, bool namesOnly) {
  if (!TMRVP_IsDirectory(folder)) return;
  std::string base = WithTrailingSlash(folder);
  struct Entry {
    std::string name;
    bool isFolder;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  // The error_code forms keep an unreadable folder from throwing; the walk goes on with what was
  // read so far.
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // A link to a folder does not count as a folder, so the walk cannot run in circles. Such a
    // link is then handled like a file.
    bool isFolder = it->symlink_status(sec).type() == fs::file_type::directory;
    entries.push_back({it->path().filename().string(), isFolder});
  }
  // Plain byte order, so "B" comes before "a".
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  // An empty part becomes a star: no name and extension "pdf" give "*.pdf".
  std::string pattern = (namePattern.empty() ? std::string("*") : namePattern) + "." +
                        (extension.empty() ? std::string("*") : extension);
  for (const Entry& e : entries) {
    if (e.isFolder) {
      std::string full = base + e.name + "/";
      if (recursive) {
        TMRVP_WalkFolder(full, namePattern, extension, list, recursive, libraryTypesOnly,
                         foldersOnly, namesOnly);
      }
      // A folder's own entry follows those found inside it, because the recursion above runs
      // first.
      if (foldersOnly) list.push_back(namesOnly ? e.name : full);
      continue;
    }
    if (foldersOnly) continue;
    if (libraryTypesOnly && !TMRVU_IsLibraryFileType(e.name)) continue;
    // "*.*" means everything here and skips the match, which would otherwise drop names without a
    // dot such as "README".
    if (pattern != "*.*" && !TMRVP_MatchSpec(e.name, pattern)) continue;
    list.push_back(namesOnly ? e.name : base + e.name);
  }
}

static TMRVP_TreeRemover CurrentRemover() {
  std::lock_guard<std::mutex> g(g_lock);
  // Returns a copy, so the remover runs without the lock and may itself call functions that take
  // it.
  return g_remover ? g_remover : TMRVP_TreeRemover(RealRemoveTree);
}

bool TMRVP_RemovePathOnce(const std::string& path) {
  return !path.empty() && CurrentRemover()(path);
}

// Tries up to eight times, for trees whose files are still in use for a moment. The seven pauses
// of 200 ms add up to 1.4 seconds, besides the time taken by the removals and the pump.
bool TMRVP_DeleteDirectoryRecursive(const std::string& folder) {
  if (folder.empty()) return false;
  std::string path = folder;
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  TMRVP_TreeRemover remover = CurrentRemover();
  lumo::Clock& clock = TMRVP_Clock();
  int error = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (attempt > 0) {
      clock.SleepFor(std::chrono::milliseconds(100));
      // Pending messages are handled between tries, so that work waiting on this thread can finish
      // and let go of its files.
      TMRVP_PumpMessages();
      clock.SleepFor(std::chrono::milliseconds(100));
    }
    // Cleared before the call so that an old value is not logged for a remover that sets none, and
    // saved right after it, before other calls can change it.
    errno = 0;
    if (remover(path)) return true;
    error = errno;
  }
  TMRVU_LogMessage("TMRVP_DeleteDirectoryRecursive: Failed with error = 0x%x, for path %s",
                   static_cast<unsigned>(error), path.c_str());
  return false;
}

void TMRVP_PumpMessages() {
  std::function<void()> pump;
  {
    std::lock_guard<std::mutex> g(g_lock);
    // Copied out because the pump can run code that needs g_lock, which would deadlock if it were
    // still held.
    pump = g_pump;
  }
  if (pump) pump();
}

void TMRVP_SetMessagePump(std::function<void()> pump) {
  std::lock_guard<std::mutex> g(g_lock);
  g_pump = std::move(pump);
}

// --- Desktop and processes -----------------------------------------------------------------

std::string TMRVP_ShellOpenTarget(const std::string& pathOrLink) {
  // Only web links, mail links and existing folders give a target. Ordinary files, relative paths
  // and other schemes give an empty string, which TMRVP_ShellOpen treats as a refusal.
  if (pathOrLink.empty()) return std::string();
  for (const char* scheme : {"http://", "https://", "mailto:"}) {
    if (StartsWithNoCase(scheme, pathOrLink)) {
      // Control characters never belong in a link handed to another program.
      for (unsigned char c : pathOrLink) {
        if (c < 0x20 || c == 0x7F) return std::string();
      }
      return pathOrLink;
    }
  }
  if (pathOrLink[0] == '/') {
    std::error_code ec;
    // Resolves links and ".." parts, and fails for a path that does not exist, so the URI names
    // the real folder.
    fs::path canonical = fs::canonical(pathOrLink, ec);
    if (!ec && fs::is_directory(canonical, ec)) {
      return "file://" + PercentEncodePath(WithTrailingSlash(canonical.string()));
    }
  }
  return std::string();
}

bool TMRVP_ShellOpen(const std::string& pathOrLink) {
  std::string uri = TMRVP_ShellOpenTarget(pathOrLink);
  if (uri.empty()) return false;
  TMRVP_UriLauncher launcher;
  {
    std::lock_guard<std::mutex> g(g_lock);
    launcher = g_launcher;
  }
  // A launcher that was set replaces the desktop call entirely.
  return launcher ? launcher(uri) : RealLaunch(uri);
}

std::string TMRVP_NormalizeUrl(const std::string& link) {
  std::string result = link;
  if (IsFileUrl(result)) {
    result = TMRVU_ToLowerUtf8(result);
    size_t www = result.find("www.");
    if (www != std::string::npos) {
      std::string candidate = "http://" + result.substr(www);
      if (HasUrlScheme(candidate)) result = candidate;
    }
  }
  if (HasUrlScheme(result) && !IsFileUrl(result)) return result;
  return std::string();
}

std::string TMRVP_GetIndexerWindowName() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_indexerName;
}

void TMRVP_SetIndexerWindowName(const std::string& name) {
  std::lock_guard<std::mutex> g(g_lock);
  // An empty name brings back the default, so the indexer always has a name to be found by.
  g_indexerName = name.empty() ? std::string(kDefaultIndexerName) : name;
}

void TMRVP_SetProgramFolder(const std::string& folder) {
  std::lock_guard<std::mutex> g(g_lock);
  // Ends in a slash because TMRVP_GetIndexerProgramPath appends the program's name directly.
  g_programFolder = folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

void TMRVP_SetIndexerProgramPath(const std::string& path) {
  std::lock_guard<std::mutex> g(g_lock);
  g_indexerProgram = path;
}

std::string TMRVP_GetIndexerProgramPath() {
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_indexerProgram.empty()) return g_indexerProgram;
  }
  std::string folder = TMRVP_GetProgramFolder();
  return folder.empty() ? std::string() : folder + kIndexerProgram;
}

// The indexer receives this process's id as its argument. True means that the process was started,
// not that its endpoint is open yet.
bool StartIndexer() {
  std::string program = TMRVP_GetIndexerProgramPath();
  std::error_code ec;
  if (program.empty() || !fs::is_regular_file(program, ec)) return false;
  pid_t pid = lumo::port::SpawnCollectedProgram(
      program, {program, std::to_string(lumo::port::CurrentProcessId())});
  return pid > 0;
}

bool StopIndexerAndWait() {
  std::string name = TMRVP_GetIndexerWindowName();
  // The result is not looked at: what counts is whether the endpoint's lock disappears, which the
  // loop below watches.
  if (TMRVP::ChannelEndpointExists(name)) TMRVP::SendChannelClose(name, 2000);
  // Ten seconds in all, looked at in tenths so that a quick exit is noticed quickly.
  lumo::Clock& clock = TMRVP_Clock();
  for (int i = 0; i < 100; ++i) {
    lumo::port::ReapEndedChildren();
    if (!TMRVP::ChannelEndpointExists(name)) return true;
    clock.SleepFor(std::chrono::milliseconds(100));
  }
  lumo::port::ReapEndedChildren();
  // One last look, as the indexer may have ended during the final pause.
  return !TMRVP::ChannelEndpointExists(name);
}

// The order is fixed: stop the indexer, commit, copy, start. When stopping or copying fails, the
// indexer is not started and g_refreshPending is set, so a caller can see through
// IndexerRefreshPending that another try is due.
bool RefreshIndexerDatabase() {
  if (!StopIndexerAndWait()) {
    // Copying under a running indexer would hand it a file that changes while it reads.
    TM_LOG("GLUE", TMUtil::kLogError,
           "RefreshIndexerDatabase: the indexer did not close; its database is not refreshed");
    g_refreshPending.store(true);
    return false;
  }
  std::string appData = TMRVU_GetAppDataFolder();
  if (appData.empty()) return false;
  std::string source = appData + kDatabaseName;
  std::string copy = appData + kIndexerDatabaseName;
  // Commits first, so that the copy includes the library's latest changes.
  TMRVU_Client().CommitLibrary();
  // CopyDatabase returns 0 on success, so this branch runs only with a real error number.
  if (int error = CopyDatabase(source, copy)) {
    g_refreshPending.store(true);
    TM_LOG("GLUE", TMUtil::kLogError, "RefreshIndexerDatabase: copying %s to %s failed: %s",
           source.c_str(), copy.c_str(), std::strerror(error));
    // Until the copy is made the indexer does not run: the page says why, and the next import
    // or sync tries again.
    if (lumo::port::IsDiskFull(error) || lumo::port::HasNoRoom(appData))
      TMRVU_ReportIndexerDatabaseProblem(lumo::port::DiskFullText(appData));
    return false;
  }
  // The flag is about the copy alone: if the start below fails, the function returns false but the
  // flag stays clear. The empty text takes back any problem reported earlier.
  g_refreshPending.store(false);
  TMRVU_ReportIndexerDatabaseProblem("");
  return StartIndexer();
}

bool IndexerRefreshPending() { return g_refreshPending.load(); }

// --- Seams ---------------------------------------------------------------------------------

lumo::Clock& TMRVP_Clock() {
  lumo::Clock* c = g_clock.load();
  return c ? *c : lumo::SystemClock();
}

// The clock is not owned: it must outlive its use here, and null brings back the system clock.
void TMRVP_SetClock(lumo::Clock* clock) { g_clock.store(clock); }

void TMRVP_SetTreeRemover(TMRVP_TreeRemover remover) {
  std::lock_guard<std::mutex> g(g_lock);
  // An empty function brings back RealRemoveTree.
  g_remover = std::move(remover);
}

void TMRVP_SetUriLauncher(TMRVP_UriLauncher launcher) {
  std::lock_guard<std::mutex> g(g_lock);
  // An empty function brings back the desktop's own launcher.
  g_launcher = std::move(launcher);
}
