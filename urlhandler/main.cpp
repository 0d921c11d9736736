// TmUrlProtocolHandler: the registered handler of tmbook: links.
#include <filesystem>
#include <string>

#include "printcapture/SettingsInstallRecords.h"
#include "urlhandler/UrlHandler.h"

using namespace lumo;

int main(int argc, char** argv) {
  std::string exe = printcapture::OwnExecutablePath();
  printcapture::SimpleFileLog& log = printcapture::ProcessLog();
  if (!exe.empty())
    log.open(std::filesystem::path(exe).parent_path().string() + "/" + urlhandler::kLogFileName);
  // The desktop passes the link as one argument (Exec=... %u).
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += argv[i];
  }
  auto records = printcapture::OpenInstallRecords();
  return urlhandler::UrlHandlerMain(commandLine, *records, log);
}
