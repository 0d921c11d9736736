// The rendering kit on a generated 300-page EPUB: opening and laying out, rendering pages at
// 1024×768 and searching a word through the whole book; on the live manual's PDF, every page
// drawn at 72 dpi; and two manuals (English and German) drawn on two threads at once beside the
// same pages one book after the other. MuPDF's own mutool draw on the same files in the same run
// for comparison; the PDF cases print their ratios at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "port/Locks.h"
#include "reader/kit/dpdoc.h"
#include "testsupport/BookFixtures.h"

extern char** environ;

namespace {

struct Quiet : dpdoc::DocumentClient, dpdoc::RendererClient {
  int queryInterfaceId() override { return 0; }
  dpio::Stream* openResourceStream(const dp::String&, unsigned) override { return nullptr; }
  dpio::Stream* openResourceStreamFor(const dp::String&, const dp::String&, unsigned) override {
    return nullptr;
  }
  dpio::Stream* filterResourceStream(const dp::String&, dpio::Stream* s) override { return s; }
  bool mayContinue(int) override { return true; }
  void onLoadingState(int state) override { loaded = state == dpdoc::kLoadingFinished; }
  void onDocumentError(const dp::String&) override {}
  void onErrorListChanged() override {}
  void onPasswordRequest() override {}
  void onDocumentSerialized() override {}
  double screenDotsPerInch() override { return 96; }
  void repaintArea(int, int, int, int) override {}
  void openLink(const dp::String&, const dp::String&) override {}
  bool confirmInternalJump(const dp::String&) override { return false; }
  void showCursorInfo(const dpdoc::CursorInfo&) override {}
  void documentSizeChanged() override {}
  bool loaded = false;
};

struct Surface : dpdoc::Surface {
  explicit Surface(int w = 1024, int h = 768)
      : width(w), height(h), pixels(static_cast<size_t>(w) * h * 3) {}
  int width;
  int height;
  std::vector<uint8_t> pixels;
  int getSurfaceKind() override { return 0; }
  int getPixelLayout() override { return dpdoc::kPixelBGR; }
  const uint8_t* getDitheringDepth(int) override { return nullptr; }
  const uint8_t* getDitheringClipMap(int) override { return nullptr; }
  const uint8_t* getTransferMap(int) override { return nullptr; }
  uint8_t* checkOut(int x, int y, int, int, size_t* stride) override {
    *stride = static_cast<size_t>(width) * 3;
    return pixels.data() + (static_cast<size_t>(y) * width + x) * 3;
  }
  void checkIn(uint8_t*) override {}
};

std::string& BenchFolder() {
  static std::string folder;
  return folder;
}

const std::string& BookPath() {
  static std::string path = [] {
    // A private folder in the user's cache, removed when the run ends.
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    std::string root = cache && *cache ? cache
                       : home && *home ? std::string(home) + "/.cache"
                                       : ".";
    std::filesystem::create_directories(root);
    std::string base = root + "/kit_bench_XXXXXX";
    std::vector<char> name(base.begin(), base.end());
    name.push_back('\0');
    std::string folder = mkdtemp(name.data()) ? name.data() : ".";
    BenchFolder() = folder;
    lumo::test::EpubSpec spec;
    spec.title = "Bench Book";
    // 30 chapters of 2,250 words: about 13,700 characters each, 300 pages of the page map.
    for (int c = 0; c < 30; ++c) {
      std::string body = "<h1>Chapter " + std::to_string(c + 1) + "</h1>";
      for (int p = 0; p < 25; ++p) body += "<p>" + lumo::test::Words(90, c * 31 + p) + ".</p>";
      if (c == 29) body += "<p>zephyrine</p>";
      spec.chapters.push_back({"Chapter " + std::to_string(c + 1), body});
    }
    std::string file = folder + "/book.epub";
    lumo::test::WriteEpub(file, spec);
    return file;
  }();
  return path;
}

dp::ref<dpdoc::Document> OpenBook(Quiet& client) {
  auto doc = dpdoc::Document::createDocument(static_cast<dpdoc::DocumentClient*>(&client),
                                             "application/epub+zip");
  doc->setURL(dpio::pathToFileURL(BookPath()));
  return doc;
}

void BM_KitOpenAndLayOut(benchmark::State& state) {
  TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
  int screens = 0;
  double pages = 0;
  for (auto _ : state) {
    Quiet client;
    auto doc = OpenBook(client);
    pages = doc->getPageCount();
    auto r = doc->createRenderer(static_cast<dpdoc::RendererClient*>(&client));
    r->setFontSize(13);
    r->setMargins(35, 35, 35, 35);
    r->setViewport(1024, 768, false);
    screens = 1;
    while (r->nextPage()) ++screens;
  }
  state.counters["map_pages"] = pages;
  state.counters["screens"] = screens;
}
BENCHMARK(BM_KitOpenAndLayOut)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_KitRenderPage(benchmark::State& state) {
  TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
  Quiet client;
  auto doc = OpenBook(client);
  auto r = doc->createRenderer(static_cast<dpdoc::RendererClient*>(&client));
  r->setFontSize(13);
  r->setMargins(35, 35, 35, 35);
  r->setViewport(1024, 768, false);
  Surface surface;
  for (auto _ : state) {
    r->paint(0, 0, 1024, 768, &surface);
    if (!r->nextPage()) r->navigateToLocation(doc->getBeginning().get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KitRenderPage)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_KitSearchWholeBook(benchmark::State& state) {
  TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
  Quiet client;
  auto doc = OpenBook(client);
  auto begin = doc->getBeginning();
  bool found = false;
  for (auto _ : state) {
    dpdoc::Range range;
    found = doc->findText(begin.get(), begin.get(), 8 | 4, "zephyrine", &range);
  }
  state.counters["found"] = found;
}
BENCHMARK(BM_KitSearchWholeBook)->Unit(benchmark::kMillisecond)->Iterations(20);

// A live manual's PDF, unpacked into the bench folder; empty when the package is missing.
std::string UnpackPdf(const char* packed, const std::string& name) {
  BookPath();  // makes the bench folder
  std::string file = BenchFolder() + "/" + name;
  gzFile in = gzopen(packed, "rb");
  if (!in) return std::string();
  std::ofstream out(file, std::ios::binary);
  char buffer[1 << 16];
  int n = 0;
  while ((n = gzread(in, buffer, sizeof buffer)) > 0) out.write(buffer, n);
  gzclose(in);
  return n < 0 ? std::string() : file;
}

const std::string& PdfPath() {
  static std::string path =
      UnpackPdf("/usr/share/doc/live-manual/pdf/live-manual.portrait.en.a4.pdf.gz", "manual.pdf");
  return path;
}

const std::string& SecondPdfPath() {
  static std::string path =
      UnpackPdf("/usr/share/doc/live-manual/pdf/live-manual.portrait.de.a4.pdf.gz", "handbuch.pdf");
  return path;
}

double gKitPdfPageMs = 0;    // the kit's wall time per page, its process's start included
double gKitPdfInsideMs = 0;  // mean of the passes' own totals, opening the file included
double gMutoolPdfPageMs = 0;
int gPdfPages = 0;

// Every page once at its natural size (72 dpi), as mutool's one process opens the file and draws
// each page once. Answers the pass's milliseconds, opening included; pages gets the page count.
double DrawEveryPdfPageOnce(const std::string& path, int* pages) {
  TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
  auto start = std::chrono::steady_clock::now();
  Quiet client;
  auto doc = dpdoc::Document::createDocument(static_cast<dpdoc::DocumentClient*>(&client),
                                             "application/pdf");
  doc->setURL(dpio::pathToFileURL(path));
  *pages = static_cast<int>(doc->getPageCount());
  auto r = doc->createRenderer(static_cast<dpdoc::RendererClient*>(&client));
  dpdoc::Rectangle size = r->getNaturalSize();
  int w = static_cast<int>(size.xMax - size.xMin + 0.5),
      h = static_cast<int>(size.yMax - size.yMin + 0.5);
  r->setViewport(w, h, false);
  Surface surface(w + 1, h + 1);
  for (int page = 0; page < *pages; ++page) {
    r->paint(0, 0, w, h, &surface);
    if (!r->nextPage()) break;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double RunMs(std::vector<std::string> args, const std::string& output = "/dev/null");

// Each pass runs in a process of its own (this program again, with --kit-pdf-pass): in one process
// the kit's context would keep what earlier passes drew, and later passes would be second visits
// set beside mutool's first ones.
void BM_KitRenderPdfPage(benchmark::State& state) {
  if (PdfPath().empty()) {
    state.SkipWithError("no live manual PDF");
    return;
  }
  const std::string report = BenchFolder() + "/kit-timing.txt";
  double inside = 0;
  for (auto _ : state) {
    double ms = RunMs({"/proc/self/exe", "--kit-pdf-pass", PdfPath()}, report);
    if (ms < 0) state.SkipWithError("the kit's pass failed");
    state.SetIterationTime(ms / 1000);
    // "pages 64 ms 250.5"
    std::ifstream in(report);
    std::string word;
    double passMs = 0;
    in >> word >> gPdfPages >> word >> passMs;
    inside += passMs;
  }
  if (state.iterations() > 0) gKitPdfInsideMs = inside / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * gPdfPages);
}
BENCHMARK(BM_KitRenderPdfPage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// A PDF open in a renderer at its natural size, drawn page after page as a reader turns them.
struct PdfView {
  explicit PdfView(const std::string& path) {
    doc = dpdoc::Document::createDocument(static_cast<dpdoc::DocumentClient*>(&client),
                                          "application/pdf");
    doc->setURL(dpio::pathToFileURL(path));
    r = doc->createRenderer(static_cast<dpdoc::RendererClient*>(&client));
    dpdoc::Rectangle size = r->getNaturalSize();
    w = static_cast<int>(size.xMax - size.xMin + 0.5);
    h = static_cast<int>(size.yMax - size.yMin + 0.5);
    r->setViewport(w, h, false);
    surface = Surface(w + 1, h + 1);
  }
  void draw(int pages) {
    for (int i = 0; i < pages; ++i) {
      r->paint(0, 0, w, h, &surface);
      if (!r->nextPage()) r->navigateToLocation(doc->getBeginning().get());
    }
  }
  Quiet client;
  dp::ref<dpdoc::Document> doc;
  dp::ref<dpdoc::Renderer> r;
  int w = 0, h = 0;
  Surface surface;
};

// Pages of each manual per iteration of the two-book cases.
constexpr int kPagesPerBook = 150;
double gOneAfterOtherMs = 0;
double gTwoThreadsMs = 0;

// These two cases call the kit without the program's kit lock, which the program's callers hold
// around every kit call: they show what the kit itself lets run at once.
void BM_KitTwoPdfsOneAfterTheOther(benchmark::State& state) {
  if (PdfPath().empty() || SecondPdfPath().empty()) {
    state.SkipWithError("no live manual PDFs");
    return;
  }
  PdfView a(PdfPath()), b(SecondPdfPath());
  for (auto _ : state) {
    a.draw(kPagesPerBook);
    b.draw(kPagesPerBook);
  }
  state.SetItemsProcessed(state.iterations() * 2 * kPagesPerBook);
}
BENCHMARK(BM_KitTwoPdfsOneAfterTheOther)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

void BM_KitTwoPdfsOnTwoThreads(benchmark::State& state) {
  if (PdfPath().empty() || SecondPdfPath().empty()) {
    state.SkipWithError("no live manual PDFs");
    return;
  }
  PdfView a(PdfPath()), b(SecondPdfPath());
  for (auto _ : state) {
    std::thread other([&] { b.draw(kPagesPerBook); });
    a.draw(kPagesPerBook);
    other.join();
  }
  state.SetItemsProcessed(state.iterations() * 2 * kPagesPerBook);
}
BENCHMARK(BM_KitTwoPdfsOnTwoThreads)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The run's wall time in ms, -1 when it failed; its output goes to `output` when one is named.
double RunMs(std::vector<std::string> args, const std::string& output) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// mutool lays the book out at the same size and draws (or extracts the text of) every page.
void BM_MutoolDrawAllPages(benchmark::State& state) {
  for (auto _ : state) {
    double ms = RunMs({"mutool", "draw", "-q", "-o", "/dev/null", "-F", "ppm", "-W", "1024", "-H",
                       "768", "-w", "1024", "-h", "768", "-S", "13", BookPath()});
    if (ms < 0) state.SkipWithError("mutool draw failed");
    state.SetIterationTime(ms / 1000);
  }
}
BENCHMARK(BM_MutoolDrawAllPages)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MutoolLayOutOnly(benchmark::State& state) {
  for (auto _ : state) {
    double ms = RunMs({"mutool", "draw", "-q", "-o", "/dev/null", "-F", "txt", "-W", "1024", "-H",
                       "768", "-S", "13", BookPath(), "1"});
    if (ms < 0) state.SkipWithError("mutool draw failed");
    state.SetIterationTime(ms / 1000);
  }
}
BENCHMARK(BM_MutoolLayOutOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MutoolTextOfWholeBook(benchmark::State& state) {
  for (auto _ : state) {
    double ms = RunMs({"mutool", "draw", "-q", "-o", "/dev/null", "-F", "txt", "-W", "1024", "-H",
                       "768", "-S", "13", BookPath()});
    if (ms < 0) state.SkipWithError("mutool draw failed");
    state.SetIterationTime(ms / 1000);
  }
}
BENCHMARK(BM_MutoolTextOfWholeBook)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// mutool draws every page at 72 dpi, once, in a process of its own each time. Its own timing (-st)
// gives the pages' time inside the process, the figure set beside the kit's pass; the wall time
// adds the process's start and the file's opening, spread over the pages.
double gMutoolPdfInsideMs = 0;  // mean of the runs' own totals

void BM_MutoolDrawPdfPages(benchmark::State& state) {
  if (PdfPath().empty()) {
    state.SkipWithError("no live manual PDF");
    return;
  }
  const std::string report = BenchFolder() + "/mutool-timing.txt";
  double inside = 0;
  for (auto _ : state) {
    double ms = RunMs(
        {"mutool", "draw", "-q", "-st", "-r", "72", "-o", "/dev/null", "-F", "ppm", PdfPath()},
        report);
    if (ms < 0) state.SkipWithError("mutool draw failed");
    state.SetIterationTime(ms / 1000);
    // "total 56ms (0ms layout) / 64 pages for an average of 0ms"
    std::ifstream in(report);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("total ", 0) == 0) inside += std::atof(line.c_str() + 6);
  }
  if (state.iterations() > 0) gMutoolPdfInsideMs = inside / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MutoolDrawPdfPages)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The same two passes in turns, kit then mutool, then mutool then kit, and so on: on a shared
// machine whose load drifts, two cases run minutes apart can differ by a third either way; taking
// turns slows both alike. The figures are each pass's own timing, opening included.
constexpr int kTurnRounds = 11;
std::vector<double> gTurnKitMs, gTurnMutoolMs;

double KitPassInsideMs() {
  const std::string report = BenchFolder() + "/kit-turn-timing.txt";
  if (RunMs({"/proc/self/exe", "--kit-pdf-pass", PdfPath()}, report) < 0) return -1;
  std::ifstream in(report);
  std::string word;
  int pages = 0;
  double ms = -1;
  in >> word >> pages >> word >> ms;
  return ms;
}

double MutoolPassInsideMs() {
  const std::string report = BenchFolder() + "/mutool-turn-timing.txt";
  if (RunMs({"mutool", "draw", "-q", "-st", "-r", "72", "-o", "/dev/null", "-F", "ppm", PdfPath()},
            report) < 0)
    return -1;
  std::ifstream in(report);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("total ", 0) == 0) return std::atof(line.c_str() + 6);
  return -1;
}

void BM_PdfFirstVisitsInTurns(benchmark::State& state) {
  if (PdfPath().empty()) {
    state.SkipWithError("no live manual PDF");
    return;
  }
  int round = 0;
  for (auto _ : state) {
    double kit = 0, mutool = 0;
    if (round++ % 2 == 0) {
      kit = KitPassInsideMs();
      mutool = MutoolPassInsideMs();
    } else {
      mutool = MutoolPassInsideMs();
      kit = KitPassInsideMs();
    }
    if (kit < 0 || mutool < 0) {
      state.SkipWithError("a pass failed");
      return;
    }
    gTurnKitMs.push_back(kit);
    gTurnMutoolMs.push_back(mutool);
    state.SetIterationTime((kit + mutool) / 1000);
  }
}
BENCHMARK(BM_PdfFirstVisitsInTurns)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kTurnRounds);

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Keeps the times of the PDF cases for the closing ratios.
class PdfRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      double ms = run.GetAdjustedRealTime();  // in the run's unit, milliseconds here
      if (run.benchmark_name().rfind("BM_KitRenderPdfPage", 0) == 0 && gPdfPages > 0)
        gKitPdfPageMs = ms / gPdfPages;
      if (run.benchmark_name().rfind("BM_MutoolDrawPdfPages", 0) == 0 && gPdfPages > 0)
        gMutoolPdfPageMs = ms / gPdfPages;
      if (run.benchmark_name().rfind("BM_KitTwoPdfsOneAfterTheOther", 0) == 0)
        gOneAfterOtherMs = ms;
      if (run.benchmark_name().rfind("BM_KitTwoPdfsOnTwoThreads", 0) == 0) gTwoThreadsMs = ms;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--kit-pdf-pass") {
    int pages = 0;
    double ms = DrawEveryPdfPageOnce(argv[2], &pages);
    std::printf("pages %d ms %.3f\n", pages, ms);
    return pages > 0 ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PdfRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (gKitPdfInsideMs > 0 && gMutoolPdfInsideMs > 0 && gPdfPages > 0) {
    const double kit = gKitPdfInsideMs / gPdfPages, mutool = gMutoolPdfInsideMs / gPdfPages;
    std::printf(
        "PDF page at 72 dpi, first visits, each pass in a fresh process (%d pages): kit %.2f ms (its pass, "
        "opening included), mutool draw -r 72 %.2f ms (its own timing), ratio %.2f (goal <= 1.1); "
        "whole processes: kit %.2f ms, mutool %.2f ms, ratio %.2f\n",
        gPdfPages, kit, mutool, kit / mutool, gKitPdfPageMs, gMutoolPdfPageMs,
        gKitPdfPageMs / gMutoolPdfPageMs);
  }
  if (!gTurnKitMs.empty() && gTurnKitMs.size() == gTurnMutoolMs.size() && gPdfPages > 0) {
    std::vector<double> ratios;
    for (size_t i = 0; i < gTurnKitMs.size(); ++i)
      ratios.push_back(gTurnKitMs[i] / gTurnMutoolMs[i]);
    const double kitBest = *std::min_element(gTurnKitMs.begin(), gTurnKitMs.end()) / gPdfPages;
    const double mutoolBest =
        *std::min_element(gTurnMutoolMs.begin(), gTurnMutoolMs.end()) / gPdfPages;
    std::printf(
        "PDF page at 72 dpi, first visits in turns (%zu rounds, each pass in a fresh process): kit best "
        "%.2f ms, median %.2f ms; mutool draw best %.2f ms, median %.2f ms; ratio of the bests %.2f, "
        "median of the rounds' ratios %.2f (goal <= 1.1)\n",
        ratios.size(), kitBest, Median(gTurnKitMs) / gPdfPages, mutoolBest,
        Median(gTurnMutoolMs) / gPdfPages, kitBest / mutoolBest, Median(ratios));
  }
  if (gOneAfterOtherMs > 0 && gTwoThreadsMs > 0) {
    std::printf(
        "Two PDFs, %d pages each: one after the other %.1f ms, on two threads %.1f ms, ratio %.2f\n",
        kPagesPerBook, gOneAfterOtherMs, gTwoThreadsMs, gTwoThreadsMs / gOneAfterOtherMs);
  }
  if (!BenchFolder().empty() && BenchFolder() != ".") {
    std::error_code ignored;
    std::filesystem::remove_all(BenchFolder(), ignored);
  }
  return 0;
}
