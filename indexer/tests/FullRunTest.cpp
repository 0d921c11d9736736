// A whole indexer run over two generated books: index files, thumbnails, extras files and the
// status codes the main window receives, in order; and the same through the shell's timers.
#include <algorithm>

#include "indexfile/IndexFile.h"
#include "indexer/ExtrasCache.h"
#include "indexer/IndexerShell.h"
#include "indexer/IndexingWorker.h"
#include "indexer/PageThumbnails.h"
#include "indexer/tests/IndexerTestEnv.h"
#include "indexer/IndexerProgram.h"
#include "port/File.h"
#include "testsupport/BookFixtures.h"
#include "testsupport/HostileFiles.h"

namespace TmIndexer {
namespace {

using test::FakeClientLibrary;
using test::IndexerHome;
using test::LibraryScope;
using test::Received;
using test::StandInMain;
using test::WithEan;

const std::string kPdfEan = "9782222222222", kEpubEan = "9783333333333";

// A library of one PDF and one EPUB in a home of its own. The order of the members matters: scope
// takes the address of library, so it is declared after it and is destroyed first.
struct TwoBooks {
  IndexerHome home;
  StandInMain main;
  FakeClientLibrary library;
  LibraryScope scope{&library};

  TwoBooks() {
    lumo::test::PdfSpec pdf;
    pdf.width = 400;
    pdf.height = 800;
    pdf.pages = {{{"Alpha quartz page"}, {}}, {{"Beta zephyr page"}, {}}};
    library.assets[kPdfEan] = home.dir.Write("books/a.pdf", lumo::test::MakePdf(pdf));
    lumo::test::EpubSpec epub;
    epub.chapters = {{"One", "<p>Gamma " + lumo::test::Words(200, 1) + "</p>"},
                     {"Two", "<p>Delta " + lumo::test::Words(200, 2) + "</p>"}};
    library.assets[kEpubEan] = home.dir.File("books/b.epub");
    // Checked at once, so a book that could not be written shows up here and not as a puzzling
    // failure of the run.
    EXPECT_TRUE(lumo::test::WriteEpub(library.assets[kEpubEan], epub));
    library.tabs = "{\"value\":{\"items\":[{\"ean\":\"" + kEpubEan +
                   "\",\"id\":\"tab1\"}],\"selected\":\"tab1\"}}";
    // The PDF comes first here, but the EPUB is in the open tab set above. CheckOutputs expects
    // the EPUB's reports first, so the pair also tests that a book in a tab goes ahead of the
    // library order.
    library.products = {kPdfEan, kEpubEan};
    UseLibraryAssetPaths();
  }
  // Clears the asset path lookup, which is not part of the fixture, so that it does not stay in
  // place after the library it reads from is gone.
  ~TwoBooks() { TMRVU_SetAssetPathLookup({}); }

  IndexerSteps Steps(unsigned workers = IndexerPoolSize()) { return DefaultIndexerSteps(workers); }

