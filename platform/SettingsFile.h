// The user's settings file in place of the registry: values under keys such as
// "Software/Tallmark", in $XDG_CONFIG_HOME/Tallmark/settings (format in doc/settings-file.md).
// Every call reads the file; writes replace it whole (temporary file, then rename) under a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace TMRVP {

// The file's path ($XDG_CONFIG_HOME, else ~/.config).
std::string SettingsFilePath();

std::optional<std::string> ReadSetting(const std::string& key, const std::string& name);
// The same from another settings file (a program acting for another user reads that user's).
std::optional<std::string> ReadSettingFrom(const std::string& settingsFile, const std::string& key,
                                           const std::string& name);
// The settings file of the account whose home folder is home (its default place).
std::string SettingsFilePathIn(const std::string& home);
std::optional<uint32_t> ReadSettingNumber(const std::string& key, const std::string& name);
bool WriteSetting(const std::string& key, const std::string& name, const std::string& value);
bool WriteSettingNumber(const std::string& key, const std::string& name, uint32_t value);

// Lists: several values under one name.
std::vector<std::string> ReadSettingList(const std::string& key, const std::string& name);
bool AddToSettingListFile(const std::string& key, const std::string& name,
                          const std::string& value);
bool RemoveFromSettingListFile(const std::string& key, const std::string& name,
                               const std::string& value);

}  // namespace TMRVP
