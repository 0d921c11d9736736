// One conversion of a PostScript job to PDF through Ghostscript's library (pdfwrite, -dSAFER).
#pragma once

#include <string>

#include "printcapture/SimpleFileLog.h"

namespace lumo::printcapture {

struct GhostscriptResult {
  int initResult = 0;  // starting the interpreter
  int jobResult = 0;   // running the job and writing the PDF
  int exitResult = 0;  // stopping the interpreter
};

// Writes the PDF into a private temporary folder beside outputFile and moves it into place only
// when the whole job succeeded. options (PostScript, may be empty) run before the job.
// The interpreter's messages go to the log.
GhostscriptResult RunGhostscriptToPdf(const std::string& inputFile, const std::string& outputFile,
                                      const std::string& options, SimpleFileLog& log);

}  // namespace lumo::printcapture
