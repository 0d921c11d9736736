// tm-cloudsim as a process, driven by the real client library: sign-in, a full sync of two
// devices of one account, a download across a restart of the service, and a kill during a sync.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "cloud/Analytics.h"
#include "cloud/Client.h"
#include "cloud/CurlProxy.h"
#include "cloud/Datastores.h"
#include "cloud/WireMessage.h"
#include "cloud/external/sync/sync.pb.h"
#include "cloudops/Account.h"
#include "cloudsim/CloudSim.h"
#include "foundation/Logger.h"
#include "cloudops/Product.h"
#include "cloudops/Products.h"
#include "cloudops/UniqueObject.h"
#include "platform/Crypto.h"
#include "platform/SettingsFile.h"
#include "store/DataStorage.h"
#include "store/FieldAccessors.h"
#include "store/Librarian.h"
#include "store/StoreClock.h"
#include "store/tests/StoreTestSupport.h"
#include "sync/SyncService.h"
#include "sync/TimeService.h"
#include "testsupport/CloudSimProcess.h"
#include "testsupport/FakeClock.h"
#include "testsupport/LoopbackClient.h"
#include "testsupport/TempDir.h"

namespace {

namespace fs = std::filesystem;
using TMClient::Account;

// A book the service offers without being given a file for it. Its number begins with 979000000,
// the prefix the download test uses to leave such books out.
constexpr const char* kManualEan = "9790000000019";

// A book bigger than three transfer chunks, of bytes that differ everywhere.
std::string BigBook(size_t size) {
  // The fixed seed gives the same bytes in each run. Varied bytes matter to the download test: a
  // part resumed at the wrong offset would not compare equal.
  std::mt19937 random(42);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

// The client's "sync" command, with a hook after the answer came (before the client sees it).
class HookedTransport : public TMInternal::SyncTransport {
 public:
  bool IsNetworkEnabled() override { return inner.IsNetworkEnabled(); }
  ReturnCode Send(const std::string& request, std::string& response,
                  TMClient::CallbackBase& cb) override {
    // By the time the hook runs the service has handled the request and response is filled in. The
    // hook's return value replaces the real one, so a test can make an answer that did arrive look
    // lost.
    ReturnCode rc = inner.Send(request, response, cb);
    if (afterSend) return afterSend(rc);
    return rc;
  }
  TMInternal::ClientSyncTransport inner;
  std::function<ReturnCode(const ReturnCode&)> afterSend;
};

// Runs onFirstProgress once, at the first report with done above 0, which is when part of the file
// has arrived and more may be to come. Reports with done at 0 are passed over, so the interruption
// cannot come before the transfer has begun.
class RestartingCallback : public TMClient::CallbackBase {
 public:
  bool DownloadingProgress(int64_t, int64_t done) override {
    if (!restarted && done > 0 && onFirstProgress) {
      // Set before the call, so a progress report that arrives while the hook is working does not
      // start a second restart.
      restarted = true;
      onFirstProgress();
    }
    return false;
  }
  bool DownloadingComplete(const ReturnCode& result) override {
    last = result.GetCode();
    return false;
  }
  std::function<void()> onFirstProgress;
  bool restarted = false;
  int32_t last = 0;
};

// Gives each test its own service process and temp folder, with devices that run one at a time,
// because the client, the account and the proxy are shared by the whole process. A device is a
// folder: starting another one shuts the current one down, and starting a name again continues
// with the store it left behind. The usual order is StartDevice, SignIn on a device's first run,
// then SyncAll, with Value and Rows reading the current device's database.
class CloudSimProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both folders are moved into the temp folder before the first setting is written, so the
    // settings of the user running the tests are not touched.
    setenv("XDG_CONFIG_HOME", dir_.File("config").c_str(), 1);
    setenv("XDG_DATA_HOME", dir_.File("share").c_str(), 1);
    // The same second that adjustedTime gives the sync service. The times the tests write, such as
    // 1700000001, come after it.
    clock_.SetWallTime(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
    TMInternal::SetStoreClock(&clock_);
    cipher_ = TMRVP_CreateCrypto();
    ASSERT_EQ(DataStorage::setCryptoProvider(cipher_.get()).Code(), kReturnCode_OK);
    {
      // The inner block closes the stream, so the whole book is on disk before the service is
      // started with it.
      std::ofstream out(dir_.File("big.epub"), std::ios::binary);
      out << bigBook_;
    }
    service_ = std::make_unique<lumo::test::CloudSimProcess>(
        LUMO_TM_CLOUDSIM, dir_.File("service"),
        std::vector<std::string>{"--book", dir_.File("big.epub")});
    ASSERT_TRUE(service_->Start()) << service_->error();
    // Reached through the settings only, as the program does: environment 1 and a scheme.
    const std::string key = TMClient::CloudServiceSettings::kSettingsKey;
    TMRVP::WriteSetting(key, "ProductionHost", service_->host());
    TMRVP::WriteSetting(key, "Scheme", service_->scheme());
    TMRVP::WriteSetting(key, "PortalHost", service_->host());
    TMRVP::WriteSetting(key, "AnalyticsHost", service_->host());
    // The proxy outlives this test while clock_ does not, so TearDown has to take the clock out
    // again.
    proxy().setClock(&clock_);
    client_ = TMClient::Client::GetInstance();
    client_->SetAccountService(&Account::Shared());
    client_->SetTimeKeeper(&idleTime_);
  }

  void TearDown() override {
    // The client goes down while the service still runs and while the clock and time keeper it was
    // given are still set. After that each pointer to a member of this fixture is taken out of the
    // shared objects, where it would dangle once the next test starts.
    StopClient();
    proxy().setClock(nullptr);
    client_->SetAccountService(nullptr);
    client_->SetTimeKeeper(nullptr);
    client_->SetSyncScheduler(nullptr);
    TMInternal::SetStoreClock(nullptr);
    if (service_) service_->Stop();
  }

  static TMClient::CurlProxy& proxy() { return lumo::test::SharedCurlProxy(); }

  // A device of its own folder, serial number and store.
  void StartDevice(const std::string& name) {
    // The client is one object per process, so the previous device must be shut down before
    // Initialize is given another folder. With the same name this acts as a restart of the
    // program: store and sign-in are still in the folder, which is why tests returning to "a" do
    // not sign in again.
    StopClient();
    device_ = name;
    params_ = lumo::test::LoopbackClientParams(dir_.File(name) + "/", &proxy());
    fs::create_directories(dir_.File(name) + "/data");
    // Derived from the name, "SN-a" and "SN-b", so two names are two devices to the service and a
    // restarted device keeps its identity.
    params_.serialNumber = "SN-" + name;
    params_.environment = 1;
    client_->SetSyncScheduler(nullptr);
    ReturnCode rc = client_->Initialize(params_);
    ASSERT_EQ(rc.Code(), kReturnCode_OK) << rc.Describe();
    // Set only once Initialize has succeeded, so StopClient does not shut down a client that never
    // came up.
    started_ = true;
    TMInternal::SyncService::Options o;
    o.transport = &transport_;
    // Without the thread a sync happens only where a test calls Synchronize, so the checks between
    // two syncs see a settled store.
    o.startThread = false;
    o.adjustedTime = [] { return int64_t{1700000000}; };
    sync_ = std::make_unique<TMInternal::SyncService>(o);
    sync_->Init();
  }

  // Shuts the sync service down before the client it works on. It can be called repeatedly, since
  // sync_ and started_ are cleared; StartDevice and TearDown both rely on that.
  void StopClient() {
    if (sync_) sync_->Shutdown();
    sync_.reset();
    if (started_) client_->Shutdown(false);
    started_ = false;
    // The uid cache is the process's, not the device's.
    TMClient::Product::ForgetCachedUids(kManualEan);
  }

  // The device is registered first, then the account signs in on it. A failing ASSERT leaves only
  // this helper, not the test that called it, so the first failure reported is the one to read.
  void SignIn() {
    ReturnCode rc = Account::Shared().RegisterDevice();
    ASSERT_EQ(rc.Code(), kReturnCode_OK) << rc.Describe() << service_->StandardError();
    rc = Account::Shared().SignIn(service_->demoEmail(), service_->demoPassword());
    ASSERT_EQ(rc.Code(), kReturnCode_OK) << rc.Describe() << service_->StandardError();
  }

  // 1023 sets the ten lowest bits of the category mask (1 + 2 + 4 and so on up to 512). Tests that
  // want fewer categories call Synchronize with their own mask.
  ReturnCode SyncAll() { return sync_->Synchronize(nullptr, 1023); }

  std::string Value(const std::string& sql) {
    // Opens its own connection for each call, beside the client's. The path comes from params_, so
    // the answer is always about the device started last.
    store_test::RawDb db(params_.databaseFolder + params_.databaseName);
    return db.value(sql);
  }
  std::vector<std::string> Rows(const std::string& sql) {
    store_test::RawDb db(params_.databaseFolder + params_.databaseName);
    return db.rows(sql);
  }
  void Edit(const std::string& table, const std::string& uid,
            const std::map<std::string, std::string>& fields) {
    // Writes as the program would, through the locked store and a commit, so the change counts as
    // a local one that the next sync sends. A uid the table does not have yet makes a new row,
    // which is how the tests add bookmarks and lists.
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::LockedTransaction);
    DBRow& row = lock->getTable(table).getRow(uid);
    for (const auto& [k, v] : fields) row.getField(k).assignString(v);
    lock->commitAll(true);
  }

