// Stand-in for the indexer program in tests: owns the endpoint named by
// LUMO_FAKE_INDEXER_NAME, records its arguments next to LUMO_FAKE_INDEXER_LOG and ends when asked
// to close (or, with LUMO_FAKE_INDEXER_MODE=stubborn, only when its parent is gone). A data
// message of code 99 is answered with its process id.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/MessageChannel.h"

int main(int argc, char** argv) {
  const char* name = getenv("LUMO_FAKE_INDEXER_NAME");
  const char* log = getenv("LUMO_FAKE_INDEXER_LOG");
  const char* mode = getenv("LUMO_FAKE_INDEXER_MODE");
  bool stubborn = mode && std::string(mode) == "stubborn";
  if (!name) return 2;
  pid_t parent = getppid();
  std::atomic<bool> closing{false};
  TMRVP::ChannelEndpoint endpoint;
  auto opened = endpoint.Open(name, [&](const TMRVP::ChannelMessage& m) {
    if (m.kind == TMRVP::ChannelMessageKind::kClose && !stubborn) closing = true;
    // Code 99 asks who it is, so a test can end a stubborn one by its id.
    if (m.kind == TMRVP::ChannelMessageKind::kData && m.code == 99)
      return static_cast<int>(getpid());
    return 0;
  });
  if (opened != TMRVP::ChannelEndpoint::OpenResult::kOpened) return 3;
  if (log) {
    std::ofstream out(log, std::ios::app);
    for (int i = 1; i < argc; ++i) out << argv[i] << (i + 1 < argc ? " " : "");
    out << "\n";
  }
  while (!closing && getppid() == parent)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  endpoint.Close();
  return 0;
}
