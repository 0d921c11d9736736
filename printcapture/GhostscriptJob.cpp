#include "printcapture/GhostscriptJob.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include <ghostscript/iapi.h>
#include <ghostscript/ierrors.h>

#include "port/File.h"
#include "port/Text.h"

namespace lumo::printcapture {

namespace fs = std::filesystem;

namespace {

// Collects the interpreter's output and writes it to the log line by line. An error the
// interpreter reports only as a message (a device that cannot be closed, say: its PDF is cut
// short, yet the exit code is 0) still fails the job.
struct OutputSink {
  SimpleFileLog* log;
  std::string folder;  // where the PDF and the interpreter's own files are written
  std::string pending[2];
  bool error = false;
  bool ioError = false;
  bool noRoom = false;  // the folder had no room left when an error was reported

  void Add(int stream, const char* text, int length) {
    std::string& buffer = pending[stream];
    buffer.append(text, static_cast<size_t>(length));
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      Line(stream, buffer.substr(0, nl));
      buffer.erase(0, nl + 1);
    }
  }
  void Line(int stream, const std::string& line) {
    log->line("gs: " + line);
    if (stream == 1 &&
        (line.find("ERROR: ") != std::string::npos || line.rfind("Error: ", 0) == 0)) {
      error = true;
      if (line.find("ioerror") != std::string::npos) ioError = true;
      if (lumo::port::HasNoRoom(folder)) noRoom = true;
    }
  }
  void Flush() {
    for (int stream : {0, 1}) {
      if (!pending[stream].empty()) Line(stream, pending[stream]);
      pending[stream].clear();
    }
  }
};

int GSDLLCALL NoInput(void*, char*, int) { return 0; }
int GSDLLCALL OutToLog(void* handle, const char* text, int length) {
  static_cast<OutputSink*>(handle)->Add(0, text, length);
  return length;
}
int GSDLLCALL ErrToLog(void* handle, const char* text, int length) {
  static_cast<OutputSink*>(handle)->Add(1, text, length);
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
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

bool IsFailure(int code) { return code < 0 && code != gs_error_Quit; }

uint64_t FreeBytes(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return UINT64_MAX;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

uint64_t SizeOf(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

bool IsPdfBlank(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}

// One PostScript string literal from text[at] (the opening parenthesis) with its escapes
// undone; nothing when it is not closed.
std::optional<std::string> PostScriptString(const std::string& text, size_t at) {
  std::string out;
  int depth = 0;
  for (size_t i = at; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      if (++i >= text.size()) return std::nullopt;
      char e = text[i];
      switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case '\n': break;  // a line continued
        default:
          if (e >= '0' && e <= '7') {
            int value = 0;
            for (int n = 0; n < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7'; ++n, ++i)
              value = value * 8 + (text[i] - '0');
            --i;
            out += static_cast<char>(value & 0xFF);
          } else {
            out += e;
          }
      }
      continue;
    }
    if (c == '(') {
      if (depth++ > 0) out += c;
    } else if (c == ')') {
      if (--depth == 0) return out;
      out += c;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

}  // namespace

bool IsWholePdf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0) return false;
  const std::streamoff tailSize = std::min<std::streamoff>(size, 2048);
  std::string tail(static_cast<size_t>(tailSize), '\0');
  in.seekg(size - tailSize);
  if (!in.read(tail.data(), tailSize)) return false;
  size_t end = tail.size();
  while (end > 0 && IsPdfBlank(tail[end - 1])) --end;
  if (end < 5 || tail.compare(end - 5, 5, "%%EOF") != 0) return false;
  size_t start = tail.rfind("startxref", end - 5);
  if (start == std::string::npos) return false;
  size_t i = start + 9;
  while (i < end && IsPdfBlank(tail[i])) ++i;
  if (i >= end || !std::isdigit(static_cast<unsigned char>(tail[i]))) return false;
  uint64_t offset = 0;
  for (; i < end && std::isdigit(static_cast<unsigned char>(tail[i])); ++i) {
    offset = offset * 10 + static_cast<uint64_t>(tail[i] - '0');
    if (offset >= static_cast<uint64_t>(size)) return false;
  }
  std::string head(40, '\0');
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  if (head.rfind("xref", 0) == 0) return true;
  // A cross-reference stream: "n g obj".
  size_t j = 0;
  for (int number = 0; number < 2; ++number) {
    size_t digits = j;
    while (j < head.size() && std::isdigit(static_cast<unsigned char>(head[j]))) ++j;
    if (j == digits) return false;
    size_t blanks = j;
    while (j < head.size() && IsPdfBlank(head[j])) ++j;
    if (j == blanks) return false;
  }
  return head.compare(j, 3, "obj") == 0;
}

std::optional<std::string> ReadJobHeader(const std::string& path, const std::string& comment) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  // The header comments come first; they end at "%%EndComments" or at the first other line.
  for (int n = 0; n < 200 && std::getline(in, line); ++n) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (n == 0 && line.rfind("%!", 0) == 0) continue;
    if (line.rfind("%", 0) != 0 || line.rfind("%%EndComments", 0) == 0) break;
    if (line.rfind(comment, 0) != 0) continue;
    size_t at = line.find_first_not_of(" \t", comment.size());
    if (at == std::string::npos) return std::nullopt;
    if (line[at] == '(') {
      auto text = PostScriptString(line, at);
      if (text && !text->empty()) return text;
      return std::nullopt;
    }
    size_t last = line.find_last_not_of(" \t");
    return line.substr(at, last - at + 1);
  }
  return std::nullopt;
}

DocumentInfo ReadJobInfo(const std::string& path) {
  return {ReadJobHeader(path, "%%Title:").value_or(std::string()),
          ReadJobHeader(path, "%%For:").value_or(std::string())};
}

namespace {

std::string HexText(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  bool ascii = true;
  for (unsigned char c : text)
    if (c >= 0x80) ascii = false;
  std::string hex = "<";
  auto add = [&](unsigned value) {
    hex += kHex[(value >> 4) & 0xF];
    hex += kHex[value & 0xF];
  };
  if (ascii) {
    for (unsigned char c : text) add(c);
  } else {
    // A PDF text string beyond ASCII: UTF-16BE after its byte-order mark.
    add(0xFE), add(0xFF);
    for (char16_t unit : TMRVP_Utf8ToWide(text)) add(unit >> 8), add(unit & 0xFF);
  }
  return hex + ">";
}

}  // namespace

std::string DocumentInfoPdfmark(const DocumentInfo& info) {
  if (info.title.empty() && info.author.empty()) return {};
  std::string mark = "[";
  if (!info.title.empty()) mark += " /Title " + HexText(info.title);
  if (!info.author.empty()) mark += " /Author " + HexText(info.author);
  return mark + " /DOCINFO pdfmark\n";
}

GhostscriptResult RunGhostscriptToPdf(const std::string& inputFile, const std::string& outputFile,
                                      const std::string& options, const DocumentInfo& info,
                                      SimpleFileLog& log) {
  GhostscriptResult result;
  fs::path out(outputFile);
  std::string folder = out.has_parent_path() ? out.parent_path().string() + "/" : std::string("./");
  std::string pattern = folder + ".lumoprint-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    result.initResult = -errno;
    result.diskFull = lumo::port::IsDiskFull(errno);
    return result;
  }
  std::string privateFolder = pattern + "/";
  std::string tempPdf = privateFolder + "job.pdf";

