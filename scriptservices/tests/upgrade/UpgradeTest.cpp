// The upgrade of an older installation, end to end: the real start-up with the program's
// hooks, the legacy library on an older database that the test writes with its own SQL, the
// older sync service and the current cloud service (with its account model) on loopback
// servers, and the side-loaded import on real files.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cloud/Client.h"
#include "cloud/CurlProxy.h"
#include "cloudops/Product.h"
#include "cloudops/AccountWrappers.h"
#include "cloudops/ClientWrappers.h"
#include "cloudops/SettingsWrappers.h"
#include "foundation/StringHelpers.h"
#include "legacyclient/services/ReturnCodes.h"
#include "legacyclient/services/SecureDataStore.h"
#include "legacyclient/sync/StoreRecords.h"
#include "legacyclient/tests/LegacyFixtures.h"
#include "platform/AppDataLayout.h"
#include "platform/Crypto.h"
#include "platform/Platform.h"
#include "platform/PlatformProvider.h"
#include "platform/SettingsFile.h"
#include "platform/SystemInfo.h"
#include "library/SideloadedImport.h"
#include "scriptservices/UpgradeHelper.h"
#include "shell/client/UpgradeHooks.h"
#include "shell/core/Startup.h"
#include "testsupport/BookFixtures.h"
#include "cloudsim/LoopbackAccountModel.h"
#include "testsupport/LoopbackClient.h"
#include "cloudsim/LoopbackCloudService.h"
#include "testsupport/LoopbackSyncMLService.h"
#include "testsupport/PrivateHome.h"
#include "testsupport/TempDir.h"

namespace lumo::test {
using namespace lumo::cloudsim;
namespace {

namespace fs = std::filesystem;
using legacy_fixtures::Exec;
using legacy_fixtures::Query;

constexpr const char* kEmail = "old.reader@example.org";
constexpr const char* kPassword = "old horse battery";
constexpr const char* kPhrase =
    "Qp7!vR2#kW9$zT4&mY6*hB3^jN8@cF5%";  // the classic rows' pass phrase


// The legacy store's text form of cipher bytes: "A-Za-z0-9_-", most significant bit first.
std::string StoreText(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  return out;
}

// RC4 keyed with the MD5 of the pass phrase, as the older installation's classic rows were.
std::string ClassicCipherText(const std::string& plain) {
  unsigned char key[16];
  unsigned int len = 0;
  EVP_Digest(kPhrase, strlen(kPhrase), key, &len, EVP_md5(), nullptr);
  unsigned char s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % 16]) & 0xFF;
    std::swap(s[i], s[j]);
  }
  std::string out = plain;
  for (size_t n = 0, i = 0, j = 0; n < out.size(); ++n) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    out[n] = static_cast<char>(out[n] ^ s[(s[i] + s[j]) & 0xFF]);
  }
  return StoreText(out);
}

// RSA with PKCS #1 v1.5 padding under the user's key file.
std::string RsaCipherText(EVP_PKEY* key, const std::string& plain) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t len = 0;
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_encrypt(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                   plain.size());
  std::string out(len, '\0');
  EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                   reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
  out.resize(len);
  EVP_PKEY_CTX_free(ctx);
  return StoreText(out);
}

std::string Hex64(char c) { return std::string(64, c); }

struct SideloadedBook {
  std::string ean, file;
};

