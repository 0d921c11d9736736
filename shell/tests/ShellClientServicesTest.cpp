/*
 * Exercises sign-in and sign-out through the shell's services with the client library running. The
 * fixture points the XDG folders at a temporary directory, hands its stubs and services to the
 * client, installs the hooks and only then starts the external components. Each test acts through
 * the TMRVU and shell functions and reads the outcome from settings and from files in the data
 * folder. The client object and the hooks are shared by the whole process, so teardown has to undo
 * what setup registered.
 */
#include "shell/client/ShellClientServices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "cloud/Client.h"
#include "cloudops/SettingsWrappers.h"
#include "platform/AppDataLayout.h"
#include "platform/Platform.h"
#include "platform/PlatformProvider.h"
#include "platform/Settings.h"
#include "shell/client/ClientLibraryHooks.h"
#include "shell/core/Startup.h"
#include "testsupport/TempDir.h"

namespace lumo::shell {
namespace {

using lumo::test::TempDir;

struct NoSync : TMClient::SyncScheduler {
  void SetScheduledSyncTime(const std::string&, bool) override {}
};
struct NoTime : TMClient::TimeKeeper {
  void Pulse() override {}
};

bool Exists(const std::string& path) {
  // A failure of stat for whatever reason counts as "does not exist", not just a missing file.
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// The real client library behind the shell's services, in a private data folder.
class ShellClientServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    TMRVP_ForgetRememberedFolders();
    client_ = TMClient::Client::GetInstance();
    client_->SetSyncScheduler(&sync_);
    client_->SetTimeKeeper(&time_);
    TMRVU_SetClientServices(&shell_);
    InstallClientLibraryHooks();
    ReturnCode rc = InitExternalComponents(false, &provider_, std::string());
    ASSERT_TRUE(rc.IsCode(kReturnCode_OK)) << rc.Describe();
  }
  void TearDown() override {
    // The components stop while the stubs are still registered; the pointers are cleared
    // afterwards because they lead to members of this fixture, which die with it while the client
    // lives on.
    ShutdownExternalComponents(false, false);
    Hooks() = CoreHooks();
    client_->SetSyncScheduler(nullptr);
    client_->SetTimeKeeper(nullptr);
    TMRVU_SetClientServices(nullptr);
    TMRVP_ForgetRememberedFolders();
  }
  TempDir dir_;
  NoSync sync_;
  NoTime time_;
  TMClient::Client* client_ = nullptr;
  ShellClientServices shell_;
  PlatformProviderStub provider_;
};

TEST_F(ShellClientServicesTest, SigningInRunsTheOneTimeLibraryUpgrades) {
  EXPECT_EQ(TMRVU_GetTypedSetting("sideloadedCoverArtUpdated", 0), 0);
  EXPECT_TRUE(TMRVU_PrepareSignedInUser().IsCode(kReturnCode_OK));
  EXPECT_EQ(TMRVU_GetTypedSetting("sideloadedCoverArtUpdated", 0), 1);
}

TEST_F(ShellClientServicesTest, SignOutStopsTheClientAndDropsItsDatabaseBeforeTheFolderGoes) {
  std::string appData = TMRVU_GetAppDataFolder();
  ASSERT_TRUE(Exists(appData + "Cirrolink.db"));
  // A file beside the database that sign-out must leave alone, as the check after it shows.
  std::ofstream(appData + "ClientAPI.db") << "older installation";
  // Stored so that the restart at the end can tell an emptied store from one that came back.
  ASSERT_TRUE(TMRVU_Client().SetValue("layout", "v1", false).IsCode(kReturnCode_OK));

  DoSignOutAndDeleteAppDataFolder();
  EXPECT_FALSE(IsCoreRunning());
  EXPECT_EQ(&TMRVU_Client(), &shell_);  // the client's services are gone with it
  // Nothing wrote the database back after the folder went, and no fallback rename was needed.
  EXPECT_FALSE(Exists(appData + "Cirrolink.db"));
  EXPECT_FALSE(Exists(appData + "Cirrolink.db.signedout"));
  EXPECT_TRUE(Exists(appData + "ClientAPI.db"));
  // A new start begins with an empty store.
  ASSERT_TRUE(InitExternalComponents(false, &provider_, std::string()).IsCode(kReturnCode_OK));
  EXPECT_EQ(TMRVCL_GetValueOr("layout", ""), "");
}

}  // namespace
}  // namespace lumo::shell
