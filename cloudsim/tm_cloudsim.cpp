// tm-cloudsim: the cloud service as a program, over a data folder that keeps its state.
//
//   tm-cloudsim --data DIR [--port N] [--sntp-port N | --no-sntp] [--tls [--plain-port N]]
//               [--book FILE]... [--configure-client] [--stop-on-eof] [--slow-sync MS]
//               [--sync-page-size N]
//
// Listens on 127.0.0.1 (port 0 or none: an ephemeral one); with --tls also on a plain-http port
// for the two things the client asks for over plain http, the product-data page and the
// analytics errors, and for nothing else. A new data folder gets the demo
// account and the demo books (the live-manual EPUB and PDF when installed, the book generated
// beside this program, and every --book FILE); a later start keeps what the folder holds. On
// start it prints one line "demo-account <e-mail> <password>" and then one line
//   ready endpoint=<url> host=127.0.0.1:<port> plain-host=127.0.0.1:<port> scheme=<http|https>
//   sntp-port=<n> ca-file=<path> data=<dir>
// (plain-host is host without --tls, ca-file only with --tls, sntp-port 0 with --no-sntp). With --configure-client it first points
// the current user's LumoStudy settings at itself, unless they name another service's host, and
// says which with a line "client-settings written <file>" or "client-settings kept <host>".
// Log lines go to standard error. It runs until SIGINT or SIGTERM (or, with --stop-on-eof, until
// its standard input ends). --slow-sync holds each "sync" request MS milliseconds; with
// --sync-page-size an answer carries at most N records of a category, the rest in the continuations after it.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "cloudsim/CloudSim.h"
#include "platform/SettingsFile.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Usage(const char* program) {
  std::fprintf(
      stderr,
      "usage: %s --data DIR [--port N] [--sntp-port N | --no-sntp] [--tls [--plain-port N]] "
      "[--book FILE]... [--configure-client] [--stop-on-eof] [--slow-sync MS] [--sync-page-size N]\n",
      program);
  return 2;
}

bool ParsePort(const char* text, std::uint16_t& port) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!end || *end || v < 0 || v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

std::string ProgramFolder() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

// A stable EAN of a file name, so the same demo book gets the same EAN in every data folder.
std::string EanOf(const std::string& name, int n) {
  unsigned long h = 5381;
  for (char c : name) h = h * 33 + static_cast<unsigned char>(c);
  char buf[32];
  std::snprintf(buf, sizeof buf, "97900%02d%06lu", n % 100, h % 1000000);
  return buf;
}

std::vector<lumo::cloudsim::CatalogueBook> DemoBooks(const std::vector<std::string>& extra) {
  namespace fs = std::filesystem;
  std::vector<lumo::cloudsim::CatalogueBook> books;
  const std::string manual = "/usr/share/doc/live-manual";
  for (const char* file : {"/epub/live-manual.en.epub", "/pdf/live-manual.portrait.en.a4.pdf.gz"}) {
    if (!fs::is_regular_file(manual + file)) continue;
    const bool pdf = std::strstr(file, ".pdf") != nullptr;
    books.push_back({pdf ? "9790000000026" : "9790000000019",
                     pdf ? "Debian Live Manual (PDF)" : "Debian Live Manual", "Debian Live Project",
                     "Debian", manual + file});
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(ProgramFolder() + "/demo", ec)) {
    if (entry.path().extension() != ".epub") continue;
    books.push_back({"9790000000033", "A LumoStudy Sampler", "LumoStudy Authors", "LumoStudy",
                     entry.path().string()});
    break;
  }
  int n = 0;
  for (const std::string& file : extra) {
    const std::string stem = fs::path(file).stem().string();
    books.push_back({EanOf(file, ++n), stem, "", "", file});
  }
  return books;
}

bool IsLocalHost(const std::string& host) {
  return host.rfind("127.0.0.1:", 0) == 0 || host.rfind("localhost:", 0) == 0 ||
         host == "127.0.0.1" || host == "localhost";
}

