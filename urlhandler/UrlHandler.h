// TmUrlProtocolHandler: finds an installed program of the family that takes tmbook: links and
// starts it with the link.
#pragma once

#include <string>
#include <vector>

#include "printcapture/InstallRecords.h"
#include "printcapture/SimpleFileLog.h"

namespace lumo::urlhandler {

inline constexpr const char* kSchemePrefix = "tmbook:";
inline constexpr const char* kLogFileName = "TmUrlProtocolHandlerLog.txt";

struct ProductRow {
  const char* key;      // below "Software/"
  const char* program;  // the program file in the install folder
};

// The log file in the user's cache folder ($XDG_CACHE_HOME, else ~/.cache), below the
// company folder, which is made private when missing: the program's own folder is not the
// user's to write. Empty when there is no home.
std::string UserLogPath();

// Searched in this order; the main program first.
const std::vector<ProductRow>& ProductTable();

// The program path of the first row that supports the scheme and names its folder; empty when none.
std::string FindProductProgram(const printcapture::InstallRecords& records,
                               printcapture::SimpleFileLog& log);

// The whole run; the exit code (0 when the product program was started, 1 otherwise).
// The link reaches the program as exactly one argument, unchanged.
int UrlHandlerMain(const std::string& commandLine, const printcapture::InstallRecords& records,
                   printcapture::SimpleFileLog& log);

}  // namespace lumo::urlhandler
