// The settings store: named lists of texts in the Librarian's key-value table, stored as they are
// or each value encrypted by the current cipher of the process-wide registry.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ByteCrypto.h"
#include "foundation/ReturnCode.h"

class CryptoProviderRegistry {
 public:
  static CryptoProviderRegistry& getInstance();

  void registerProvider(TMUtil::Crypto* provider);
  void setCurrent(TMUtil::Crypto* provider);
  TMUtil::Crypto* getCurrent();
  TMUtil::Crypto* findProvider(const std::string& name);
  // The built-in encoding is only Base64: it keeps nothing secret.
  bool currentIsBuiltIn();
  TMUtil::Crypto* builtIn() { return &builtIn_; }

 private:
  CryptoProviderRegistry();

  std::mutex lock_;
  std::map<std::string, TMUtil::Crypto*> providers_;
  TMUtil::Crypto* current_ = nullptr;
  TMUtil::SimpleCrypto builtIn_;
};

class DataStorage {
 public:
  static ReturnCode getFirstValue(const std::string& key, std::string& value);
  static ReturnCode getValueList(const std::string& key, std::vector<std::string>& values);
  static ReturnCode setSingleValue(const std::string& key, const std::string& value);
  static ReturnCode setValueList(const std::string& key, const std::vector<std::string>& values);
  static ReturnCode removeKey(const std::string& key);
  static ReturnCode removeEncryptedKey(const std::string& key) { return removeKey(key); }
  static ReturnCode removeKeyValue(const std::string& key, const std::string& value);
  // Read, change and write back as one transaction: concurrent updates are not lost.
  static ReturnCode appendValue(const std::string& key, const std::string& value);
  static ReturnCode removeValue(const std::string& key, const std::string& value);

  // A value that the current cipher cannot decrypt fails the read (1027).
  static ReturnCode getDecryptedValues(const std::string& key, std::vector<std::string>& values);
  static ReturnCode getDecryptedValue(const std::string& key, std::string& value);
  // Refused (1027) while only the built-in encoding is current.
  static ReturnCode setEncryptedValues(const std::string& key,
                                       const std::vector<std::string>& values);
  static ReturnCode setEncryptedValue(const std::string& key, const std::string& value);
  static ReturnCode appendEncryptedValue(const std::string& key, const std::string& value);
  static ReturnCode removeEncryptedValue(const std::string& key, const std::string& value);

  static ReturnCode setCryptoProvider(TMUtil::Crypto* provider);
  static ReturnCode registerCryptoProvider(TMUtil::Crypto* provider);
  static TMUtil::Crypto* getCryptoProvider();
};
