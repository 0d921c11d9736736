/*
 * Runs the real Updater against a TLS server on this machine that serves a setup list, setups and
 * their signatures. Time, settings and the start of a setup are replaced by a manual clock, a map
 * and a list of paths. A test fills the folder with SetList and AddSetup, builds an Updater with
 * Make, starts a check and polls for its result, and may then download and run the setup. A second
 * server plays the home page by which the Updater judges whether there is a connection. Requests
 * arrive while a test body runs, so Serve and the helpers that fill the folder take the same
 * mutex.
 */
#include "shell/updates/Updater.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/SystemInfo.h"
#include "testsupport/FakeClock.h"
#include "cloudsim/LoopbackHttpServer.h"
#include "testsupport/TempDir.h"

namespace lumo::shell {
namespace {

namespace fs = std::filesystem;
using lumo::cloudsim::HttpRequest;
using lumo::cloudsim::HttpResponse;

// A key pair made for this run; only the public half is written to disk.
class TestKey {
 public:
  // The object owns the key and frees it in its destructor, so it must not be copied.
  TestKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {}
  ~TestKey() { EVP_PKEY_free(key_); }
  void WritePublic(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_PUBKEY(f, key_);
    std::fclose(f);
  }
  std::string Sign(const std::string& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_);
    EVP_DigestSignUpdate(ctx, data.data(), data.size());
    // With a null buffer the call only reports the largest size a signature can have; the second
    // call writes it and sets the real length.
    EVP_DigestSignFinal(ctx, nullptr, &len);
    std::string sig(len, '\0');
    EVP_DigestSignFinal(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len);
    // An ECDSA signature in DER form varies in length, so the unused tail has to be cut off or it
    // would become part of the signature file.
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    return sig;
  }

 private:
  EVP_PKEY* key_;
};

std::string ReadAll(const std::string& path) {
  // Binary mode keeps the bytes as they are on disk for an exact comparison.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(UpdaterLogic, VersionsPathsAndListNames) {
  Version4 v;
  EXPECT_TRUE(ParseVersion4("1.2.0.8", v));
  // Too few parts, too many, a letter, an empty part, nothing at all, and a path hung on the end:
  // a version becomes part of a file name, so nothing but four numbers may pass.
  for (const char* bad : {"1.2.0", "1.2.0.8.1", "1.2.a.8", "1..0.8", "", "1.2.0.8/../x"})
    EXPECT_FALSE(ParseVersion4(bad, v)) << bad;
  // The parts are compared as numbers: 10 is above 9, where a text comparison would put "1.10"
  // before "1.9".
  EXPECT_TRUE(IsNewerVersion("1.10.0.0", "1.9.9.9"));
  EXPECT_FALSE(IsNewerVersion("1.2.0.8", "1.2.0.8"));
  // A version that cannot be parsed does not count as newer.
  EXPECT_FALSE(IsNewerVersion("x", "1.0.0.0"));
  // With an empty first part the second is dropped too; otherwise both are joined, with or without
  // a slash at their ends.
  EXPECT_EQ(UpdatePath("", "r5"), "pc/");
  EXPECT_EQ(UpdatePath("beta", "r5"), "beta/r5/pc/");
  EXPECT_EQ(UpdatePath("beta/", "r5/"), "beta/r5/pc/");
  EXPECT_EQ(SetupNamesInList("a tmpw_setup_1.2.0.9.exe b tmpw_setup_1.2.0.9.exe "
                             "tmpw_setup_../../x.exe tmpw_setup_1.2.0.10.exe",
                             "tmpw_setup_"),
            (std::vector<std::string>{"tmpw_setup_1.2.0.10.exe", "tmpw_setup_1.2.0.9.exe"}));
}

// An update folder on a TLS loopback server, with setups and their signatures.
class UpdaterTest : public ::testing::Test {
 protected:
  // With sendLength false, Serve sends the body in chunks, so the client does not learn the size
  // from the headers.
  struct File {
    std::string body;
    bool sendLength = true;
  };

