// The real TmIndexerApp over a real client database: one side-loaded book gets its index file.
#include "cloud/Client.h"
#include "cloudops/ProductWrappers.h"
#include "indexer/IndexerClientWrappers.h"
#include "indexer/tests/IndexerTestEnv.h"
#include "port/ProcessWatch.h"
#include "port/System.h"
#include "store/Librarian.h"
#include "testsupport/BookFixtures.h"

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
  TMInternal::LibrarianLock lock(true, false);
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

}  // namespace
}  // namespace TmIndexer
