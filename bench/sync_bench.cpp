// A first sync of library items (title, two contributors, a cover image and the item's state)
// from the loopback cloud service over real HTTP on 127.0.0.1 into a fresh store, beside the same
// trees stored through the Librarian directly in one transaction.
//
// The two take turns, one run each per round, so a machine whose speed drifts (a shared one
// does) slows both alike. At the end it prints, for each size, the best run of both and their
// ratio (wall clock, and processor time of the process), the median of the rounds' own ratios,
// and how much longer the largest size took than the smallest.
//
//   sync_bench [--sizes=1000,10000] [--rounds=5] [--row-bound=N] [benchmark flags]
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/PeakMemory.h"
#include "cloud/Client.h"
#include "cloud/Datastores.h"
#include "cloudsim/LoopbackCloudService.h"
#include "cloudsim/LoopbackSyncModel.h"
#include "platform/SettingsFile.h"
#include "store/Librarian.h"
#include "store/StoreClock.h"
#include "store/UidGenerator.h"
#include "sync/MessageNodeMapper.h"
#include "sync/SyncMessages.h"
#include "sync/SyncService.h"
#include "testsupport/FakeClock.h"
#include "testsupport/LoopbackClient.h"
#include "testsupport/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<int> gSizes = {1000, 10000};
int gRounds = 5;
// Received rows the Librarian holds before writing them early; -1 leaves its own bound.
long gRowBound = -1;
std::map<int, double> gSync;  // size -> best seconds
std::map<int, double> gPeer;
// The same in processor seconds of the whole process (the service's and the log's threads
// included): on a busy machine these move less than the wall clock.
std::map<int, double> gSyncCpu;
std::map<int, double> gPeerCpu;
// Every run in round order, for the rounds' ratios.
std::map<int, std::vector<double>> gSyncRuns;
std::map<int, std::vector<double>> gPeerRuns;
// The largest growth of the peak resident set in a run of each side, KiB (the sync's includes
// the loopback service's own, which runs in this process).
std::map<int, long> gSyncKb;
std::map<int, long> gPeerKb;

void Largest(std::map<int, long>& into, int size, long kb) {
  into[size] = std::max(into[size], kb);
}

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void Best(std::map<int, double>& into, int size, double seconds) {
  auto [it, added] = into.emplace(size, seconds);
  if (!added) it->second = std::min(it->second, seconds);
}

std::string Ean(int i) { return std::to_string(9780000000000LL + i); }

tmsync::LibraryV2 Book(int i) {
  lumo::cloudsim::DeliveredBook delivered;
  delivered.delivery = 100000 + i;
  delivered.ean = Ean(i);
  delivered.dateAdded = 1700000000 + i;
  delivered.title = "Collected Essays, Volume " + std::to_string(i);
  delivered.size = 250000 + i;
  delivered.publisher = "Harbour Press";
  delivered.coverUrl = "http://127.0.0.1/covers/" + Ean(i) + ".png";
  tmsync::LibraryV2 book = lumo::cloudsim::DeliveredBookRecord(delivered);
  auto* item = book.mutable_library()->mutable_item();
  auto* author = item->add_contributors();
  author->set_firstname("Jane");
  author->set_lastname("Writer" + std::to_string(i % 500));
  author->set_role("author");
  auto* editor = item->add_contributors();
  editor->set_firstname("Ann");
  editor->set_lastname("Editor" + std::to_string(i % 40));
  editor->set_role("editor");
  return book;
}

std::string Guid(int i) { return "L" + std::to_string(100000 + i); }
std::string Account(int size) { return std::to_string(7000 + size); }

