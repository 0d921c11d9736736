/*
 * Gives the import and library tests a signed-in user, an "HTML" folder and books on demand. SetUp
 * builds on the reader fixture, points the process-wide library hooks at this object and stores a
 * sign-in token. Files are generated from seeds, and the EANs of imported or stored books are
 * collected in eans_. TearDown uses that list to drop cached data and detaches the hooks before
 * the object goes away.
 */
#include "library/tests/UtilsTestSupport.h"

#include <fstream>

#include "cloudops/tests/ObjectTestSupport.h"
#include "platform/AppDataLayout.h"
#include "platform/Platform.h"
#include "library/LibraryChanges.h"
#include "library/LibraryHooks.h"
#include "library/SideloadedImport.h"
#include "store/Librarian.h"
#include "testsupport/BookFixtures.h"

namespace utils_test {

void UtilsFixture::SetUp() {
  ReaderFixture::SetUp();
  html_ = home_.File("program/HTML/");
  TMRVP_CreateDirectoryTree(html_);
  TMRVU_LibraryHooks& hooks = TMRVU_GetLibraryHooks();
  // Clears whatever hooks were set before, so only the three below are active. They capture this,
  // which is why TearDown has to remove them.
  hooks = {};
  hooks.htmlFolder = [this] { return html_; };
  hooks.releaseDocument = [this](const std::string& ean) { released_.push_back(ean); };
  hooks.refreshIndexer = [this] { ++indexerRefreshes_; };
  client_.email = "reader@example.org";
  SignIn();
}

// The hooks go first, since they refer to this object. Taking the two pending sets empties them,
// so that the next test does not find books of this one.
void UtilsFixture::TearDown() {
  TMRVU_GetLibraryHooks() = {};
  TMRVU_EanSet drop;
  TMRVU_TakePendingAddedProducts(drop);
  TMRVU_TakePendingRemovedProducts(drop);
  for (const std::string& ean : eans_) TMClient::Product::ForgetCachedUids(ean);
  ReaderFixture::TearDown();
}

// Being signed in means here that the store holds a non-empty token; SignOut writes an empty one
// over it. The store stays locked until the end of the function.
void UtilsFixture::SignIn() {
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
  ASSERT_FALSE(lock->setValue("accountAuthToken", "token").IsError());
}

void UtilsFixture::SignOut() {
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
  ASSERT_FALSE(lock->setValue("accountAuthToken", "").IsError());
}

std::string UtilsFixture::Main() const { return TMRVU_GetMainLibraryFolder(); }
std::string UtilsFixture::User() const { return TMRVU_GetUserLibraryFolder(); }
std::string UtilsFixture::Sideloaded() const { return TMRVU_GetSideloadedFolder(); }

void UtilsFixture::WritePdf(const std::string& path, int seed, const std::string& title) {
  // Seeds 0 to 3 give 2, 3, 4 and again 2 pages. The line with the seed keeps books of equal
  // length apart, and with them their hashes.
  lumo::test::PdfSpec spec = reader_test::PdfBook(2 + seed % 3);
  spec.pages[0].lines.push_back("seed " + std::to_string(seed));
  spec.title = title;
  TMRVP_CreateDirectoryTree(TMRVP_GetFolderOfPath(path));
  // The temporary stream is closed at the end of the statement, so the file is complete when the
  // function returns.
  std::ofstream(path, std::ios::binary) << lumo::test::MakePdf(spec);
}

void UtilsFixture::WriteEpub(const std::string& path, int seed) {
  lumo::test::EpubSpec spec = reader_test::EpubBook(2, 30 + seed);
  TMRVP_CreateDirectoryTree(TMRVP_GetFolderOfPath(path));
  ASSERT_TRUE(lumo::test::WriteEpub(path, spec));
}

void UtilsFixture::WriteText(const std::string& path, const std::string& text) {
  TMRVP_CreateDirectoryTree(TMRVP_GetFolderOfPath(path));
  std::ofstream(path, std::ios::binary) << text;
}

std::string UtilsFixture::Import(const std::string& path, bool deleteSource, bool remember) {
  std::string ean;
  ReturnCode rc = TMRVU_CopyFileToSideloadedLibrary(path, deleteSource, remember, ean);
  // EXPECT and not ASSERT, which cannot be used in a function that returns a value. After a
  // failure the test goes on with whatever EAN came back.
  EXPECT_EQ(rc.GetCode(), kReturnCode_OK) << path;
  eans_.push_back(ean);
  return ean;
}

void UtilsFixture::StoreBook(const std::string& n, const std::string& lendStatus, bool sideloaded,
                             const std::string& assetPath, bool deleted) {
  using cloudops_test::Node;
  // TMRVU_IsValidEan wants 13 characters here, so n needs ten of them where the EAN has to pass
  // that check.
  const std::string ean = "978" + n;
  // Item and state share their uid, as synchronised books do.
  const std::string uid = "b" + n;
  const std::string del = deleted ? "1" : "0";
  auto item = Node("LibraryItemV2", {{"tm_uid", uid},
                                     {"tm_deleted", del},
                                     {"tm_ean", ean},
                                     {"tm_sideloaded", sideloaded ? "1" : "0"},
                                     {"AssetPath", assetPath}});
  item->AddChild("itemState", Node("LibraryItemStateV2", {{"tm_uid", uid},
                                                          {"tm_deleted", del},
                                                          {"tm_ean", ean},
                                                          {"ean", ean},
                                                          {"tm_sideloaded", sideloaded ? "1" : "0"},
                                                          {"lendStatus", lendStatus},
                                                          {"status", "1"}}));
  item->AddChild("item", Node("LibraryProductV2", {{"tm_uid", "p" + n}, {"ean", ean}}));
  Store(*item);
  eans_.push_back(ean);
}

}  // namespace utils_test
