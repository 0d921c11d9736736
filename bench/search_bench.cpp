// Library search over the ".tmx" index files against one SQLite FTS5 table (detail=full) holding
// the same units. Books are generated prose; their units are made once, so extraction is not timed.
//
//   search_bench [--books=300] [--words=40000] [--folder=DIR] [--keep] [--build-threads=N] [benchmark flags]
//   search_bench --books=1000      the 1,000-book library (cases 1, 10, 100, 300 and 1000 books)
//   search_bench --books=3000      the 3,000-book library, past what the decoded-index cache holds
//                                  (--benchmark_filter='books:(1000|3000)/' times only the two largest)
//   search_bench --books=10000     the 10,000-book library: its first 1,000 and 3,000 books are the
//                                  cases of the smaller runs, so one run gives all three sizes; about
//                                  70 minutes, most of them FTS5's cases from 3,000 books on
//   --keep                         the library stays in the folder, and a later run with the same
//                                  folder and words and as many books or fewer searches it without
//                                  building it again
//
// Before timing, both engines must find the same books for every query. A timed query is what the
// library page waits for: the search, then each book's first page of results in page order (50
// hits, as the page asks for them) with its excerpts; FTS5 gives one snippet per book. The closing
// table gives p50 and p95 per case with the ratios, the processor time of all the process's threads
// beside the wall time, the peak RSS growth of a query (freed memory handed back first, so the
// figure is the query's own) and how much of the library the decoded-index cache holds. Books are
// kept as one text each, so a large library fits in memory while it is built.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <ctime>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/PeakMemory.h"
#include "indexfile/IndexWriter.h"
#include "search/StemWord.h"
#include "search/LibrarySearch.h"
#include "search/SearchIndex.h"
#include "search/SearchResultOrder.h"
#include "search/StopWords.h"

namespace {

namespace fs = std::filesystem;
using lumo::bench::PeakRssKb;
using lumo::bench::ResetPeakRss;

int gBooks = 300;
int gWords = 40000;
// Books built at once; --build-threads=1 builds one after the other.
unsigned gBuildThreads = std::max(1u, std::min(6u, std::thread::hardware_concurrency() / 2));
std::string gFolder;
bool gKeep = false;
std::vector<std::pair<std::string, std::string>> gProducts;  // EAN, index path
sqlite3* gDb = nullptr;
std::string gDbPath;

struct Query {
  std::string name;
  std::vector<std::string> terms;
  bool phrase;
};
std::vector<Query> gQueries;
constexpr int kPageHits = 50;  // what the library page asks of each book's set

// Per case (engine, books, cold): the latency and processor time of each query in ms, the largest
// peak RSS growth.
struct CaseFigures {
  std::vector<double> ms;
  std::vector<double> searchMs;  // the search alone, before the page's first look (tmx)
  std::vector<double> cpuMs;
  long peakKb = 0;
  SearchIndex::IndexCacheUsage cache;
};
std::map<std::tuple<std::string, int, int>, CaseFigures> gFigures;

// Pseudo-words that are their own stems, so both engines match exactly the same spellings.
std::vector<std::string> Vocabulary(std::mt19937& rng, size_t count) {
  static const char* kOnsets[] = {"b", "d", "f", "g", "k", "l",  "m",  "n",  "p",
                                  "r", "s", "t", "v", "z", "br", "kr", "st", "tr"};
  static const char* kVowels[] = {"a", "e", "i", "o", "u", "ai", "ou"};
  std::set<std::string> seen;
  std::vector<std::string> words;
  while (words.size() < count) {
    std::string w;
    int syllables = 1 + static_cast<int>(rng() % 3);
    for (int s = 0; s < syllables; ++s) w += std::string(kOnsets[rng() % 18]) + kVowels[rng() % 7];
    if (rng() % 2) w += kOnsets[rng() % 14];
    std::string stem;
    if (StemWord(w, stem) || stem != w || IsStopWord(w) || !seen.insert(w).second) continue;
    words.push_back(w);
  }
  return words;
}

std::vector<std::string> MakeBook(std::mt19937& rng, const std::vector<std::string>& vocab,
                                  const std::vector<double>& cdf) {
  std::vector<std::string> units;
  units.reserve(static_cast<size_t>(gWords) + gWords / 8);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int i = 0; i < gWords; ++i) {
    size_t k = static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin());
    units.push_back(vocab[std::min(k, vocab.size() - 1)]);
    if (rng() % 12 == 0) units.push_back(rng() % 3 ? "," : ".");
  }
  return units;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Processor time of every thread of the process so far.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}


void Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(gDb, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", err ? err : "?");
    std::exit(1);
  }
}

std::string FtsQuery(const Query& q) {
  std::string text = "\"";
  for (size_t i = 0; i < q.terms.size(); ++i) text += (i ? " " : "") + q.terms[i];
  return text + "\"";
}

// Book numbers (1-based) with a hit among the first `books` books.
std::set<int> FtsSearch(sqlite3* db, const Query& q, int books, bool snippets) {
  std::set<int> found;
  const char* sql =
      snippets
          ? "SELECT rowid, snippet(books, 0, '[', ']', '...', 31) FROM books WHERE books MATCH ?1 AND rowid <= ?2"
          : "SELECT rowid FROM books WHERE books MATCH ?1 AND rowid <= ?2";
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  std::string match = FtsQuery(q);
  sqlite3_bind_text(st, 1, match.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(st, 2, books);
  while (sqlite3_step(st) == SQLITE_ROW) {
    found.insert(sqlite3_column_int(st, 0));
    if (snippets) benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
  }
  sqlite3_finalize(st);
  return found;
}

class NoAnnotations : public LibrarySearch::AnnotationSource {
 public:
  std::vector<LibrarySearch::StoredAnnotation> AllAnnotations() override { return {}; }
  bool IsProductInLibrary(const std::string&) override { return false; }
  std::vector<LibrarySearch::StoredAnnotation> AnnotationsOf(const std::string&) override {
    return {};
  }
};

// The first page of a book's results as the page gets it: scored, in page order, with excerpts.
void FirstPage(SearchIndex::SearchResultSet& set) {
  static NoAnnotations none;
  SearchResultSet_Sort(kSearchOrderPosition, set, [](SearchIndex::SearchResultSet& s) {
    LibrarySearch::AttachAnnotationsToSearchResults(s, none);
  });
  size_t shown = 0;
  for (const auto& e : LibrarySearch::SearchResultDetails(set, 0, kPageHits))
    shown += e.excerpt.size();
  benchmark::DoNotOptimize(shown);
}

// The wall time of the last TmxSearch's search alone, before the page's first look at each book.
double gLastSearchMs = 0;

std::set<int> TmxSearch(const Query& q, int books, size_t* entries = nullptr) {
  SearchIndex::ResultsMap results;
  std::vector<std::pair<std::string, std::string>> products(gProducts.begin(),
                                                            gProducts.begin() + books);
  const auto started = std::chrono::steady_clock::now();
  SearchIndex::SearchProducts(results, products, nullptr, q.terms, q.phrase);
  gLastSearchMs = Seconds(started) * 1e3;
  std::set<int> found;
  size_t n = 0;
  for (const auto& [ean, set] : results) {
    found.insert(std::stoi(ean.substr(3)));
    n += set->entries.size();
    FirstPage(*set);
  }
  if (entries) *entries = n;
  return found;
}

// The books' index files and the FTS5 table of the same texts, into the folder.
template <class UnitsOf>
void BuildLibrary(const std::vector<std::string>& books, const UnitsOf& unitsOf) {
  ResetPeakRss();
  long rssBefore = PeakRssKb();
  auto t = std::chrono::steady_clock::now();
  double cpu = CpuSeconds();
  uintmax_t tmxBytes = 0;
  // Several books at once, as the indexer builds them.
  std::atomic<int> next{0};
  auto buildBooks = [&] {
    for (int b = next++; b < gBooks; b = next++) {
      TmIndexer::IndexBuilder builder;
      const auto units = unitsOf(b);
      for (size_t i = 0; i < units.size(); ++i)
        builder.Add(units[i],
                    {static_cast<double>(i / 300) + static_cast<double>(i % 300) / 300.0, 0, 0},
                    -1);
      std::vector<std::string> pages((units.size() + 299) / 300);
      const auto& [ean, path] = gProducts[static_cast<size_t>(b)];
      auto content = builder.Finish(2, ean, pages, {});
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      TmIndexer::WriteIndexBlock(out, content, TmIndexer::kDefaultIndexScrambleText);
    }
  };
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < gBuildThreads; ++i) pool.emplace_back(buildBooks);
  for (auto& worker : pool) worker.join();
  for (const auto& product : gProducts) tmxBytes += fs::file_size(product.second);
  double tmxBuild = Seconds(t), tmxBuildCpu = CpuSeconds() - cpu;
  long tmxBuildRss = PeakRssKb() - rssBefore;

  fs::remove(gDbPath);
  sqlite3_open(gDbPath.c_str(), &gDb);
  Exec("PRAGMA journal_mode=WAL");
  Exec("CREATE VIRTUAL TABLE books USING fts5(body, detail=full)");
  ResetPeakRss();
  rssBefore = PeakRssKb();
  t = std::chrono::steady_clock::now();
  cpu = CpuSeconds();
  Exec("BEGIN");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(gDb, "INSERT INTO books(rowid, body) VALUES(?1, ?2)", -1, &ins, nullptr);
  for (int b = 0; b < gBooks; ++b) {
    const std::string& body = books[static_cast<size_t>(b)];
    sqlite3_bind_int(ins, 1, b + 1);
    sqlite3_bind_text(ins, 2, body.c_str(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  Exec("COMMIT");
  Exec("INSERT INTO books(books) VALUES('optimize')");
  Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  double ftsBuild = Seconds(t), ftsBuildCpu = CpuSeconds() - cpu;
  long ftsBuildRss = PeakRssKb() - rssBefore;
  uintmax_t ftsBytes = fs::file_size(gDbPath);

  std::printf("corpus: %d books x %d words, %u books built at once\n", gBooks, gWords,
              gBuildThreads);
  std::printf(
      "build: tmx %.2f s, fts5 %.2f s (ratio %.2f); processor time tmx %.2f s, fts5 %.2f s (ratio %.2f)\n",
      tmxBuild, ftsBuild, tmxBuild / ftsBuild, tmxBuildCpu, ftsBuildCpu, tmxBuildCpu / ftsBuildCpu);
  std::printf("size: tmx %.1f MB, fts5 %.1f MB (ratio %.2f)\n", tmxBytes / 1e6, ftsBytes / 1e6,
              double(tmxBytes) / double(ftsBytes));
  std::printf("build peak rss growth: tmx %ld MB, fts5 %ld MB\n", tmxBuildRss / 1024,
              ftsBuildRss / 1024);
}

void Build() {
  std::mt19937 rng(20261219);
  auto vocab = Vocabulary(rng, 20000);
  std::vector<double> cdf(vocab.size());
  double sum = 0;
  for (size_t i = 0; i < vocab.size(); ++i) cdf[i] = (sum += 1.0 / static_cast<double>(i + 1));
  for (double& c : cdf) c /= sum;

  // A library kept by an earlier run of as many books or more, of the same length, is searched as
  // it is: its first books are the ones this run would make. Only the first, which the phrases come
  // from, is made again.
  const std::string stamp = gFolder + "/library.txt";
  bool reuse = false;
  if (gKeep) {
    std::ifstream in(stamp);
    std::string line;
    int keptBooks = 0, keptWords = 0;
    reuse = std::getline(in, line) &&
            std::sscanf(line.c_str(), "%d books x %d words", &keptBooks, &keptWords) == 2 &&
            keptBooks >= gBooks && keptWords == gWords;
  }

  // Each book as its text, units between single blanks.
  std::vector<std::string> books;
  for (int b = 0; b < (reuse ? 1 : gBooks); ++b) {
    std::string body;
    for (const auto& u : MakeBook(rng, vocab, cdf)) (body += u) += ' ';
    books.push_back(std::move(body));
  }
  auto unitsOf = [&](int b) {
    std::vector<std::string> units;
    const std::string& body = books[static_cast<size_t>(b)];
    for (size_t at = 0, end; at < body.size(); at = end + 1) {
      end = body.find(' ', at);
      units.emplace_back(body, at, end - at);
    }
    return units;
  };

  fs::create_directories(gFolder);
  for (int b = 0; b < gBooks; ++b) {
    std::string ean = "978" + std::to_string(b + 1);
    gProducts.emplace_back(ean, gFolder + "/" + ean + "-11.tmx");
  }
  gDbPath = gFolder + "/fts5.db";
  if (reuse) {
    sqlite3_open(gDbPath.c_str(), &gDb);
    std::printf("corpus: %d books x %d words, kept in %s by an earlier run\n", gBooks, gWords,
                gFolder.c_str());
  } else {
    fs::remove(stamp);
    BuildLibrary(books, unitsOf);
    if (gKeep) std::ofstream(stamp) << gBooks << " books x " << gWords << " words\n";
  }

  // Queries: terms of falling frequency, and phrases that occur.
  const auto first = unitsOf(0);
  gQueries = {
      {"common", {vocab[2]}, false},
      {"frequent", {vocab[60]}, false},
      {"medium", {vocab[900]}, false},
      {"rare", {vocab[15000]}, false},
      {"phrase2", {first[100], first[101]}, true},
      {"phrase3", {first[5000], first[5001], first[5002]}, true},
  };
  gQueries.erase(std::remove_if(gQueries.begin(), gQueries.end(),
                                [](const Query& q) {
                                  for (const auto& t : q.terms)
                                    if (t == "," || t == ".") return true;
                                  return false;
                                }),
                 gQueries.end());

  // Both must agree before anything is timed.
  for (const auto& q : gQueries) {
    size_t entries = 0;
    auto a = TmxSearch(q, gBooks, &entries);
    auto b = FtsSearch(gDb, q, gBooks, false);
    std::printf("check %-8s: tmx %zu books (%zu entries), fts5 %zu books %s\n", q.name.c_str(),
                a.size(), entries, b.size(), a == b ? "- same" : "- DIFFERENT");
    if (a != b) std::exit(1);
  }
  SearchIndex::ClearIndexCache();
}

// Repetitions per case: 30, but FTS5 from 1,000 books on runs each query only twice (12 in all),
// which keeps the 3,000-book warm case to minutes; the summary says which cases had fewer.
constexpr int kRepetitions = 30;
constexpr int kSlowRepetitions = 12;
int RepetitionsOf(bool fts5, int books) {
  return fts5 && books >= 1000 ? kSlowRepetitions : kRepetitions;
}

void Percentiles(benchmark::internal::Benchmark* b, int repetitions) {
  b->Repetitions(repetitions)
      ->Iterations(1)
      ->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  b->ComputeStatistics("p50", [](const std::vector<double>& v) {
    auto s = v;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  });
  b->ComputeStatistics("p95", [](const std::vector<double>& v) {
    auto s = v;
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, (s.size() * 95 + 99) / 100 - 1)];
  });
}

double Percentile(std::vector<double> v, int percent) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  if (percent == 50) return v[v.size() / 2];
  return v[std::min(v.size() - 1, (v.size() * percent + 99) / 100 - 1)];
}