// Everything the client needs of the account: the tokens of the account of the size synced.
class BenchAccount : public TMClient::AccountService {
 public:
  ReturnCode GetLocalUserInfo(TMClient::PropertyMap& out) override {
    std::lock_guard<std::mutex> hold(m_);
    out = info_;
    return ReturnCode(kReturnCode_OK);
  }
  ReturnCode SetLocalUserInfo(const TMClient::PropertyMap& in) override {
    std::lock_guard<std::mutex> hold(m_);
    info_ = in;
    return ReturnCode(kReturnCode_OK);
  }
  ReturnCode Cloud_RegisterDeviceAccount() override { return ReturnCode(kReturnCode_OK); }
  void UseAccount(const std::string& account) {
    std::lock_guard<std::mutex> hold(m_);
    info_["deviceId"] = "bench-device";
    info_["deviceAuthToken"] = "device-token";
    info_["cloudAccountId"] = account;
    info_["accountAuthToken"] = "account-token";
  }

 private:
  std::mutex m_;
  TMClient::PropertyMap info_;
};

// The service with one account per size, a settings file pointing the client at it, and the
// store's clock.
struct World {
  lumo::test::TempDir dir;
  lumo::test::FakeClock clock;
  lumo::cloudsim::LoopbackCloudService cloud;
  lumo::cloudsim::LoopbackSyncModel model{cloud};
  BenchAccount account;
  lumo::test::IdleSyncScheduler scheduler;
  lumo::test::IdleTimeKeeper time;
  int runs = 0;

  World() {
    setenv("XDG_CONFIG_HOME", dir.File("config").c_str(), 1);
    const std::string local = "127.0.0.1:" + lumo::test::PortOf(cloud.EndpointUrl());
    lumo::test::PointCloudHostsAt(cloud);
    TMRVP::WriteSetting(TMClient::CloudServiceSettings::kSettingsKey, "PortalHost", local);
    TMRVP::WriteSetting(TMClient::CloudServiceSettings::kSettingsKey, "AnalyticsHost", local);
    clock.SetWallTime(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
    TMInternal::SetStoreClock(&clock);
    // A page as large as the client's chunk, as the service answers it.
    model.SetPageSize(TMInternal::SyncService::kChunkSize);
    model.KeepRequests(false);
    for (int size : gSizes) {
      for (int i = 0; i < size; ++i)
        model.Put(Account(size), tmsync::LIBRARYOBJECT, Guid(i), Book(i));
    }
  }

  // A fresh store for the next run.
  std::string NextDatabase(const char* kind) {
    return std::string(kind) + std::to_string(runs++) + ".db3";
  }
};

std::unique_ptr<World> gWorld;

World& TheWorld() {
  if (!gWorld) gWorld = std::make_unique<World>();
  return *gWorld;
}

int64_t CountRows(const std::string& path, const char* table) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    const std::string sql = std::string("SELECT count(*) FROM ") + table;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return n;
}

void BM_FirstSync(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  World& world = TheWorld();
  TMClient::Client* client = TMClient::Client::GetInstance();
  client->SetAccountService(&world.account);
  client->SetSyncScheduler(&world.scheduler);
  client->SetTimeKeeper(&world.time);
  for (auto _ : state) {
    state.PauseTiming();
    world.account.UseAccount(Account(size));
    TMClient::ClientInitParams params =
        lumo::test::LoopbackClientParams(world.dir.path(), &lumo::test::SharedCurlProxy());
    params.databaseName = world.NextDatabase("sync");
    const std::string path = params.databaseFolder + params.databaseName;
    if (client->Initialize(params).IsError()) {
      state.SkipWithError("the client did not start");
      break;
    }
    TMInternal::SyncService::Options options;
    options.startThread = false;
    options.adjustedTime = [] { return int64_t{1700000000}; };
    auto service = std::make_unique<TMInternal::SyncService>(options);
    service->Init();
    state.ResumeTiming();

    lumo::bench::ResetPeakRss();
    const long rssBefore = lumo::bench::PeakRssKb();
    const Clock::time_point start = Clock::now();
    const double cpuStart = ProcessCpuSeconds();
    ReturnCode rc = service->Synchronize(nullptr, TMClient::DS_LIBRARYOBJECT);
    const double seconds = Since(start);
    const double cpu = ProcessCpuSeconds() - cpuStart;
    const long grown = lumo::bench::PeakRssKb() - rssBefore;

    state.PauseTiming();
    service->Shutdown();
    service.reset();
    client->Shutdown(false);
    const int64_t items = CountRows(path, "LibraryItemV2");
    const int64_t states = CountRows(path, "LibraryItemStateV2");
    fs::remove(path);
    state.ResumeTiming();
    if (rc.IsError() || items != size || states != size) {
      std::fprintf(stderr, "sync %d: code %d, %lld items, %lld states\n", size, rc.Code(),
                   static_cast<long long>(items), static_cast<long long>(states));
      state.SkipWithError("the sync did not store every item");
      break;
    }
    Best(gSync, size, seconds);
    Best(gSyncCpu, size, cpu);
    Largest(gSyncKb, size, grown);
    gSyncRuns[size].push_back(seconds);
  }
  client->SetAccountService(nullptr);
  client->SetSyncScheduler(nullptr);
  client->SetTimeKeeper(nullptr);
  state.counters["items"] = size;
}

