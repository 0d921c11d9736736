// The shell's own client services: they stay behind the client library's, which hands them the
// one-time library upgrades after sign-in, the shutdown of the components before sign-out
// deletes the user's data, and the indexer's status for the page.
#pragma once

#include <functional>
#include <string>

#include "platform/ClientServices.h"

namespace lumo::shell {

class ShellClientServices : public TMRVU_ClientServices {
 public:
  using IndexerStatusFn = std::function<void(int code, const std::string& ean)>;
  explicit ShellClientServices(IndexerStatusFn indexerStatus = {});

  void DispatchIndexerStatus(int code, const std::string& ean) override;
  void RunLibraryUpgrades() override;
  // The kit's providers, then the client library with its database dropped: nothing of the
  // user's may stay open while the folder that holds it is deleted.
  void ShutdownExternalComponents() override;

 private:
  IndexerStatusFn indexerStatus_;
};

}  // namespace lumo::shell
