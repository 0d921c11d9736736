// The process-wide entry point of the cloud client library: start and stop, the network-stop
// state, the one envelope exchange every cloud command travels through, the pending sync
// categories that reply notifications ask for, and the few direct HTTP operations (log upload,
// product-data page) beside the short-link and service-time commands.
//
// The account operations (local user information, signing the device in again), the sync
// service and the time service live above this library; they reach the client through the
// small interfaces below, which the application installs before Initialize.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cloud/Proxy.h"
#include "foundation/ReturnCode.h"
#include "port/Event.h"
#include "store/FieldAccessors.h"

namespace TMClient {

using PropertyMap = ::PropertyMap;

// What the client needs of the account operations.
class AccountService {
 public:
  virtual ~AccountService() = default;
  virtual ReturnCode GetLocalUserInfo(PropertyMap& info) = 0;
  virtual ReturnCode SetLocalUserInfo(const PropertyMap& info) = 0;
  // Signs the stored account in again on this device and stores the fresh tokens in the local
  // user information.
  virtual ReturnCode Cloud_RegisterDeviceAccount() = 0;
};

// What the client needs of the sync service.
class SyncScheduler {
 public:
  virtual ~SyncScheduler() = default;
  // Makes the service exist (end of Initialize).
  virtual void Start() {}
  virtual void SetScheduledSyncTime(const std::string& time, bool force) = 0;
  // Waits for the sync thread to end.
  virtual void Shutdown() {}
};

// What the client needs of the time service.
class TimeKeeper {
 public:
  virtual ~TimeKeeper() = default;
  virtual void Pulse() = 0;
  virtual void Shutdown() {}
};

struct ClientInitParams {
  std::string dataFolder;
  std::string logFolder;
  std::string deviceName;
  std::string serialNumber;
  int32_t deviceTypeIndex = 0;
  std::string userAgentPart;
  std::string appVersion;
  std::string versionText;
  std::string sourceId;
  Proxy* proxy = nullptr;  // not owned
  std::string databaseFolder;
  std::string databaseName;
  int32_t rowCacheMode = 1;
  int32_t environment = 5;
  int32_t logLevel = 3;
};

// The service hosts, from the settings file (key kSettingsKey; a host may carry ":port").
struct CloudServiceSettings {
  static constexpr const char* kSettingsKey = "Software/Tallmark/Cloud";

  std::string productionHost = "cloud.lumostudy.com";
  std::string qualityHost = "qa.cloud.lumostudy.com";
  std::string developmentHost = "dev.cloud.lumostudy.com";
  std::string sandboxAHost = "sandbox-a.cloud.lumostudy.com";
  std::string sandboxBHost = "sandbox-b.cloud.lumostudy.com";
  std::string testHost = "test.cloud.lumostudy.com";
  // The port of the http environments.
  std::string httpPort = "8080";
  std::string portalHost = "store.lumostudy.com";
  std::string analyticsHost = "analytics.lumostudy.com";
  // "http" or "https" for every environment's service; empty: each environment's own.
  std::string scheme;

  // The defaults above, each replaced by its setting when present.
  static CloudServiceSettings Load();

  // "scheme://host[:port]" of an environment; empty for an unknown one.
  std::string ServiceBase(int32_t environment) const;

 private:
  std::string EnvironmentBase(int32_t environment) const;
};

class Client {
 public:
  static constexpr const char* kEnvelopePath = "/tmcloud/serviceD?version=1";
  static constexpr const char* kUploadPath = "/tmcloud/RESTUpload";
  static constexpr const char* kDeviceVersion = "1.8.0";
  static constexpr const char* kProductInfoFile = "ProductInfoResponse.xml";

  static Client* GetInstance();

  // Installed by the application before Initialize; not owned.
  void SetAccountService(AccountService* account) { account_ = account; }
  void SetSyncScheduler(SyncScheduler* sync) { sync_ = sync; }
  void SetTimeKeeper(TimeKeeper* time) { time_ = time; }
  AccountService* GetAccount() const { return account_; }
  SyncScheduler* GetSyncScheduler() const { return sync_; }
  TimeKeeper* GetTimeKeeper() const { return time_; }

  ReturnCode Initialize(const ClientInitParams& params);
  ReturnCode Shutdown(bool dropDatabase);

  ReturnCode SendToCloud(const std::string& command, int32_t version, const std::string& payload,
                         std::string& responsePayload, bool quiet, bool noReauth,
                         CallbackBase& callback);

  Proxy* GetProxy() const;

  // The process-wide events: the synchronous sync waits on the shutdown event; transfers poll
  // the network-stop state through IsNetworkEnabled.
  lumo::Event& ClientShutdownEvent() { return clientShutdownEvent_; }
  lumo::Event& NetworkStopEvent() { return networkStopEvent_; }
  lumo::Event& NetworkAllowedEvent() { return networkAllowedEvent_; }

  void StopNetwork();
  void StartNetwork();
  bool IsNetworkEnabled() const;

  bool HasPendingCategories() const { return pendingCategories_.load() != 0; }
  uint32_t TakePendingCategories() { return pendingCategories_.exchange(0); }
  uint32_t AddPendingCategories(uint32_t flags) {
    pendingCategories_.fetch_or(flags);
    return flags;
  }

  // Short link and service time (cloud commands).
  ReturnCode CreateTMTinyURL(const std::string& link, std::string& shortLink);
  ReturnCode GetUTCTime(int64_t& time, std::string& timeText);
  // Direct HTTP: the log upload (knock, then upload) and the product-data page of one EAN,
  // written to kProductInfoFile in the current folder.
  ReturnCode LogToCloud(const std::string& logText);
  ReturnCode DownloadProductInfo(const std::string& ean);

  const ClientInitParams& params() const { return params_; }
  const CloudServiceSettings& serviceSettings() const { return settings_; }
  const std::string& sourceId() const { return sourceId_; }
  const std::string& dataFolder() const { return dataFolder_; }
  const std::string& logFolder() const { return logFolder_; }
  // The envelope endpoint of the configured environment; empty for an unknown one.
  std::string EndpointUrl() const;

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

 private:
  Client() = default;
  ~Client() = default;
  friend struct ClientDeleter;

  ClientInitParams params_;
  CloudServiceSettings settings_;
  ProxyHolder* proxyHolder_ = nullptr;
  std::string sourceId_;
  std::string dataFolder_;
  std::string logFolder_;
  std::atomic<uint32_t> pendingCategories_{0};

  AccountService* account_ = nullptr;
  SyncScheduler* sync_ = nullptr;
  TimeKeeper* time_ = nullptr;

  // Made by the first Initialize, never destroyed before the client.
  std::atomic<bool> eventsMade_{false};
  lumo::Event clientShutdownEvent_{true, false};
  lumo::Event networkStopEvent_{true, false};
  lumo::Event networkAllowedEvent_{true, false};
};

}  // namespace TMClient
