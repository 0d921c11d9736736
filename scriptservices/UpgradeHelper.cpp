#include "scriptservices/UpgradeHelper.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "cloudops/SettingsWrappers.h"
#include "foundation/Config.h"
#include "foundation/EarlyLog.h"
#include "legacyclient/services/ClientApi.h"
#include "legacyclient/services/CurlProxy.h"
#include "legacyclient/services/DeviceService.h"
#include "legacyclient/services/LegacyAccountRecord.h"
#include "legacyclient/services/LibraryQueries.h"
#include "legacyclient/services/LockerService.h"
#include "legacyclient/services/ReturnCodes.h"
#include "legacyclient/services/SecureRegistryStore.h"
#include "legacyclient/store/Device.h"
#include "legacyclient/store/LocalKeyValue.h"
#include "legacyclient/sync/StoreRecords.h"
#include "legacyclient/sync/SyncML.h"
#include "platform/AppDataLayout.h"
#include "platform/Crypto.h"
#include "platform/SettingsFile.h"
#include "platform/SystemInfo.h"
#include "scriptservices/JSAccount.h"

namespace {

constexpr const char* kSource = "UpgradeHelper";
constexpr const char* kSettingsKey = "Software/Tallmark";
constexpr const char* kDeferredName = "LegacyUpgradePending";
constexpr const char* kEncryptedMarker = "encrypted";

std::mutex g_mapLock;
std::map<std::string, std::string> g_migrated;
std::mutex g_testLock;
std::function<void()> g_beforeSettingsRead;

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// The legacy ciphers find their key file, pass phrase and cipher choice where the current
// program keeps them, so both read the same key.
class PlatformCryptoSettings : public TMClient_1_0::CryptoSettings {
 public:
  bool useClassicCrypto() override { return TMRVP_IsClassicCryptoForced(); }
  void setUseClassicCrypto(bool value) override { TMRVP_SetClassicCryptoForced(value); }
  std::string keyFilePath() override { return TMRVP_GetPersistedKeyPath(); }
  std::string classicPassphrase() override { return TMRVP_GetClassicPassPhrase(); }
};

void ShutdownLegacyLibrary() { TMClient_1_0::ClientApi::shutdown(); }

// The older service's hosts and scheme; a deployment sets them in the settings file, the rest
// keep the library's defaults.
void ApplyLegacyServiceSettings() {
  TMClient_1_0::ServiceEndpointSettings settings;
  const struct {
    const char* name;
    std::string* field;
  } entries[] = {
      {"AccountHost", &settings.accountHost},     {"SyncHost", &settings.syncHost},
      {"CommunityHost", &settings.communityHost}, {"DeliveryHost", &settings.deliveryHost},
      {"CuratedHost", &settings.curatedHost},     {"StoreLocatorHost", &settings.storeLocatorHost},
      {"EducationHost", &settings.educationHost}, {"AccessCodeHost", &settings.accessCodeHost},
      {"Scheme", &settings.schemeOverride}};
  for (const auto& entry : entries) {
    std::optional<std::string> value =
        TMRVP::ReadSetting(UpgradeHelper::kLegacyServiceKey, entry.name);
    if (value && !value->empty()) *entry.field = *value;
  }
  TMClient_1_0::ApplyServiceEndpointSettings(settings);
  // The older service's store URIs and the address its event pictures are under.
  std::optional<std::string> authority =
      TMRVP::ReadSetting(UpgradeHelper::kLegacyServiceKey, "StoreAuthority");
  if (authority && !authority->empty()) TMClient_1_0::SetSyncStoreAuthority(*authority);
  std::optional<std::string> images =
      TMRVP::ReadSetting(UpgradeHelper::kLegacyServiceKey, "StoreImageServer");
  if (images && !images->empty()) TMClient_1_0::SetStoreImageServer(*images);
}

void MarkDeferred(bool deferred) {
  std::optional<std::string> now = TMRVP::ReadSetting(kSettingsKey, kDeferredName);
  const std::string value = deferred ? "1" : "0";
  if (now.value_or("0") != value) TMRVP::WriteSetting(kSettingsKey, kDeferredName, value);
}

std::string Column(sqlite3_stmt* st, int i) {
  const unsigned char* text = sqlite3_column_text(st, i);
  return text ? reinterpret_cast<const char*>(text) : std::string();
}

// Copies the older key-value rows: plain values as they are, values of the legacy secure
// store decrypted by it and stored encrypted again. Rows of the legacy library's own device
// and account records stay behind (the account moves over by signing in), and so do values
// that cannot be decrypted. With keepCurrent a value the current store already holds is left
// alone (a retry after the user went on using the program). False when the rows could not all
// be read and stored.
bool CopyLegacySettings(const std::string& path, bool keepCurrent) {
  std::function<void()> before;
  {
    std::lock_guard<std::mutex> g(g_testLock);
    before = g_beforeSettingsRead;
  }
  if (before) before();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    TMRVU_LogMessage("UpgradeHelper: cannot open the older settings (%s)",
                     db ? sqlite3_errmsg(db) : "no memory");
    sqlite3_close(db);
    return false;
  }
  auto* secure =
      dynamic_cast<SecureRegistryStore*>(TMClient_1_0::SecureDataStoreHolder::GetStore());
  sqlite3_stmt* st = nullptr;
  bool complete =
      sqlite3_prepare_v2(db, "SELECT keyname,value_1,value_2,value_3 FROM tm_local_key_value", -1,
                         &st, nullptr) == SQLITE_OK;
  int copied = 0;
  int step = SQLITE_DONE;
  while (complete && (step = sqlite3_step(st)) == SQLITE_ROW) {
    const std::string key = Column(st, 0);
    const std::string value1 = Column(st, 1), value2 = Column(st, 2), value3 = Column(st, 3);
    if (key.empty() || key == UpgradeHelper::kMigratedKey) continue;
    const bool plain = value2.empty() && value3.empty();
    const bool encrypted = value3 == kEncryptedMarker && !TMClient_1_0::Device::isDeviceKey(key);
    if (!plain && !encrypted) continue;
    if (keepCurrent) {
      std::string current;
      if (TMRVCL_GetValue(key, current, encrypted).IsCode(kReturnCode_OK) && !current.empty())
        continue;
    }
    std::string value = value1;
    if (encrypted) {
      // The row is read as it is: the older installation must stay unchanged until it is done.
      // A value no key of this user opens never will: it stays behind instead of holding the
      // upgrade back at every start.
      if (!secure || !secure->readWithoutRewrite(key, value)) {
        TMRVU_LogMessage("UpgradeHelper: the older value of %s cannot be decrypted; left behind",
                         key.c_str());
        continue;
      }
    }
    if (value.empty()) continue;
    if (!TMRVCL_SetValue(key, value, encrypted).IsCode(kReturnCode_OK)) {
      TMRVU_LogMessage("UpgradeHelper: cannot store the older value of %s", key.c_str());
      complete = false;
      break;
    }
    value.assign(value.size(), '\0');
    ++copied;
  }
  if (complete && step != SQLITE_DONE) complete = false;
  if (!complete)
    TMRVU_LogMessage("UpgradeHelper: reading the older settings failed (%s)", sqlite3_errmsg(db));
  sqlite3_finalize(st);
  sqlite3_close(db);
  TMRVU_LogMessage("UpgradeHelper: %d older settings copied", copied);
  return complete;
}

}  // namespace