  UpdaterTest() : server_([this](const HttpRequest& r) { return Serve(r); }, {.tls = true}) {
    key_.WritePublic(dir_.path() + "update-key.pem");
    UseNetwork(true);
    home_ = std::make_unique<lumo::cloudsim::LoopbackHttpServer>(
        [](const HttpRequest&) { return HttpResponse::Text(200, "home"); });
    TMRVP_SetServiceEndpoints({home_->Url("/"), "", 80});
  }
  ~UpdaterTest() override {
    // These settings reach beyond the fixture; without the reset a later test would use a folder
    // and a server that are gone.
    TMRVP_SetNetworkClassFolder("/sys/class/net/");
    TMRVP_SetServiceEndpoints({});
  }

  // The machine's network as the platform sees it: one Ethernet adapter, up or down.
  void UseNetwork(bool up) {
    // A new folder for each call, so files from an earlier network state cannot mix with the new
    // ones.
    std::string d = dir_.path() + "net" + std::to_string(++netSets_) + "/eth0/";
    fs::create_directories(d);
    std::ofstream(d + "ifindex") << "2\n";
    std::ofstream(d + "type") << "1\n";
    std::ofstream(d + "address") << "00:1a:11:22:33:44\n";
    // Bit 0 of the interface flags is IFF_UP on Linux: set in 0x1043, clear in 0x1002.
    std::ofstream(d + "flags") << (up ? "0x1043" : "0x1002") << "\n";
    std::ofstream(d + "operstate") << (up ? "up" : "down") << "\n";
    // Cuts the five characters "eth0/" so that the platform gets the folder that holds the
    // adapters.
    TMRVP_SetNetworkClassFolder(d.substr(0, d.size() - 5));
  }

  HttpResponse Serve(const HttpRequest& r) {
    std::lock_guard<std::mutex> lock(m_);
    std::string name = r.path.substr(r.path.rfind('/') + 1);
    // A HEAD request is how the Updater asks for a size, which lets a test count the size queries
    // per name.
    if (r.method == "HEAD") ++sizeQueries_[name];
    if (name == "list.txt") {
      ++listReads_;
      // Stopping the home page while the list is being read places the loss of the connection
      // inside the check, after its first look at the home page.
      if (homeGoesAwayAtList_) home_->Stop();
    }
    auto it = files_.find(name);
    if (it == files_.end()) return HttpResponse::Text(404, "");
    HttpResponse reply = HttpResponse::Text(200, it->second.body, "application/octet-stream");
    if (!it->second.sendLength) reply.chunkSize = 4096;
    // The search also finds ".exe" in "x.exe.sig", so a request for a signature stalls as well.
    if (r.path.find(".exe") != std::string::npos && stall_) reply.stallAfterBodyBytes = 10;
    return reply;
  }

  void AddSetup(const std::string& name, const std::string& body, bool goodSignature = true,
                bool sendLength = true) {
    std::lock_guard<std::mutex> lock(m_);
    files_[name] = {body, sendLength};
    // The bad signature is a genuine one made over other data. It is well formed, so it has to
    // fail in the comparison with the body and not in parsing.
    files_[name + ".sig"] = {key_.Sign(goodSignature ? body : body + "x")};
  }
  void SetList(const std::string& list) {
    std::lock_guard<std::mutex> lock(m_);
    files_["list.txt"] = {list};
  }

  // The settings map belongs to the fixture, so a second Updater made in the same test finds what
  // the first one stored, as after a restart.
  std::unique_ptr<Updater> Make(const std::string& ownVersion = "1.2.0.8") {
    Updater::Options o;
    o.updateFolderUrl = server_.Url("/PResources/download/quillo2/pc/");
    o.setupFolder = dir_.path() + "Updater/";
    o.publicKeyFile = dir_.path() + "update-key.pem";
    o.desktopFolder = dir_.path() + "Desktop/";
    o.ownVersion = ownVersion;
    o.caFile = server_.CaFile();
    o.clock = &clock_;
    o.getValue = [this](const std::string& k, std::string& v) {
      auto it = store_.find(k);
      if (it == store_.end()) return false;
      v = it->second;
      return true;
    };
    o.setValue = [this](const std::string& k, const std::string& v) { store_[k] = v; };
    // Nothing is started: the path is noted and success reported.
    o.spawn = [this](const std::string& path) {
      spawned_.push_back(path);
      return true;
    };
    return std::make_unique<Updater>(o);
  }

