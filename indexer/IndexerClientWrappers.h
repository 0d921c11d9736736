// The indexer's client library: the cloud client's wrappers on the indexer's database copy,
// started with no sync or time thread and with the network stopped.
#pragma once

#include "indexer/IndexerComponents.h"

namespace TmIndexer {

class WrappedIndexerClientLibrary : public IndexerClientLibrary {
 public:
  ReturnCode InitializeClient(const IndexerClientInitParams& params) override;
  void ShutdownClient(bool flag) override;
  std::string GetValueOr(const std::string& key, bool encrypted,
                         const std::string& defaultValue) override;
  std::vector<std::string> FetchAllProducts(const std::string& sortTable,
                                            const std::string& sortField, bool descending) override;
  bool AssetFileExists(const std::string& ean) override;
  std::string AssetPath(const std::string& ean) override;
};

// The process's one instance.
WrappedIndexerClientLibrary& SharedIndexerClientLibrary();

}  // namespace TmIndexer
