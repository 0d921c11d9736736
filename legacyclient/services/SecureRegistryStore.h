// The encrypted key-value store the program installs into the legacy library: each value is
// encrypted and kept in a key-value row with the cipher's name and the marker "encrypted".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "legacyclient/services/Crypto.h"
#include "legacyclient/services/SecureDataStore.h"

class SecureRegistryStore : public TMClient_1_0::SecureDataStoreBase {
 public:
  static SecureRegistryStore* create();
  explicit SecureRegistryStore(std::unique_ptr<TMClient_1_0::Crypto> cipher)
      : cipher_(std::move(cipher)) {}

  // False, and nothing stored, when the value cannot be encrypted or the row not saved.
  bool setInt64(const std::string& key, int64_t value) override;
  bool setString(const std::string& key, const std::string& value) override;
  std::string getString(const std::string& key) override;
  bool exists(const std::string& key) override;
  bool remove(const std::string& key) override;
  bool isEncrypted() override { return false; }
  // As getString, but a row of the older cipher stays as it is (a read that must not change
  // the database it reads).
  bool readWithoutRewrite(const std::string& key, std::string& value) {
    return read(key, value, false);
  }

  // Alphabet "A-Za-z0-9_-", most significant bit first; empty input gives "A".
  static std::string encodeBytes(const std::vector<uint8_t>& bytes);
  static std::vector<uint8_t> decodeText(const std::string& text);

  const TMClient_1_0::Crypto& cipher() const { return *cipher_; }

 private:
  bool read(const std::string& key, std::string& value, bool rewriteOlderCipher = true);

  std::unique_ptr<TMClient_1_0::Crypto> cipher_;
};
