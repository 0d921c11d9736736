// The print-capture program's job: parse its command line, convert the spooled PostScript job
// to PDF through Ghostscript and hand the PDF to the printing user's main program.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "printcapture/InstallRecords.h"
#include "port/Clock.h"
#include "port/UserProcess.h"
#include "printcapture/SimpleFileLog.h"

namespace lumo::printcapture {

using port::StartResult;
using port::UserIdentity;

inline constexpr const char* kMainProgramFile = "LumoStudy";
inline constexpr const char* kJobOptionsFile = "High Quality Print.joboptions";
inline constexpr size_t kJobOptionsMax = 0x20000;

// One print job as the program's arguments name it, each argument taken as written (a title may
// hold quotes, backslashes and blanks).
struct JobArguments {
  std::string inputFile;
  std::string userName;
  std::string orientation;
  std::string outputFile;
  // Given by the queue in its own form only.
  std::string jobId;
  std::string title;
  std::string copies;
  std::string options;
  // The arguments as one line for the log, each in double quotes.
  std::string commandLine;
};

// The job of the program's arguments (the program's name not among them), in one of two forms:
//   spool-file user orientation
//   job-id user title copies options spool-file   (as the queue runs its backends)
// In the queue's form the orientation is "landscape" when the options ask for it, else
// "portrait". Any other count, an empty argument of the first form, an empty user or file or a
// job id that is no number leaves all empty. The output file is set only when the user name is
// given and the input file exists.
JobArguments JobArgumentsFromArgv(const std::vector<std::string>& args);

// The job with its spool file replaced by a copy of it (the PDF goes beside the copy).
JobArguments WithSpoolFile(JobArguments job, const std::string& spoolFile);

// The input path with its extension replaced by ".pdf" (appended when there is none).
std::string PdfPathFor(const std::string& inputFile);

// Each argument in double quotes, separated by blanks: how the log shows a command line.
std::string JoinAsQuotedCommandLine(const std::vector<std::string>& args);

// Percent-escapes a path for the "file=" value of a print link (UTF-8 bytes, blanks, "%" and
// every character that could end the value or the link).
std::string EscapeLinkPath(const std::string& path);

// --- hand-over ---

class UserDirectory {
 public:
  virtual ~UserDirectory() = default;
  // The account whose name equals name without regard to case.
  virtual std::optional<UserIdentity> Find(const std::string& name) const = 0;
};

// The system's account database.
class SystemUsers : public UserDirectory {
 public:
  std::optional<UserIdentity> Find(const std::string& name) const override;
};

// Hands a link to the main program the user already runs (its message channel in that user's
// runtime folder, peer-checked). False when no such program took it.
class LinkChannel {
 public:
  virtual ~LinkChannel() = default;
  virtual bool Deliver(const UserIdentity& user, const std::string& link) = 0;
};

// The channel of the main program the current user runs; other users' programs are reached by
// starting the program as them, which hands the link on to their running instance.
class MainProgramChannel : public LinkChannel {
 public:
  bool Deliver(const UserIdentity& user, const std::string& link) override;
};

struct Handover {
  const UserDirectory* users = nullptr;
  LinkChannel* channel = nullptr;  // may be null
  uid_t selfUid = 0;
  // False where no program can be shown: run by the queue as the user, outside the session.
  bool mayStart = true;
  lumo::Clock* clock = nullptr;  // null: the system clock
};

// How long a started main program is watched: one that ends with a failure within it (it could
// not reach the user's display, say) did not take the link.
inline constexpr std::chrono::seconds kStartWatch{15};

// Gets the link to the user's main program: through its channel when it runs, else by starting
// programPath, as the current user when that is the user, or as the user when running as root.
// 0 when a main program received the link, 1 when none runs and none may be started, -1
// otherwise (also when the started program ends with a failure while it is watched: the PDF
// stays where it is and the job is reported failed).
int StartMainProgramForPrint(const std::string& link, const std::string& userName,
                             const std::string& programPath, const Handover& handover,
                             SimpleFileLog& log);

// --- conversion ---

struct CaptureContext {
  const InstallRecords* records = nullptr;
  std::string settingsFolder;  // the "Settings/" folder beside the executable
  Handover handover;
  SimpleFileLog* log = nullptr;
  // When set, the whole PDF is renamed to this path (or the first free "name-N.pdf" beside it)
  // before the link is made: a PDF waiting in the printed folder is never a half-written one.
  std::string publishAs;
  std::string* madePdf = nullptr;  // receives the PDF's final path when it was made
  std::string* problem =
      nullptr;  // receives what the user reads when the job failed for a known reason
};

// The record naming the folder where the printing user's program takes its printed PDFs.
inline constexpr const char* kPrintedFolderRecord = "Printed_Dir";
// That folder (absolute, ending in "/"), when the user's program recorded one.
std::optional<std::string> ReadPrintedFolder(const InstallRecords& records);

// The path for a new file folder + stem + extension, or stem-2, stem-3... when taken; empty
// after 1,000.
std::string FreeFilePath(const std::string& folder, const std::string& stem,
                         const std::string& extension);

inline constexpr int kPdfWaits = 1;

// Converts inputFile to outputFile; 0 when the PDF was made and a main program received the link,
// kPdfWaits when the PDF was published and no program took it (it waits for the next start),
// -1 otherwise. The spool file is deleted only once the PDF is in place.
int ConvertSpoolFileToPdf(const JobArguments& job, const CaptureContext& context);

// The whole job: log, conversion. Returns the exit code.
int PrintCaptureMain(const JobArguments& job, const CaptureContext& context);

}  // namespace lumo::printcapture
