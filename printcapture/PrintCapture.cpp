/*
 * Turns one spooled print job into a PDF and gets a link to that PDF to the printing user's main
 * program. JobArgumentsFromArgv builds the job and WithSpoolFile can swap in a copied spool file;
 * PrintCaptureMain logs the job and ConvertSpoolFileToPdf converts it, deletes the spool file,
 * publishes the PDF when asked and passes the link to StartMainProgramForPrint. An empty
 * outputFile marks a job that cannot be converted and stops it before any work. The link holds the
 * PDF's final path, so publishing has to come before the hand-over.
 */
#include "printcapture/PrintCapture.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <sys/wait.h>

#include "platform/MessageChannel.h"
#include "port/File.h"
#include "printcapture/GhostscriptJob.h"

namespace lumo::printcapture {

namespace fs = std::filesystem;

std::string PdfPathFor(const std::string& inputFile) {
  size_t slash = inputFile.rfind('/');
  size_t dot = inputFile.rfind('.');
  // A dot before the last slash belongs to a folder name, so "/spool.d/job7" becomes
  // "/spool.d/job7.pdf" and not "/spool.pdf", while "/spool/job7.ps" becomes "/spool/job7.pdf".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return inputFile + ".pdf";
  return inputFile.substr(0, dot) + ".pdf";
}

namespace {

bool IsNumber(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The queue's options are blank-separated name=value pairs (or bare names).
std::string OrientationOf(const std::string& options) {
  // The added blanks let the first and last option match as whole words too: "landscape" alone is
  // found, "nolandscape" is not, and "orientation-requested=3" falls through to portrait.
  const std::string padded = " " + options + " ";
  for (const char* landscape : {" orientation-requested=4 ", " landscape "})
    if (padded.find(landscape) != std::string::npos) return "landscape";
  return "portrait";
}

}  // namespace

JobArguments JobArgumentsFromArgv(const std::vector<std::string>& args) {
  JobArguments job;
  // Set before any check, so a rejected job still carries its command line for the log.
  job.commandLine = JoinAsQuotedCommandLine(args);
  if (args.size() == 3) {
    for (const auto& arg : args)
      if (arg.empty()) return job;
    job.inputFile = args[0];
    job.userName = args[1];
    job.orientation = args[2];
  } else if (args.size() == 6) {
    // Title, copies and options may be empty here; only the job id, the user and the file are
    // required. The checks come before the first assignment, so a rejected job is never half
    // filled.
    if (!IsNumber(args[0]) || args[1].empty() || args[5].empty()) return job;
    job.jobId = args[0];
    job.userName = args[1];
    job.title = args[2];
    job.copies = args[3];
    job.options = args[4];
    job.inputFile = args[5];
    job.orientation = OrientationOf(job.options);
  } else {
    return job;
  }
  // The error_code overload does not throw: a file that cannot be examined counts as missing, and
  // the output path stays empty.
  std::error_code ec;
  if (!job.userName.empty() && !job.inputFile.empty() && fs::exists(job.inputFile, ec))
    job.outputFile = PdfPathFor(job.inputFile);
  return job;
}

JobArguments WithSpoolFile(JobArguments job, const std::string& spoolFile) {
  job.inputFile = spoolFile;
  // Only the queue's form sets jobId, so it tells which of the two argument orders to rebuild for
  // the log.
  job.commandLine = job.jobId.empty()
                        ? JoinAsQuotedCommandLine({job.inputFile, job.userName, job.orientation})
                        : JoinAsQuotedCommandLine({job.jobId, job.userName, job.title, job.copies,
                                                   job.options, job.inputFile});
  std::error_code ec;
  // Worked out afresh for the new file; a path left over from the old spool file would put the PDF
  // in the wrong folder.
  job.outputFile =
      !job.userName.empty() && fs::exists(spoolFile, ec) ? PdfPathFor(spoolFile) : std::string();
  return job;
}

std::string JoinAsQuotedCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += '"' + args[i] + '"';
  }
  return out;
}

std::string EscapeLinkPath(const std::string& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because isalnum and the table index need values of 0 to 255. A
  // blank (0x20) becomes "%20", and a two-byte UTF-8 character such as C3 A9 becomes "%C3%A9".
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~' || c == ':') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::optional<std::string> ReadInstallFolder(const InstallRecords& records,
                                             const std::string& key) {
  if (!records.HasKey(key)) return std::nullopt;
  auto value = records.Read(key, "Install_Dir");
  if (!value || value->kind != InstallValue::Kind::String) return std::nullopt;
  // The stored bytes may include a terminating zero; the text ends at the first one. Without one,
  // find gives npos and substr keeps everything.
  std::string folder = value->bytes.substr(0, value->bytes.find('\0'));
  if (folder.empty()) return std::nullopt;
  if (folder.back() != '/') folder += '/';
  return folder;
}