  // One at a time the reports come exactly in this order; with books side by side each book's
  // own reports keep it, between the run's start and end.
  void CheckOutputs(bool oneAtATime) {
    // The list has 14 entries: 1 for the start of the run, six codes for each of the two books,
    // and 2 for the end.
    std::vector<Received> want = {{1, ""}};
    for (const auto& ean : {kEpubEan, kPdfEan})
      for (uint32_t code : {9u, 10u, 7u, 8u, 3u, 4u}) want.push_back(WithEan(code, ean));
    want.push_back({2, ""});
    std::vector<Received> got = main.Codes();
    if (oneAtATime) {
      EXPECT_EQ(got, want);
    } else {
      // Asserted, not expected, because front and back below need a list that is not empty.
      ASSERT_EQ(got.size(), want.size());
      EXPECT_EQ(got.front(), want.front());
      EXPECT_EQ(got.back(), want.back());
      for (const auto& ean : {kEpubEan, kPdfEan}) {
        auto ofBook = [&](std::vector<Received> list) {
          // The code 0 is only a filler: the bytes alone are compared, which picks out a book's
          // reports whatever their code. The start and end have empty bytes and drop out.
          std::erase_if(list, [&](const Received& r) { return r.bytes != WithEan(0, ean).bytes; });
          return list;
        };
        EXPECT_EQ(ofBook(got), ofBook(want)) << ean;
      }
    }
    for (const auto& ean : {kEpubEan, kPdfEan}) {
      SCOPED_TRACE(ean);
      std::string index = TMRVU_GetIndicesFolder() + ean + "-11.tmx";
      // Only a lower bound on the size; the contents of the index are not looked at here.
      EXPECT_GT(TMRVU_GetFileSize(index), 512u);
      EXPECT_FALSE(TMUtil::GetFileAttributesUtf8(TMRVU_GetIndicesFolder() + ean + ".txt"));
      EXPECT_NE(lumo::test::TempDir::Read(TMRVU_GetExtrasFilePath(ean)).find("<"),
                std::string::npos);
      // The marker contains the EAN itself, as CreatePageThumbnails writes it after the last page.
      EXPECT_EQ(lumo::test::TempDir::Read(TMRVU_GetThumbnailImagePath(-1, ean)), ean);
      EXPECT_TRUE(TMUtil::GetFileAttributesUtf8(TMRVU_GetThumbnailImagePath(0, ean)));
    }
  }
};

TEST(IndexerRun, TwoBooksGetIndexesThumbnailsAndExtrasWithEveryStatusInOrder) {
  // One worker gives a fixed order over the whole run; with four, the reports of the two books may
  // mix. Each round builds a new TwoBooks, so the second does not find the files of the first.
  for (unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    TwoBooks run;
    IndexingWorker worker(run.Steps(workers));
    worker.IndexerMain();
    run.CheckOutputs(workers == 1);

    // A second run finds everything in place: only the start and the end are reported.
    IndexingWorker again(run.Steps(workers));
    again.IndexerMain();
    auto codes = run.main.CodeList();
    // The main window's list still holds the first run, so the tail is compared. If the second run
    // had reported a book, its code would stand just before the final 2 in place of the 1.
    EXPECT_EQ(std::vector<uint32_t>(codes.end() - 2, codes.end()), (std::vector<uint32_t>{1, 2}));
  }
}

TEST(IndexerRun, TheShellRunsTheWorkerAndClosesWhenItHasEnded) {
  TwoBooks run;
  ShellLimits limits;
  // Short times keep the test from waiting out the default delays of the shell.
  limits.startDelay = std::chrono::milliseconds(1);
  limits.pollPeriod = std::chrono::milliseconds(5);
  ShellHooks hooks;
  IndexerSteps steps = run.Steps();
  // Captures steps by value, so the hook does not depend on the local variable wherever it is run.
  hooks.worker = [steps] { IndexingWorker(steps).IndexerMain(); };
  // Turns a forced end into a test failure, so the run has to finish by the shell closing on its
  // own.
  hooks.terminate = [] { ADD_FAILURE() << "no watchdog may fire"; };
  IndexerFrame frame(limits, hooks, lumo::SystemClock());
  ASSERT_EQ(frame.Create(TMRVU_Config().indexerEventAndClassName),
            TMRVP::ChannelEndpoint::OpenResult::kOpened);
  // Returns once the frame has closed, which the shell does after the worker has ended, so the
  // outputs can be checked directly afterwards.
  frame.RunMessageLoop();
  EXPECT_TRUE(frame.IsDestroyed());
  // Steps() was called with its default of IndexerPoolSize(), so the strict order can be demanded
  // only when that is 1.
  run.CheckOutputs(IndexerPoolSize() == 1);
}

// Hostile books in the library: each is marked not indexable and the run goes on; the good books
// are indexed as before, and a second run opens none of the bad ones.
TEST(IndexerRun, HostileBooksAreMarkedAndTheRunGoesOn) {
  TwoBooks run;
  // Three ways to be unreadable: a chapter built with a nesting of 200000, an EPUB built with the
  // size 1ull << 30 (1,073,741,824), and a text that begins like a PDF but is none.
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"9784444444441", lumo::test::MakeRawEpub({"", lumo::test::NestedChapter(200000)})},
      {"9784444444442", lumo::test::MakeRawEpub({"", "", true, -1, 1ull << 30, 'a'})},
      {"9784444444443", "%PDF-1.4 not really"},
  };
  // Empties the product list but not the tab, so the EPUB still belongs to the run and is checked
  // below.
  run.library.products.clear();
  for (const auto& [ean, bytes] : hostile) {
    // The first byte picks the extension: '%' gives .pdf, anything else .epub. This needs bytes
    // that are not empty.
    run.library.assets[ean] =
        run.home.dir.Write("books/" + ean + (bytes[0] == '%' ? ".pdf" : ".epub"), bytes);
    run.library.products.push_back(ean);
  }
  // Added last, so in library order it comes after the hostile books and shows that they did not
  // end the run.
  run.library.products.push_back(kPdfEan);
  IndexingWorker(run.Steps()).IndexerMain();
  std::string indices = TMRVU_GetIndicesFolder();
  for (const auto& [ean, bytes] : hostile) {
    SCOPED_TRACE(ean);
    // The marker for a book that cannot be indexed has "___" in its name and the EAN as its
    // content; no index file may stand beside it.
    EXPECT_EQ(lumo::test::TempDir::Read(indices + ean + "___.txt"), ean);
    EXPECT_FALSE(TMUtil::GetFileAttributesUtf8(indices + ean + "-11.tmx"));
    EXPECT_FALSE(TMUtil::GetFileAttributesUtf8(indices + ean + ".txt"));
  }
  for (const auto& ean : {kEpubEan, kPdfEan})
    EXPECT_GT(TMRVU_GetFileSize(indices + ean + "-11.tmx"), 512u) << ean;