  // Waits (bounded) for the check to end.
  static bool Result(Updater& u, bool& forced, bool& normal, std::string& version) {
    for (int i = 0; i < 300; ++i)
      if (u.GetUpdateInfo(forced, normal, version)) return true;
    return false;
  }
  static void WaitDownload(Updater& u) {
    // Gives up after 300 rounds without a word, so the tests check the outcome themselves
    // afterwards.
    for (int i = 0; i < 300 && u.IsDownloadRunning(100); ++i) {
    }
  }

  lumo::test::TempDir dir_;
  TestKey key_;
  // The tests work out the current time after the Updater has used it and expect an exact match,
  // so the clock must move only when told to.
  lumo::test::FakeClock clock_{lumo::test::FakeClock::Mode::kManual};
  std::mutex m_;
  std::map<std::string, File> files_;
  std::map<std::string, int> sizeQueries_;
  std::map<std::string, std::string> store_;
  std::vector<std::string> spawned_;
  bool stall_ = false;
  int listReads_ = 0;
  int netSets_ = 0;
  bool homeGoesAwayAtList_ = false;
  std::unique_ptr<lumo::cloudsim::LoopbackHttpServer> home_;
  // Declared last, so it is built after the members that Serve uses and destroyed before them; a
  // late request cannot meet a dead map or mutex.
  lumo::cloudsim::LoopbackHttpServer server_;
};

// Without a connection the check reads no list, reports offline and comes back in ten seconds.
TEST_F(UpdaterTest, OfflineCheckLooksForNothingAndComesBackSoon) {
  struct Case {
    const char* what;
    bool adapterUp, homeElsewhere, homeAnswers, homeGoesAwayAtList;
    bool offline;
    int listReads;  // one for the forced setups, one for the normal ones
  } cases[] = {
      // Never asked: without an adapter the home page is not tried.
      {"no adapter up", false, true, false, false, true, 0},
      {"no adapter up, the service on this machine", false, false, true, false, false, 2},
      {"home page silent", true, false, false, false, true, 0},
      {"connection lost during the check", true, false, true, true, true, 2},
      {"connected throughout", true, false, true, false, false, 2},
  };
  SetList("tmpw_setup_1.2.0.8.exe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UseNetwork(c.adapterUp);
    home_ = std::make_unique<lumo::cloudsim::LoopbackHttpServer>(
        [](const HttpRequest&) { return HttpResponse::Text(200, "home"); });
    // The .invalid domain is reserved and does not resolve, so this stands for a home page
    // elsewhere that cannot be reached. The loopback page needs no adapter, which is why the
    // second case counts as connected.
    TMRVP_SetServiceEndpoints({c.homeElsewhere ? "http://home.invalid/" : home_->Url("/"), "", 80});
    // Stopped before the check starts, so the first look at the home page already fails and no
    // list is read.
    if (!c.homeAnswers) home_->Stop();
    {
      std::lock_guard<std::mutex> lock(m_);
      listReads_ = 0;
      homeGoesAwayAtList_ = c.homeGoesAwayAtList;
    }
    auto u = Make();
    ASSERT_EQ(u->StartCheck().Code(), 1000);
    bool forced = false, normal = false;
    std::string version;
    ASSERT_TRUE(Result(*u, forced, normal, version));
    // The list holds nothing but the Updater's own version, so there is no offer even with a
    // connection.
    EXPECT_FALSE(forced || normal);
    EXPECT_EQ(u->offline(), c.offline);
    {
      std::lock_guard<std::mutex> lock(m_);
      EXPECT_EQ(listReads_, c.listReads);
    }
    u->ScheduleNextCheck(false);
    int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch())
            .count();
    // 86400 seconds are one day; an offline result is tried again after 10 seconds instead.
    EXPECT_EQ(store_["lastUpdaterCheckTime"], std::to_string(now + (c.offline ? 10 : 86400)));
  }
}