// The trees the sync stores for each record: the item with its product, titles, contributors and
// images, and the state, with the ids the sync gives them (made by the same generator: their
// spread decides how the link table's indexes grow).
std::vector<std::unique_ptr<DataNode>> Trees(int size) {
  std::vector<std::unique_ptr<DataNode>> out;
  for (int i = 0; i < size; ++i) {
    const tmsync::LibraryV2 book = Book(i);
    const std::string guid = Guid(i);
    auto stamp = [&](DataNode& node) {
      (*node.attributes)["guid"] = guid;
      (*node.attributes)["tm_uid"] = guid;
      (*node.attributes)["tm_ean"] = Ean(i);
      (*node.attributes)["tm_server_modtime"] = "1700000000000";
    };
    std::function<void(DataNode&, const std::string&)> ids = [&](DataNode& node,
                                                                 const std::string& parent) {
      if (!node.attributes) node.attributes = std::make_unique<DataNode::AttributeMap>();
      DataNode::AttributeMap& attributes = *node.attributes;
      if (attributes["tm_uid"].empty()) {
        // Built before it is stored: looking up the other fields may move the entries.
        std::string uid;
        if (node.name == "LibraryProductV2") {
          uid = parent;
        } else if (node.name == "ContributorV1") {
          uid = attributes["lastName"] + "@" + attributes["firstName"] + "@@" + attributes["role"];
        } else {
          uid = TMClient::UidGenerator::Generate();
        }
        attributes["tm_uid"] = std::move(uid);
      }
      const std::string mine = attributes["tm_uid"];
      if (node.children)
        for (auto& [key, child] : *node.children)
          if (child) ids(*child, mine);
    };
    MessageNodeMapper items;
    items.MessageToNode(book.library(), nullptr, "");
    std::unique_ptr<DataNode> item = items.TakeRoot();
    if (!item->attributes) item->attributes = std::make_unique<DataNode::AttributeMap>();
    stamp(*item);
    ids(*item, "");
    MessageNodeMapper states;
    states.MessageToNode(book.state(), nullptr, "");
    std::unique_ptr<DataNode> st = states.TakeRoot();
    stamp(*st);
    ids(*st, "");
    out.push_back(std::move(item));
    out.push_back(std::move(st));
  }
  return out;
}

