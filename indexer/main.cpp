// TmIndexerApp: started by the main program with its process id as the only argument.
#include <string>

#include "indexer/IndexerClientWrappers.h"
#include "indexer/IndexerProgram.h"
#include "port/ProcessWatch.h"

int main(int argc, char** argv) {
  std::string commandLine = argc > 1 ? argv[1] : "";
  TmIndexer::SetIndexerClientLibrary(&TmIndexer::SharedIndexerClientLibrary());
  TmIndexer::RunIndexerProgram(commandLine);
  // The process always ends here with code 0, whatever is still running.
  lumo::port::TerminateCurrentProcess(0);
}
