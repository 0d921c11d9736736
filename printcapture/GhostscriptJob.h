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

// Writes the PDF into a private temporary folder beside outputFile and moves it into place only
// when the whole job succeeded: the interpreter reported no error and the PDF is whole. options
// (PostScript, may be empty) run before the job; a non-empty title becomes the PDF's title.
// The interpreter's messages go to the log.
GhostscriptResult RunGhostscriptToPdf(const std::string& inputFile, const std::string& outputFile,
                                      const std::string& options, const std::string& title,
                                      SimpleFileLog& log);

// The file ends as a PDF whose writer finished it: "%%EOF" after a "startxref" offset that points
// at a cross-reference table or stream inside the file. A PDF cut short fails.
bool IsWholePdf(const std::string& path);

// The title a PostScript job names in its header comments ("%%Title: (a \(b\))" gives "a (b)";
// a title without parentheses is taken as it stands); nothing when it names none.
std::optional<std::string> ReadJobTitle(const std::string& path);

// The pdfmark that makes title (UTF-8) the document's title; the text goes as a hex string, so
// nothing in it can be read as PostScript.
std::string TitlePdfmark(const std::string& title);

}  // namespace lumo::printcapture
