// Where each program of the installation keeps its log. The programs open their logs through
// this table and the support bundle reads them from it, so the two cannot drift apart.
#pragma once

#include <string>

enum class TMRVP_LogPlace {
  kClientLog,           // the client library's log in the main program's logs folder
  kEarlyLog,            // the UI process's early log
  kWebProcessEarlyLog,  // the web process's early log
  kIndexerEarlyLog,     // the indexer's early log
  kIndexerClientLog,    // the indexer's client log in the indices folder
  kUrlHandlerLog,       // TmUrlProtocolHandler, in the user's cache folder
  kKitLog,              // the rendering kit's log in the temporary folder
  kPrintCaptureLog,     // LumoStudyPrint, in the program's "Normalizer" folder
};

// The path of that log for the current user and program folder; empty when it has none.
std::string TMRVP_GetLogPlace(TMRVP_LogPlace place);

// The file of crash records not yet reported (beside the early logs): one line per crash,
// written by the crash handler and reported by the next start of the main program's core.
std::string TMRVP_GetPendingCrashReportsPath();