std::optional<std::string> ReadPrintedFolder(const InstallRecords& records) {
  if (!records.HasKey(kMainProductKey)) return std::nullopt;
  auto value = records.Read(kMainProductKey, kPrintedFolderRecord);
  if (!value || value->kind != InstallValue::Kind::String) return std::nullopt;
  std::string folder = value->bytes.substr(0, value->bytes.find('\0'));
  // A relative folder is refused, since it would depend on the directory this process happens to
  // run in.
  if (folder.empty() || folder[0] != '/') return std::nullopt;
  if (folder.back() != '/') folder += '/';
  return folder;
}

std::string FreeFilePath(const std::string& folder, const std::string& stem,
                         const std::string& extension) {
  std::error_code ec;
  for (int n = 1; n <= 1000; ++n) {
    std::string path =
        folder + stem + (n == 1 ? std::string() : "-" + std::to_string(n)) + extension;
    // symlink_status looks at the link itself, so a dangling symbolic link also counts as taken.
    // For "Report" and ".pdf" the tries are Report.pdf, Report-2.pdf, Report-3.pdf and so on.
    if (!fs::exists(fs::symlink_status(path, ec))) return path;
  }
  return {};
}

// --- hand-over ---

namespace {

// A clean environment for a program started as another user.
std::vector<std::string> UserEnvironment(const UserIdentity& user) {
  std::vector<std::string> env = {"HOME=" + user.home, "USER=" + user.name, "LOGNAME=" + user.name,
                                  "PATH=/usr/local/bin:/usr/bin:/bin"};
  std::string runtime = port::UserRuntimeFolder(user.uid);
  // Left out when the user has no runtime folder, so the program does not see an empty value.
  if (!runtime.empty()) env.push_back("XDG_RUNTIME_DIR=" + runtime);
  return env;
}

// A program that ends at once with a failure never showed the link; one that ends with 0 handed
// it to a running instance; one still running after the watch has it.
int WatchStartedProgram(pid_t pid, const Handover& handover, SimpleFileLog& log) {
  lumo::Clock& clock = handover.clock ? *handover.clock : lumo::SystemClock();
  const auto deadline = clock.DeadlineAfter(kStartWatch);
  for (;;) {
    int status = 0;
    // WNOHANG makes the call return 0 while the program still runs, so the loop can check the
    // deadline between polls.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
      // A program killed by a signal is logged the way shells report it: signal 11 gives 139.
      int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      log.beginLine()
          .writeText("The main program ended at once with ")
          .writeNumber(code)
          .writeText("; the PDF is kept for another try")
          .endLine();
      return -1;
    }
    if (r < 0) return 0;  // collected elsewhere: nothing more to learn
    if (clock.Now() >= deadline) return 0;
    clock.SleepFor(std::chrono::milliseconds(100));
  }
}

}  // namespace

std::optional<UserIdentity> SystemUsers::Find(const std::string& name) const {
  return port::FindUserNoCase(name);
}

bool MainProgramChannel::Deliver(const UserIdentity& user, const std::string& link) {
  // Both sides must be the same user; for anyone else the caller goes on to start the program as
  // that user.
  if (user.uid != port::EffectiveUserId()) return false;
  return TMRVP::SendChannelMessage(TMRVP::kDefaultMainWindowName, TMRVP::kCommandLineCode,
                                   link + std::string(1, '\0'), nullptr,
                                   5000) == TMRVP::ChannelSendResult::kDelivered;
}

int StartMainProgramForPrint(const std::string& link, const std::string& userName,
                             const std::string& programPath, const Handover& handover,
                             SimpleFileLog& log) {
  // Stays empty without a directory, which then ends the same way as an unknown name.
  std::optional<UserIdentity> user;
  if (handover.users) user = handover.users->Find(userName);
  if (!user) {
    log.line("No account for the user: " + userName);
    return -1;
  }
  log.line("found the right username!");

  // The channel reaches only a program of this process's own user, so handing the link to one
  // that runs starts nothing as anyone.
  if (handover.channel && handover.channel->Deliver(*user, link)) {
    log.line("Link handed to the running main program");
    return 0;
  }
  // Checked ahead of both start branches; otherwise a process running as root would match the
  // selfUid test below and start the program with root's rights.
  if (user->uid == 0) {
    log.line("Refusing to start the main program as root");
    return -1;
  }
  if (!handover.mayStart) {
    log.line("No main program of the user runs, and none can be shown from here");
    return 1;
  }

  // The link is one argument of its own, so no shell or quoting can split it.
  std::vector<std::string> argv = {programPath, link};
  StartResult started;
  // The user's own process passes on its environment, with whatever the session put there; a root
  // process must not leak its own, so the user gets a fresh one.
  if (handover.selfUid == user->uid) {
    started = port::StartProgram(programPath, argv, port::CurrentEnvironment());
  } else if (handover.selfUid == 0) {
    started = port::StartProgramAsUser(*user, programPath, argv, UserEnvironment(*user));
  } else {
    log.line("No rights to start the main program for user " + user->name);
    return -1;
  }
  log.beginLine()
      .writeText("CreateProcessAsUser returned. ")
      .writeNumber(started.started ? 1 : 0)
      .endLine();
  if (!started.started) {
    log.beginLine().writeText("Start failed: ").writeText(std::strerror(started.error)).endLine();
    return -1;
  }
  return WatchStartedProgram(started.pid, handover, log);
}

