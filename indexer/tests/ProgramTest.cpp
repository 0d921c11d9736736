// The real TmIndexerApp over a real client database: one side-loaded book gets its index file.
#include "cloud/Client.h"
#include "cloudops/ProductWrappers.h"
#include "indexer/IndexerClientWrappers.h"
#include "indexer/tests/IndexerTestEnv.h"
#include "port/File.h"
#include "port/ProcessWatch.h"
#include "port/System.h"
#include "store/Librarian.h"
#include "platform/IndexerStatus.h"
#include "testsupport/BookFixtures.h"
#include "testsupport/SmallDisk.h"

namespace TmIndexer {
namespace {

using test::IndexerHome;
using test::StandInMain;

IndexerClientInitParams DatabaseCopyParams() {
  IndexerClientInitParams params;
  params.workingFolder = params.databaseFolder = TMRVU_GetAppDataFolder(true);
  params.logFolder = TMRVU_GetIndicesFolder();
  params.databaseName = kIndexerDatabaseName;
  params.appVersion = "1.0.0";
  return params;
}

void SetLastRead(const std::string& ean, int64_t seconds) {
  std::string uid = TMClient::Product(ean).readingPosition().GetUid();
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
  lock.lock();
  lock->getTable("ReadPositionV1").getRow(uid).getField("lastUpdated").setTime(seconds, true);
  ASSERT_EQ(lock->commitAll(true).GetCode(), kReturnCode_OK);
}

TEST(IndexerProgram, IndexesTheSideLoadedBookOfTheDatabaseCopy) {
  IndexerHome home;
  StandInMain main;
  lumo::test::EpubSpec epub;
  epub.chapters = {{"One", "<p>Quokka " + lumo::test::Words(300, 3) + "</p>"}};
  home.dir.Write("books/.keep", "");
  std::string book = home.dir.File("books/sample.epub");
  ASSERT_TRUE(lumo::test::WriteEpub(book, epub));

  // The main program's side of it: the book goes into the copy the indexer opens.
  WrappedIndexerClientLibrary& library = SharedIndexerClientLibrary();
  ASSERT_EQ(library.InitializeClient(DatabaseCopyParams()).GetCode(), kReturnCode_OK);
  EXPECT_FALSE(TMClient::Client::GetInstance()->IsNetworkEnabled());
  std::string ean;
  ASSERT_EQ(TMRVCL_AddSideLoadedContent(book, 0, ean).GetCode(), kReturnCode_OK);
  EXPECT_EQ(library.FetchAllProducts("ReadPositionV1", "lastUpdated", true),
            std::vector<std::string>{ean});
  EXPECT_TRUE(library.AssetFileExists(ean));
  EXPECT_EQ(library.AssetPath(ean), book);
  EXPECT_EQ(library.GetValueOr("JSON.tabs", false, "none"), "none");
  library.ShutdownClient(false);
  TMClient::Client::GetInstance()->SetSyncScheduler(nullptr);
  TMClient::Client::GetInstance()->SetTimeKeeper(nullptr);

  // The program ends by itself once its worker has gone through the library.
  std::string self = std::to_string(lumo::port::CurrentProcessId());
  pid_t indexer = lumo::port::SpawnProgram(LUMO_INDEXER_PROGRAM, {LUMO_INDEXER_PROGRAM, self});
  ASSERT_GT(indexer, 0);
  EXPECT_EQ(lumo::port::WaitForChildExit(indexer), 0);
  EXPECT_GT(TMRVU_GetFileSize(TMRVU_GetIndicesFolder() + ean + "-11.tmx"), 512u);
  auto codes = main.CodeList();
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.front(), 1u);
  EXPECT_EQ(codes.back(), 2u);
}

// The indexer takes the most recently read book first; a book never opened comes last.
TEST(IndexerProgram, BooksComeMostRecentlyReadFirst) {
  IndexerHome home;
  home.dir.Write("books/.keep", "");
  WrappedIndexerClientLibrary& library = SharedIndexerClientLibrary();
  ASSERT_EQ(library.InitializeClient(DatabaseCopyParams()).GetCode(), kReturnCode_OK);
  std::vector<std::string> eans;
  for (int i = 0; i < 3; ++i) {
    lumo::test::EpubSpec epub;
    epub.title = "Book " + std::to_string(i);
    epub.chapters = {{"One", "<p>" + lumo::test::Words(50, 7 + i) + "</p>"}};
    std::string book = home.dir.File("books/b" + std::to_string(i) + ".epub");
    ASSERT_TRUE(lumo::test::WriteEpub(book, epub));
    std::string ean;
    ASSERT_EQ(TMRVCL_AddSideLoadedContent(book, 0, ean).GetCode(), kReturnCode_OK);
    eans.push_back(ean);
  }
  SetLastRead(eans[0], 1000);
  SetLastRead(eans[1], 3000);
  EXPECT_EQ(library.FetchAllProducts("ReadPositionV1", "lastUpdated", true),
            (std::vector<std::string>{eans[1], eans[0], eans[2]}));
  EXPECT_EQ(library.FetchAllProducts("ReadPositionV1", "lastUpdated", false).back(), eans[1]);
  library.ShutdownClient(false);
  TMClient::Client::GetInstance()->SetSyncScheduler(nullptr);
  TMClient::Client::GetInstance()->SetTimeKeeper(nullptr);
}

// One side-loaded book in the database copy the indexer opens; its EAN.
std::string AddOneBook(IndexerHome& home) {
  // A book of its own each time: the same bytes would be the same EAN.
  static int seed = 100;
  lumo::test::EpubSpec epub;
  epub.chapters = {{"One", "<p>Quokka " + lumo::test::Words(300, ++seed) + "</p>"}};
  home.dir.Write("books/.keep", "");
  std::string book = home.dir.File("books/sample.epub");
  EXPECT_TRUE(lumo::test::WriteEpub(book, epub));
  WrappedIndexerClientLibrary& library = SharedIndexerClientLibrary();
  EXPECT_EQ(library.InitializeClient(DatabaseCopyParams()).GetCode(), kReturnCode_OK);
  std::string ean;
  EXPECT_EQ(TMRVCL_AddSideLoadedContent(book, 0, ean).GetCode(), kReturnCode_OK);
  library.ShutdownClient(false);
  TMClient::Client::GetInstance()->SetSyncScheduler(nullptr);
  TMClient::Client::GetInstance()->SetTimeKeeper(nullptr);
  return ean;
}

void RunIndexer() {
  std::string self = std::to_string(lumo::port::CurrentProcessId());
  pid_t indexer = lumo::port::SpawnProgram(LUMO_INDEXER_PROGRAM, {LUMO_INDEXER_PROGRAM, self});
  ASSERT_GT(indexer, 0);
  EXPECT_EQ(lumo::port::WaitForChildExit(indexer), 0);
}

// The reports of code 11 the main program was sent, each as the main program reads it.
std::vector<std::string> NotWritten(StandInMain& main, const std::string& ean) {
  std::vector<std::string> texts;
  TMRVU_ResetIndexerCurrentEan();
  for (const auto& r : main.Codes()) {
    if (r.code != kBookNotWritten) continue;
    TMRVU_ProcessIndexerStatus(r.code, r.bytes);
    texts.push_back(TMRVU_IndexerProblem(ean));
  }
  return texts;
}

bool Has(const std::vector<uint32_t>& codes, uint32_t code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// The user's data folder on a full disk: the indexer says which folder is full, leaves no index
// and no mark that would keep the book from being tried again, and ends its run rather than
// meet the full disk book after book. With room again, the next run indexes the book.
TEST(IndexerProgram, AFullDiskIsNamedAndTheBookIsIndexedOnceThereIsRoom) {
  IndexerHome home;
  StandInMain main;
  lumo::test::SmallDisk disk(TMRVU_GetAppDataFolder(false), 16 * 1024 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
  TMRVU_ForgetRememberedLayout();
  const std::string ean = AddOneBook(home);
  ASSERT_FALSE(ean.empty());
  disk.Fill();

  RunIndexer();
  const std::string index = TMRVU_GetIndicesFolder() + ean + "-11.tmx";
  EXPECT_FALSE(TMUtil::GetFileAttributesUtf8(index));
  EXPECT_FALSE(TMUtil::GetFileAttributesUtf8(TMRVU_GetIndicesFolder() + ean + "___.txt"));
  EXPECT_FALSE(TMUtil::GetFileAttributesUtf8(TMRVU_GetIndicesFolder() + ean + ".txt"));
  EXPECT_EQ(NotWritten(main, ean),
            std::vector<std::string>{"The disk is full: there is no room left in " +
                                     TMRVU_GetExtrasFolder() + "."});
  auto codes = main.CodeList();
  EXPECT_FALSE(Has(codes, kIndexWritten));
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.back(), static_cast<uint32_t>(kIndexerRunFinished));

  disk.Free();
  RunIndexer();
  EXPECT_GT(TMRVU_GetFileSize(index), 512u);
  EXPECT_TRUE(Has(main.CodeList(), kIndexWritten));
  EXPECT_EQ(NotWritten(main, ean).size(), 1u) << "no new report once there is room";
  TMRVU_ProcessIndexerStatus(kIndexWritten, ean + std::string(1, '\0'));
  EXPECT_EQ(TMRVU_IndexerProblem(ean), "");
}

// Only the index's own folder is full, or only the folder the index is first written in: the
// folder named is that one, and what did not fit is gone from both.
TEST(IndexerProgram, AFullIndexFolderOrTemporaryFolderIsNamed) {
  for (bool temporary : {false, true}) {
    SCOPED_TRACE(temporary ? "the temporary folder" : "the indices folder");
    IndexerHome home;
    // Mounted before the stand-in's endpoint, which lives below the temporary folder.
    const std::string folder = temporary ? TMRVP_GetTempFolder() : TMRVU_GetIndicesFolder();
    lumo::test::SmallDisk disk(folder, 8 * 1024 * 1024);  // room for the session's temporary files
    if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
    StandInMain main;
    const std::string ean = AddOneBook(home);
    disk.Fill();
    RunIndexer();
    EXPECT_EQ(
        NotWritten(main, ean),
        std::vector<std::string>{"The disk is full: there is no room left in " + folder + "."});
    EXPECT_FALSE(TMUtil::GetFileAttributesUtf8(TMRVU_GetIndicesFolder() + ean + "-11.tmx"));
    EXPECT_FALSE(TMUtil::GetFileAttributesUtf8(TMRVP_GetTempFolder() + ean + "-11.tmx"));
    EXPECT_FALSE(Has(main.CodeList(), kIndexWritten));
  }
}

}  // namespace
}  // namespace TmIndexer