// Arguments: number of books, cold (1) or warm (0). Each repetition runs one query, each in turn.
void BM_Tmx(benchmark::State& state) {
  int books = std::min(gBooks, static_cast<int>(state.range(0)));
  bool cold = state.range(1);
  if (!cold)
    for (const auto& q : gQueries) TmxSearch(q, books);
  CaseFigures& figures = gFigures[{"tmx", books, cold}];
  static size_t turn = 0;
  for (auto _ : state) {
    const Query& q = gQueries[turn++ % gQueries.size()];
    state.PauseTiming();
    if (cold) SearchIndex::ClearIndexCache();
    ResetPeakRss();
    long before = PeakRssKb();
    state.ResumeTiming();
    auto t = std::chrono::steady_clock::now();
    double cpu = CpuSeconds();
    benchmark::DoNotOptimize(TmxSearch(q, books));
    figures.ms.push_back(Seconds(t) * 1e3);
    figures.searchMs.push_back(gLastSearchMs);
    figures.cpuMs.push_back((CpuSeconds() - cpu) * 1e3);
    state.PauseTiming();
    figures.peakKb = std::max(figures.peakKb, PeakRssKb() - before);
    state.ResumeTiming();
  }
  figures.cache = SearchIndex::GetIndexCacheUsage();
}