class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.emplace(root_);
    TMRVU_ForgetRememberedLayout();
    TMRVP_ForgetRememberedFolders();
    TMRVP_SetPlatformProvider(&provider_);
    PointCloudHostsAt(cloud_);
    // The older service is reached through the settings, as a deployment names it, not through
    // the table the loopback service set up.
    TMClient_1_0::ApplyServiceEndpointSettings({});
    for (const char* name : {"AccountHost", "SyncHost"}) {
      TMRVP::WriteSetting(UpgradeHelper::kLegacyServiceKey, name, syncml_.HostAndPort());
    }
    TMRVP::WriteSetting(UpgradeHelper::kLegacyServiceKey, "Scheme", "http");
    model_.AddAccount(kEmail, kPassword, "Ada", "Lovelace");
    SetOnline(false);

    shell::Hooks() = shell::CoreHooks();
    shell::InstallUpgradeHooks();
    shell::Hooks().initializeClient = [this](const shell::ClientStartParams& start) {
      changesAtClientStart_ = syncml_.ReceivedChanges().size();
      TMClient::Client* client = TMClient::Client::GetInstance();
      client->SetSyncScheduler(&sync_);
      client->SetTimeKeeper(&time_);
      TMClient::ClientInitParams params =
          LoopbackClientParams(start.databaseFolder, &SharedCurlProxy());
      params.dataFolder = start.dataFolder;
      params.logFolder = start.logFolder;
      params.databaseName = start.databaseName;
      return TMRVCL_InitializeClient(params);
    };
    shell::Hooks().shutdownClient = [](bool flag) { TMRVCL_ShutdownClient(flag); };
  }

  void TearDown() override {
    shell::ShutdownClientAPI(false, false);
    UpgradeHelper::SetBeforeSettingsReadForTest(nullptr);
    TMClient::Client::GetInstance()->SetSyncScheduler(nullptr);
    TMClient::Client::GetInstance()->SetTimeKeeper(nullptr);
    shell::Hooks() = shell::CoreHooks();
    TMRVP_SetPlatformProvider(nullptr);
    TMRVP_ForgetRememberedFolders();
    TMRVU_ForgetRememberedLayout();
  }

  // Online: one connected adapter and a home page that answers.
  void SetOnline(bool online) {
    const std::string folder = root_.File("net" + std::to_string(++netSets_) + "/");
    fs::create_directories(folder);
    if (online) {
      const std::string eth = folder + "eth0/";
      fs::create_directories(eth);
      std::ofstream(eth + "ifindex") << "2\n";
      std::ofstream(eth + "type") << "1\n";
      std::ofstream(eth + "address") << "00:1a:11:22:33:44\n";
      std::ofstream(eth + "flags") << "0x1043\n";
      std::ofstream(eth + "operstate") << "up\n";
    }
    TMRVP_SetNetworkClassFolder(folder);
    TMRVP_SetServiceEndpoints({cloud_.Url("/"), "", 80});
    cloud_.ServeContent("/", "home");
  }

  std::string CurrentDatabase() { return TMRVU_GetAppDataFolder() + "Cirrolink.db"; }
  std::string Legacy() { return UpgradeHelper::LegacyDatabasePath(); }

  // The older installation: a database at version 29, the user's key, encrypted account and
  // setting rows under both ciphers, books of every kind, annotations, bookmarks, folders and
  // pending changes, and the side-loaded files on disk.
  void WriteOlderInstallation() {
    const std::string db = Legacy();
    legacy_fixtures::WriteDatabaseAtVersion(db, 29);
    EVP_PKEY* key = EVP_RSA_gen(2048);
    ASSERT_TRUE(key);
    const std::string keyFile = TMRVP_GetPersistedKeyPath();
    fs::create_directories(fs::path(keyFile).parent_path());
    FILE* out = std::fopen(keyFile.c_str(), "wb");
    ASSERT_TRUE(out);
    chmod(keyFile.c_str(), 0600);
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    std::string rows;
    auto encrypted = [&](const std::string& name, const std::string& value, bool classic) {
      const std::string text = classic ? ClassicCipherText(value) : RsaCipherText(key, value);
      rows += "INSERT INTO tm_local_key_value (keyname, value_1, value_2, value_3) VALUES ('" +
              name + "', '" + text + "', '" + (classic ? "Crypto API" : "Crypto CNG") +
              "', 'encrypted');\n";
    };
    encrypted("email", kEmail, false);
    encrypted("password", kPassword, false);
    encrypted("device_id", "dev-old", false);
    encrypted("savedCardToken", "tok-123-secret", false);
    encrypted("libraryPin", "4321-secret", true);
    EVP_PKEY_free(key);
    rows += R"SQL(
      INSERT INTO tm_local_key_value (keyname, value_1, value_2, value_3) VALUES
        ('readerFontSize', '14', NULL, ''), ('js_data/@/JSON.tabs', '["9780000000011"]', '', NULL),
        ('emptyOne', '', NULL, NULL), ('withSecond', 'x', 'y', NULL),
        ('underAnotherKey', 'AAAAAAAAAAAAAAAA', 'Crypto CNG', 'encrypted');
    )SQL";
    Exec(db, rows);

    const std::string folder = root_.File("home/Documents/Old Library/");
    books_ = {{Hex64('a'), folder + "state and locker.pdf"},
              {Hex64('b'), folder + "bare.epub"},
              {Hex64('c'), folder + "raced.pdf"}};
    PdfSpec pdf;
    pdf.title = "Old Paper";
    pdf.pages.push_back({{"An older side-loaded book."}, {}});
    root_.Write("home/Documents/Old Library/state and locker.pdf", MakePdf(pdf));
    pdf.title = "Raced Paper";
    root_.Write("home/Documents/Old Library/raced.pdf", MakePdf(pdf));
    EpubSpec epub;
    epub.chapters.push_back({"One", "<p>Chapter one.</p>", ""});
    fs::create_directories(folder);
    ASSERT_TRUE(WriteEpub(books_[1].file, epub));

    Exec(
        db,
        "INSERT INTO tm_client_products (id, type, ean, titles, locker_item_ean, sideloaded, local_filename) VALUES"
        " (1, '1', '9780000000011', '[\"Bought\"]', '9780000000011', 0, NULL),"
        " (2, '1', '9780000000028', '[\"Bought, no state\"]', '9780000000028', 0, NULL),"
        " (3, '1', '" +
            books_[0].ean + "', '[\"Mine\"]', '" + books_[0].ean + "', 1, '" + books_[0].file +
            "'),"
            " (4, '1', '" +
            books_[1].ean + "', '[\"Bare\"]', NULL, 1, '" + books_[1].file +
            "'),"
            " (5, '1', '" +
            books_[2].ean + "', '[\"Raced\"]', NULL, 1, '" + books_[2].file +
            "');"
            "INSERT INTO tm_client_product_states (id, product_ean, lending_state, reading_position) VALUES"
            " (1, '9780000000011', '1', 'p5'), (2, '" +
            books_[0].ean +
            "', NULL, 'p1');"
            "INSERT INTO tm_client_bookmarks (id, product_ean, position) VALUES (1, '9780000000011', 'p2');"
            "INSERT INTO tm_client_text_annotations (id, product_ean, content, position) VALUES"
            " (1, '9780000000011', 'a note', 'p3');"
            "INSERT INTO tm_client_folders (id, folder_id, parent_id, details) VALUES (1, 'local-f1', '', 'Shelf');"
            "INSERT INTO tm_client_sync_items (data_type, data_id, server_id, sync_operation_source, sync_operation,"
            " acked, mapped, data) VALUES ('9', 1, '', '1', '2', 0, 0, ''), ('3', 1, '', '1', '2', 0, 0, ''),"
            " ('12', 1, 'local-f1', '1', '2', 0, 0, ''), ('8', 1, '', '1', '4', 0, 0, '');");
  }

  std::string Pending() { return Query(Legacy(), "SELECT count(*) FROM tm_client_sync_items"); }
  std::string MarkRows() {
    return Query(
        Legacy(),
        "SELECT count(*) || ':' || ifnull(max(value_1), '') FROM tm_local_key_value WHERE keyname = "
        "'upgradedToCirrolink'");
  }
  std::string KeyValueDump() {
    return Query(
        Legacy(),
        "SELECT group_concat(keyname || '=' || ifnull(value_1, '') || '|' || ifnull(value_2, '') || "
        "'|' || ifnull(value_3, ''), ';') FROM (SELECT * FROM tm_local_key_value ORDER BY id)");
  }
  std::string Value(const std::string& key, bool encrypted) {
    std::string value;
    TMRVCL_GetValue(key, value, encrypted);
    return value;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir root_;
  std::optional<PrivateHome> home_;
  PlatformProviderStub provider_;
  LoopbackCloudService cloud_;
  LoopbackAccountModel model_{cloud_};
  LoopbackSyncMLService syncml_;
  IdleSyncScheduler sync_;
  IdleTimeKeeper time_;
  std::vector<SideloadedBook> books_;
  size_t changesAtClientStart_ = 0;
  int netSets_ = 0;
};