  lumo::test::TempDir dir_;
  lumo::test::FakeClock clock_;
  std::unique_ptr<TMRVP_Crypto> cipher_;
  // 5u << 20 is 5242880 bytes. The copy in memory is what the downloaded file is compared with.
  const std::string bigBook_ = BigBook(5u << 20);
  std::unique_ptr<lumo::test::CloudSimProcess> service_;
  lumo::test::IdleTimeKeeper idleTime_;
  // Declared before sync_, which keeps a pointer to it, so it is destroyed after it.
  HookedTransport transport_;
  TMClient::Client* client_ = nullptr;
  TMClient::ClientInitParams params_;
  std::unique_ptr<TMInternal::SyncService> sync_;
  std::string device_;
  bool started_ = false;
};

TEST_F(CloudSimProcessTest, TwoDevicesOfTheDemoAccountShareBooksAndRecordsAcrossARestart) {
  StartDevice("a");
  SignIn();
  // 1000 is the code of a sync that succeeded.
  ASSERT_EQ(SyncAll().Code(), 1000);
  // The demo books are store books of the account, with their EANs and delivery ids.
  const auto books = Rows("SELECT tm_ean FROM LibraryItemStateV2 ORDER BY tm_ean");
  // At least two: the manual and the book passed with --book.
  EXPECT_GE(books.size(), 2u);
  EXPECT_NE(std::find(books.begin(), books.end(), kManualEan), books.end());
  EXPECT_NE(Value("SELECT deliveryId FROM LibraryItemStateV2 WHERE tm_ean='" +
                  std::string(kManualEan) + "'"),
            "");

  Edit("BookMarkV1", "bm-a",
       {{"ean", kManualEan}, {"created", "1700000001"}, {"snippet", "made on A"}});
  Edit("ListSyncV1", "list-a", {{"name", "Holiday"}, {"category", "2"}, {"position", "1"}});
  ASSERT_EQ(SyncAll().Code(), 1000);
  // No local changes left means that the bookmark and the list were both acknowledged, not merely
  // sent.
  EXPECT_FALSE(sync_->GetLocalChanges().hasLocalChanges);

  // Everything the service answered is in its file: a stop and start keeps it.
  ASSERT_TRUE(service_->Stop());
  ASSERT_TRUE(service_->Start()) << service_->error();

  StartDevice("b");
  SignIn();
  // The process that took A's changes is gone, so whatever B receives here was read back from the
  // state file.
  ASSERT_EQ(SyncAll().Code(), 1000);
  EXPECT_EQ(Rows("SELECT tm_ean FROM LibraryItemStateV2 ORDER BY tm_ean"), books);
  EXPECT_EQ(Value("SELECT snippet FROM BookMarkV1"), "made on A");
  EXPECT_EQ(Value("SELECT name FROM ListSyncV1"), "Holiday");

  // And back from B to A.
  const std::string bookmark = Value("SELECT tm_uid FROM BookMarkV1");
  // The uid is looked up because B made its own row for the record and need not use A's "bm-a".
  // The edit must still find its way back to that row on A.
  Edit("BookMarkV1", bookmark, {{"snippet", "edited on B"}});
  ASSERT_EQ(SyncAll().Code(), 1000);
  StartDevice("a");
  ASSERT_EQ(SyncAll().Code(), 1000);
  EXPECT_EQ(Value("SELECT snippet FROM BookMarkV1 WHERE tm_uid='bm-a'"), "edited on B");
  // A second row here would mean that A took B's edit for a new bookmark instead of matching it to
  // its own.
  EXPECT_EQ(Value("SELECT count(*) FROM BookMarkV1"), "1");
}

