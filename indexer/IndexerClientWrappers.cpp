/*
 * Carries out the indexer's client calls through the cloud client's TMRVCL_ functions and its
 * product and reading position records. InitializeClient sets up the process's single client and
 * starts it on the folders and database it is given. The other methods are queries by EAN or key,
 * and the library listing does its own ordering. The class holds no state; what persists sits in
 * the client and in function statics.
 */
#include "indexer/IndexerClientWrappers.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "cloud/Client.h"
#include "cloud/CurlProxy.h"
#include "cloudops/Product.h"
#include "cloudops/ClientWrappers.h"
#include "cloudops/ProductWrappers.h"
#include "cloudops/SettingsWrappers.h"

namespace TmIndexer {
namespace {

struct NoSync : TMClient::SyncScheduler {
  void SetScheduledSyncTime(const std::string&, bool) override {}
};
struct NoTime : TMClient::TimeKeeper {
  void Pulse() override {}
};

}  // namespace

ReturnCode WrappedIndexerClientLibrary::InitializeClient(const IndexerClientInitParams& params) {
  // Static, because the client is given their addresses and may use them after this call returns.
  static NoSync noSync;
  static NoTime noTime;
  // The client keeps the first transport it is given for the rest of the process.
  static TMClient::CurlProxy* transport = new TMClient::CurlProxy();
  TMClient::Client* client = TMClient::Client::GetInstance();
  if (!params.startSyncThread) client->SetSyncScheduler(&noSync);
  if (!params.startTimeThread) client->SetTimeKeeper(&noTime);

  TMClient::ClientInitParams init;
  init.dataFolder = params.workingFolder;
  init.logFolder = params.logFolder;
  init.serialNumber = params.deviceFingerprint;
  init.deviceTypeIndex = 1;
  init.userAgentPart = params.partnerCode.empty() ? "TM" : params.partnerCode;
  init.appVersion = params.appVersion;
  init.proxy = transport;
  init.databaseFolder = params.databaseFolder;
  init.databaseName = params.databaseName;
  init.environment = 1;
  ReturnCode rc = TMRVCL_InitializeClient(init);
  // The network is stopped only after a successful start; a failed start returns its code with
  // nothing more done.
  if (!rc.IsError() && !params.allowNetwork) client->StopNetwork();
  return rc;
}

void WrappedIndexerClientLibrary::ShutdownClient(bool flag) { TMRVCL_ShutdownClient(flag); }

std::string WrappedIndexerClientLibrary::GetValueOr(const std::string& key, bool encrypted,
                                                    const std::string& defaultValue) {
  if (!encrypted) return TMRVCL_GetValueOr(key, defaultValue);
  std::string value;
  // Any code but OK yields the default, so a caller cannot tell a missing value from one that
  // failed to read.
  if (!TMRVCL_GetValue(key, value, true).IsCode(kReturnCode_OK)) return defaultValue;
  return value;
}

std::vector<std::string> WrappedIndexerClientLibrary::FetchAllProducts(const std::string& sortTable,
                                                                       const std::string& sortField,
                                                                       bool descending) {
  std::vector<std::string> eans;
  TMRVCL_FetchAllProducts(eans);
  // A reading position is tied to its book by EAN, not by a link, so the store's join cannot
  // order by it: each book's position is read here. A book never opened has none and sorts as
  // read at time 0; equal times keep the store's order.
  std::vector<std::pair<int64_t, std::string>> keyed;
  keyed.reserve(eans.size());
  for (const std::string& ean : eans) {
    int64_t key = 0;
    // For any other sort table every key stays 0, and the stable sort below then leaves the
    // store's order as it was.
    if (sortTable == TMClient::ReadPosition::kClassName) {
      std::string uid = TMClient::Product(ean).findReadingPositionUid();
      if (!uid.empty()) key = TMClient::ReadPosition(uid).GetField(sortField).getInt64();
    }
    keyed.emplace_back(key, ean);
  }
  // Strict comparisons in both directions keep equal keys equal, as the sort requires. Descending,
  // the keys A 0, B 50, C 50 give B, C, A.
  std::stable_sort(keyed.begin(), keyed.end(), [descending](const auto& a, const auto& b) {
    return descending ? a.first > b.first : a.first < b.first;
  });
  eans.clear();
  for (auto& entry : keyed) eans.push_back(std::move(entry.second));
  return eans;
}

bool WrappedIndexerClientLibrary::AssetFileExists(const std::string& ean) {
  return !ean.empty() && TMRVCL_AssetFileExists(TMClient::Product(ean));
}

std::string WrappedIndexerClientLibrary::AssetPath(const std::string& ean) {
  if (ean.empty()) return {};
  return TMClient::Product(ean).GetProperty("AssetPath").getString();
}

WrappedIndexerClientLibrary& SharedIndexerClientLibrary() {
  // Built on the first call and kept until the process ends; callers must not delete it.
  static WrappedIndexerClientLibrary library;
  return library;
}

}  // namespace TmIndexer
