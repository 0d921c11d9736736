/*
 * Serves install records straight from a settings file: Read and HasKey both go through Value,
 * which asks the settings reader anew on each call, so nothing is cached here.
 */
#include "printcapture/SettingsInstallRecords.h"

#include "platform/SettingsFile.h"

namespace lumo::printcapture {

namespace {

constexpr const char* kRecordNames[] = {"Install_Dir", "SupportsTmbook"};

// The length limit keeps std::stoull from overflowing, and the last test keeps the later cast to
// 32 bits exact: "4294967295" is a number, "4294967296" stays text.
bool IsNumber(const std::string& text) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return std::stoull(text) <= 0xFFFFFFFFull;
}

class SettingsInstallRecords : public InstallRecords {
 public:
  explicit SettingsInstallRecords(std::string file) : file_(std::move(file)) {}

  // A key has no entry of its own, so it exists only through the values under it.
  bool HasKey(const std::string& key) const override {
    for (const char* name : kRecordNames)
      if (Value(key, name)) return true;
    return false;
  }
  std::optional<InstallValue> Read(const std::string& key, const std::string& name) const override {
    auto text = Value(key, name);
    if (!text) return std::nullopt;
    if (IsNumber(*text)) return InstallValue::Number(static_cast<uint32_t>(std::stoull(*text)));
    return InstallValue::Text(*text);
  }

 private:
  std::optional<std::string> Value(const std::string& key, const std::string& name) const {
    // Without a file path every record is absent rather than an error.
    if (file_.empty()) return std::nullopt;
    return TMRVP::ReadSettingFrom(file_, key, name);
  }

  std::string file_;
};

}  // namespace

std::unique_ptr<InstallRecords> OpenInstallRecords(const std::string& settingsFile) {
  return std::make_unique<SettingsInstallRecords>(settingsFile);
}

std::unique_ptr<InstallRecords> OpenInstallRecords() {
  return OpenInstallRecords(TMRVP::SettingsFilePath());
}

}  // namespace lumo::printcapture