TEST_F(UpgradeTest, ANewInstallationStartsOfflineAndAnOlderOneNeedsTheService) {
  ASSERT_EQ(shell::InitClientAPI(false).GetCode(), kReturnCode_OK);
  EXPECT_TRUE(fs::exists(CurrentDatabase()));
  EXPECT_FALSE(fs::exists(Legacy()));
  EXPECT_TRUE(syncml_.SyncRequests().empty());
  EXPECT_EQ(shell::StartNotice().GetCode(), kReturnCode_OK);
  shell::ShutdownClientAPI(false, false);

  // An older installation still to be carried over cannot start without the service, and
  // loses nothing by trying.
  fs::remove(CurrentDatabase());
  WriteOlderInstallation();
  const std::string before = KeyValueDump();
  EXPECT_EQ(shell::InitClientAPI(false).GetCode(), kReturnCode_NetworkException);
  EXPECT_FALSE(fs::exists(CurrentDatabase()));
  EXPECT_EQ(KeyValueDump(), before);
  EXPECT_EQ(Pending(), "4");
  EXPECT_EQ(MarkRows(), "0:");
}

// The program's start takes the service's home page from the settings: without it a first start
// beside an older installation would find itself offline and refuse to run.
TEST_F(UpgradeTest, AFirstStartOnlineReachesTheHomePageTheSettingsName) {
  WriteOlderInstallation();
  SetOnline(true);
  TMRVP_SetServiceEndpoints({});
  TMRVP::WriteSetting("Software/Tallmark/Network", "HomePageUrl", cloud_.Url("/"));
  TMRVP::WriteSetting("Software/Tallmark/Network", "ImageHost", "127.0.0.1:8081");
  testing::internal::CaptureStdout();
  ReturnCode started = shell::InitExternalComponents(false, &provider_, std::string());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(started.GetCode(), kReturnCode_OK) << started.Describe();
  EXPECT_EQ(Pending(), "0");
  EXPECT_TRUE(TMRVCL_IsSignedIn());
  TMRVP_ServiceEndpoints endpoints = TMRVP_GetServiceEndpoints();
  EXPECT_EQ(endpoints.homePageUrl, cloud_.Url("/"));
  EXPECT_EQ(endpoints.imageHost, "127.0.0.1");
  EXPECT_EQ(endpoints.imagePort, 8081);
  shell::ShutdownExternalComponents(false, false);
  TMRVP_SetPlatformProvider(&provider_);
}

