// LumoStudyPrint: run by the capture queue once per print job.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/LogPlaces.h"
#include "platform/Platform.h"
#include "platform/SettingsFile.h"
#include "port/File.h"
#include "port/UserProcess.h"
#include "printcapture/PrintCapture.h"
#include "printcapture/SettingsInstallRecords.h"

using namespace lumo::printcapture;

namespace {

// The queue shows these lines to whoever looks at the job ("INFO:", "WARNING:", "ERROR:" as
// CUPS reads a backend's standard error).
void Tell(SimpleFileLog& log, const char* kind, const std::string& text) {
  log.line(text);
  std::fprintf(stderr, "%s: %s\n", kind, text.c_str());
  std::fflush(stderr);
}

// Copies the spool job into the printed folder under a hidden name (the user's own file, 0600);
// empty on failure, with errno telling why.
std::string CopyIntoFolder(int from, const std::string& folder, const std::string& stem) {
  std::string name = folder + "." + stem + "-XXXXXX.ps";
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  int to = mkstemps(path.data(), 3);
  if (to < 0) return {};
  char buffer[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = read(from, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      ok = false;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = write(to, buffer + done, static_cast<size_t>(n - done));
      if (w <= 0)
        ok = false;
      else
        done += w;
    }
    if (!ok) break;
  }
  int error = ok ? 0 : errno;
  if (close(to) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    unlink(path.data());
    errno = error;
    return {};
  }
  return path.data();
}

}  // namespace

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

  // Read once: the job goes on as this record, its arguments never rejoined into one text.
  JobArguments job =
      JobArgumentsFromArgv(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));

  SystemUsers users;
  const uid_t self = lumo::port::EffectiveUserId();
  MainProgramChannel channel;
  CaptureContext context;
  context.settingsFolder = settingsFolder;
  context.handover.users = &users;
  context.handover.channel = &channel;
  context.log = &log;

  // The PDF belongs in the printing user's own folders, written as that user: the queue runs
  // this program as root (or as its own user, who can do neither) in a spool folder the user
  // cannot enter. Only the spool file is opened before the change.
  auto printing = job.outputFile.empty() ? std::nullopt : users.Find(job.userName);
  bool changedUser = false;
  int spool = -1;
  if (printing && printing->uid != self) {
    if (self != 0 || printing->uid == 0) {
      Tell(
          log, "ERROR",
          "The print job of " + printing->name + " cannot reach that user's folders: " +
              "the queue runs its backend as another user (install the backend with mode 0700, so " +
              "that CUPS runs it as root)");
      return 255;
    }
    spool = open(job.inputFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (spool < 0) {
      Tell(log, "ERROR", "The spooled job cannot be read: " + std::string(std::strerror(errno)));
      return 255;
    }
    if (int error = lumo::port::BecomeUser(*printing); error != 0) {
      Tell(log, "ERROR", "Cannot act as " + printing->name + ": " + std::strerror(error));
      return 255;
    }
    changedUser = true;
    // The queue runs outside the user's session, where the program cannot be started: on this
    // platform the PDF then waits in the user's printed folder and the next start imports it.
    context.handover.mayStart = false;
  }
  context.handover.selfUid = lumo::port::EffectiveUserId();

  auto records = OpenInstallRecords(TMRVP::SettingsFilePath());
  context.records = records.get();
  std::string madePdf;
  context.madePdf = &madePdf;
  std::string problem;
  context.problem = &problem;
  auto printedFolder = printing ? ReadPrintedFolder(*records) : std::nullopt;
  std::string copy;
  if (printedFolder) {
    std::error_code ec;
    std::filesystem::create_directories(*printedFolder, ec);
    // Held while the job runs: the program's start clears what a job that ended half-way left
    // in the folder only when no job holds it. Released at exit.
    int folderLock = open(printedFolder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderLock >= 0) flock(folderLock, LOCK_SH);
    if (spool < 0) spool = open(job.inputFile.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string stem = std::filesystem::path(job.inputFile).stem().string();
    copy = spool < 0 ? std::string() : CopyIntoFolder(spool, *printedFolder, stem);
    if (copy.empty()) {
      const int error = errno;
      Tell(log, "ERROR",
           lumo::port::IsDiskFull(error) ? lumo::port::DiskFullText(*printedFolder)
                                         : "The print job cannot be written to " + *printedFolder +
                                               ": " + std::strerror(error));
      return 255;
    }
    // Our own spool file goes once its copy is whole; the queue's stays the queue's to delete.
    if (!changedUser) unlink(job.inputFile.c_str());
    job = WithSpoolFile(job, copy);
    context.publishAs = *printedFolder + stem + ".pdf";
  } else if (changedUser) {
    Tell(log, "ERROR",
         "LumoStudy has not run as " + printing->name +
             " yet: there is no folder to put the PDF in");
    return 255;
  }
  if (spool >= 0) close(spool);

  int rc = PrintCaptureMain(job, context);
  if (rc == 0) {
    Tell(log, "INFO", "LumoStudy received " + madePdf);
    return 0;
  }
  if (rc == kPdfWaits) {
    // A warning, so that the finished job keeps it: the user has to start the program.
    Tell(log, "WARNING",
         "LumoStudy does not run: " + madePdf + " waits, and is imported when LumoStudy starts");
    return 3;
  }
  // Nothing retries the copy of a job that failed: the queue keeps its own.
  if (!copy.empty()) unlink(copy.c_str());
  Tell(log, "ERROR",
       !problem.empty()  ? problem
       : madePdf.empty() ? std::string("The print job could not be made into a PDF")
                         : "LumoStudy did not receive " + madePdf);
  return 255;
}
