// A disk that fills while the program runs, as a person meets it: the sync says that the disk
// is full and where, the store keeps what it held, and the sync works again once there is room.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testsupport/BookFixtures.h"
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
  ScenarioResult signedIn = world.RunScenario(
      device,
      Fill(std::string(kPrelude) + R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
await waitFor(() => document.body.getAttribute('data-synced'), 120000, 'the first sync');
)JS",
           {{"EMAIL", world.service().demoEmail()}, {"PASSWORD", world.service().demoPassword()}}));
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
  ASSERT_TRUE(WaitFor(
      [&] {
        return device.Logs().find("scenario: fill the disk") != std::string::npos ||
               !program.Running();
      },
      Seconds(200)))
      << "waited for the page to be ready to sync";
  disk.Fill();
  std::optional<int> code = program.Wait(Seconds(200));
  ScenarioResult failed = ParseScenarioOutput(program.Output(), code);
  disk.Free();
  ASSERT_TRUE(failed.passed) << failed.text << "\n" << failed.output << device.Logs();
  const std::string folder = std::filesystem::path(store).parent_path().string() + "/";
  EXPECT_NE(failed.text.find(
                "\"Synchronising: The disk is full: there is no room left in " + folder +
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


// The book is imported with a little room left, too little for the indexer's copy of the library:
// the page says that the disk is full and where, and the next sync with room starts the indexer.
TEST(FullDisk, AnImportWithoutRoomForTheIndexerSaysWhereAndIsIndexedOnceThereIsRoom) {
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  lumo::test::SmallDisk disk(device.DataFolder(), 64 * 1024 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
  lumo::test::EpubSpec spec;
  spec.title = "Heron Notes";
  spec.chapters.push_back({"Herons", "<p>The heron waits in the reeds.</p>", ""});
  const std::string book = world.File("herons.epub");
  ASSERT_TRUE(lumo::test::WriteEpub(book, spec));
  chmod(book.c_str(), 0644);
  ScenarioResult signedIn = world.RunScenario(
      device,
      Fill(std::string(kPrelude) + R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
await waitFor(() => document.body.getAttribute('data-synced'), 120000, 'the first sync');
)JS",
           {{"EMAIL", world.service().demoEmail()}, {"PASSWORD", world.service().demoPassword()}}));
  ASSERT_TRUE(signedIn.passed) << signedIn.text << "\n" << signedIn.output << device.Logs();
  const std::string store = StoreFile(device);
  ASSERT_NE(store, "");
  // Room for the book's row, not for a whole copy of the library.
  const size_t room = 64 * 1024;
  ASSERT_GT(std::filesystem::file_size(store), 2 * room);

  Process program = world.StartScenario(device, std::string(kPrelude) + R"JS(
await ready();
await waitFor(() => !$('#sync-now').disabled, 120000, 'the sync of the start');
Lumo.log('scenario: fill the disk');
const imported = await waitFor(() => $('#import-results li'), 200000, 'the import');
expect(!imported.classList.contains('error'), 'the import: ' + imported.textContent);
const ean = imported.getAttribute('data-ean');
await waitFor(() => item(ean) && /not indexed: /.test(stateOf(ean)) && /cannot be indexed now/.test(text('#status')),
              120000, 'the page to say why the book is not indexed');
const full = {state: stateOf(ean), status: text('#status'), line: imported.textContent};
Lumo.log('scenario: free the disk');
await sleep(5000);
click('#sync-now');
await waitFor(() => /searchable/.test(stateOf(ean)), 180000, 'the indexer to index the book');
return {full: full, after: stateOf(ean)};
)JS");
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(WaitFor(
      [&] {
        return device.Logs().find("scenario: fill the disk") != std::string::npos ||
               !program.Running();
      },
      Seconds(200)))
      << "waited for the page to be ready to import";
  // The indexer may still be making the start's thumbnails and indices; the room left must be the
  // import's alone, so the disk is filled once what it writes has stood still for three seconds.
  const std::filesystem::path library = std::filesystem::path(store).parent_path();
  auto indexerOutput = [&] {
    uintmax_t bytes = 0;
    std::error_code error;
    for (const char* name : {"thumbs", "indices", "extras"})
      for (auto it = std::filesystem::recursive_directory_iterator(library / name, error);
           !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file(error)) bytes += it->file_size(error);
    return bytes;
  };
  uintmax_t lastBytes = indexerOutput();
  int steady = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const uintmax_t bytes = indexerOutput();
        steady = bytes == lastBytes ? steady + 1 : 0;
        lastBytes = bytes;
        return steady >= 6;
      },
      Seconds(180)))
      << "waited for the indexer's work of the start to stand still";
  disk.Fill(room);
  Process link = world.StartProgram(device, World::MainProgram(), {"tmbook:import?file=" + book});
  EXPECT_EQ(link.Wait(Seconds(120)), 0) << link.Output();
  const bool told = WaitFor(
      [&] {
        return device.Logs().find("scenario: free the disk") != std::string::npos ||
               !program.Running();
      },
      Seconds(300));
  disk.Free();
  EXPECT_TRUE(told) << "waited for the page to say why the book is not indexed";
  ScenarioResult result = ParseScenarioOutput(program.Output(), program.Wait(Seconds(300)));
  ASSERT_TRUE(result.passed) << result.text << "\n" << result.output << device.Logs();
  const std::string folder = std::filesystem::path(store).parent_path().string() + "/";
  const std::string words = "The disk is full: there is no room left in " + folder + ".";
  EXPECT_NE(result.text.find("herons.epub: imported."), std::string::npos) << result.text;
  EXPECT_NE(result.text.find("\"state\":\"Imported \u00b7 not indexed: " + words + "\""),
            std::string::npos)
      << result.text;
  // In the status line, after the import's own words or alone, whichever came last.
  EXPECT_NE(result.text.find("The books cannot be indexed now. " + words +
                             " Indexing starts with the next import or sync once there is room.\""),
            std::string::npos)
      << result.text;
  EXPECT_NE(result.text.find("\"after\":\"Imported \u00b7 searchable\""), std::string::npos)
      << result.text;
  // The log says why the copy failed.
  EXPECT_NE(device.Logs().find("Cirrolink_ForIndexing.db failed: No space left on device"),
            std::string::npos)
      << device.Logs();
}

}  // namespace
}  // namespace lumo::e2e