// The reader keeps a book's place through the field handles of the book's reading-position
// record; the other device's reader opens at what that record holds.
TEST_F(CloudSimProcessTest, AReadingPositionMadeOnOneDeviceOpensTheBookThereOnTheOther) {
  StartDevice("a");
  SignIn();
  // The first sync already brings a position record for the book. The "0" expected below tells a
  // record that was never used from one that is absent, which would give no value.
  ASSERT_EQ(SyncAll().Code(), 1000);
  // Nobody has read the book yet.
  EXPECT_EQ(
      Value("SELECT lastUpdated FROM ReadPositionV1 WHERE ean='" + std::string(kManualEan) + "'"),
      "0");
  {
    // The fields are set through handles with no commit in the test, and the following sync has to
    // find all four. The block ends the handle's life before that sync.
    TMClient::ReadPosition position = TMClient::Product(kManualEan).readingPosition();
    position.GetField("offsetRmsdk").setString("/6/14!/4/2/1:0");
    position.GetField("pageNum").setString("12");
    position.GetField("chapter").setString("About this manual");
    position.GetField("lastUpdated").setTime(1700000100);
  }
  ASSERT_EQ(SyncAll().Code(), 1000);
  EXPECT_FALSE(sync_->GetLocalChanges().hasLocalChanges);

  StartDevice("b");
  SignIn();
  ASSERT_EQ(SyncAll().Code(), 1000);
  // Looks the position up anew at each call, so the same helper reads from B now and from A after
  // the switch further down.
  auto field = [](const std::string& name) {
    std::string out;
    return TMClient::Product(kManualEan).readingPosition().GetField(name).asString(out);
  };
  EXPECT_EQ(field("offsetRmsdk"), "/6/14!/4/2/1:0");
  EXPECT_EQ(field("pageNum"), "12");
  EXPECT_EQ(field("chapter"), "About this manual");
  EXPECT_EQ(
      Value("SELECT count(*) FROM ReadPositionV1 WHERE ean='" + std::string(kManualEan) + "'"),
      "1");

  // Read on further on B: A, which has the record already, follows.
  TMClient::Product(kManualEan)
      .readingPosition()
      .GetField("offsetRmsdk")
      .setString("/6/20!/4/8/1:0");
  // This time the record exists on both sides, so the change travels as an update and A must end
  // with the new place in its single row.
  ASSERT_EQ(SyncAll().Code(), 1000);
  StartDevice("a");
  ASSERT_EQ(SyncAll().Code(), 1000);
  EXPECT_EQ(field("offsetRmsdk"), "/6/20!/4/8/1:0");
  EXPECT_EQ(
      Value("SELECT count(*) FROM ReadPositionV1 WHERE ean='" + std::string(kManualEan) + "'"),
      "1");
}