  OutputSink sink{&log, folder};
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
    gsapi_set_stdio_with_handle(instance, NoInput, OutToLog, ErrToLog, &sink);
    gsapi_set_arg_encoding(instance, GS_ARG_ENCODING_UTF8);
    std::vector<std::string> args = {"LumoStudyPrint",
                                     "-dSAFER",
                                     "-dBATCH",
                                     "-dNOPAUSE",
                                     "-dNOPROMPT",
                                     "-dQUIET",
                                     "-sDEVICE=pdfwrite",
                                     "-sOutputFile=" + EscapePercent(tempPdf),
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
        // What the options' errors printed is no error of the job.
        sink.Flush();
        sink.error = sink.ioError = sink.noRoom = false;
      }
      job = gsapi_run_file(instance, inputFile.c_str(), 0, &exitCode);
      // The interpreter's work files are still there: a disk they filled is full now.
      if (IsFailure(job) && lumo::port::HasNoRoom(folder)) sink.noRoom = true;
      const std::string mark = DocumentInfoPdfmark(info);
      if (!IsFailure(job) && !mark.empty()) {
        // The interpreter takes a header's title and user as written, parentheses and all.
        int named = gsapi_run_string(instance, mark.c_str(), 0, &exitCode);
        if (IsFailure(named)) log.line("The job's title could not be set");
      }
      result.jobResult = IsFailure(job) ? job : 0;
    }
    int exitRc = gsapi_exit(instance);
    result.exitResult = IsFailure(exitRc) ? exitRc : 0;
    gsapi_delete_instance(instance);
    sink.Flush();
  }

  bool cut = false;
  if (result.initResult == 0 && result.jobResult == 0) {
    // pdfwrite finishes the file at exit: without a clean exit the PDF may be cut short, and a
    // full disk shows only as the interpreter's message.
    if (result.exitResult != 0) {
      result.jobResult = result.exitResult;
    } else if (sink.error) {
      log.line("The interpreter reported an error: the PDF is not used");
      result.jobResult = sink.ioError ? gs_error_ioerror : -1;
    } else if (!IsWholePdf(tempPdf)) {
      log.line("The PDF was not finished: it is not used");
      cut = true;
      result.jobResult = gs_error_ioerror;
    } else if (std::rename(tempPdf.c_str(), outputFile.c_str()) != 0) {
      const int error = errno;
      log.line("Cannot move the PDF into place: " + outputFile);
      result.jobResult = -error;
      result.diskFull = lumo::port::IsDiskFull(error);
    }
  }
  // A write that failed while the folder had no room, or where it has less room now than the job
  // or the unfinished PDF took: the PDF had no room. (The interpreter removes its work files when
  // it closes the PDF, so by now the disk need not be full.)
  const bool writeFailed = cut || sink.ioError || result.jobResult == gs_error_ioerror ||
                           result.exitResult == gs_error_ioerror ||
                           result.initResult == gs_error_ioerror;
  if (writeFailed && (sink.noRoom || lumo::port::HasNoRoom(folder) ||
                      FreeBytes(folder) < std::max(SizeOf(inputFile), SizeOf(tempPdf))))
    result.diskFull = true;
  std::error_code ec;
  fs::remove_all(privateFolder, ec);
  return result;
}

}  // namespace lumo::printcapture
