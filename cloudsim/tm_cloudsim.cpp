// tm-cloudsim: the loopback cloud service as a program, for trying the client by hand.
//   tm-cloudsim [--tls] [--port N]
// Prints the endpoint (and the CA file with --tls), logs each envelope's command, and runs until
// its standard input ends or it gets SIGINT/SIGTERM. Commands without a reply get "SIM404".
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

#include "cloud/external/accounts/Account.pb.h"
#include "cloudsim/LoopbackCloudService.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  lumo::cloudsim::LoopbackCloudService::Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tls") == 0) {
      options.tls = true;
    } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      options.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--tls] [--port N]\n", argv[0]);
      return 2;
    }
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  lumo::cloudsim::LoopbackCloudService cloud(options);
  cloud.On("GetUTCTime", [](const lumo::cloudsim::CloudRequest&) {
    account::GetUTCTimeResponseV1 r;
    r.set_lngutctime(static_cast<long long>(std::time(nullptr)));
    return lumo::cloudsim::CloudReply::WithPayload(r);
  });
  cloud.SetDefaultHandler([](const lumo::cloudsim::CloudRequest& r) {
    std::fprintf(stderr, "no reply for %s\n", r.command.c_str());
    return lumo::cloudsim::CloudReply::WithError("SIM404", "no reply for command " + r.command);
  });
  std::printf("endpoint %s\n", cloud.EndpointUrl().c_str());
  if (options.tls) std::printf("ca-file %s\n", cloud.server().CaFile().c_str());
  std::fflush(stdout);

  std::size_t seen = 0;
  while (!g_stop) {
    pollfd in = {0, POLLIN, 0};
    int n = poll(&in, 1, 200);
    if (n > 0) {
      char buf[256];
      if (read(0, buf, sizeof buf) <= 0) break;
    }
    auto requests = cloud.Requests();
    for (; seen < requests.size(); ++seen) {
      const auto& r = requests[seen];
      std::printf("%s %s %s\n", r.http.method.c_str(), r.http.target.c_str(),
                  r.isEnvelope ? r.command.c_str() : "");
    }
    std::fflush(stdout);
  }
  return 0;
}