TEST_F(UpgradeTest, TheOlderInstallationIsCarriedOverInFull) {
  WriteOlderInstallation();
  SetOnline(true);
  TMRVP::WriteSetting(UpgradeHelper::kLegacyServiceKey, "StoreAuthority", "org.example.older");
  TMRVP::WriteSetting(UpgradeHelper::kLegacyServiceKey, "StoreImageServer",
                      "http://pictures.example.org");
  testing::internal::CaptureStdout();
  ASSERT_EQ(shell::InitClientAPI(false).GetCode(), kReturnCode_OK);
  const std::string printed = testing::internal::GetCapturedStdout();
  // The older service's store names and pictures are those the deployment set.
  for (const SyncMLChange& c : syncml_.ReceivedChanges()) {
    EXPECT_EQ(c.store.rfind("uri://org.example.older/store/", 0), 0u) << c.store;
  }
  TMClient_1_0::StoreEvent event;
  ASSERT_EQ(
      TMClient_1_0::ParseStoreEvent(
          R"({"Request":{"EventId":"7","Images":[{"Url":"/a.jpg","Width":1,"Height":1}]}})", event),
      1000);
  ASSERT_EQ(event.getImages().size(), 1u);
  EXPECT_EQ(event.getImages()[0].url(), "http://pictures.example.org/a.jpg");

  // Every pending change reached the older service before the current library started.
  EXPECT_EQ(changesAtClientStart_, 4u);
  std::vector<std::string> received;
  for (const SyncMLChange& c : syncml_.ReceivedChanges()) {
    received.push_back(c.store.substr(c.store.rfind('/') + 1) + ":" + c.command + ":" + c.localId);
  }
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, (std::vector<std::string>{"annotations:Add:1", "bookmarks:Add:1",
                                                "folders:Add:1", "locker_item_state:Replace:1"}));
  EXPECT_EQ(Pending(), "0");

  // Signed in on the current service with the older account.
  EXPECT_TRUE(TMRVCL_IsSignedIn());
  EXPECT_GT(model_.AccountTokensIssued(), 0);

  // Plain settings as they were; empty ones and rows with a second value stay behind.
  EXPECT_EQ(Value("readerFontSize", false), "14");
  EXPECT_EQ(Value("js_data/@/JSON.tabs", false), "[\"9780000000011\"]");
  EXPECT_EQ(Value("withSecond", false), "");
  // Encrypted values under both ciphers are readable, and stored encrypted again.
  EXPECT_EQ(Value("savedCardToken", true), "tok-123-secret");
  EXPECT_EQ(Value("libraryPin", true), "4321-secret");
  EXPECT_EQ(Value("underAnotherKey", true),
            "");  // undecryptable: left behind, not holding the mark back
  for (const char* key : {"savedCardToken", "libraryPin"}) {
    const std::string raw = Value(key, false);
    EXPECT_FALSE(raw.empty()) << key;
    EXPECT_EQ(raw.find("secret"), std::string::npos) << key;
  }
  for (const std::string& file :
       {CurrentDatabase(), CurrentDatabase() + "-wal", CurrentDatabase() + "-journal"}) {
    const std::string bytes = Read(file);
    EXPECT_EQ(bytes.find("tok-123-secret"), std::string::npos) << file;
    EXPECT_EQ(bytes.find("4321-secret"), std::string::npos) << file;
    EXPECT_EQ(bytes.find(kPassword), std::string::npos) << file;
  }
  // The older library's own device record is not copied over the current one.
  EXPECT_NE(Value("device_id", true), "dev-old");
  EXPECT_NE(Value("device_id", false), "dev-old");
  // Nothing migrated is printed.
  EXPECT_EQ(printed.find("14"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("secret"), std::string::npos) << printed;
  EXPECT_EQ(MarkRows(), "1:1");
  EXPECT_FALSE(UpgradeHelper::IsUpgradeDeferred());

  // Several import workers may ask for the same file: one gets its former EAN.
  std::atomic<int> winners{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&] {
      if (UpgradeHelper::TakeMigratedValue(books_[2].file) == books_[2].ean) ++winners;
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(winners.load(), 1);

  // Each side-loaded book comes back under its former EAN, with its file.
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(books_[i].file);
    std::string ean;
    ASSERT_EQ(TMRVU_CopyFileToSideloadedLibrary(books_[i].file, false, false, ean).GetCode(),
              kReturnCode_OK);
    EXPECT_EQ(ean, books_[i].ean);
    const std::string asset = TMClient::Product(ean).GetProperty("AssetPath").getString();
    EXPECT_TRUE(fs::exists(asset)) << asset;
    EXPECT_EQ(Read(asset), Read(books_[i].file));
  }
  // The same file again is a new book with an EAN made from the file.
  std::string again;
  ASSERT_EQ(TMRVU_CopyFileToSideloadedLibrary(books_[0].file, false, false, again).GetCode(),
            kReturnCode_OK);
  EXPECT_EQ(again, GetFileSha256Hex(books_[0].file));
  EXPECT_EQ(UpgradeHelper::TakeMigratedValue(books_[1].file), "");

  // Later starts leave the older installation alone, even when the current database is lost.
  shell::ShutdownClientAPI(false, false);
  const size_t requests = syncml_.SyncRequests().size();
  fs::remove(CurrentDatabase());
  SetOnline(false);
  ASSERT_EQ(shell::InitClientAPI(false).GetCode(), kReturnCode_OK);
  EXPECT_EQ(syncml_.SyncRequests().size(), requests);
  EXPECT_EQ(MarkRows(), "1:1");
  EXPECT_FALSE(TMRVCL_IsSignedIn());
}

