// Storing and reading back library items through the Librarian, beside the same rows written and
// read with raw prepared SQLite statements into the same tables. Each item has its state, two
// contributors and an image as child nodes; all items are stored in one transaction.
//
// The two take turns, one run each per round, so that a machine busy for a while slows both
// alike; at the end it prints the write, read and total ratios of the two, best run of each.
//
//   librarian_bench [--items=10000] [--rounds=3] [--row-bound=N] [benchmark flags]
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/PeakMemory.h"
#include "store/Librarian.h"

namespace {

namespace fs = std::filesystem;

// Both sides read this count, so they store the same number of rows. Each item makes five node
// rows and four link rows, so the default 10,000 items come to 90,000 inserts on the raw side.
int gItems = 10000;
int gRounds = 3;
// Received rows the Librarian holds before writing them early; -1 leaves its own bound.
long gRowBound = -1;

// Best write and read seconds of each side.
struct Phases {
  // 1e300 stands for "no run yet". The first add() replaces it, since a measured time is far
  // smaller, and main prints its figures once both totals have dropped below it.
  double write = 1e300;
  double read = 1e300;
  // This is the best sum of one run, not the sum of the best halves. Runs of (2, 5) and (3, 3)
  // seconds give write 2, read 3 and total 6, not 5.
  double total = 1e300;
  long writeKb = 0;  // largest peak RSS growth of a write phase and of a read phase
  long readKb = 0;
  std::vector<double> totals;  // every run's, in round order
  // Takes one run's write and read seconds. Call it exactly once per run: main pairs the entries
  // of `totals` by index, so an extra or dropped entry on one side would set different rounds
  // against each other.
  void add(double w, double r) {
    write = std::min(write, w);
    read = std::min(read, r);
    total = std::min(total, w + r);
    totals.push_back(w + r);
  }
};
Phases gLibrarian;
Phases gRaw;

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Takes over the attributes by move and gives the node an empty child map, even when it stays a
// leaf.
std::unique_ptr<DataNode> Node(const std::string& name, DataNode::AttributeMap attributes) {
  auto node = std::make_unique<DataNode>(
      name, std::make_unique<DataNode::AttributeMap>(std::move(attributes)));
  node->children = std::make_unique<DataNode::ChildMap>();
  return node;
}

// Builds the tree for one item, with uids made from a prefix and the number: item 7 has i7, s7,
// ca7, cb7 and m7. The reading loops rebuild "i7" to find it again, and BM_RawSqlite writes the
// same values by hand, so a field changed here has to change there too.
std::unique_ptr<DataNode> Item(int i) {
  const std::string n = std::to_string(i);
  auto item = Node("LibraryItemV2", {{"tm_uid", "i" + n},
                                     {"guid", "g" + n},
                                     {"productEan", "978" + n},
                                     {"dateAdded", "1700000000000"},
                                     {"purchaseStatus", "1"}});
  item->AddChild(
      "LibraryItemStateV2",
      Node("LibraryItemStateV2",
           {{"tm_uid", "s" + n}, {"status", "2"}, {"lendStatus", "0"}, {"ean", "978" + n}}));
  item->AddChild("contributors", Node("ContributorV1", {{"tm_uid", "ca" + n},
                                                        {"firstName", "Jane"},
                                                        {"lastName", "Austen"},
                                                        {"role", "author"}}));
  // The second child under the same key, so "contributors" holds two nodes. The raw side has two
  // link rows with that field name to match.
  item->AddChild("contributors", Node("ContributorV1", {{"tm_uid", "cb" + n},
                                                        {"firstName", "Ann"},
                                                        {"lastName", "Editor"},
                                                        {"role", "editor"}}));
  item->AddChild(
      "smallImage",
      Node("ImageV1",
           {{"tm_uid", "m" + n}, {"url", "http://img/" + n}, {"height", "200"}, {"width", "130"}}));
  return item;
}

// The process id keeps benchmarks running at the same time apart. Both sides get the same path
// within one process, so the folder is emptied on entry, and each side removes it when done.
fs::path FreshFolder() {
  fs::path dir = fs::temp_directory_path() / ("librarian_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Times one store and one read of all items and records them in gLibrarian. The trees are built
// once before the loop, so making them is not part of the write time.
void BM_Librarian(benchmark::State& state) {
  std::vector<std::unique_ptr<DataNode>> items;
  for (int i = 0; i < gItems; ++i) items.push_back(Item(i));
  fs::path dir = FreshFolder();
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = (dir / ("lib" + std::to_string(run++) + ".db")).string();
    {
      // The block releases this lock before the writing phase takes its own. Opening the store
      // happens while the framework's timer is paused and before `start` is taken.
      TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
      if (lock->init(path).IsError()) state.SkipWithError("init failed");
      if (gRowBound >= 0) lock->setServerRowBound(static_cast<size_t>(gRowBound));
    }
    state.ResumeTiming();
    // Resetting the peak and then reading it gives the level the phase starts from, so the later
    // difference is that phase's growth. `start` is taken after this, which keeps the cost of the
    // reset out of the printed ratios.
    lumo::bench::ResetPeakRss();
    long rssBefore = lumo::bench::PeakRssKb();
    Clock::time_point start = Clock::now();
    {
      // The lock's scope ends before the clock is read, so its release counts as writing, just as
      // COMMIT does on the raw side.
      TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::LockedTransaction);
      for (const auto& item : items) lock->addNode(*item, false);
      if (lock->flushServerTables().IsError()) state.SkipWithError("flush failed");
    }
    double written = Since(start);
    // Has to be read before the next reset, which discards the write phase's peak.
    const long writeKb = lumo::bench::PeakRssKb() - rssBefore;
    lumo::bench::ResetPeakRss();
    rssBefore = lumo::bench::PeakRssKb();
    start = Clock::now();
    size_t read = 0;
    {
      TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
      // Runs before the first getNode, so that the reads do not draw on what the write phase left
      // cached. It falls inside the timed part.
      lock->clearCache();
      for (int i = 0; i < gItems; ++i) {
        std::unique_ptr<DataNode> node = lock->getNode("LibraryItemV2", "i" + std::to_string(i));
        read += node->children->size();
      }
    }
    benchmark::DoNotOptimize(read);
    gLibrarian.add(written, Since(start));
    gLibrarian.writeKb = std::max(gLibrarian.writeKb, writeKb);
    gLibrarian.readKb = std::max(gLibrarian.readKb, lumo::bench::PeakRssKb() - rssBefore);
    state.PauseTiming();
    // Drops the instance before anything calls init with another path, whether the next run here
    // or LibrarianSchemaFile on the raw side.
    TMInternal::Librarian::deleteInstance();
    state.ResumeTiming();
  }
  fs::remove_all(dir);
  state.counters["items"] = gItems;
}

void Exec(sqlite3* db, const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// The store file the Librarian makes, closed again: the peer writes into the same tables with the
// same columns and indexes.
bool LibrarianSchemaFile(const std::string& path) {
  {
    // The lock ends with this block, before the instance is deleted. The raw side then opens the
    // file on a connection of its own.
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
    if (lock->init(path).IsError()) return false;
  }
  return !TMInternal::Librarian::deleteInstance().IsError();
}

// Mirrors BM_Librarian phase by phase with plain SQLite: same values, one transaction for all the
// writes, then each item read back through its links. The schema is made while the timer is
// paused, and the result goes to gRaw.
void BM_RawSqlite(benchmark::State& state) {
  fs::path dir = FreshFolder();
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = (dir / ("raw" + std::to_string(run++) + ".db")).string();
    if (!LibrarianSchemaFile(path)) state.SkipWithError("schema failed");
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // The Librarian's connection runs at this level of syncing once it is open.
    Exec(db, "PRAGMA synchronous = ON");
    state.ResumeTiming();
    lumo::bench::ResetPeakRss();
    long rssBefore = lumo::bench::PeakRssKb();
    Clock::time_point start = Clock::now();
    // Called after the clock has started, so compiling the SQL counts: five statements in the
    // write phase and five in the read phase. The caller owns the statement and finalizes it.
    auto prepare = [&](const char* sql) {
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
      return s;
    };
    // The columns the Librarian writes for each row: the node's fields, its uid, times and flags.
    sqlite3_stmt* item = prepare(
        "INSERT INTO LibraryItemV2 (tm_uid, guid, productEan, dateAdded, purchaseStatus, tm_created, tm_modified,"
        " tm_temp, tm_deleted) VALUES (?,?,?,?,?,?,?,?,?)");
    sqlite3_stmt* st = prepare(
        "INSERT INTO LibraryItemStateV2 (tm_uid, status, lendStatus, ean, tm_created, tm_modified, tm_temp,"
        " tm_deleted) VALUES (?,?,?,?,?,?,?,?)");
    sqlite3_stmt* contributor = prepare(
        "INSERT INTO ContributorV1 (tm_uid, firstName, lastName, role, tm_created, tm_modified, tm_temp, tm_deleted)"
        " VALUES (?,?,?,?,?,?,?,?)");
    sqlite3_stmt* image = prepare(
        "INSERT INTO ImageV1 (tm_uid, url, height, width, tm_created, tm_modified, tm_temp, tm_deleted)"
        " VALUES (?,?,?,?,?,?,?,?)");
    sqlite3_stmt* link = prepare(
        "INSERT INTO tm_internal_link_table (p_name, p_id, c_name, c_id, p_fieldname) VALUES (?,?,?,?,?)");
    // Seconds with three zeros appended give milliseconds as text: 1700000000 becomes
    // "1700000000000". Taken once, so all rows of a run share it.
    const std::string created = std::to_string(std::time(nullptr)) + "000";
    // Binds the values from parameter 1 upwards, then the four stamp columns if asked, so the
    // order must follow the INSERT's column list. An item passes five values and gets four stamps,
    // filling its nine placeholders.
    auto run = [&](sqlite3_stmt* s, std::initializer_list<std::string> values, bool stamped) {
      int i = 1;
      for (const std::string& v : values)
        sqlite3_bind_text(s, i++, v.c_str(), -1, SQLITE_TRANSIENT);
      if (stamped) {
        for (const char* v : {created.c_str(), "0000", "0", "0"})
          sqlite3_bind_text(s, i++, v, -1, SQLITE_TRANSIENT);
      }
      sqlite3_step(s);
      // A reset keeps the bindings. That is why the link statement needs its null bound again for
      // every item: parameter 5 still holds "smallImage" from the previous item's last link, and
      // the first link passes only four values.
      sqlite3_reset(s);
    };
    Exec(db, "BEGIN");
    for (int i = 0; i < gItems; ++i) {
      const std::string n = std::to_string(i);
      run(item, {"i" + n, "g" + n, "978" + n, "1700000000000", "1"}, true);
      run(st, {"s" + n, "2", "0", "978" + n}, true);
      run(contributor, {"ca" + n, "Jane", "Austen", "author"}, true);
      run(contributor, {"cb" + n, "Ann", "Editor", "editor"}, true);
      run(image, {"m" + n, "http://img/" + n, "200", "130"}, true);
      // A child kept under its own table name has no field name.
      sqlite3_bind_null(link, 5);
      run(link, {"LibraryItemV2", "i" + n, "LibraryItemStateV2", "s" + n}, false);
      run(link, {"LibraryItemV2", "i" + n, "ContributorV1", "ca" + n, "contributors"}, false);
      run(link, {"LibraryItemV2", "i" + n, "ContributorV1", "cb" + n, "contributors"}, false);
      run(link, {"LibraryItemV2", "i" + n, "ImageV1", "m" + n, "smallImage"}, false);
    }
    Exec(db, "COMMIT");
    // Finalized before the clock is read, so this counts as writing. sqlite3_close refuses a
    // connection that still has open statements.
    for (sqlite3_stmt* s : {item, st, contributor, image, link}) sqlite3_finalize(s);
    double written = Since(start);
    const long writeKb = lumo::bench::PeakRssKb() - rssBefore;
    lumo::bench::ResetPeakRss();
    rssBefore = lumo::bench::PeakRssKb();
    start = Clock::now();

    sqlite3_stmt* readItem = prepare("SELECT * FROM LibraryItemV2 WHERE tm_uid=?");
    sqlite3_stmt* readLinks = prepare(
        "SELECT c_id, c_name, p_fieldname FROM tm_internal_link_table WHERE p_name=? AND p_id=?");
    // The order is fixed by the choice in the link loop: 0 for the state, 1 for contributors, 2
    // for whatever else, here the image.
    sqlite3_stmt* readChild[] = {prepare("SELECT * FROM LibraryItemStateV2 WHERE tm_uid=?"),
                                 prepare("SELECT * FROM ContributorV1 WHERE tm_uid=?"),
                                 prepare("SELECT * FROM ImageV1 WHERE tm_uid=?")};
    size_t read = 0;
    // Every value of a row is read, as the Librarian hands every field back.
    auto readRows = [&read](sqlite3_stmt* s) {
      while (sqlite3_step(s) == SQLITE_ROW) {
        for (int c = 0, n = sqlite3_column_count(s); c < n; ++c) {
          // The text is fetched first because that call may convert the value, and the byte count
          // then refers to the converted text. An SQL NULL gives a null pointer and adds 0.
          read += sqlite3_column_text(s, c) ? static_cast<size_t>(sqlite3_column_bytes(s, c)) : 0;
        }
      }
    };
    for (int i = 0; i < gItems; ++i) {
      const std::string uid = "i" + std::to_string(i);
      // One read transaction per item, as the Librarian reads a tree.
      Exec(db, "BEGIN");
      sqlite3_bind_text(readItem, 1, uid.c_str(), -1, SQLITE_TRANSIENT);
      readRows(readItem);
      // SQLite rejects new bindings on a statement that has been stepped and not reset, so each
      // one is reset before its next uid.
      sqlite3_reset(readItem);
      sqlite3_bind_text(readLinks, 1, "LibraryItemV2", -1, SQLITE_STATIC);
      sqlite3_bind_text(readLinks, 2, uid.c_str(), -1, SQLITE_TRANSIENT);
      // The link query stays open while the children are read, which works because each child
      // table has its own statement.
      while (sqlite3_step(readLinks) == SQLITE_ROW) {
        std::string cId = reinterpret_cast<const char*>(sqlite3_column_text(readLinks, 0));
        std::string cName = reinterpret_cast<const char*>(sqlite3_column_text(readLinks, 1));
        sqlite3_stmt* child = cName == "LibraryItemStateV2" ? readChild[0]
                              : cName == "ContributorV1"    ? readChild[1]
                                                            : readChild[2];
        sqlite3_bind_text(child, 1, cId.c_str(), -1, SQLITE_TRANSIENT);
        readRows(child);
        sqlite3_reset(child);
      }
      sqlite3_reset(readLinks);
      Exec(db, "COMMIT");
    }
    benchmark::DoNotOptimize(read);
    for (sqlite3_stmt* s : {readItem, readLinks, readChild[0], readChild[1], readChild[2]})
      sqlite3_finalize(s);
    gRaw.add(written, Since(start));
    gRaw.writeKb = std::max(gRaw.writeKb, writeKb);
    gRaw.readKb = std::max(gRaw.readKb, lumo::bench::PeakRssKb() - rssBefore);
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  fs::remove_all(dir);
  state.counters["items"] = gItems;
}


}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--items=", 0) == 0) {
      gItems = std::atoi(arg.c_str() + 8);
    } else if (arg.rfind("--row-bound=", 0) == 0) {
      // The number is the length of the prefix. A bound of 0 is passed on to the Librarian, while
      // a negative one leaves its own in place.
      gRowBound = std::atol(arg.c_str() + 12);
    } else if (arg.rfind("--rounds=", 0) == 0) {
      gRounds = std::max(1, std::atoi(arg.c_str() + 9));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(rest.size());
  // Benchmarks run in the order they are registered, so registering the pair once per round makes
  // the sides alternate: three rounds give six runs. One iteration each means one entry in
  // `totals` per run.
  for (int round = 0; round < gRounds; ++round) {
    benchmark::RegisterBenchmark("BM_Librarian", BM_Librarian)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("BM_RawSqlite", BM_RawSqlite)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // False when a benchmark filter has left one side out, as its total is then still 1e300.
  if (gLibrarian.total < 1e300 && gRaw.total < 1e300) {
    std::printf(
        "%d items: librarian %.3f s (write %.3f, read %.3f), raw sqlite %.3f s (write %.3f, read %.3f)\n",
        gItems, gLibrarian.total, gLibrarian.write, gLibrarian.read, gRaw.total, gRaw.write,
        gRaw.read);
    std::printf("ratio %.2f (write %.2f, read %.2f), goal <= 1.5\n", gLibrarian.total / gRaw.total,
                gLibrarian.write / gRaw.write, gLibrarian.read / gRaw.read);
    // Each round's two runs side by side: the median of their ratios moves less with the machine.
    std::vector<double> ratios;
    for (size_t r = 0; r < std::min(gLibrarian.totals.size(), gRaw.totals.size()); ++r)
      ratios.push_back(gLibrarian.totals[r] / gRaw.totals[r]);
    std::sort(ratios.begin(), ratios.end());
    // With ratios 1.2, 1.3 and 1.5 the median is the middle one, 1.3. An even count takes the mean
    // of the two middle ones.
    if (!ratios.empty()) {
      const size_t n = ratios.size();
      std::printf("median of the %zu rounds' ratios %.2f\n", n,
                  n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2);
    }
    // Unlike the times, these are the largest values over the rounds, turned from KiB into MiB.
    std::printf(
        "peak RSS growth: librarian write %.1f MB, read %.1f MB; raw sqlite write %.1f MB, read %.1f MB\n",
        gLibrarian.writeKb / 1024.0, gLibrarian.readKb / 1024.0, gRaw.writeKb / 1024.0,
        gRaw.readKb / 1024.0);
  }
  return 0;
}