TEST_F(UpdaterTest, ChoosesNewestAndQueriesEachNameOnce) {
  // Names are separated by line breaks as well as spaces, one is repeated, and one is older than
  // the running version.
  SetList("tmpw_setup_1.2.0.8.exe\ntmpw_setup_1.2.0.9.exe tmpw_setup_1.2.0.9.exe\n"
          "tmpw_setup_1.3.0.0.exe\ntmpw_setup_1.2.0.7.exe");
  AddSetup("tmpw_setup_1.2.0.9.exe", "nine");
  // 1.3.0.0 is listed but its size query fails: not offered.
  auto u = Make();
  ASSERT_EQ(u->StartCheck().Code(), 1000);
  bool forced = false, normal = false;
  std::string version;
  ASSERT_TRUE(Result(*u, forced, normal, version));
  EXPECT_FALSE(forced);
  EXPECT_TRUE(normal);
  EXPECT_EQ(version, "1.2.0.9");
  // The name stands in the list twice, but its size was asked for once.
  EXPECT_EQ(sizeQueries_["tmpw_setup_1.2.0.9.exe"], 1);

  // Only the own version listed: nothing, and the next check is a day ahead.
  SetList("tmpw_setup_1.2.0.8.exe");
  // The same Updater checks again, so the offer of the first round must not linger in the second
  // result.
  ASSERT_EQ(u->StartCheck().Code(), 1000);
  ASSERT_TRUE(Result(*u, forced, normal, version));
  EXPECT_FALSE(normal);
  EXPECT_TRUE(u->IsCheckDue());
  u->ScheduleNextCheck(false);
  // Forgetting the result of the check leaves the scheduled time in place.
  u->ResetCheck();
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count();
  EXPECT_EQ(store_["lastUpdaterCheckTime"], std::to_string(now + 86400));
  EXPECT_FALSE(u->IsCheckDue());
  // One second past the day that was stored.
  clock_.Advance(std::chrono::seconds(86401));
  EXPECT_TRUE(u->IsCheckDue());
  // The stored time survives a restart.
  clock_.SetWallTime(clock_.WallNow() - std::chrono::seconds(100));
  // The clock now stands at 86401 - 100 = 86301 seconds after the check, 99 short of the day. A
  // new Updater knows this only from the stored time.
  EXPECT_FALSE(Make()->IsCheckDue());
}

// A forced and a normal setup are offered together. The higher version is taken from either list,
// but the offer stays forced and is not reported as normal.
TEST_F(UpdaterTest, ForcedOfferTakesALaterNormalSetup) {
  struct Case {
    const char* forced;
    const char* normal;
    const char* version;
  } cases[] = {
      {"1.3.0.0", "1.4.0.0", "1.4.0.0"},
      {"1.4.0.0", "1.3.0.0", "1.4.0.0"},
  };
  for (const auto& c : cases) {
    std::string f = std::string("forced_tmpw_setup_") + c.forced + ".exe";
    std::string n = std::string("tmpw_setup_") + c.normal + ".exe";
    SetList(f + "\n" + n);
    AddSetup(f, "forced");
    AddSetup(n, "normal");
    auto u = Make();
    u->StartCheck();
    bool forced = false, normal = false;
    std::string version;
    ASSERT_TRUE(Result(*u, forced, normal, version));
    EXPECT_TRUE(forced) << c.forced;
    EXPECT_FALSE(normal);
    EXPECT_EQ(version, c.version);
    u->ScheduleNextCheck(false);  // a forced result comes back soon
    int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch())
            .count();
    EXPECT_EQ(store_["lastUpdaterCheckTime"], std::to_string(now + 10));
  }
}

TEST_F(UpdaterTest, SignedSetupBecomesReadyAndRunsAtExit) {
  SetList("tmpw_setup_1.2.0.9.exe");
  // No Content-Length up front: the completed download gives the size.
  AddSetup("tmpw_setup_1.2.0.9.exe", std::string(100000, 's'), true, false);
  auto u = Make();
  u->StartCheck();
  bool forced, normal;
  std::string version;
  ASSERT_TRUE(Result(*u, forced, normal, version));
  // Before the download there is nothing to run, and the request to run it is refused rather than
  // queued.
  EXPECT_FALSE(u->IsSetupReady());
  EXPECT_FALSE(u->RunSetupIfReady());
  ASSERT_EQ(u->StartDownload().Code(), 1000);
  EXPECT_EQ(u->downloadingVersion(), "1.2.0.9");
  WaitDownload(*u);
  // Progress has to reach 100 even though the size was not known while the data came in.
  EXPECT_EQ(u->progress(), 100);
  EXPECT_TRUE(u->IsSetupReady());
  EXPECT_EQ(ReadAll(u->FinishedSetupPath()), std::string(100000, 's'));
  EXPECT_TRUE(u->RunSetupIfReady());
  ASSERT_EQ(spawned_.size(), 1u);
  EXPECT_EQ(spawned_[0], dir_.path() + "Updater/tmpw_setup_1.2.0.9.exe");

  // A setup changed on disk after the download is no longer run.
  std::ofstream(u->FinishedSetupPath(), std::ios::binary) << std::string(100000, 't');
  // The file has the same length but other bytes, so a look at its size would not notice. The
  // earlier yes is not remembered; the content counts at the time of the call.
  EXPECT_FALSE(u->IsSetupReady());
  EXPECT_FALSE(u->RunSetupIfReady());
  EXPECT_EQ(spawned_.size(), 1u);
}

