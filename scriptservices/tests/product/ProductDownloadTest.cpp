// Downloads of a library book from the page: progress, the one-download-per-book rule, the
// cancel from any page object of the book, and a library folder the book cannot be put into.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cloudops/Product.h"
#include "platform/AppDataLayout.h"
#include "scriptservices/ExclusiveThreads.h"
#include "scriptservices/JSProduct.h"
#include "scriptservices/tests/product/ProductFixture.h"
#include "store/Librarian.h"
#include "testsupport/FilePermissions.h"

namespace lumo::test {
namespace {

constexpr const char* kEan = "9780000000001";

class ProductDownload : public ProductFixture {
 protected:
  // p and q are two page objects of the same book. progress records a report as
  // code:status:total,partial,ean and adds |extraInfo when rc is not null, so a plain success has
  // no trailing part and can be compared whole.
  void SetUp() override {
    ProductFixture::SetUp();
    StoreBook({kEan});
    ExposeProduct("p", kEan);
    ExposeProduct("q", kEan);
    Eval(
        "var seen = [];"
        "function progress(rc, p) { seen.push(code(rc) + ':' + p.status + ':' + p.total + ',' + p.partial + ','"
        " + p.ean + (rc === null ? '' : '|' + rc.extraInfo)); }"
        "function last() { return seen.length ? seen[seen.length - 1] : ''; }");
  }