void BM_Librarian(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  World& world = TheWorld();
  const std::vector<std::unique_ptr<DataNode>> trees = Trees(size);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = world.dir.File(world.NextDatabase("peer"));
    {
      TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
      if (lock->init(path).IsError()) {
        state.SkipWithError("the store did not open");
        break;
      }
      lock->setRowMax(200);  // as the client sets it
      if (gRowBound >= 0) lock->setServerRowBound(static_cast<size_t>(gRowBound));
    }
    state.ResumeTiming();

    lumo::bench::ResetPeakRss();
    const long rssBefore = lumo::bench::PeakRssKb();
    const Clock::time_point start = Clock::now();
    const double cpuStart = ProcessCpuSeconds();
    {
      TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::LockedTransaction);
      for (const auto& tree : trees) lock->addNode(*tree, false);
      lock->commitAll(false);
      if (lock->flushServerTables().IsError()) state.SkipWithError("flush failed");
    }
    const double seconds = Since(start);
    const double cpu = ProcessCpuSeconds() - cpuStart;
    const long grown = lumo::bench::PeakRssKb() - rssBefore;

    state.PauseTiming();
    TMInternal::Librarian::deleteInstance();
    const int64_t items = CountRows(path, "LibraryItemV2");
    fs::remove(path);
    state.ResumeTiming();
    if (items != size) {
      state.SkipWithError("the store did not keep every item");
      break;
    }
    Best(gPeer, size, seconds);
    Best(gPeerCpu, size, cpu);
    Largest(gPeerKb, size, grown);
    gPeerRuns[size].push_back(seconds);
  }
  state.counters["items"] = size;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--sizes=", 0) == 0) {
      gSizes.clear();
      for (size_t at = 8; at < arg.size();) {
        size_t comma = arg.find(',', at);
        if (comma == std::string::npos) comma = arg.size();
        const int n = std::atoi(arg.substr(at, comma - at).c_str());
        if (n > 0) gSizes.push_back(n);
        at = comma + 1;
      }
    } else if (arg.rfind("--row-bound=", 0) == 0) {
      gRowBound = std::atol(arg.c_str() + 12);
    } else if (arg.rfind("--rounds=", 0) == 0) {
      gRounds = std::max(1, std::atoi(arg.c_str() + 9));
    } else {
      rest.push_back(argv[i]);
    }
  }
  std::sort(gSizes.begin(), gSizes.end());
  for (int size : gSizes) {
    for (int round = 1; round <= gRounds; ++round) {
      const std::string suffix = "/round:" + std::to_string(round);
      benchmark::RegisterBenchmark(("BM_FirstSync" + suffix).c_str(), BM_FirstSync)
          ->Arg(size)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
      benchmark::RegisterBenchmark(("BM_Librarian" + suffix).c_str(), BM_Librarian)
          ->Arg(size)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
    }
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gWorld.reset();

  for (int size : gSizes) {
    if (!gSync.count(size) || !gPeer.count(size)) continue;
    std::vector<double> ratios;
    const auto& syncs = gSyncRuns[size];
    const auto& peers = gPeerRuns[size];
    for (size_t r = 0; r < std::min(syncs.size(), peers.size()); ++r)
      ratios.push_back(syncs[r] / peers[r]);
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios.empty() ? 0
                          : ratios.size() % 2
                              ? ratios[ratios.size() / 2]
                              : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
    std::printf(
        "%d items: first sync %.3f s, librarian %.3f s (best of %zu rounds), ratio %.2f (goal <= 2); "
        "median of the rounds' ratios %.2f; processor time %.3f s and %.3f s, ratio %.2f\n",
        size, gSync[size], gPeer[size], ratios.size(), gSync[size] / gPeer[size], median,
        gSyncCpu[size], gPeerCpu[size], gSyncCpu[size] / gPeerCpu[size]);
    std::printf("%d items: peak RSS growth: first sync %.1f MB, librarian %.1f MB\n", size,
                gSyncKb[size] / 1024.0, gPeerKb[size] / 1024.0);
  }
  if (gSizes.size() >= 2) {
    const int small = gSizes.front(), large = gSizes.back();
    if (gSync.count(small) && gSync.count(large) && gPeer.count(small) && gPeer.count(large)) {
      const double items = static_cast<double>(large) / small;
      std::printf("%d/%d items: first sync took %.1fx the time, librarian %.1fx (goal <= %.0fx)\n",
                  large, small, gSync[large] / gSync[small], gPeer[large] / gPeer[small],
                  items * 1.2);
    }
  }
  return 0;
}
