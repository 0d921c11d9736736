// The main program's own duties around the page: closing while a worker still runs asks the
// user and waits for it; the support bundle the page copies holds every program's log; an
// update check brings the remote configuration.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>

#include "e2e/E2eWorld.h"
#include "e2e/Scenarios.h"

namespace lumo::e2e {
namespace {

std::vector<std::pair<std::string, std::string>> Values(World& world) {
  return {{"EMAIL", world.service().demoEmail()}, {"PASSWORD", world.service().demoPassword()}};
}

// Every sync answer of the service is held for 8 s: a close while one runs finds its worker.
TEST(Shell, ClosingDuringASlowSyncAsksTheUserAndWaitsForTheSync) {
  World world({"--slow-sync", "8000"});
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  ScenarioResult result = world.RunScenario(device, Fill(std::string(kPrelude) + R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
await waitFor(() => document.body.getAttribute('data-synced') && !$('#sync-now').disabled, 120000,
              'the first sync');
click('#sync-now');
await waitFor(() => $('#sync-now').disabled, 10000, 'the sync to start');
return 'closing during the sync';
)JS",
                                                         Values(world)));
  std::string logs = device.Logs();
  ASSERT_TRUE(result.passed) << result.text << "\n" << result.output << logs;
  // The close check found the sync's worker, waited its five seconds, then asked.
  EXPECT_NE(logs.find("Application is trying to close while there are 1 running thread(s): "
                      "SynchronizeThread, "),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("Dialog: confirm:011 from the core"), std::string::npos) << logs;
  // The user said yes; the shutdown then waited for the sync instead of stopping the client
  // library under it.
  EXPECT_EQ(logs.find("ERROR!!! Application is shutting down while there are"), std::string::npos)
      << logs;
  EXPECT_NE(logs.find("Web extension: core shut down"), std::string::npos) << logs;
}

// Each program of the installation runs once, then the page copies the support bundle: the
// clipboard holds a line of each, under the banner of its own log.
TEST(Shell, TheSupportBundleHoldsALineOfEveryProgram) {
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  // This run's lines, told apart from any earlier run's in the program folder's logs.
  const std::string token = "run" + std::to_string(std::random_device{}());

  Process handler = world.StartProgram(device, LUMO_URL_HANDLER, {"not-a-link-" + token});
  EXPECT_EQ(handler.Wait(Seconds(30)), 1) << handler.Output();
  // The print capture of the program folder, as the capture queue starts it.
  const std::string print = std::string(LUMO_PROGRAM_FOLDER) + "LumoStudyPrint";
  Process capture =
      world.StartProgram(device, print, {world.File("missing-" + token + ".ps"), "nobody", "1"});
  EXPECT_TRUE(capture.Wait(Seconds(60))) << capture.Output();
  // The indexer, with this test as the parent it outlives no longer than needed.
  const std::string indexer = std::string(LUMO_PROGRAM_FOLDER) + "TmIndexerApp";
  Process indexing = world.StartProgram(device, indexer, {std::to_string(getpid())});
  const std::string indexerLog = device.folder() + "run/NonClientApiLog-Indexer.txt";
  EXPECT_TRUE(WaitFor(
      [&] {
        std::ifstream in(indexerLog);
        return in && std::string(std::istreambuf_iterator<char>(in), {})
                             .find("TmUnhandledExceptionFilter installed") != std::string::npos;
      },
      Seconds(30)));
  indexing.Kill();

  Process program = world.StartScenario(device, std::string(kPrelude) + R"JS(
await ready();
const copied = Lumo.scaffold.app.copyLogToClipboard();
Lumo.log('scenario: bundle copied ' + copied);
await waitFor(() => false, 120000, 'the test to read the clipboard');
)JS");
  ASSERT_TRUE(WaitFor(
      [&] {
        return device.Logs().find("scenario: bundle copied") != std::string::npos ||
               !program.Running();
      },
      Seconds(120)))
      << device.Logs();
  std::string bundle;
  WaitFor(
      [&] {
        return (bundle = world.ClipboardText()).find("TmUnhandledExceptionFilter") !=
               std::string::npos;
      },
      Seconds(20));
  kill(program.pid(), SIGTERM);
  program.Wait(Seconds(60));
  EXPECT_NE(device.Logs().find("scenario: bundle copied true"), std::string::npos) << device.Logs();

  // Each log's banner, then a line of its program (a paste gets the line ends as "\n").
  auto holds = [&](const std::string& file, const std::string& line) {
    size_t banner = bundle.find(file + " =========|");
    if (banner == std::string::npos) return false;
    size_t next = bundle.find("|=========", banner + file.size());
    size_t at = bundle.find(line, banner);
    return at != std::string::npos && (next == std::string::npos || at < next);
  };
  struct Case {
    std::string file, line;
  } cases[] = {
      {"/TMClientLog.txt", "Web extension: core started"},
      {"/NonClientApiLog.txt", "Single instance: this is the first instance"},
      {"/NonClientApiLog-WebProcess.txt", "Web extension: starting the core"},
      {"/NonClientApiLog-Indexer.txt", "TmUnhandledExceptionFilter installed (001)"},
      {"/TmUrlProtocolHandlerLog.txt", "Command line: not-a-link-" + token},
      {"/LUMOStudyPrint.log", "missing-" + token + ".ps"},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(holds(c.file, c.line)) << c.file << ": " << c.line << "\n" << bundle;
}

// The page's update check refreshes the remote configuration from the update server (here the
// embedded service), and the page reads the cached copy.
TEST(Shell, AnUpdateCheckFetchesTheRemoteConfigurationThePageReads) {
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  ScenarioResult result = world.RunScenario(device, std::string(kPrelude) + R"JS(
await ready();
const app = Lumo.scaffold.app;
expect(!app.cachedRemoteConfigFileData, 'a remote configuration before any check');
app.checkForUpdates();
await waitFor(() => /tm-cloudsim/.test(app.cachedRemoteConfigFileData), 60000, 'the remote configuration');
return app.cachedRemoteConfigFileData;
)JS");
  ASSERT_TRUE(result.passed) << result.text << "\n" << result.output << device.Logs();
  EXPECT_NE(result.text.find("<config><source>tm-cloudsim</source></config>"), std::string::npos)
      << result.text;
}

}  // namespace
}  // namespace lumo::e2e