TEST_F(UpgradeTest, ChangesThatCannotBeSentLetTheUserStartAndALaterStartTriesAgain) {
  WriteOlderInstallation();
  SetOnline(true);
  syncml_.SetScript([](const std::string&) { return HttpResponse::Text(500, "down"); });
  ASSERT_EQ(shell::InitClientAPI(false).GetCode(), kReturnCode_OK);
  EXPECT_EQ(shell::StartNotice().GetCode(), kReturnCode_PendingOperationException);
  EXPECT_EQ(syncml_.SyncRequests().size(), static_cast<size_t>(UpgradeHelper::kSyncPasses));
  // Nothing of the older installation was taken over or given up.
  EXPECT_EQ(Pending(), "4");
  EXPECT_EQ(MarkRows(), "0:");
  EXPECT_FALSE(TMRVCL_IsSignedIn());
  EXPECT_EQ(Value("readerFontSize", false), "");
  EXPECT_TRUE(UpgradeHelper::IsUpgradeDeferred());
  // The user goes on with the current program meanwhile.
  TMRVCL_SetValue("readerFontSize", "20", false);
  shell::ShutdownClientAPI(false, false);

  // Offline, a start that only retries does not keep the user out either.
  SetOnline(false);
  ASSERT_EQ(shell::InitClientAPI(false).GetCode(), kReturnCode_OK);
  EXPECT_EQ(MarkRows(), "0:");
  shell::ShutdownClientAPI(false, false);

  SetOnline(true);
  syncml_.SetScript(nullptr);
  ASSERT_EQ(shell::InitClientAPI(false).GetCode(), kReturnCode_OK);
  EXPECT_EQ(shell::StartNotice().GetCode(), kReturnCode_OK);
  EXPECT_EQ(Pending(), "0");
  EXPECT_EQ(syncml_.ReceivedChanges().size(), 4u);
  EXPECT_EQ(MarkRows(), "1:1");
  EXPECT_TRUE(TMRVCL_IsSignedIn());
  EXPECT_EQ(Value("readerFontSize", false), "20");  // the newer value stays
  EXPECT_EQ(Value("savedCardToken", true), "tok-123-secret");
  EXPECT_FALSE(UpgradeHelper::IsUpgradeDeferred());
}

