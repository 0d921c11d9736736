// The key-value interface behind which the legacy library keeps account, device and anchor
// values, its plain stub, and the holder of the installed store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace TMClient_1_0 {

class SecureDataStoreBase {
 public:
  virtual ~SecureDataStoreBase() = default;
  virtual bool setInt64(const std::string& key, int64_t value) = 0;
  virtual bool setString(const std::string& key, const std::string& value) = 0;
  virtual std::string getString(const std::string& key) = 0;
  virtual bool exists(const std::string& key) = 0;
  virtual bool remove(const std::string& key) = 0;
  virtual bool isEncrypted() = 0;
  virtual void commit() {}
  virtual void commitSyncAnchors() {}
};

// Reads rows kept as encoded text without a cipher. It holds no cipher, so it refuses writes:
// secrets must go to the encrypted store.
class SecureDataStoreStub : public SecureDataStoreBase {
 public:
  bool setInt64(const std::string& key, int64_t value) override;
  bool setString(const std::string& key, const std::string& value) override;
  std::string getString(const std::string& key) override;
  bool exists(const std::string& key) override;
  bool remove(const std::string& key) override;
  bool isEncrypted() override { return false; }
};

class SecureDataStoreHolder {
 public:
  // The installed store; a stub is installed first when there is none. Never null.
  static SecureDataStoreBase* GetStore();
  // Installs the store (a stub for null), deleting the previous one unless it is the same.
  static bool SetStore(SecureDataStoreBase* store);
};

// The stub's text encoding: alphabet "A-Za-z0-9_-", most significant bit first, no padding.
std::string EncodeStoreText(const std::vector<uint8_t>& bytes);
// A character outside the alphabet makes the result empty; left-over bits are dropped.
std::vector<uint8_t> DecodeStoreText(const std::string& text);

}  // namespace TMClient_1_0
