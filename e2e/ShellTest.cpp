// The main program's own duties around the page: closing while a worker still runs asks the
// user and waits for it.
#include <gtest/gtest.h>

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
)JS", Values(world)));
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

}  // namespace
}  // namespace lumo::e2e