TEST_F(UpgradeTest, AFailedSettingsReadLeavesTheOlderInstallationAsItWas) {
  WriteOlderInstallation();
  Exec(Legacy(), "DELETE FROM tm_client_sync_items;");
  SetOnline(true);
  const std::string before = KeyValueDump();
  sqlite3* holder = nullptr;
  // Another program holds the older database while the settings are read.
  UpgradeHelper::SetBeforeSettingsReadForTest([&] {
    ASSERT_EQ(sqlite3_open(Legacy().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  });
  ASSERT_EQ(shell::InitClientAPI(false).GetCode(), kReturnCode_OK);
  ASSERT_TRUE(holder);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(MarkRows(), "0:");
  EXPECT_EQ(KeyValueDump(), before);
  EXPECT_TRUE(fs::exists(books_[0].file));
  EXPECT_TRUE(UpgradeHelper::IsUpgradeDeferred());

  // The next start finishes the upgrade.
  shell::ShutdownClientAPI(false, false);
  UpgradeHelper::SetBeforeSettingsReadForTest(nullptr);
  ASSERT_EQ(shell::InitClientAPI(false).GetCode(), kReturnCode_OK);
  EXPECT_EQ(MarkRows(), "1:1");
  EXPECT_EQ(Value("readerFontSize", false), "14");
  EXPECT_EQ(Value("libraryPin", true), "4321-secret");
}

TEST(SecureDataStoreHolder, GetStoreInstallsOneStubAndSetStoreKeepsTheStoreItHolds) {
  using TMClient_1_0::SecureDataStoreHolder;
  // Nothing installed yet in this test's process: a stub comes, and stays.
  TMClient_1_0::SecureDataStoreBase* first = SecureDataStoreHolder::GetStore();
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->isEncrypted());
  EXPECT_EQ(SecureDataStoreHolder::GetStore(), first);
  // The store already held stays (it is not freed) and is answered.
  EXPECT_TRUE(SecureDataStoreHolder::SetStore(first));
  EXPECT_EQ(SecureDataStoreHolder::GetStore(), first);
  // Another store replaces (and frees) it; null puts a fresh stub in.
  auto* other = new TMClient_1_0::SecureDataStoreStub();
  EXPECT_TRUE(SecureDataStoreHolder::SetStore(other));
  EXPECT_EQ(SecureDataStoreHolder::GetStore(), other);
  EXPECT_FALSE(SecureDataStoreHolder::SetStore(nullptr));
  TMClient_1_0::SecureDataStoreBase* stub = SecureDataStoreHolder::GetStore();
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(SecureDataStoreHolder::GetStore(), stub);
}

}  // namespace
}  // namespace lumo::test
