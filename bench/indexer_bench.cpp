// The indexer's run over a library of generated books (EPUB and PDF, real kit): extras,
// thumbnails and the full-text index of every book, one book at a time and with the indexer's
// pool. Every run starts from an empty output; the books stay the same. Prints the ratio.
//   indexer_bench [--books=60] [--words=20000] [benchmark flags]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/PeakMemory.h"
#include "foundation/Config.h"
#include "indexer/IndexerComponents.h"
#include "indexer/IndexerProgram.h"
#include "indexer/IndexingWorker.h"
#include "platform/AppDataLayout.h"
#include "platform/Platform.h"
#include "reader/Document.h"
#include "testsupport/BookFixtures.h"

namespace {

namespace fs = std::filesystem;
using lumo::bench::PeakRssKb;
using lumo::bench::ResetPeakRss;

int gBooks = 60;
int gWords = 20000;
std::map<std::pair<bool, unsigned>, double> gSeconds;  // (index only, workers) -> seconds

// The library as the indexer's client sees it: every book present, none in the tabs.
struct Library : TmIndexer::IndexerClientLibrary {
  std::vector<std::string> eans;
  std::map<std::string, std::string> assets;
  ReturnCode InitializeClient(const TmIndexer::IndexerClientInitParams&) override {
    return ReturnCode(1000);
  }
  void ShutdownClient(bool) override {}
  std::string GetValueOr(const std::string&, bool, const std::string& value) override {
    return value;
  }
  std::vector<std::string> FetchAllProducts(const std::string&, const std::string&, bool) override {
    return eans;
  }
  bool AssetFileExists(const std::string& ean) override { return assets.count(ean) != 0; }
  std::string AssetPath(const std::string& ean) override {
    auto it = assets.find(ean);
    return it == assets.end() ? std::string() : it->second;
  }
};

struct Home {
  std::string root;
  Library library;

  std::string File(const std::string& name) { return root + name; }
  std::string Write(const std::string& name, const std::string& bytes) {
    std::ofstream(File(name), std::ios::binary) << bytes;
    return File(name);
  }

  Home() {
    char folder[] = "/tmp/indexer_bench.XXXXXX";
    root = std::string(mkdtemp(folder)) + "/";
    setenv("HOME", root.c_str(), 1);
    for (const char* v :
         {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      std::string folder = root + v;
      fs::create_directories(folder);
      setenv(v, folder.c_str(), 1);
    }
    TMRVP_ForgetRememberedFolders();
    TMRVU_ForgetRememberedLayout();
    TMRVU_ResetConfig();
    TMRVU_ParseConfig();
    fs::create_directories(root + "books");
    for (int b = 0; b < gBooks; ++b) {
      std::string ean = "97860000" + std::to_string(10000 + b);
      std::string path;
      if (b % 4 == 3) {
        lumo::test::PdfSpec pdf;
        pdf.width = 400;
        pdf.height = 600;
        for (int p = 0; p < gWords / 400; ++p)
          pdf.pages.push_back({{lumo::test::Words(40, b * 1000 + p)}, {}});
        path = Write("books/" + ean + ".pdf", lumo::test::MakePdf(pdf));
      } else {
        lumo::test::EpubSpec epub;
        for (int c = 0; c < 10; ++c)
          epub.chapters.push_back({"Chapter " + std::to_string(c + 1),
                                   "<p>" + lumo::test::Words(gWords / 10, b * 100 + c) + "</p>"});
        path = File("books/" + ean + ".epub");
        lumo::test::WriteEpub(path, epub);
      }
      library.eans.push_back(ean);
      library.assets[ean] = path;
    }
    TmIndexer::SetIndexerClientLibrary(&library);
    TmIndexer::UseLibraryAssetPaths();
  }
  ~Home() {
    TMRVU_SetAssetPathLookup({});
    TmIndexer::SetIndexerClientLibrary(nullptr);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Everything, or (indexOnly) the index files alone: extras and thumbnails stay in place.
  void ClearOutputs(bool indexOnly) {
    std::vector<std::string> folders = {TMRVU_GetIndicesFolder(), TMRVP_GetTempFolder()};
    if (!indexOnly) {
      folders.push_back(fs::path(TMRVU_GetExtrasFilePath(library.eans[0])).parent_path().string());
      folders.push_back(fs::path(TMRVU_GetThumbnailImagePath(0, library.eans[0]))
                            .parent_path()
                            .parent_path()
                            .string());
    }
    for (const std::string& folder : folders) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(folder, ec)) fs::remove_all(entry.path(), ec);
    }
  }
};


Home& TheHome() {
  static Home home;
  return home;
}

// Arguments: workers (0: the indexer's own pool size); 0 for the whole run (extras, thumbnails
// and index of every book), 1 for the index alone (as after a change of the index format).
void IndexerRun(benchmark::State& state) {
  unsigned workers = static_cast<unsigned>(state.range(0));
  if (workers == 0) workers = TmIndexer::IndexerPoolSize();
  bool indexOnly = state.range(1) != 0;
  Home& home = TheHome();
  if (indexOnly) {
    // Extras and thumbnails in place first.
    home.ClearOutputs(false);
    TmIndexer::IndexingWorker(TmIndexer::DefaultIndexerSteps(TmIndexer::IndexerPoolSize()))
        .IndexerMain();
  }
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    home.ClearOutputs(indexOnly);
    ResetPeakRss();
    state.ResumeTiming();
    auto t = std::chrono::steady_clock::now();
    TmIndexer::IndexingWorker(TmIndexer::DefaultIndexerSteps(workers)).IndexerMain();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }
  gSeconds[{indexOnly, workers}] = seconds;
  // The watchdog's limit is on the resident set: the pool holds several books at once.
  state.counters["peak_rss_mb"] = static_cast<double>(PeakRssKb()) / 1024;
  state.counters["workers"] = workers;
  state.counters["books"] = gBooks;
}
BENCHMARK(IndexerRun)
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--books=", 0) == 0)
      gBooks = std::max(1, std::atoi(a.c_str() + 8));
    else if (a.rfind("--words=", 0) == 0)
      gWords = std::max(400, std::atoi(a.c_str() + 8));
    else
      rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unsigned pool = TmIndexer::IndexerPoolSize();
  for (bool indexOnly : {false, true}) {
    double one = gSeconds[{indexOnly, 1}], many = gSeconds[{indexOnly, pool}];
    if (one > 0 && many > 0)
      std::printf(
          "%s, %d books of %d words: one at a time %.2f s, %u at once %.2f s, %.2fx faster\n",
          indexOnly ? "index alone" : "whole run", gBooks, gWords, one, pool, many, one / many);
  }
  return 0;
}
