// TmIndexerApp: started by the main program with its process id as the only argument.
#include <string>

#include "foundation/EarlyLog.h"
#include "indexer/IndexerClientWrappers.h"
#include "indexer/IndexerProgram.h"
#include "platform/CrashHandler.h"
#include "platform/LogPlaces.h"
#include "port/ProcessWatch.h"

int main(int argc, char** argv) {
  // The indexer runs beside the main program: its own early log, and its crashes recorded.
  std::string early = TMRVP_GetLogPlace(TMRVP_LogPlace::kIndexerEarlyLog);
  if (!early.empty()) EarlyLog_Open(early);
  TMRVP::InstallCrashHandler("001", std::string(), early);
  std::string commandLine = argc > 1 ? argv[1] : "";
  TmIndexer::SetIndexerClientLibrary(&TmIndexer::SharedIndexerClientLibrary());
  TmIndexer::RunIndexerProgram(commandLine);
  // The process always ends here with code 0, whatever is still running.
  lumo::port::TerminateCurrentProcess(0);
}