// A device that made a position of its own before the service's record came (a library-only
// sync, then the book shown or opened) keeps using the service's record from then on, also after
// a restart of the program.
TEST_F(CloudSimProcessTest, APositionTheDeviceMadeBeforeTheServicesRecordCameDoesNotHideIt) {
  StartDevice("a");
  SignIn();
  // Brings the book but not its reading position. Setting a field next therefore makes a position
  // row of the device's own.
  ASSERT_EQ(sync_->Synchronize(nullptr, TMClient::DS_LIBRARYOBJECT).Code(), 1000);
  TMClient::Product(kManualEan).readingPosition().GetField("offsetRmsdk").setString("/6/2!/4/1:0");
  ASSERT_EQ(SyncAll().Code(), 1000);
  // Two rows for one book, the device's own and the service's, are the situation under test;
  // without them the rest would prove nothing.
  ASSERT_EQ(
      Value("SELECT count(*) FROM ReadPositionV1 WHERE ean='" + std::string(kManualEan) + "'"),
      "2");

  // The restart also empties the cache of uids, so the product has to choose between the two rows
  // again from what the store holds.
  StartDevice("a");
  TMClient::Product(kManualEan).readingPosition().GetField("offsetRmsdk").setString("/6/30!/4/1:0");
  ASSERT_EQ(SyncAll().Code(), 1000);

  StartDevice("b");
  SignIn();
  ASSERT_EQ(SyncAll().Code(), 1000);
  std::string out;
  // B sees the text only if A wrote to the record that B uses too. Had A gone on with its own row,
  // B would still show an older place.
  EXPECT_EQ(TMClient::Product(kManualEan).readingPosition().GetField("offsetRmsdk").asString(out),
            "/6/30!/4/1:0");
}

// An imported book has no record at the service until its place comes from a device. The same
// file imported on a second device is the same book: its place updates that record, and both
// devices keep one place of the book.
TEST_F(CloudSimProcessTest, AnImportedBooksPlaceIsOnePlaceOfTheAccountOnEveryDevice) {
  // Both devices store their place under this same value; that alone makes it the same book for
  // them.
  const std::string imported = "9c0ffee0c0ffee0c0ffee0c0ffee0c0ffee0c0ffee0c0ffee0c0ffee0c0ffee0";
  // The row uid and tm_id_field differ between the devices ("place-a" with 11, "place-b" with 22),
  // so the ean is the only thing that can join the two places.
  auto place = [&](const std::string& uid, const std::string& id, const std::string& at,
                   const std::string& time) {
    Edit("ReadPositionV1", uid,
         {{"ean", imported},
          {"tm_id_field", id},
          {"offsetRmsdk", at},
          {"lastUpdated", time},
          {"tm_sideloaded", "1"}});
  };
  StartDevice("a");
  SignIn();
  ASSERT_EQ(SyncAll().Code(), 1000);
  place("place-a", "11", "/6/4!/4/1:0", "1700000200");
  ASSERT_EQ(SyncAll().Code(), 1000);
  EXPECT_FALSE(sync_->GetLocalChanges().hasLocalChanges);
  const std::string guid = Value("SELECT guid FROM ReadPositionV1 WHERE tm_uid='place-a'");
  ASSERT_NE(guid, "");

  StartDevice("b");
  SignIn();
  // Made before B's first sync, so B does not know A's record or its guid when it sends this
  // place.
  place("place-b", "22", "/6/8!/4/1:0", "1700000300");
  ASSERT_EQ(SyncAll().Code(), 1000);
  // B's only row now carries the guid first given to A's place, so no second record was made for
  // the book.
  EXPECT_EQ(Rows("SELECT guid FROM ReadPositionV1 WHERE ean='" + imported + "'"),
            std::vector<std::string>{guid});

  // What the service holds: one live place of the book, the last one sent.
  std::vector<std::string> held;
  {
    // Opens the service's file directly while the service is running, to see what is stored rather
    // than what a device was told.
    store_test::RawDb service(service_->dataFolder() + "/" + lumo::cloudsim::CloudSim::kStateFile);
    // The data is raw message bytes, so it is read as hex digits, which come through a text result
    // unchanged.
    for (const std::string& data :
         service.rows("SELECT hex(data) FROM sync_records WHERE category = 2 AND deleted = 0")) {
      std::string bytes;
      // Two digits make one byte: "2F" becomes 47, the character '/'.
      for (size_t i = 0; i + 1 < data.size(); i += 2)
        bytes += static_cast<char>(std::stoi(data.substr(i, 2), nullptr, 16));
      tmsync::ReadPositionV1 record;
      // The category also holds the positions of the store books; the ean picks out the imported
      // one.
      if (TMClient::ParseWireMessage(bytes, &record) && record.ean() == imported)
        held.push_back(record.offsetrmsdk());
    }
  }
  EXPECT_EQ(held, std::vector<std::string>{"/6/8!/4/1:0"});

  StartDevice("a");
  ASSERT_EQ(SyncAll().Code(), 1000);
  EXPECT_EQ(Rows("SELECT offsetRmsdk FROM ReadPositionV1 WHERE ean='" + imported + "'"),
            std::vector<std::string>{"/6/8!/4/1:0"});
}