std::string UpgradeHelper::LegacyDatabasePath() {
  return TMRVU_GetAppDataFolder() + "ClientAPI.db";
}

bool UpgradeHelper::StartLegacyLibrary(const std::string& path) {
  TMClient_1_0::SetCryptoSettings(std::make_shared<PlatformCryptoSettings>());
  TMClient_1_0::SecureDataStoreHolder::SetStore(SecureRegistryStore::create());
  ApplyLegacyServiceSettings();
  // The legacy library keeps the first transport it is given for the rest of the process.
  static TMClient_1_0::CurlProxy* transport = new TMClient_1_0::CurlProxy();
  const TMRVU_ConfigSettings& config = TMRVU_Config();
  const TMClient_1_0::ReturnCode rc = TMClient_1_0::ClientApi::initialize(
      path.c_str(), transport, config.deviceName.c_str(), kLegacyAppVersion,
      config.sourceID.c_str(), 1, TMRVU_GetLogsFolder().c_str(), config.partnerCode.c_str());
  return rc == 1000;
}

bool UpgradeHelper::IsLegacyMigrated() {
  std::string value;
  return TMClient_1_0::LocalKeyValue::readValue(kMigratedKey, value) && value == "1";
}

bool UpgradeHelper::SetLegacyMigrated(const std::string& value) {
  auto row = TMClient_1_0::LocalKeyValue::findOrCreate(kMigratedKey);
  if (!row) return false;
  if (row->value_1 == value) return true;
  row->value_1 = value;
  return row->save();
}

bool UpgradeHelper::IsUpgradeDeferred() {
  return TMRVP::ReadSetting(kSettingsKey, kDeferredName).value_or("0") == "1" &&
         Exists(LegacyDatabasePath());
}

