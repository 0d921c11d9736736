#include "printcapture/SettingsInstallRecords.h"

namespace lumo::printcapture {

namespace {

class NoInstallRecords : public InstallRecords {
 public:
  bool HasKey(const std::string&) const override { return false; }
  std::optional<InstallValue> Read(const std::string&, const std::string&) const override {
    return std::nullopt;
  }
};

}  // namespace

std::unique_ptr<InstallRecords> OpenInstallRecords() { return std::make_unique<NoInstallRecords>(); }

}  // namespace lumo::printcapture