// --- conversion ---

int ConvertSpoolFileToPdf(const JobArguments& job, const CaptureContext& context) {
  SimpleFileLog& log = *context.log;
  if (job.outputFile.empty()) return -1;
  // Looked up before the conversion, because without the folder there is no program to start; the
  // spool file is then still untouched.
  auto installFolder =
      context.records ? ReadInstallFolder(*context.records, kMainProductKey) : std::nullopt;
  if (!installFolder) {
    log.line("Install_Dir not found");
    return -1;
  }

  std::string options;
  {
    std::ifstream in(context.settingsFolder + kJobOptionsFile, std::ios::binary);
    if (in) {
      // Sized for the largest read, then cut to what arrived: a 5,000-byte file leaves 5,000
      // bytes, and a longer one than kJobOptionsMax (131,072 bytes) is cut there. A missing file
      // leaves the options empty.
      options.resize(kJobOptionsMax);
      in.read(options.data(), static_cast<std::streamsize>(kJobOptionsMax));
      options.resize(static_cast<size_t>(in.gcount()));
    }
  }

  // The job's header names it as the queue's filters wrote it; the queue's own title stands in
  // for a header without one.
  DocumentInfo info = ReadJobInfo(job.inputFile);
  if (info.title.empty()) info.title = job.title;
  GhostscriptResult gs = RunGhostscriptToPdf(job.inputFile, job.outputFile, options, info, log);
  // Reported before the result checks, since those return early and the reason would be lost.
  if (gs.diskFull && context.problem) {
    std::string folder = fs::path(job.outputFile).parent_path().string();
    *context.problem =
        port::DiskFullText(folder.empty() || folder.back() == '/' ? folder : folder + "/");
  }
  if (gs.initResult != 0) {
    log.beginLine()
        .writeText("NormalizerServerInit failed: result=")
        .writeNumber(gs.initResult)
        .endLine();
    return -1;
  }
  // A failed shutdown is only logged; jobResult alone decides whether the PDF counts as made.
  if (gs.exitResult == 0) {
    log.line("NormalizerServerShutdown succeeded");
  } else {
    log.beginLine()
        .writeText("NormalizerServerShutdown failed: result=")
        .writeNumber(gs.exitResult)
        .endLine();
  }
  if (gs.jobResult != 0) {
    log.beginLine()
        .writeText("NormalizerServerRunJob failed: pdfJobResult=")
        .writeNumber(gs.jobResult)
        .endLine();
    return -1;
  }
  log.line("NormalizerServerRunJob succeeded");

  // The PDF is in place: the job can no longer be lost.
  std::error_code removeError;
  // A spool file that stays behind does not fail the job, as the PDF already exists.
  if (!fs::remove(job.inputFile, removeError))
    log.line("Cannot delete the spool file: " + job.inputFile);

  std::string pdf = job.outputFile;
  if (!context.publishAs.empty()) {
    fs::path wanted(context.publishAs);
    // Only the folder and stem of publishAs are used; the extension is always ".pdf".
    std::string published =
        FreeFilePath(wanted.parent_path().string() + "/", wanted.stem().string(), ".pdf");
    std::error_code renamed;
    // The comma expression renames first and then tests the error code, and an empty path skips
    // the rename. A rename cannot cross file systems, so the target must share one with the PDF;
    // on failure the PDF keeps its old path.
    if (published.empty() || (fs::rename(pdf, published, renamed), renamed)) {
      log.line("Cannot publish the PDF as " + context.publishAs + "; it stays as " + pdf);
      return -1;
    }
    pdf = published;
  }
  // Filled in before the hand-over, so the caller learns the path even when no program takes the
  // link.
  if (context.madePdf) *context.madePdf = pdf;

  std::string programPath = *installFolder + kMainProgramFile;
  std::string link = "tmbook:print?file=" + EscapeLinkPath(pdf);
  log.line("TmBookPrintCommand wLumoStudyExePath: " + programPath);
  log.line("TmBookPrintCommand cmdLine: " + link);
  log.line("TmBookPrintCommand wUsername: " + job.userName);
  int handed = StartMainProgramForPrint(link, job.userName, programPath, context.handover, log);
  // A published PDF lies in the user's printed folder, where the program's next start finds it.
  if (handed != 0 && !context.publishAs.empty()) return kPdfWaits;
  // Without publishing, both 1 and -1 from the hand-over end as -1.
  return handed == 0 ? 0 : -1;
}

int PrintCaptureMain(const JobArguments& job, const CaptureContext& context) {
  // The log must not be null: it is used without a check here and in the conversion. The job's
  // fields are written first, so that even a job refused at once leaves a trace of what it asked
  // for.
  SimpleFileLog& log = *context.log;
  log.line("Command line: " + job.commandLine);
  log.line("PDFCreation strFileNameIn: " + job.inputFile);
  log.line("PDFCreation strUserName: " + job.userName);
  log.line("PDFCreation strOrientation: " + job.orientation);
  log.line("PDFCreation strFileNameOut: " + job.outputFile);
  return ConvertSpoolFileToPdf(job, context);
}

}  // namespace lumo::printcapture
