// TmUrlProtocolHandler: the registered handler of tmbook: links.
#include <string>

#include "printcapture/SettingsInstallRecords.h"
#include "urlhandler/UrlHandler.h"

using namespace lumo;

int main(int argc, char** argv) {
  printcapture::SimpleFileLog& log = printcapture::ProcessLog();
  log.open(urlhandler::UserLogPath());
  // The desktop passes the link as one argument (Exec=... %u).
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += argv[i];
  }
  auto records = printcapture::OpenInstallRecords();
  return urlhandler::UrlHandlerMain(commandLine, *records, log);
}