// A bought book's reply asks for the library and the reading positions, so the sync it starts
// brings the service's position with the book and the device never needs one of its own.
TEST_F(CloudSimProcessTest, ABoughtBookComesWithItsReadingPosition) {
  StartDevice("a");
  ASSERT_EQ(Account::Shared().RegisterDevice().Code(), kReturnCode_OK);
  ASSERT_EQ(Account::Shared()
                .CreateAccount("buyer@example.org", "Book", "Buyer", "buyer secret", 1, "answer")
                .Code(),
            kReturnCode_OK)
      << service_->StandardError();
  // Made by a new account that has not synced yet, so the library row checked below can come only
  // from this purchase.
  ASSERT_EQ(TMClient::Products().PurchaseProduct(kManualEan, "receipt-1").Code(), kReturnCode_OK)
      << service_->StandardError();
  // Takes over the categories the purchase asked for. Only these are then synced, which shows that
  // they are enough to bring both the book and its position.
  const uint32_t pending = client_->TakePendingCategories();
  EXPECT_EQ(pending, uint32_t{TMClient::DS_LIBRARYOBJECT | TMClient::DS_READPOSITION});
  ASSERT_EQ(sync_->Synchronize(nullptr, pending).Code(), 1000);
  EXPECT_EQ(Value("SELECT count(*) FROM LibraryItemStateV2 WHERE tm_ean='" +
                  std::string(kManualEan) + "'"),
            "1");
  // The guid tells the service's record from a position the device might have made by itself.
  EXPECT_NE(Value("SELECT guid FROM ReadPositionV1 WHERE ean='" + std::string(kManualEan) + "'"),
            "");
}

TEST_F(CloudSimProcessTest, ADownloadGoesOnAcrossAKillAndRestartOfTheService) {
  StartDevice("a");
  SignIn();
  ASSERT_EQ(SyncAll().Code(), 1000);
  // The demo books share the prefix 979000000, so this leaves the big book from --book, which is
  // long enough to be interrupted.
  const std::string ean =
      Value("SELECT tm_ean FROM LibraryItemV2 WHERE tm_ean NOT LIKE '979000000%'");
  ASSERT_FALSE(ean.empty());

  RestartingCallback callback;
  callback.onFirstProgress = [this] {
    // Runs inside the progress report, so the service dies in the middle of the transfer and is
    // back before the client goes on. Kill gives it no orderly stop, unlike Stop in the other
    // tests.
    service_->Kill();
    ASSERT_TRUE(service_->Start()) << service_->error();
  };
  TMClient::ProductDownloadInfo info;
  info.request.setSuggestedFileName(dir_.File("download/book"));
  info.request.setPartialFileName(dir_.File("download/book.part"));
  fs::create_directories(dir_.File("download"));
  ReturnCode rc = TMClient::Product(ean).Download(info, callback);
  ASSERT_EQ(rc.GetCode(), 1000) << rc.Describe() << service_->StandardError();
  // Without this check a download that was never interrupted would pass as well.
  EXPECT_TRUE(callback.restarted);
  // Compares the whole file, so a lost, repeated or shifted part at the seam shows up.
  EXPECT_EQ(lumo::test::TempDir::Read(dir_.File("download/book.epub")), bigBook_);
}

TEST_F(CloudSimProcessTest, AServiceKilledAfterCommittingASyncLosesNothingAndMakesNoCopies) {
  StartDevice("a");
  SignIn();
  ASSERT_EQ(SyncAll().Code(), 1000);
  Edit("BookMarkV1", "bm-1",
       {{"ean", kManualEan}, {"created", "1700000001"}, {"snippet", "first"}});
  Edit("BookMarkV1", "bm-2",
       {{"ean", kManualEan}, {"created", "1700000002"}, {"snippet", "second"}});

  // The service commits the changes, then dies before the client reads the answer.
  transport_.afterSend = [this](const ReturnCode&) {
    // The real answer has already come, so the changes are committed; the returned error makes the
    // client treat them as unsent and keep them as local changes.
    service_->Kill();
    return ReturnCode(kReturnCode_NetworkException, TM_RC_HERE);
  };
  EXPECT_NE(SyncAll().Code(), 1000);
  // Cleared before the retry, which would otherwise kill the service again.
  transport_.afterSend = nullptr;
  ASSERT_TRUE(service_->Start()) << service_->error();
  // The client sends both bookmarks a second time. The service kept the luids they were made from,
  // so it updates the two records it has instead of making new ones.
  ASSERT_EQ(SyncAll().Code(), 1000);
  EXPECT_FALSE(sync_->GetLocalChanges().hasLocalChanges);

  StartDevice("b");
  SignIn();
  ASSERT_EQ(SyncAll().Code(), 1000);
  // A fresh device shows what the service really holds: copies made by the retry would appear as a
  // third or fourth row.
  EXPECT_EQ(Rows("SELECT snippet FROM BookMarkV1 ORDER BY snippet"),
            (std::vector<std::string>{"first", "second"}));
}

