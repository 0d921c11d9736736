/*
 * Keeps the records that other programs read about this installation and looks after the folder of
 * printed PDFs. WriteInstallRecords fills the settings file and RegisterLinkHandler writes a
 * desktop entry, both comparing first so that an unchanged start writes nothing. WaitingPrintsLink
 * turns the finished PDFs of a folder into one link, and ClearPrintLeftovers deletes abandoned job
 * files under a lock. The functions share no state in memory, only what is on disk.
 */
#include "shell/core/InstallRecords.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/SettingsFile.h"
#include "port/ProcessWatch.h"
#include "port/System.h"

namespace lumo::shell {
namespace {

std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// An Exec argument is quoted only when it holds a reserved character: openers that split the
// line at blanks (xdg-open's generic mode) take quotes as part of the program's name. Inside
// quotes ", `, $ and \ are escaped; a % is doubled anywhere (it starts a field code); the
// entry's value then escapes each backslash once more.
std::string QuotedExecArgument(const std::string& path) {
  // The percent sign is not in this list: /opt/100% becomes /opt/100%% and gets no quotes.
  static const std::string kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string argument;
  const bool quote = path.find_first_of(kReserved) != std::string::npos;
  if (quote) argument += '"';
  for (char c : path) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
    if (c == '%') argument += '%';
    argument += c;
  }
  if (quote) argument += '"';
  std::string value;
  // The path /opt/a$b has by now become "/opt/a\$b" with its quotes, and it leaves here as
  // "/opt/a\\$b".
  for (char c : argument) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // An empty PATH element would mean the current folder; skipping it keeps a program there from
    // being picked up.
    if (folder.empty()) continue;
    std::string candidate = WithSlash(folder) + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

bool WriteWhole(const std::string& path, const std::string& text) {
  // The text goes to a file beside the target, and the rename then replaces the target in one
  // step: a reader meets the old text or the new one, not half of it. The inner block closes the
  // stream before the rename.
  std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!(out << text) || !out.flush()) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// A file that cannot be opened reads as empty text, which RegisterLinkHandler takes for a changed
// entry.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

bool WriteInstallRecords(const std::string& programFolder, const std::string& printedFolder) {
  if (programFolder.empty()) return false;
  const std::string folder = WithSlash(programFolder);
  // Each write below stands to the left of "&& ok", so a failed one does not keep the later ones
  // from being tried.
  bool ok = true;
  if (TMRVP::ReadSetting(kInstallKey, "Install_Dir") != folder)
    ok = TMRVP::WriteSetting(kInstallKey, "Install_Dir", folder) && ok;
  if (!printedFolder.empty() &&
      TMRVP::ReadSetting(kInstallKey, kPrintedFolderRecord) != printedFolder)
    ok = TMRVP::WriteSetting(kInstallKey, kPrintedFolderRecord, printedFolder) && ok;
  if (TMRVP::ReadSettingNumber(kInstallKey, "SupportsTmbook") != 1u)
    ok = TMRVP::WriteSettingNumber(kInstallKey, "SupportsTmbook", 1) && ok;
  return ok;
}

std::string WaitingPrintsLink(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be opened yields no names, and the link stays empty.
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A PDF still being written has a leading dot until it is whole.
    std::error_code type;
    if (name.empty() || name[0] == '.' || !it->is_regular_file(type)) continue;
    if (name.size() < 5 || strcasecmp(name.c_str() + name.size() - 4, ".pdf") != 0) continue;
    names.push_back(name);
  }
  // A directory is listed in no particular order; sorting makes the link the same for the same
  // files.
  std::sort(names.begin(), names.end());
  static const char* kHex = "0123456789ABCDEF";
  std::string link;
  for (const std::string& name : names) {
    link += link.empty() ? "tmbook:print?file=" : "&file=";
    // The slashes of the path stay as they are and bytes outside the plain set become two hex
    // digits: /p/My Notes.pdf gives /p/My%20Notes.pdf.
    for (unsigned char c : WithSlash(folder) + name) {
      if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
        link += static_cast<char>(c);
      } else {
        link += '%';
        link += kHex[c >> 4];
        link += kHex[c & 0xF];
      }
    }
  }
  return link;
}

int ClearPrintLeftovers(const std::string& folder) {
  if (folder.empty()) return 0;
  int lock = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock < 0) return 0;
  int removed = 0;
  // The lock is not waited for: while another process holds one, nothing is removed and the result
  // is 0.
  if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
    namespace fs = std::filesystem;
    // Gathered before anything is removed, so that the folder does not change under the iterator.
    std::vector<fs::path> leftovers;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code type;
      // This is the type of the entry itself, not of a link's target, so a link with a matching
      // name is left alone.
      const auto status = it->symlink_status(type);
      // The two fixed parts make up 8 characters, so something must stand between them: .job-7.ps
      // counts, .job-.ps does not.
      const bool copy = name.rfind(".job-", 0) == 0 && name.size() > 8 &&
                        name.compare(name.size() - 3, 3, ".ps") == 0 && fs::is_regular_file(status);
      const bool work = name.rfind(".lumoprint-", 0) == 0 && fs::is_directory(status);
      if (!type && (copy || work)) leftovers.push_back(it->path());
    }
    for (const auto& path : leftovers) {
      std::error_code gone;
      // remove_all also counts what it deletes inside a folder; here a whole work folder adds 1.
      if (fs::remove_all(path, gone) > 0 && !gone) ++removed;
    }
    ::flock(lock, LOCK_UN);
  }
  ::close(lock);
  return removed;
}

std::string UserApplicationsFolder() {
  std::string data;
  // A relative value is treated as unset, since the result would otherwise depend on the current
  // folder.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    data = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    data = WithSlash(home) + ".local/share";
  } else {
    return {};
  }
  return WithSlash(data) + "applications/";
}

bool RegisterLinkHandler(const std::string& programFolder) {
  const std::string handler = WithSlash(programFolder) + "TmUrlProtocolHandler";
  const std::string applications = UserApplicationsFolder();
  // Checked before anything is written, so the desktop is not pointed at a handler that cannot be
  // run.
  if (programFolder.empty() || applications.empty() || access(handler.c_str(), X_OK) != 0)
    return false;
  // A line break would end the Exec line and start a key of the folder's choosing.
  if (handler.find_first_of("\r\n") != std::string::npos) return false;
  std::error_code ec;
  // The error is not looked at here: without the folder WriteWhole fails, and that gives false.
  std::filesystem::create_directories(applications, ec);
  const std::string entry = applications + kLinkHandlerDesktopFile;
  const std::string text = "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=LumoStudy link handler\n"
                           "Exec=" +
                           QuotedExecArgument(handler) +
                           " %u\n"
                           "MimeType=x-scheme-handler/tmbook;\n"
                           "NoDisplay=true\n"
                           "Terminal=false\n";
  // Registered again only when the entry changed (first start, or the program moved).
  if (ReadWhole(entry) == text) return true;
  if (!WriteWhole(entry, text)) return false;
  std::string xdgMime = FindOnPath("xdg-mime");
  if (xdgMime.empty()) return true;  // the entry alone is found by desktops that scan MimeType
  pid_t pid = lumo::port::SpawnProgram(
      xdgMime, {xdgMime, "default", kLinkHandlerDesktopFile, "x-scheme-handler/tmbook"});
  // Success needs a child that started and that exited with 0.
  return pid > 0 && lumo::port::WaitForChildExit(pid) == 0;
}

}  // namespace lumo::shell