// The settings the program reaches the service through; a user's own service hosts stay.
void ConfigureClient(const lumo::cloudsim::CloudSim& service, bool tls) {
  const std::string cloud = "Software/Tallmark/Cloud";
  const auto current = TMRVP::ReadSetting(cloud, "ProductionHost");
  if (current && !current->empty() && !IsLocalHost(*current)) {
    std::printf("client-settings kept %s\n", current->c_str());
    return;
  }
  bool ok = TMRVP::WriteSetting(cloud, "ProductionHost", service.Host());
  ok = TMRVP::WriteSetting(cloud, "Scheme", service.Scheme()) && ok;
  ok = TMRVP::WriteSetting(cloud, "CaFile", tls ? service.CaFile() : std::string()) && ok;
  // The product-data page and the analytics errors are plain http in the client.
  ok = TMRVP::WriteSetting(cloud, "PortalHost", service.PlainHost()) && ok;
  ok = TMRVP::WriteSetting(cloud, "AnalyticsHost", service.PlainHost()) && ok;
  ok = TMRVP::WriteSetting("Software/Tallmark/Pictures", "CoverHost", service.Host()) && ok;
  // The remote configuration is fetched over https only.
  if (tls)
    ok = TMRVP::WriteSetting("Software/Tallmark/Update", "RemoteConfigBaseUrl",
                             service.BaseUrl() + "/PResources/download/quillo2/") &&
         ok;
  if (service.SntpPort() != 0) {
    ok = TMRVP::WriteSetting("Software/Tallmark/Time", "ServerHost", "127.0.0.1") && ok;
    ok =
        TMRVP::WriteSettingNumber("Software/Tallmark/Time", "ServerPort", service.SntpPort()) && ok;
  }
  if (ok) {
    std::printf("client-settings written %s\n", TMRVP::SettingsFilePath().c_str());
  } else {
    std::fprintf(stderr, "tm-cloudsim: cannot write the settings file %s\n",
                 TMRVP::SettingsFilePath().c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  lumo::cloudsim::CloudSimOptions options;
  std::vector<std::string> extraBooks;
  bool stopOnEof = false;
  bool configureClient = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--no-sntp") {
      options.sntp = false;
    } else if (arg == "--configure-client") {
      configureClient = true;
    } else if (arg == "--stop-on-eof") {
      stopOnEof = true;
    } else if (arg == "--data" && hasValue) {
      options.dataFolder = argv[++i];
    } else if (arg == "--book" && hasValue) {
      extraBooks.push_back(argv[++i]);
    } else if (arg == "--port" && hasValue) {
      if (!ParsePort(argv[++i], options.port)) return Usage(argv[0]);
    } else if (arg == "--plain-port" && hasValue) {
      if (!ParsePort(argv[++i], options.plainPort)) return Usage(argv[0]);
    } else if (arg == "--sntp-port" && hasValue) {
      if (!ParsePort(argv[++i], options.sntpPort)) return Usage(argv[0]);
    } else if (arg == "--slow-sync" && hasValue) {
      char* end = nullptr;
      const long ms = std::strtol(argv[++i], &end, 10);
      if (!end || *end || ms < 0 || ms > 600000) return Usage(argv[0]);
      options.syncDelay = std::chrono::milliseconds(ms);
    } else if (arg == "--sync-page-size" && hasValue) {
      char* end = nullptr;
      const long n = std::strtol(argv[++i], &end, 10);
      if (!end || *end || n < 1 || n > 100000) return Usage(argv[0]);
      options.syncPageSize = static_cast<int>(n);
    } else {
      return Usage(argv[0]);
    }
  }
  if (options.dataFolder.empty()) return Usage(argv[0]);
  options.dataFolder = std::filesystem::absolute(options.dataFolder).lexically_normal().string();
  options.demoBooks = DemoBooks(extraBooks);
  static std::mutex logLock;
  options.log = [](const std::string& line) {
    std::lock_guard<std::mutex> hold(logLock);
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::fprintf(stderr, "%s tm-cloudsim: %s\n", stamp, line.c_str());
  };

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::unique_ptr<lumo::cloudsim::CloudSim> service;
  try {
    service = std::make_unique<lumo::cloudsim::CloudSim>(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tm-cloudsim: cannot start: %s\n", e.what());
    return 1;
  }
  if (configureClient) ConfigureClient(*service, options.tls);
  std::printf("demo-account %s %s\n", lumo::cloudsim::CloudSim::kDemoEmail,
              service->DemoPassword().c_str());
  std::printf("ready endpoint=%s host=%s plain-host=%s scheme=%s sntp-port=%u",
              service->EndpointUrl().c_str(), service->Host().c_str(), service->PlainHost().c_str(),
              service->Scheme().c_str(), static_cast<unsigned>(service->SntpPort()));
  if (options.tls) std::printf(" ca-file=%s", service->CaFile().c_str());
  std::printf(" data=%s\n", options.dataFolder.c_str());
  std::fflush(stdout);
  options.log("serving " + service->EndpointUrl());

  while (!g_stop) {
    pollfd in = {0, POLLIN, 0};
    const int n = poll(&in, stopOnEof ? 1 : 0, 200);
    if (stopOnEof && n > 0) {
      char buf[256];
      if (read(0, buf, sizeof buf) <= 0) break;
    }
  }
  options.log("stopping");
  service.reset();
  return 0;
}