// A service that lost its sync records refuses the updates of the notes it no
// longer knows, at every sync. The device keeps its notes and the edit, sends the edit again each
// time, and never resets a category over it: a reset would drop what the service cannot send back.
TEST_F(CloudSimProcessTest,
       AServiceThatLostItsDataRefusesOldNotesAndTheDeviceKeepsThemWithoutResets) {
  StartDevice("a");
  SignIn();
  ASSERT_EQ(SyncAll().Code(), 1000);
  // Both are synced, but only one is edited afterwards. The other shows that an untouched note
  // survives the refusals too.
  TMClient::Bookmark kept, edited;
  ASSERT_EQ(TMClient::Product(kManualEan).AddBookmark(kept).Code(), kReturnCode_OK);
  ASSERT_EQ(TMClient::Product(kManualEan).AddBookmark(edited).Code(), kReturnCode_OK);
  ASSERT_EQ(SyncAll().Code(), 1000);
  // Both must have a guid, since the later edit has to go out as an update of a known record.
  ASSERT_EQ(Value("SELECT count(*) FROM BookMarkV1 WHERE guid <> ''"), "2");

  ASSERT_TRUE(service_->Stop());
  {
    store_test::RawDb state(service_->dataFolder() + "/" + lumo::cloudsim::CloudSim::kStateFile);
    // Done while the service is stopped. Only the records and their luids go; accounts and tokens
    // stay, so the device can still sync without signing in again.
    ASSERT_EQ(state.exec("DELETE FROM sync_records; DELETE FROM sync_luids;"), SQLITE_OK);
  }
  ASSERT_TRUE(service_->Start()) << service_->error();
  edited.SetSnippet("edited after the service lost it");
  const std::string logFile = TMUtil::Logger::GetLogFilePath();
  ASSERT_FALSE(logFile.empty());
  // Repeated because a reaction to lasting errors need not show at the first one; each round must
  // look the same as the one before.
  for (int sync = 1; sync <= 5; ++sync) {
    // Flushed before the size is taken and again after the sync, so the text cut out below holds
    // the lines of this sync and none from earlier rounds.
    TMUtil::Logger::FlushNow();
    const size_t before = lumo::test::TempDir::Read(logFile).size();
    const ReturnCode rc = SyncAll();
    TMUtil::Logger::FlushNow();
    const std::string log = lumo::test::TempDir::Read(logFile).substr(before);
    ASSERT_EQ(rc.Code(), 1000) << "sync " << sync << " " << rc.Describe() << "\n"
                               << log << service_->StandardError();
    size_t refusals = 0;
    for (size_t at = log.find("error ack detected"); at != std::string::npos;
         at = log.find("error ack detected", at + 1))
      ++refusals;
    // Exactly one refusal: the edit is sent once per sync, and the unedited bookmark is not sent.
    EXPECT_EQ(refusals, 1u) << "sync " << sync;
    EXPECT_EQ(log.find("Escalating error-recovery"), std::string::npos) << "sync " << sync;
    EXPECT_EQ(log.find("SYNC_RECOVERY_RESETALL"), std::string::npos) << "sync " << sync;
    // The uids are made at run time, so min and max put them in the order ORDER BY returns.
    EXPECT_EQ(Rows("SELECT tm_uid FROM BookMarkV1 ORDER BY tm_uid"),
              (std::vector<std::string>{std::min(kept.GetUid(), edited.GetUid()),
                                        std::max(kept.GetUid(), edited.GetUid())}))
        << "sync " << sync;
    EXPECT_EQ(edited.GetSnippet(), "edited after the service lost it") << "sync " << sync;
    // The sync succeeds as a whole and yet the refused edit stays a local change, which is what
    // makes the next sync send it again.
    EXPECT_TRUE(sync_->GetLocalChanges().hasLocalChanges) << "sync " << sync;
  }
}

TEST_F(CloudSimProcessTest, AnotherAccountsTokenAndBrokenRequestsAreRefusedAndTheServiceGoesOn) {
  StartDevice("a");
  SignIn();
  TMClient::PropertyMap info;
  Account::Shared().GetLocalUserInfo(info);
  const std::string token = info["accountAuthToken"];
  ASSERT_FALSE(token.empty());

  // A new account on another device, then that device's token used with the demo account's id.
  StartDevice("b");
  ASSERT_EQ(Account::Shared().RegisterDevice().Code(), kReturnCode_OK);
  ASSERT_EQ(Account::Shared()
                .CreateAccount("other@example.org", "Other", "Reader", "other secret", 1, "answer")
                .Code(),
            kReturnCode_OK)
      << service_->StandardError();
  TMClient::PropertyMap other;
  Account::Shared().GetLocalUserInfo(other);
  // With equal ids the swap below would change nothing and the refusal would have another cause.
  ASSERT_NE(other["cloudAccountId"], info["cloudAccountId"]);
  // B now presents its own token together with the demo account's id. The token is genuine but
  // belongs to another account.
  other["cloudAccountId"] = info["cloudAccountId"];
  Account::Shared().SetLocalUserInfo(other);
  EXPECT_NE(SyncAll().Code(), 1000);
  // Makes sure that the sync failed over the token and not for some unrelated reason.
  EXPECT_NE(service_->StandardError().find("unknown account token"), std::string::npos);

  // Bodies that are not envelopes, and an envelope whose payload is cut short.
  TMClient::CurlProxy raw;
  for (const std::string& body :
       {std::string("\x0a\xff\xff", 3), std::string("garbage"), std::string()}) {
    std::ostringstream reply;
    TMClient::CallbackBase plain;
    EXPECT_TRUE(
        raw.post(service_->endpoint(), "", {{"Tm-Command", "sync"}}, reply, plain, body).IsError());
  }
  EXPECT_NE(service_->StandardError().find("is not an envelope"), std::string::npos);
  ASSERT_TRUE(service_->running());
  StartDevice("a");
  // A normal sync of the demo account still succeeds after the refused token and all three broken
  // bodies.
  EXPECT_EQ(SyncAll().Code(), 1000);
}

