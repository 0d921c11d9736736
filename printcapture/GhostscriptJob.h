// One conversion of a PostScript job to PDF through Ghostscript's library (pdfwrite, -dSAFER).
#pragma once

#include <optional>
#include <string>

#include "printcapture/SimpleFileLog.h"

namespace lumo::printcapture {

struct GhostscriptResult {
  int initResult = 0;  // starting the interpreter
  int jobResult = 0;   // running the job and writing the PDF
  int exitResult = 0;  // stopping the interpreter
  // The PDF could not be written for want of room in its folder.
  bool diskFull = false;
};

// The document's title and author; empty ones are left as the job made them.
struct DocumentInfo {
  std::string title;
  std::string author;
};

// Writes the PDF into a private temporary folder beside outputFile and moves it into place only
// when the whole job succeeded: the interpreter reported no error and the PDF is whole. options
// (PostScript, may be empty) run before the job; info is set after it.
// The interpreter's messages go to the log.
GhostscriptResult RunGhostscriptToPdf(const std::string& inputFile, const std::string& outputFile,
                                      const std::string& options, const DocumentInfo& info,
                                      SimpleFileLog& log);

// The file ends as a PDF whose writer finished it: "%%EOF" after a "startxref" offset that points
// at a cross-reference table or stream inside the file. A PDF cut short fails.
bool IsWholePdf(const std::string& path);

// The text of a header comment of a PostScript job, comment being "%%Title:" or "%%For:" (the
// user who printed): "%%Title: (a \(b\))" gives "a (b)", a text without parentheses is taken as
// it stands; nothing when the header has no such comment.
std::optional<std::string> ReadJobHeader(const std::string& path, const std::string& comment);
// The title and author the job's header names.
DocumentInfo ReadJobInfo(const std::string& path);

// The pdfmark that sets the document's title and author (UTF-8); the texts go as hex strings,
// so nothing in them can be read as PostScript. Empty when both are empty.
std::string DocumentInfoPdfmark(const DocumentInfo& info);

}  // namespace lumo::printcapture
