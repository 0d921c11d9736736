// A disk that fills while the program runs, as a person meets it: the sync says that the disk
// is full and where, the store keeps what it held, and the sync works again once there is room.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "testsupport/SmallDisk.h"

#include "e2e/E2eWorld.h"
#include "e2e/Scenarios.h"

namespace lumo::e2e {
namespace {

std::string IntegrityOf(const std::string& store) {
  sqlite3* db = nullptr;
  std::string answer = "cannot open " + store;
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      answer = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(db);
  return answer;
}

TEST(FullDisk, ASyncThatFindsTheDiskFullSaysWhereAndWorksOnceThereIsRoom) {
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  // The user's data folder (store, logs, indexes) on a small disk of its own.
  lumo::test::SmallDisk disk(device.DataFolder(), 64 * 1024 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
  ScenarioResult signedIn = world.RunScenario(device, Fill(std::string(kPrelude) + R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
await waitFor(() => document.body.getAttribute('data-synced'), 120000, 'the first sync');
)JS", {{"EMAIL", world.service().demoEmail()}, {"PASSWORD", world.service().demoPassword()}}));
  ASSERT_TRUE(signedIn.passed) << signedIn.text << "\n" << signedIn.output << device.Logs();
  const std::string store = StoreFile(device);
  ASSERT_NE(store, "");
  const int items = LiveRows(store, "LibraryItemV2");
  ASSERT_GT(items, 0);

  // The program starts with room; the disk fills while it runs, before the person syncs.
  Process program = world.StartScenario(device, std::string(kPrelude) + R"JS(
await ready();
await waitFor(() => !$('#sync-now').disabled, 120000, 'the sync of the start');
Lumo.log('scenario: fill the disk');
await sleep(5000);
click('#sync-now');
await waitFor(() => /^Synchronising: /.test(text('#status')) && !$('#sync-now').disabled, 120000,
              'the sync to fail');
return text('#status');
)JS");
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(WaitFor([&] { return device.Logs().find("scenario: fill the disk") != std::string::npos ||
                                   !program.Running(); },
                      Seconds(200)))
      << "waited for the page to be ready to sync";
  disk.Fill();
  std::optional<int> code = program.Wait(Seconds(200));
  ScenarioResult failed = ParseScenarioOutput(program.Output(), code);
  disk.Free();
  ASSERT_TRUE(failed.passed) << failed.text << "\n" << failed.output << device.Logs();
  const std::string folder = std::filesystem::path(store).parent_path().string() + "/";
  EXPECT_NE(failed.text.find("\"Synchronising: The disk is full: there is no room left in " + folder +
                             ". Your changes are kept on this computer and go with the next sync. [CL1028]\""),
            std::string::npos)
      << failed.text;
  EXPECT_EQ(failed.text.find("up to date"), std::string::npos) << failed.text;
  EXPECT_EQ(IntegrityOf(store), "ok");
  EXPECT_EQ(LiveRows(store, "LibraryItemV2"), items);

  // With room again the next sync is done.
  ScenarioResult synced = world.RunScenario(device, std::string(kPrelude) + R"JS(
await ready();
await waitFor(() => !$('#sync-now').disabled, 120000, 'the sync of the start');
click('#sync-now');
await waitFor(() => /up to date/.test(text('#status')) && !$('#sync-now').disabled, 120000, 'the sync');
return text('#status');
)JS");
  EXPECT_TRUE(synced.passed) << synced.text << "\n" << synced.output << device.Logs();
  EXPECT_EQ(IntegrityOf(store), "ok");
  EXPECT_EQ(LiveRows(store, "LibraryItemV2"), items);
}

}  // namespace
}  // namespace lumo::e2e