  // Follows the name the library gives the file, built from the title and the EAN. The title must
  // match the default one in Book, which SetUp stores.
  std::string LibraryPath() {
    return TMRVU_GetUserLibraryFolder() + TMRVU_MakeProductFileName("Moby Dick", kEan) + ".epub";
  }
  // Looks at the newest report only, so one that is quickly followed by another can be missed.
  // Tests that check a step in the middle therefore hold the transport at that report.
  void WaitForLast(const std::string& prefix) {
    PumpUntil([&] { return EvalText("last()").rfind(prefix, 0) == 0; });
  }
  // A report is counted just before it is delivered, so this alone does not mean that the page has
  // seen it. WaitForLast has to follow where the content matters.
  void WaitForSent(size_t count) {
    PumpUntil([&] { return Proxy().Sent() >= count; });
  }
  static void WriteFile(const std::string& path, const std::string& text) {
    // An ofstream does not create missing folders, so the parent is made first.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }
  static void SetAssetPath(const std::string& path) {
    TMClient::Product(kEan).GetProperty("AssetPath").setString(path);
    // The new path is committed under the librarian lock, so the store already holds it when a
    // download starts.
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
    ASSERT_EQ(lock->commitAll(true).GetCode(), kReturnCode_OK);
  }
};

TEST_F(ProductDownload, ProgressNeverGoesBackAndTheBookLandsInTheLibrary) {
  const std::string content(3000, 'b');
  ServeBookContent("/books/moby.epub", content);
  // Totals that shrink, a count that runs back, no size at all, a count past the total.
  Proxy().Script({{5000, 100}, {3000, 200}, {3000, 150}, {-1, 400}, {4000, 6000}}, true);
  // Traced from the script: 3000,200 keeps the total of 5000; 3000,150 also keeps the count of
  // 200; -1,400 moves the count alone; 4000,6000 keeps 5000 and cuts the count down to it.
  const char* const expected[] = {"1000:1:5000,100,", "1000:1:5000,200,", "1000:1:5000,200,",
                                  "1000:1:5000,400,", "1000:1:5000,5000,"};
  ASSERT_EQ(EvalNumber("code(p.download(progress))"), 1000);
  for (size_t i = 0; i < 5; ++i) {
    WaitForSent(i + 1);
    WaitForLast(std::string(expected[i]) + kEan);
    // Frees report i, and the transport then sends the next one. Until this call the report stays
    // the newest, so the comparison above cannot race with its successor.
    Proxy().Allow(i + 1);
  }
  WaitForLast("1000:5:");
  JoinThreads();
  // Every report the page saw, the transfer's own included, moves forward only.
  EXPECT_TRUE(EvalBool("seen.every(function(s, i) {"
                       "  var f = s.split(':')[2].split(','), t = +f[0], d = +f[1];"
                       "  if (d > t) return false;"
                       "  if (i == 0) return true;"
                       "  var g = seen[i - 1].split(':')[2].split(',');"
                       "  return t >= +g[0] && d >= +g[1]; })"))
      << EvalText("seen.join(' / ')");
  // The content has 3000 bytes, yet the figures stay at the highest the page was told.
  EXPECT_EQ(EvalText("last()"), std::string("1000:5:5000,5000,") + kEan);

  const std::string book = LibraryPath();
  EXPECT_EQ(TempDir::Read(book), content);
  EXPECT_EQ(Field(kEan, "AssetPath"), book);
  EXPECT_TRUE(EvalBool("p.isDownloaded && q.isDownloaded"));
  EXPECT_EQ(indexerRefreshes_.load(), 1);
  EXPECT_FALSE(IsExclusiveThreadRunning(kEan));
}

TEST_F(ProductDownload, AnExistingCopyIsReplacedAndATotalOfMinusOneStaysZero) {
  WriteFile(LibraryPath(), "the old copy");
  SetAssetPath(LibraryPath());
  ServeBookContent("/books/moby.epub", "the new copy");
  Proxy().Script({{-1, 400}}, true);
  ASSERT_EQ(EvalNumber("code(p.download(progress))"), 1000);
  WaitForSent(1);
  // With no total known yet, -1 is shown as 0, and the count of 400 is cut down to that total.
  WaitForLast(std::string("1000:1:0,0,") + kEan);
  Proxy().Allow(1);
  WaitForLast("1000:5:");
  EXPECT_EQ(TempDir::Read(LibraryPath()), "the new copy");
  EXPECT_EQ(Field(kEan, "AssetPath"), LibraryPath());
}

TEST_F(ProductDownload, FiguresPastTwoAndFourGiBReachThePageUnchanged) {
  ServeBookContent("/books/moby.epub", "bytes of the book");
  // Past the signed and the unsigned 32-bit limits; the small real transfer after them reports
  // less, which the page never sees go back.
  Proxy().Script({{6000000000, 3000000000}, {6000000000, 5000000000}}, true);
  ASSERT_EQ(EvalNumber("code(p.download(progress))"), 1000);
  WaitForSent(1);
  WaitForLast(std::string("1000:1:6000000000,3000000000,") + kEan);
  Proxy().Allow(1);
  WaitForSent(2);
  WaitForLast(std::string("1000:1:6000000000,5000000000,") + kEan);
  Proxy().Allow(2);
  WaitForLast("1000:5:");
  JoinThreads();
  // The count is raised to the total at the end: the last scripted report said 5000000000 and the
  // real transfer has just 17 bytes.
  EXPECT_EQ(EvalText("last()"), std::string("1000:5:6000000000,6000000000,") + kEan);
  EXPECT_EQ(TempDir::Read(LibraryPath()), "bytes of the book");
}

TEST_F(ProductDownload, ASecondDownloadOfTheBookGets1011AndTheFirstGoesOn) {
  ServeBookContent("/books/moby.epub", "bytes of the book");
  Proxy().Script({{100, 10}}, true);
  Eval(
      "var other = [];"
      "function second(rc, p) { other.push(code(rc) + ':' + p.status + ':' + p.total + ',' + p.partial); }");
  ASSERT_EQ(EvalNumber("code(p.download(progress))"), 1000);
  // The first download is now held at its report, so it is certainly running when q starts the
  // second.
  WaitForSent(1);
  // Another page object of the same book: started, then refused by its final callback.
  ASSERT_EQ(EvalNumber("code(q.download(second))"), 1000);
  PumpUntil([&] { return EvalNumber("other.length") >= 1; });
  EXPECT_EQ(EvalText("other.join(' / ')"), "1011:5:0,0");
  Proxy().Allow(1);
  WaitForLast("1000:5:");
  JoinThreads();
  EXPECT_EQ(TempDir::Read(LibraryPath()), "bytes of the book");
  // Checked again after the threads have ended, so a late extra callback to the refused download
  // would show.
  EXPECT_EQ(EvalText("other.join(' / ')"), "1011:5:0,0");
}

TEST_F(ProductDownload, CancelFromAnotherObjectOfTheBookEndsWith1021Then1000) {
  ServeBookContent("/books/moby.epub", "bytes of the book");
  // Nothing running: the cancel answers at once.
  EXPECT_EQ(CallAndWait("q.cancelDownload(cb)"), "1000");

  Proxy().Script({{1000, 10}, {1000, 20}}, true);
  Eval(
      "calls = [];"
      "function done(rc, p) { progress(rc, p); if (p.status == 5) calls.push('download:' + code(rc)); }"
      "function cancelled(rc) { calls.push('cancel:' + code(rc)); }");
  ASSERT_EQ(EvalNumber("code(p.download(done))"), 1000);
  WaitForSent(1);
  ASSERT_EQ(EvalNumber("code(q.cancelDownload(cancelled))"), 1000);
  // The request must be registered before the held report is let go; otherwise the second report
  // could pass without seeing it.
  PumpUntil([] { return JSProduct::IsCancelRequested(kEan); });
  // Lets report 0 go and no more. The second report is the first callback after the request, and
  // its true return makes the transport stop before the real transfer. Had the cancel been missed,
  // the transport would stay held there.
  Proxy().Allow(1);
  WaitForCalls(2);
  JoinThreads();
  // The order matters too: the download gets its final callback before the cancel is answered.
  EXPECT_EQ(Calls(), "download:1021 / cancel:1000");
  EXPECT_EQ(EvalText("last()").substr(0, 11), "1021:5:0,0,");
  EXPECT_TRUE(TempDir::Read(LibraryPath()).empty());

  // The next download on either object starts afresh and completes.
  Proxy().Script({}, false);
  Eval("calls = [];");
  ASSERT_EQ(EvalNumber("code(p.download(done))"), 1000);
  WaitForCalls(1);
  EXPECT_EQ(Calls(), "download:1000");
  EXPECT_FALSE(JSProduct::IsCancelRequested(kEan));
  EXPECT_EQ(TempDir::Read(LibraryPath()), "bytes of the book");
}

TEST_F(ProductDownload, AReadOnlyLibraryFolderGives1041AndTheOldCopyStays) {
  const std::string folder = TMRVU_GetUserLibraryFolder();
  const std::string book = LibraryPath();
  WriteFile(book, "the old copy");
  SetAssetPath(book);
  ServeBookContent("/books/moby.epub", "the new copy");
  // Atomic because the hook writes it on the download thread while the test reads it here.
  std::atomic<bool> bound{true};
  // The transfer writes its partial file into the library folder; only the move must fail.
  Proxy().AfterTransfer([&] {
    // Taking away the write bit stops new entries in the folder, while read and search stay, so
    // the old copy can still be looked at.
    std::filesystem::permissions(
        folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                    std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    bound = BindFilePermissionsOnThisThread();
  });
  ASSERT_EQ(EvalNumber("code(p.download(progress))"), 1000);
  WaitForLast("1041:5:");
  JoinThreads();
  // Restored before the skip and the assertions, as these may leave the test early and the folder
  // has to be writable for the cleanup.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  // Permission bits do not hold back a privileged process; the move would then succeed and the
  // checks below would mean nothing.
  if (!bound) GTEST_SKIP() << "permission bits cannot be made to bind this process";

  const std::string last = EvalText("last()");
  const std::string head = std::string("1041:5:0,0,") + kEan + "|Error copying ";
  const std::string tail = " to " + book + "\n";
  // These two must be fatal: the source path is cut out further down by the lengths of head and
  // tail, which works only if both are there.
  ASSERT_EQ(last.rfind(head, 0), 0u) << last;
  ASSERT_EQ(last.substr(last.size() - tail.size()), tail);
  EXPECT_EQ(TempDir::Read(book), "the old copy");
  EXPECT_EQ(Field(kEan, "AssetPath"), book);
  EXPECT_TRUE(EvalBool("p.isDownloaded"));
  EXPECT_EQ(indexerRefreshes_.load(), 0);
  // The downloaded file waits in the run's temporary folder.
  const std::string source = last.substr(head.size(), last.size() - head.size() - tail.size());
  EXPECT_EQ(source.rfind(TMRVU_GetSessionTempFolder(), 0), 0u) << source;
  EXPECT_EQ(TempDir::Read(source), "the new copy");
}

TEST_F(ProductDownload, TheDownloadOutlivesAPageThatDropsTheObject) {
  ServeBookContent("/books/moby.epub", "bytes of the book");
  Proxy().Script({{100, 10}}, true);
  ExposeProduct("gone", kEan);
  ASSERT_EQ(EvalNumber("code(gone.download(progress))"), 1000);
  WaitForSent(1);
  Eval("gone = null;");
  // With gone set to null the page holds no reference of its own. Collecting while the report is
  // held shows that the running download keeps what it needs to call progress.
  JSGarbageCollect(ctx_);
  Proxy().Allow(1);
  WaitForLast("1000:5:");
  JoinThreads();
  EXPECT_EQ(TempDir::Read(LibraryPath()), "bytes of the book");
}

// These refusals are the return value of the call itself, unlike the 1011 of a second download,
// which arrives in the callback.
TEST_F(ProductDownload, ArgumentsAndThisAreChecked) {
  EXPECT_EQ(EvalNumber("code(p.download())"), 1007);
  EXPECT_EQ(EvalNumber("code(p.cancelDownload())"), 1007);
  EXPECT_EQ(EvalNumber("code(p.download.call({}, progress))"), 1007);
  // Deleting the content of something that is no product does nothing.
  EXPECT_EQ(EvalNumber("code(p.deleteDownloadedFile.call({}))"), 1000);
}

}  // namespace
}  // namespace lumo::test