ReturnCode UpgradeHelper::SyncLegacyLibrary() {
  const std::string path = LegacyDatabasePath();
  // A new installation has nothing to send: it starts without the network.
  if (!Exists(path)) {
    MarkDeferred(false);
    return ReturnCode(kReturnCode_OK);
  }
  if (!StartLegacyLibrary(path)) {
    TMRVU_LogMessage(
        "UpgradeHelper: the older installation's library does not start; starting as a new one");
    ShutdownLegacyLibrary();
    return ReturnCode(kReturnCode_OK);
  }
  if (IsLegacyMigrated()) {
    ShutdownLegacyLibrary();
    MarkDeferred(false);
    return ReturnCode(kReturnCode_OK);
  }
  if (!TMRVP_CanConnectToTm()) {
    TMRVU_LogMessage(
        "UpgradeHelper: the older installation needs the service, which cannot be reached");
    ShutdownLegacyLibrary();
    return ReturnCode(kReturnCode_NetworkException, kSource, __LINE__);
  }
  ReturnCode result(kReturnCode_OK);
  bool pending = false;
  if (TMClient_1_0::HasPendingSyncItems(pending) == 1000 && pending) {
    result = ReturnCode(kReturnCode_PendingOperationException, kSource, __LINE__);
    for (int pass = 1; pass <= kSyncPasses; ++pass) {
      const TMClient_1_0::ReturnCode synced =
          TMClient_1_0::LockerService::synchronize(nullptr, nullptr, 31);
      if (TMClient_1_0::HasPendingSyncItems(pending) != 1000 || !pending) {
        result = ReturnCode(kReturnCode_OK);
        break;
      }
      TMRVU_LogMessage("UpgradeHelper: changes still pending after synchronisation %d (%d)", pass,
                       static_cast<int>(synced));
    }
  }
  ShutdownLegacyLibrary();
  if (!result.IsCode(kReturnCode_OK)) {
    // The older installation keeps its changes; a later start sends them and carries it over.
    TMRVU_LogMessage(
        "UpgradeHelper: the older installation's changes could not be sent in %d synchronisations",
        kSyncPasses);
    MarkDeferred(true);
  }
  return result;
}

void UpgradeHelper::MigrateLegacyData() {
  const std::string path = LegacyDatabasePath();
  if (!Exists(path)) return;
  if (!StartLegacyLibrary(path)) {
    ShutdownLegacyLibrary();
    return;
  }
  if (IsLegacyMigrated()) {
    ShutdownLegacyLibrary();
    MarkDeferred(false);
    return;
  }
  const bool retry = TMRVP::ReadSetting(kSettingsKey, kDeferredName).value_or("0") == "1";
  bool complete = true;

  std::unique_ptr<TMClient_1_0::ProductList> list;
  if (TMClient_1_0::GetLibraryProducts(0, 5, 1, 0, 10, 1, list) == 1000 && list) {
    std::lock_guard<std::mutex> g(g_mapLock);
    for (const auto& product : *list) {
      if (product && product->isSideloaded())
        g_migrated[product->localFilename()] = product->getEan();
    }
  } else {
    TMRVU_LogMessage("UpgradeHelper: the older library's books cannot be read");
    complete = false;
  }
  list.reset();

  LegacyAccountRecord legacy;
  if (TMClient_1_0::GetAccountInfo(legacy) == 1000) {
    AccountRequest request;
    request.email = legacy.email();
    request.password = legacy.password();
    PropertyMap userInfo;
    const ReturnCode signedIn = TMRVU_CreateAccount(request, userInfo);
    request.password.assign(request.password.size(), '\0');
    TMRVU_LogMessage("UpgradeHelper: signing in with the older account: %s",
                     signedIn.GetCodeString().c_str());
  }

  complete = CopyLegacySettings(path, retry) && complete;
  if (complete && SetLegacyMigrated("1")) {
    MarkDeferred(false);
  } else {
    // The mark stays unset, so nothing of the older installation is given up.
    TMRVU_LogMessage(
        "UpgradeHelper: the older installation was not carried over completely; a later start tries again");
    MarkDeferred(true);
  }
  ShutdownLegacyLibrary();
}

std::string UpgradeHelper::TakeMigratedValue(const std::string& key) {
  std::lock_guard<std::mutex> g(g_mapLock);
  auto it = g_migrated.find(key);
  if (it == g_migrated.end()) return std::string();
  std::string value = it->second;
  g_migrated.erase(it);
  return value;
}

void UpgradeHelper::SetBeforeSettingsReadForTest(std::function<void()> action) {
  std::lock_guard<std::mutex> g(g_testLock);
  g_beforeSettingsRead = std::move(action);
}
