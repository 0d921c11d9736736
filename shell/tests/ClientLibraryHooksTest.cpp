#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cloudops/SettingsWrappers.h"
#include "platform/AppDataLayout.h"
#include "platform/ClientServices.h"
#include "platform/Platform.h"
#include "platform/PlatformProvider.h"
#include "shell/client/ClientLibraryHooks.h"
#include "testsupport/TempDir.h"

namespace lumo::shell {
namespace {

using lumo::test::TempDir;

// No sync or time thread, so the test makes no request to the service.
struct NoSync : TMClient::SyncScheduler {
  void SetScheduledSyncTime(const std::string&, bool) override {}
};
struct NoTime : TMClient::TimeKeeper {
  void Pulse() override {}
};

// Stands for the shell's own services and keeps each status as code:ean, so a status that is
// passed on can be compared as one string.
struct ShellServices : TMRVU_ClientServices {
  void DispatchIndexerStatus(int code, const std::string& ean) override {
    seen.push_back(std::to_string(code) + ":" + ean);
  }
  std::vector<std::string> seen;
};

TEST(ClientLibraryHooks, TheStartRecordCarriesTheCoreParameters) {
  ClientStartParams start;
  start.dataFolder = "/d/";
  start.logFolder = "/l/";
  start.deviceFingerprint = "FP-1";
  start.deviceType = 1;
  start.partnerCode = "TM";
  start.appVersion = "3.1.0";
  start.databaseFolder = "/db/";
  start.databaseName = "Cirrolink.db";
  start.serviceEnvironment = 1;
  TMClient::ClientInitParams params = ClientInitParamsFor(start);
  EXPECT_EQ(params.dataFolder, "/d/");
  EXPECT_EQ(params.logFolder, "/l/");
  EXPECT_EQ(params.serialNumber, "FP-1");
  EXPECT_EQ(params.deviceTypeIndex, 1);
  EXPECT_EQ(params.userAgentPart, "TM");
  EXPECT_EQ(params.appVersion, "3.1.0");
  EXPECT_EQ(params.databaseFolder + params.databaseName, "/db/Cirrolink.db");
  EXPECT_EQ(params.environment, 1);
  EXPECT_TRUE(params.deviceName.empty());  // the wrappers supply the configured one
  EXPECT_NE(params.proxy, nullptr);
  // A second conversion gives the same proxy pointer: the proxy is shared, not made anew for each
  // record.
  EXPECT_EQ(ClientInitParamsFor(start).proxy, params.proxy);
}

TEST(ClientLibraryHooks, TheCoreStartsAndStopsTheRealClient) {
  TempDir dir;
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  // Must follow the changed environment, or folders remembered earlier in this process would still
  // be used.
  TMRVP_ForgetRememberedFolders();
  NoSync sync;
  NoTime time;
  TMClient::Client* client = TMClient::Client::GetInstance();
  client->SetSyncScheduler(&sync);
  client->SetTimeKeeper(&time);
  ShellServices shell;
  TMRVU_SetClientServices(&shell);

  InstallClientLibraryHooks();
  PlatformProviderStub provider;
  ReturnCode rc = InitExternalComponents(false, &provider, std::string());
  ASSERT_TRUE(rc.IsCode(kReturnCode_OK)) << rc.Describe();
  struct stat st {};
  EXPECT_EQ(stat((TMRVU_GetAppDataFolder() + "Cirrolink.db").c_str(), &st), 0);
  // The indexer gets its copy of the database at every start.
  EXPECT_EQ(stat((TMRVU_GetAppDataFolder() + "Cirrolink_ForIndexing.db").c_str(), &st), 0);
  // The platform's settings reach the client's store; the indexer's status still the shell.
  EXPECT_NE(&TMRVU_Client(), &shell);
  ASSERT_TRUE(TMRVU_Client().SetValue("layout", "v1", false).IsCode(kReturnCode_OK));
  EXPECT_EQ(TMRVCL_GetValueOr("layout", ""), "v1");
  TMRVU_Client().DispatchIndexerStatus(4, "9780000000001");
  EXPECT_EQ(shell.seen, std::vector<std::string>{"4:9780000000001"});

  ShutdownExternalComponents(false, false);
  // The shutdown puts back the very services that were set before the start.
  EXPECT_EQ(&TMRVU_Client(), &shell);
  EXPECT_FALSE(IsCoreRunning());

  Hooks() = CoreHooks();
  // The client outlives this test, while the scheduler, time keeper and services are locals, so
  // the pointers to them are cleared before they go.
  client->SetSyncScheduler(nullptr);
  client->SetTimeKeeper(nullptr);
  TMRVU_SetClientServices(nullptr);
  TMRVP_ForgetRememberedFolders();
}

}  // namespace
}  // namespace lumo::shell
