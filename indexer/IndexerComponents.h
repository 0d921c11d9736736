// The indexer's start-up and shutdown of the shared external components on its own copy of the
// database, and what the indexer uses of the client library.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/ReturnCode.h"

namespace TmIndexer {

// The indexer's database copy, made by the main program before it starts the indexer.
constexpr const char* kIndexerDatabaseName = "Cirrolink_ForIndexing.db";

struct IndexerClientInitParams {
  std::string workingFolder;
  std::string databaseFolder;
  std::string logFolder;
  std::string databaseName;
  std::string deviceFingerprint;
  std::string partnerCode;
  std::string appVersion;
  // The copy holds the user's tokens; the indexer only reads the library, so the client must
  // start no synchronisation or time thread and make no request to the service.
  bool startSyncThread = false;
  bool startTimeThread = false;
  bool allowNetwork = false;
};

// The client library calls the indexer makes (TMRVCL_*).
class IndexerClientLibrary {
 public:
  virtual ~IndexerClientLibrary() = default;
  virtual ReturnCode InitializeClient(const IndexerClientInitParams& params) = 0;
  virtual void ShutdownClient(bool flag) = 0;
  // The stored value of the key, or the default when there is none.
  virtual std::string GetValueOr(const std::string& key, bool encrypted,
                                 const std::string& defaultValue) = 0;
  // EANs of the library items not deleted and not in lending state 80 or 10, sorted by the
  // field of the sort table.
  virtual std::vector<std::string> FetchAllProducts(const std::string& sortTable,
                                                    const std::string& sortField,
                                                    bool descending) = 0;
  // True when the item's "AssetPath" names an existing file.
  virtual bool AssetFileExists(const std::string& ean) = 0;
  // The item's book file; empty when unknown.
  virtual std::string AssetPath(const std::string& ean) = 0;
};

// The installed client library; not owned. Null until the program installs one.
IndexerClientLibrary* GetIndexerClientLibrary();
void SetIndexerClientLibrary(IndexerClientLibrary* library);

// True between a successful client start and the shutdown.
bool IsClientApiStarted();

ReturnCode InitClientAPI();
// Platform provider, configuration, kit providers, client library; 1000 when all are up.
ReturnCode InitExternalComponents();
void ShutdownExternalComponents();

}  // namespace TmIndexer