TEST_F(UpdaterTest, BadSignatureIsRejectedAndNothingIsKept) {
  SetList("forced_tmpw_setup_2.0.0.0.exe");
  AddSetup("forced_tmpw_setup_2.0.0.0.exe", "tampered setup", false);
  auto u = Make();
  u->StartCheck();
  bool forced, normal;
  std::string version;
  ASSERT_TRUE(Result(*u, forced, normal, version));
  // The offer is made all the same: a signature that does not match shows only once the setup has
  // been downloaded.
  EXPECT_TRUE(forced);
  u->StartDownload();
  WaitDownload(*u);
  EXPECT_FALSE(u->IsSetupReady());
  EXPECT_FALSE(u->RunSetupIfReady());
  EXPECT_TRUE(spawned_.empty());
  // is_empty throws for a folder that does not exist, so this also needs the download to have made
  // it. Neither the setup nor a temporary file may remain.
  EXPECT_TRUE(fs::is_empty(dir_.path() + "Updater/"));
}

TEST_F(UpdaterTest, CancelledDownloadLeavesNoPartialFile) {
  SetList("tmpw_setup_1.2.0.9.exe");
  AddSetup("tmpw_setup_1.2.0.9.exe", std::string(200000, 'p'));
  stall_ = true;
  auto u = Make();
  u->StartCheck();
  bool forced, normal;
  std::string version;
  ASSERT_TRUE(Result(*u, forced, normal, version));
  u->StartDownload();
  // The reply stops after 10 of its 200000 bytes, so the download is sure to be under way when it
  // is cancelled.
  EXPECT_TRUE(u->IsDownloadRunning(100));
  // Cancel, then let the stalled reply go on so the transfer sees the cancel.
  u->CancelAndWait(0);
  server_.ReleaseStalls();
  // CancelAndWait returns true while the download thread is still there; the loop is bounded so
  // that a hang fails the checks below.
  for (int i = 0; i < 300 && u->CancelAndWait(100); ++i) {
  }
  EXPECT_FALSE(u->IsDownloadRunning(0));
  // Neither the temporary name used during the transfer nor the final name may be left.
  EXPECT_FALSE(fs::exists(dir_.path() + "Updater/~tmpw_setup_1.2.0.9.tmp"));
  EXPECT_FALSE(fs::exists(dir_.path() + "Updater/tmpw_setup_1.2.0.9.exe"));
}

TEST_F(UpdaterTest, MarkerFileTurnsUpdatesOffAndPlainHttpIsNotUsed) {
  auto u = Make();
  EXPECT_FALSE(u->UpdatesDisabled());
  fs::create_directories(dir_.path() + "Desktop");
  std::ofstream(dir_.path() + "Desktop/disable_tmreader_updates.txt").close();
  // The same Updater said no a moment ago, so the marker is looked for at the time of the call and
  // not once at the start.
  EXPECT_TRUE(u->UpdatesDisabled());

  lumo::cloudsim::LoopbackHttpServer plain(
      [](const HttpRequest&) { return HttpResponse::Text(200, "tmpw_setup_9.0.0.0.exe"); });
  Updater::Options o;
  o.updateFolderUrl = plain.Url("/pc/");
  o.ownVersion = "1.0.0.0";
  o.clock = &clock_;
  Updater http(o);
  http.StartCheck();
  bool forced = false, normal = false;
  std::string version;
  ASSERT_TRUE(Result(http, forced, normal, version));
  EXPECT_FALSE(normal);
  // Not one request arrived: the address is turned down before any connection is made, not after
  // the list is read.
  EXPECT_EQ(plain.RequestCount(), 0u);
}

}  // namespace
}  // namespace lumo::shell
