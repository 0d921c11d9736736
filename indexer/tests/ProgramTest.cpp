// The real TmIndexerApp over a real client database: one side-loaded book gets its index file.
#include "cloudops/Wrappers.h"
#include "indexer/IndexerClientWrappers.h"
#include "indexer/tests/IndexerTestEnv.h"
#include "port/ProcessWatch.h"
#include "port/System.h"
#include "testsupport/BookFixtures.h"

namespace TmIndexer {
namespace {

using test::IndexerHome;
using test::StandInMain;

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
  IndexerClientInitParams params;
  params.workingFolder = params.databaseFolder = TMRVU_GetAppDataFolder(true);
  params.logFolder = TMRVU_GetIndicesFolder();
  params.databaseName = kIndexerDatabaseName;
  params.appVersion = "1.0.0";
  ASSERT_EQ(library.InitializeClient(params).GetCode(), kReturnCode_OK);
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

}  // namespace
}  // namespace TmIndexer
