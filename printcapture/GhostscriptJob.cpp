#include "printcapture/GhostscriptJob.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include <ghostscript/iapi.h>
#include <ghostscript/ierrors.h>

namespace lumo::printcapture {

namespace fs = std::filesystem;

namespace {

// Collects the interpreter's output and writes it to the log line by line.
struct OutputSink {
  SimpleFileLog* log;
  std::string pending;

  void Add(const char* text, int length) {
    pending.append(text, static_cast<size_t>(length));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      log->line("gs: " + pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  void Flush() {
    if (!pending.empty()) log->line("gs: " + pending);
    pending.clear();
  }
};

int GSDLLCALL NoInput(void*, char*, int) { return 0; }
int GSDLLCALL ToLog(void* handle, const char* text, int length) {
  static_cast<OutputSink*>(handle)->Add(text, length);
  return length;
}

// "%" in an output file name is a page-number format to the interpreter.
std::string EscapePercent(const std::string& path) {
  std::string out;
  for (char c : path) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
 private:
  const char* name_;
  std::optional<std::string> old_;
};

bool IsFailure(int code) { return code < 0 && code != gs_error_Quit; }

}  // namespace

GhostscriptResult RunGhostscriptToPdf(const std::string& inputFile, const std::string& outputFile,
                                      const std::string& options, SimpleFileLog& log) {
  GhostscriptResult result;
  fs::path out(outputFile);
  std::string folder = out.has_parent_path() ? out.parent_path().string() + "/" : std::string("./");
  std::string pattern = folder + ".lumoprint-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    result.initResult = -errno;
    return result;
  }
  std::string privateFolder = pattern + "/";
  std::string tempPdf = privateFolder + "job.pdf";

  OutputSink sink{&log, {}};
  void* instance = nullptr;
  int rc = gsapi_new_instance(&instance, &sink);
  if (rc < 0) {
    result.initResult = rc;
    std::error_code ec;
    fs::remove_all(privateFolder, ec);
    return result;
  }
  {
    // The interpreter's temporary files go to the private folder, not the current directory.
    ScopedEnv tmp("TMPDIR", privateFolder);
    gsapi_set_stdio_with_handle(instance, NoInput, ToLog, ToLog, &sink);
    gsapi_set_arg_encoding(instance, GS_ARG_ENCODING_UTF8);
    std::vector<std::string> args = {
        "LumoStudyPrint", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dNOPROMPT", "-dQUIET",
        "-sDEVICE=pdfwrite", "-sOutputFile=" + EscapePercent(tempPdf),
        "--permit-file-read=" + inputFile};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    rc = gsapi_init_with_args(instance, static_cast<int>(argv.size()), argv.data());
    if (IsFailure(rc)) {
      result.initResult = rc;
    } else {
      int exitCode = 0;
      int job = 0;
      if (!options.empty()) {
        job = gsapi_run_string(instance, options.c_str(), 0, &exitCode);
        if (IsFailure(job)) log.line("Job options failed to run");
        job = 0;  // the job still runs without options
      }
      job = gsapi_run_file(instance, inputFile.c_str(), 0, &exitCode);
      result.jobResult = IsFailure(job) ? job : 0;
    }
    int exitRc = gsapi_exit(instance);
    result.exitResult = IsFailure(exitRc) ? exitRc : 0;
    gsapi_delete_instance(instance);
    sink.Flush();
  }

  if (result.initResult == 0 && result.jobResult == 0) {
    // pdfwrite finishes the file at exit: without a clean exit the PDF may be cut short.
    std::error_code sizeError;
    if (result.exitResult != 0 || std::filesystem::file_size(tempPdf, sizeError) == 0 || sizeError) {
      result.jobResult = result.exitResult != 0 ? result.exitResult : -1;
    } else if (std::rename(tempPdf.c_str(), outputFile.c_str()) != 0) {
      log.line("Cannot move the PDF into place: " + outputFile);
      result.jobResult = -errno;
    }
  }
  std::error_code ec;
  fs::remove_all(privateFolder, ec);
  return result;
}

}  // namespace lumo::printcapture
