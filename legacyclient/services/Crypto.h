// The two ciphers of the secure registry store. "Crypto CNG" is an RSA key of the user's kept in a
// key file of mode 0600; "Crypto API" is the older RC4 cipher, kept only to read an older
// installation's rows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct evp_pkey_st;

namespace TMClient_1_0 {

class Crypto {
 public:
  virtual ~Crypto() = default;
  // False when the value could not be encrypted; nothing may then be stored.
  virtual bool Encrypt(const std::string& plain, std::vector<uint8_t>& cipher) = 0;
  virtual bool Decrypt(const std::vector<uint8_t>& cipher, std::string& plain) = 0;
  virtual std::string Name() const = 0;
};

// Where the ciphers find their key material and the cipher choice. The program backs this with
// its settings file; the defaults keep everything in memory.
class CryptoSettings {
 public:
  virtual ~CryptoSettings() = default;
  virtual bool useClassicCrypto() = 0;
  virtual void setUseClassicCrypto(bool value) = 0;
  // The RSA key file in the user's data folder.
  virtual std::string keyFilePath() = 0;
  // The 32-character pass phrase the older installation keyed its classic rows with.
  virtual std::string classicPassphrase() = 0;
};

constexpr const char kDefaultClassicPassphrase[] = "Qp7!vR2#kW9$zT4&mY6*hB3^jN8@cF5%";

// Installs the settings (null restores the in-memory defaults).
void SetCryptoSettings(std::shared_ptr<CryptoSettings> settings);
CryptoSettings& GetCryptoSettings();

class ClassicCrypto : public Crypto {
 public:
  explicit ClassicCrypto(const std::string& passphrase);
  // New values are never written under this cipher.
  bool Encrypt(const std::string& plain, std::vector<uint8_t>& cipher) override;
  // RC4 keyed with the MD5 digest of the pass phrase, restarted for every value.
  bool Decrypt(const std::vector<uint8_t>& cipher, std::string& plain) override;
  std::string Name() const override { return "Crypto API"; }
  static std::vector<uint8_t> GetPassphraseBytes();

 private:
  uint8_t key_[16];
};

class CNGCrypto : public Crypto {
 public:
  // Opens the key file, creating a new RSA key there when it is missing.
  explicit CNGCrypto(const std::string& keyFilePath);
  ~CNGCrypto() override;
  CNGCrypto(const CNGCrypto&) = delete;
  CNGCrypto& operator=(const CNGCrypto&) = delete;
  // One RSA block with PKCS #1 v1.5 padding; a value longer than the block allows fails.
  bool Encrypt(const std::string& plain, std::vector<uint8_t>& cipher) override;
  bool Decrypt(const std::vector<uint8_t>& cipher, std::string& plain) override;
  std::string Name() const override { return "Crypto CNG"; }
  bool IsValid() const { return key_ != nullptr; }

 private:
  ::evp_pkey_st* key_ = nullptr;
};

bool IsClassicCryptoForced();
void SetClassicCryptoForced(bool forced);
// The RSA cipher when its key opens or can be made; otherwise the classic cipher (read-only).
std::unique_ptr<Crypto> CreateCrypto();

}  // namespace TMClient_1_0