TEST_F(CloudSimProcessTest, PaymentDataIsKeptMaskedAndNoSecretReachesTheStateFileInTheClear) {
  StartDevice("a");
  SignIn();
  TMClient::PropertyMap card(TMClient::PropertyMap::Map{{"firstName", "Demo"},
                                                        {"lastName", "Reader"},
                                                        {"cardNumber", "4111111111111111"},
                                                        {"cvs", "737"},
                                                        {"expiredMonth", "12"},
                                                        {"expiredYear", "2031"},
                                                        {"type", "VI"}});
  TMClient::PropertyMap address(TMClient::PropertyMap::Map{{"address1", "1 Main St"},
                                                           {"city", "Springfield"},
                                                           {"state", "NY"},
                                                           {"zipCode", "10001"},
                                                           {"countryCode", "US"}});
  ASSERT_EQ(Account::Shared().AddCreditCard(card, address).Code(), kReturnCode_OK)
      << service_->StandardError();
  bool stored = false;
  ASSERT_EQ(Account::Shared().UpdateBillingAddress(address, stored).Code(), kReturnCode_OK);
  EXPECT_TRUE(stored);
  TMClient::PropertyMap info;
  Account::Shared().GetLocalUserInfo(info);
  // Saved now because the sign-out further down ends the account token, and the old value is
  // needed for the replay and for the search of the file.
  const std::string accountToken = info["accountAuthToken"], deviceToken = info["deviceAuthToken"];

  ASSERT_TRUE(service_->Stop());
  ASSERT_TRUE(service_->Start()) << service_->error();
  TMClient::PropertyMapList cards, addresses;
  // The restart before this means that the card comes from the state file and not from the
  // service's memory.
  ASSERT_EQ(Account::Shared().GetAccountCreditCards(cards, addresses, true).Code(), kReturnCode_OK);
  ASSERT_EQ(cards.size(), 1u);
  // Twelve stars and the last four of the sixteen digits.
  EXPECT_EQ(cards[0]["cardNumber"], "************1111");
  TMClient::PropertyMapList billing;
  ASSERT_EQ(Account::Shared().GetBillingAddresses(billing).Code(), kReturnCode_OK);
  ASSERT_EQ(billing.size(), 1u);
  EXPECT_EQ(billing[0]["city"], "Springfield");

  // Signing out ends the account token: a request with it is refused from then on.
  ASSERT_EQ(Account::Shared().Cloud_UnRegisterDeviceAccount().Code(), kReturnCode_OK);
  Account::Shared().GetLocalUserInfo(info);
  // Puts the ended token back by hand, so the refusal comes from the service and not from the
  // client lacking a token.
  info["accountAuthToken"] = accountToken;
  Account::Shared().SetLocalUserInfo(info);
  EXPECT_NE(SyncAll().Code(), 1000);

  ASSERT_TRUE(service_->Stop());
  std::string state = lumo::test::TempDir::Read(service_->dataFolder() + "/cloudsim.db3");
  // In WAL mode committed data may still be in this second file, so both are searched as one text.
  state += lumo::test::TempDir::Read(service_->dataFolder() + "/cloudsim.db3-wal");
  ASSERT_FALSE(state.empty());
  // (The card's security value is never kept; too short to look for among hex digests.)
  for (const std::string& secret :
       {service_->demoPassword(), accountToken, deviceToken, std::string("4111111111111111")}) {
    // An empty text is found at position 0 of any string, so a missing secret is reported here as
    // such and not as a leak.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(state.find(secret), std::string::npos) << secret;
  }
  ASSERT_TRUE(service_->Start()) << service_->error();
}

