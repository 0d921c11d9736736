// Read access to the installed products' records (the "Install_Dir" and "SupportsTmbook"
// values), which live in the user's settings file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lumo::printcapture {

struct InstallValue {
  enum class Kind { String, ExpandString, Dword, Binary };
  Kind kind = Kind::String;
  // The stored bytes: the text for the string kinds, 4 little-endian bytes for a Dword.
  std::string bytes;

  static InstallValue Text(std::string text) { return {Kind::String, std::move(text)}; }
  static InstallValue Number(uint32_t value) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return {Kind::Dword, b};
  }
};

class InstallRecords {
 public:
  virtual ~InstallRecords() = default;
  // Key paths use "/" ("Software/Tallmark/LUMOstudy").
  virtual bool HasKey(const std::string& key) const = 0;
  virtual std::optional<InstallValue> Read(const std::string& key,
                                           const std::string& name) const = 0;
};

// The main program's key.
inline constexpr const char* kMainProductKey = "Software/Tallmark/LUMOstudy";

// "Install_Dir" of a key when it is a non-empty plain string; the folder ends in "/".
std::optional<std::string> ReadInstallFolder(const InstallRecords& records, const std::string& key);

}  // namespace lumo::printcapture