  // Remembers where the first run's reports end. What the second run adds must be exactly 1 and 2,
  // so a marked book causes no new report.
  size_t before = run.main.Codes().size();
  IndexingWorker(run.Steps()).IndexerMain();
  auto codes = run.main.CodeList();
  EXPECT_EQ(std::vector<uint32_t>(codes.begin() + static_cast<long>(before), codes.end()),
            (std::vector<uint32_t>{1, 2}));
}

TEST(ExtrasCache, ABookThatDoesNotOpenGetsNoStartReportAndNoFile) {
  TwoBooks run;
  PlatformProvider provider;
  // A pointer to a local object is installed here, so it is taken out again at the end of the
  // test, before provider is destroyed.
  TMRVP_SetPlatformProvider(&provider);
  IndexingWorker worker(run.Steps());
  run.library.assets[kPdfEan] = run.home.dir.Write("books/broken.pdf", "not a pdf");
  worker.BuildExtrasCache(kPdfEan);
  // Code 10 arrives alone: a document that does not load makes the step return before its start
  // report.
  EXPECT_EQ(run.main.Codes(), std::vector<Received>{WithEan(10, kPdfEan)});
  EXPECT_FALSE(TMUtil::GetFileAttributesUtf8(TMRVU_GetExtrasFilePath(kPdfEan)));

  // An existing extras file: the step is not run at all.
  worker.BuildExtrasCache(kEpubEan);
  // The first call for the EPUB creates its extras file, so the count is taken after it; the
  // repeated call must add nothing.
  size_t reports = run.main.Codes().size();
  worker.BuildExtrasCache(kEpubEan);
  EXPECT_EQ(run.main.Codes().size(), reports);
  TMRVP_SetPlatformProvider(nullptr);
}

}  // namespace
}  // namespace TmIndexer
