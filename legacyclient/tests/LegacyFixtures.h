// Older-installation databases for tests, written with their own SQL (not the library's).
#pragma once

#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "legacyclient/services/Crypto.h"

namespace legacy_fixtures {

// Runs SQL on a file with a connection of its own; fails the test on an error.
void Exec(const std::string& path, const std::string& sql);
// One text column of the first row of a query, or "<none>".
std::string Query(const std::string& path, const std::string& sql);
// Whether a table or index of that name exists.
bool HasObject(const std::string& path, const std::string& name);
bool HasColumn(const std::string& path, const std::string& table, const std::string& column);

// A database as an older installation left it at `version` (0 to 21, or 29).
void WriteDatabaseAtVersion(const std::string& path, int version);

// The legacy ciphers on a key file of the test's own, the default pass phrase, no forced
// classic cipher.
class KeyFileCrypto : public TMClient_1_0::CryptoSettings {
 public:
  explicit KeyFileCrypto(std::string path) : path_(std::move(path)) {}
  bool useClassicCrypto() override { return false; }
  void setUseClassicCrypto(bool) override {}
  std::string keyFilePath() override { return path_; }
  std::string classicPassphrase() override { return TMClient_1_0::kDefaultClassicPassphrase; }

 private:
  std::string path_;
};

}  // namespace legacy_fixtures