TEST_F(CloudSimProcessTest, ATlsServiceKeepsItsCaAndTheTransportTrustsItThroughTheSetting) {
  // A second service with its own folder, beside the one from SetUp, which goes on running over
  // its own scheme.
  lumo::test::CloudSimProcess secure(LUMO_TM_CLOUDSIM, dir_.File("secure"), {"--tls", "--no-sntp"});
  ASSERT_TRUE(secure.Start()) << secure.error();
  ASSERT_EQ(secure.scheme(), "https");
  const std::string ca = lumo::test::TempDir::Read(secure.caFile());
  ASSERT_FALSE(ca.empty());
  const std::string cover = "https://" + secure.host() + "/covers/" + kManualEan + ".png";
  // Builds a new transport from the settings file at each call, so the CaFile written between two
  // calls takes effect. An error gives "", which none of the PNG checks would accept.
  auto fetch = [&] {
    TMClient::CurlProxy transport(TMClient::CurlProxy::Settings::FromSettingsFile());
    std::ostringstream body;
    TMClient::CallbackBase plain;
    ReturnCode rc = transport.get(cover, "", {}, body, plain, "");
    return rc.IsError() ? std::string() : body.str();
  };
  // Without the setting the private CA is not trusted.
  EXPECT_EQ(fetch(), "");
  TMRVP::WriteSetting(TMClient::CloudServiceSettings::kSettingsKey, "CaFile", secure.caFile());
  // A PNG file starts with the byte 0x89 and the letters PNG, so four bytes are enough to tell the
  // cover from an error page.
  EXPECT_EQ(fetch().substr(0, 4), "\x89PNG");

  ASSERT_TRUE(secure.Stop());
  ASSERT_TRUE(secure.Start()) << secure.error();
  // A new CA after each start would leave clients trusting the old one; the fetch below succeeds
  // without writing the setting again.
  EXPECT_EQ(lumo::test::TempDir::Read(secure.caFile()), ca);
  EXPECT_EQ(fetch().substr(0, 4), "\x89PNG");
}

// Over TLS the client's two plain-http requests, the product-data page and the analytics errors,
// reach the service through the settings it writes, on a plain port that serves them alone.
TEST_F(CloudSimProcessTest, OverTlsThePlainHttpRequestsReachAPlainPortThatServesNothingElse) {
  // With --configure-client the service writes the client's settings itself, replacing the ones
  // SetUp wrote for the plain service. The checks below read them back from the settings file.
  lumo::test::CloudSimProcess secure(LUMO_TM_CLOUDSIM, dir_.File("secure"),
                                     {"--tls", "--no-sntp", "--configure-client"});
  ASSERT_TRUE(secure.Start()) << secure.error();
  ASSERT_NE(secure.plainHost(), "");
  ASSERT_NE(secure.plainHost(), secure.host());
  const std::string key = TMClient::CloudServiceSettings::kSettingsKey;
  EXPECT_EQ(TMRVP::ReadSetting(key, "ProductionHost").value_or(""), secure.host());
  EXPECT_EQ(TMRVP::ReadSetting(key, "Scheme").value_or(""), "https");
  EXPECT_EQ(TMRVP::ReadSetting(key, "PortalHost").value_or(""), secure.plainHost());
  EXPECT_EQ(TMRVP::ReadSetting(key, "AnalyticsHost").value_or(""), secure.plainHost());

  StartDevice("a");
  {
    // The page's answer goes to the current folder.
    const std::string here = fs::current_path().string();
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    ReturnCode rc = client_->DownloadProductInfo(kManualEan);
    // The current folder belongs to the whole process, so it is restored before the result is
    // asserted. A failure above this line would otherwise leave later tests in a temp folder that
    // is gone.
    EXPECT_EQ(::chdir(here.c_str()), 0);
    ASSERT_EQ(rc.Code(), kReturnCode_OK) << rc.Describe() << secure.StandardError();
    EXPECT_NE(
        lumo::test::TempDir::Read(dir_.File("ProductInfoResponse.xml")).find("Debian Live Manual"),
        std::string::npos);
  }
  TMClient::QueueAnalyticsError("GLUE", "Client.Test", "file:\"Test.cpp\" line:1",
                                "a reported failure");
  // Shows that something is queued, so the empty queue after the upload means that the report was
  // accepted.
  ASSERT_TRUE(TMClient::HasQueuedAnalytics());
  TMClient::UploadAnalyticsErrors();
  EXPECT_FALSE(TMClient::HasQueuedAnalytics()) << "the upload was not accepted\n"
                                               << secure.StandardError();
  {
    // Looks in the secure service's file, which proves that the report reached this service and
    // not the plain one from SetUp.
    store_test::RawDb state(secure.dataFolder() + "/cloudsim.db3");
    EXPECT_NE(
        state.value("SELECT body FROM uploads WHERE kind='analytics'").find("a reported failure"),
        std::string::npos);
  }

  // Nothing that is https in the client is answered in the clear.
  TMClient::CurlProxy raw;
  // One path for each kind of request that belongs on the TLS port: commands, uploads, covers and
  // book content.
  for (const std::string& path :
       {std::string("/tmcloud/serviceD?version=1"), std::string("/tmcloud/RESTUpload"),
        "/covers/" + std::string(kManualEan) + ".png", std::string("/content/x")}) {
    std::ostringstream reply;
    TMClient::CallbackBase plain;
    EXPECT_TRUE(raw.post("http://" + secure.plainHost() + path, "", {{"Tm-Command", "sync"}}, reply,
                         plain, "x")
                    .IsError())
        << path;
  }
  // The body "x" would be an error on any port; this line shows that at least one request was
  // turned away for being plain http.
  EXPECT_NE(secure.StandardError().find("refused over plain http"), std::string::npos);

  // A restart keeps the plain port, so the written settings stay right.
  const std::string plainHost = secure.plainHost();
  ASSERT_TRUE(secure.Stop());
  ASSERT_TRUE(secure.Start()) << secure.error();
  // Compares host and port together, since the settings written at the first start hold both in
  // one value.
  EXPECT_EQ(secure.plainHost(), plainHost);
}

}  // namespace
