/*
 * Takes a link from the command line to a started program. UrlHandlerMain checks the prefix, has
 * FindProductProgram build a path from the install records, and passes that path and the link to
 * port::StartProgram. Both write to a log that the caller has opened, normally at the path
 * UserLogPath prepares.
 */
#include "urlhandler/UrlHandler.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "foundation/Log.h"
#include "platform/LogPlaces.h"
#include "port/File.h"
#include "port/UserProcess.h"

namespace lumo::urlhandler {

using printcapture::InstallValue;

std::string UserLogPath() {
  std::string path = TMRVP_GetLogPlace(TMRVP_LogPlace::kUrlHandlerLog);
  if (path.empty()) return {};
  // The cache folder and the company folder below it, private when made here; the log is the
  // user's alone, as every log of the programs is.
  port::MakePrivateFolders(path.substr(0, path.rfind('/')));
  port::KeepFileToOwner(path, true);
  return path;
}

// Built on the first call and kept for the whole run, so the reference stays valid. Three rows
// share one program name and differ only in key.
const std::vector<ProductRow>& ProductTable() {
  static const std::vector<ProductRow> rows = {
      {"Tallmark/LUMOstudy", "LumoStudy"},
      {"Tallmark/TMPagewell", "TMPgwell"},
      {"Tallmark/KorvanPagewell", "TMPgwell"},
      {"TM/TMPagewell", "TMPgwell"},
  };
  return rows;
}

std::string FindProductProgram(const printcapture::InstallRecords& records,
                               printcapture::SimpleFileLog& log) {
  for (const auto& row : ProductTable()) {
    std::string key = std::string("Software/") + row.key;
    // An absent key leaves no log line.
    if (!records.HasKey(key)) continue;
    log.line("Checking subkey: " + key);
    auto supports = records.Read(key, "SupportsTmbook");
    // The number is held as four raw bytes, and any nonzero value counts: 7 passes, zero or a
    // two-byte value moves on to the next row.
    if (!supports || supports->kind != InstallValue::Kind::Dword || supports->bytes.size() != 4 ||
        supports->bytes == std::string(4, '\0'))
      continue;
    log.line("Supports tmbook");
    auto folder = records.Read(key, "Install_Dir");
    if (!folder || folder->kind != InstallValue::Kind::String || folder->bytes.empty()) continue;
    std::string dir = folder->bytes.substr(0, folder->bytes.find('\0'));
    log.line("Install dir: " + dir);
    std::string path = dir;
    // "/opt/lumo" and "/opt/lumo/" both give "/opt/lumo/LumoStudy". Whether the file exists is
    // first seen when it is started, and later rows are not tried then.
    if (path.empty() || path.back() != '/') path += '/';
    path += row.program;
    log.line("Path to use: " + path);
    return path;
  }
  return {};
}

int UrlHandlerMain(const std::string& commandLine, const printcapture::InstallRecords& records,
                   printcapture::SimpleFileLog& log) {
  // A link may be 1 MiB long: the log keeps its start and its length.
  const std::string shown = TMUtil::LogExcerpt(commandLine);
  log.line("Command line: " + shown);
  // Case matters, and a text shorter than the prefix, such as "tmbook", compares unequal.
  if (commandLine.compare(0, std::strlen(kSchemePrefix), kSchemePrefix) != 0) return 1;
  std::string program = FindProductProgram(records, log);
  if (program.empty()) return 1;
  log.line("Calling ShellExecuteExA: " + program + " " + shown);
  // The full link goes in as one list element, so its spaces and quotes split nothing; the excerpt
  // serves the log only.
  auto started = port::StartProgram(program, {program, commandLine}, port::CurrentEnvironment());
  if (started.started) return 0;
  log.beginLine()
      .writeText("ShellExecuteExA failed: GetLastError() = ")
      .writeNumber(started.error)
      .endLine();
  return 1;
}

}  // namespace lumo::urlhandler