void BM_Fts5(benchmark::State& state) {
  int books = std::min(gBooks, static_cast<int>(state.range(0)));
  bool cold = state.range(1);
  sqlite3* db = nullptr;
  sqlite3_open_v2(gDbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (!cold)
    for (const auto& q : gQueries) FtsSearch(db, q, books, true);
  CaseFigures& figures = gFigures[{"fts5", books, cold}];
  static size_t turn = 0;
  for (auto _ : state) {
    const Query& q = gQueries[turn++ % gQueries.size()];
    state.PauseTiming();
    if (cold) {
      // A new connection starts with an empty page cache.
      sqlite3_close(db);
      sqlite3_open_v2(gDbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    }
    ResetPeakRss();
    long before = PeakRssKb();
    state.ResumeTiming();
    auto t = std::chrono::steady_clock::now();
    double cpu = CpuSeconds();
    benchmark::DoNotOptimize(FtsSearch(db, q, books, true));
    figures.ms.push_back(Seconds(t) * 1e3);
    figures.cpuMs.push_back((CpuSeconds() - cpu) * 1e3);
    state.PauseTiming();
    figures.peakKb = std::max(figures.peakKb, PeakRssKb() - before);
    state.ResumeTiming();
  }
  sqlite3_close(db);
}

// The library sizes timed: the usual steps up to the corpus, and the corpus itself.
std::vector<int> CaseSizes() {
  std::vector<int> sizes;
  for (int n : {1, 10, 100, 300, 1000, 3000})
    if (n < gBooks) sizes.push_back(n);
  sizes.push_back(gBooks);
  return sizes;
}

void Register() {
  for (const char* engine : {"BM_Tmx", "BM_Fts5"})
    for (int cold : {1, 0})
      for (int books : CaseSizes()) {
        auto* b = benchmark::RegisterBenchmark(engine,
                                               std::string(engine) == "BM_Tmx" ? BM_Tmx : BM_Fts5);
        b->Args({books, cold})->ArgNames({"books", "cold"});
        Percentiles(b, RepetitionsOf(std::string(engine) == "BM_Fts5", books));
      }
}

void PrintSummary() {
  std::printf("\nquery latency (ms; %zu queries in turn) and peak RSS growth of one query (MB)\n",
              gQueries.size());
  std::printf(
      "(cpu: processor time of all threads, p50 and p95; MB: the largest peak RSS growth of one query)\n");
  for (int books : CaseSizes())
    if (RepetitionsOf(true, books) != RepetitionsOf(false, books))
      std::printf("(fts5 at %d books: %d queries timed per case, not %d)\n", books,
                  RepetitionsOf(true, books), RepetitionsOf(false, books));
  std::printf("%6s %-5s | %9s %9s | %9s %9s | %7s %7s | %9s %9s %9s %9s %7s | %8s %8s | %s\n",
              "books", "cache", "tmx p50", "tmx p95", "fts5 p50", "fts5 p95", "p50 x", "p95 x",
              "tmx cpu50", "tmx cpu95", "fts cpu50", "fts cpu95", "cpu50 x", "tmx MB", "fts5 MB",
              "index cache after the case");
  for (int cold : {1, 0})
    for (int books : CaseSizes()) {
      auto tmx = gFigures.find({"tmx", books, cold});
      auto fts = gFigures.find({"fts5", books, cold});
      if (tmx == gFigures.end()) continue;
      if (fts == gFigures.end()) {
        // A run filtered to one side still shows it.
        std::printf(
            "%6d %-5s | %9.2f %9.2f | %9s %9s | %7s %7s | %9.2f %9.2f %9s %9s %7s | %8.1f %8s | %zu of %d books\n",
            books, cold ? "cold" : "warm", Percentile(tmx->second.ms, 50),
            Percentile(tmx->second.ms, 95), "-", "-", "-", "-", Percentile(tmx->second.cpuMs, 50),
            Percentile(tmx->second.cpuMs, 95), "-", "-", "-", tmx->second.peakKb / 1024.0, "-",
            tmx->second.cache.indexes, books);
        continue;
      }
      double t50 = Percentile(tmx->second.ms, 50), t95 = Percentile(tmx->second.ms, 95);
      double f50 = Percentile(fts->second.ms, 50), f95 = Percentile(fts->second.ms, 95);
      const auto& c = tmx->second.cache;
      double c50 = Percentile(tmx->second.cpuMs, 50), c95 = Percentile(tmx->second.cpuMs, 95);
      double g50 = Percentile(fts->second.cpuMs, 50), g95 = Percentile(fts->second.cpuMs, 95);
      std::printf(
          "%6d %-5s | %9.2f %9.2f | %9.2f %9.2f | %7.2f %7.2f | %9.2f %9.2f %9.2f %9.2f %7.2f | %8.1f %8.1f | "
          "%zu of %d books, %.0f of %.0f MB\n",
          books, cold ? "cold" : "warm", t50, t95, f50, f95, t50 / f50, t95 / f95, c50, c95, g50,
          g95, c50 / g50, tmx->second.peakKb / 1024.0, fts->second.peakKb / 1024.0, c.indexes,
          books, c.bytes / 1048576.0, c.limit / 1048576.0);
    }
  // Where a query's wall time goes: the search on every thread, then the page's first look at each
  // book on the calling one.
  for (int cold : {1, 0})
    for (int books : CaseSizes()) {
      auto tmx = gFigures.find({"tmx", books, cold});
      if (tmx == gFigures.end() || tmx->second.searchMs.empty()) continue;
      const double all = Percentile(tmx->second.ms, 50),
                   search = Percentile(tmx->second.searchMs, 50);
      std::printf(
          "tmx %s %d books: the search alone p50 %.2f ms, p95 %.2f ms; the first pages the rest (%.0f%% of p50)\n",
          cold ? "cold" : "warm", books, search, Percentile(tmx->second.searchMs, 95),
          all > 0 ? 100.0 * (all - search) / all : 0.0);
    }
  // How each engine's figures grow from one library size to the next.
  const auto sizes = CaseSizes();
  for (int cold : {1, 0})
    for (size_t i = 1; i < sizes.size(); ++i) {
      auto figure = [&](const char* engine, int books, bool cpu, int percent) {
        auto it = gFigures.find({engine, books, cold});
        return it == gFigures.end() ? 0.0
                                    : Percentile(cpu ? it->second.cpuMs : it->second.ms, percent);
      };
      auto growth = [&](const char* engine, bool cpu, int percent) {
        double from = figure(engine, sizes[i - 1], cpu, percent),
               to = figure(engine, sizes[i], cpu, percent);
        return from > 0 && to > 0 ? to / from : 0.0;
      };
      if (growth("tmx", false, 50) == 0 || growth("fts5", false, 50) == 0) continue;
      std::printf(
          "growth %s %d -> %d books (%.1fx the books): p50 tmx %.2fx, fts5 %.2fx | p95 tmx %.2fx, fts5 %.2fx | "
          "cpu p50 tmx %.2fx, fts5 %.2fx\n",
          cold ? "cold" : "warm", sizes[i - 1], sizes[i], double(sizes[i]) / sizes[i - 1],
          growth("tmx", false, 50), growth("fts5", false, 50), growth("tmx", false, 95),
          growth("fts5", false, 95), growth("tmx", true, 50), growth("fts5", true, 50));
    }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--books=", 0) == 0)
      gBooks = std::atoi(a.c_str() + 8);
    else if (a.rfind("--words=", 0) == 0)
      gWords = std::atoi(a.c_str() + 8);
    else if (a.rfind("--folder=", 0) == 0)
      gFolder = a.substr(9);
    else if (a == "--keep")
      gKeep = true;
    else if (a.rfind("--build-threads=", 0) == 0)
      gBuildThreads = std::max(1, std::atoi(a.c_str() + 16));
    else
      rest.push_back(argv[i]);
  }
  if (gFolder.empty()) gFolder = (fs::temp_directory_path() / "search_bench").string();
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  Build();
  Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  sqlite3_close(gDb);
  if (!gKeep) fs::remove_all(gFolder);
  return 0;
}
