// LumoStudyPrint: run by the capture queue once per print job.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/LogPlaces.h"
#include "platform/Platform.h"
#include "platform/SettingsFile.h"
#include "port/UserProcess.h"
#include "printcapture/PrintCapture.h"
#include "printcapture/SettingsInstallRecords.h"

using namespace lumo::printcapture;

int main(int argc, char** argv) {
  std::string exe = OwnExecutablePath();
  std::string settingsFolder;
  if (!exe.empty()) {
    std::filesystem::path p(exe);
    settingsFolder = p.parent_path().string() + "/Settings/";
  }
  // Where the main program's support bundle looks for it.
  std::string logPath = TMRVP_GetLogPlace(TMRVP_LogPlace::kPrintCaptureLog);
  if (!logPath.empty()) TMRVP_CreateDirectoryTree(TMRVP_GetFolderOfPath(logPath));
  SimpleFileLog& log = ProcessLog();
  log.open(logPath);

  // The queue passes the spool file, the user and the orientation as three arguments.
  std::string commandLine =
      argc > 1 ? JoinAsQuotedCommandLine(std::vector<std::string>(argv + 1, argv + argc)) : "";

  // The install records are those of the user who printed, in that user's settings file.
  SystemUsers users;
  const uid_t self = lumo::port::EffectiveUserId();
  std::string settingsFile = TMRVP::SettingsFilePath();
  auto printing = users.Find(ParseJobCommandLine(commandLine).userName);
  if (printing && printing->uid != self) settingsFile = TMRVP::SettingsFilePathIn(printing->home);
  auto records = OpenInstallRecords(settingsFile);

  MainProgramChannel channel;
  CaptureContext context;
  context.records = records.get();
  context.settingsFolder = settingsFolder;
  context.handover.users = &users;
  context.handover.channel = &channel;
  context.handover.selfUid = self;
  context.log = &log;
  int rc = PrintCaptureMain(commandLine, context);
  return rc == 0 ? 0 : 255;
}
