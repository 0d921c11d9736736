// The ciphers of the stored secrets. The store encrypts each secure value before writing it and
// decrypts it after reading it; both ciphers give printable text (Base64 of the cipher bytes).
// "Crypto CNG": RSA (PKCS#1 v1.5) with the user's own key, kept in a key file of mode 0600.
// "Crypto API": RC4 keyed with the MD5 of a pass phrase. The choice is remembered in the
// settings file ("UseClassicCrypto"), so values written with the classic cipher stay readable.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "foundation/ByteCrypto.h"

class TMRVP_Crypto : public TMUtil::Crypto {};

// Name of the persisted key; the key file is named after it.
inline constexpr const char* kTMRVP_PersistedKeyName = "T&M EBook Reader";
inline constexpr const char* kTMRVP_DefaultClassicPassPhrase = "Qp7!vR2#kW9$zT4&mY6*hB3^jN8@cF5%";

class CNGCrypto final : public TMRVP_Crypto {
 public:
  // Opens the key of keyFile, or makes a new 2048-bit key there when none exists.
  explicit CNGCrypto(const std::string& keyFile);
  ~CNGCrypto() override;
  CNGCrypto(const CNGCrypto&) = delete;
  CNGCrypto& operator=(const CNGCrypto&) = delete;

  bool HasKey() const { return key_ != nullptr; }
  // False when there is no key or the text is longer than the key allows (modulus - 11 bytes).
  bool encrypt(const std::string& in, std::string& out) override;
  // A text that is empty or not Base64 is answered unchanged; false when decryption fails.
  bool decrypt(const std::string& in, std::string& out) override;
  std::string name() const override { return "Crypto CNG"; }

 private:
  EVP_PKEY* key_ = nullptr;
};

class ClassicCrypto final : public TMRVP_Crypto {
 public:
  explicit ClassicCrypto(const std::string& passPhrase = kTMRVP_DefaultClassicPassPhrase);
  // Every value is enciphered from the start of the key stream.
  bool encrypt(const std::string& in, std::string& out) override;
  bool decrypt(const std::string& in, std::string& out) override;
  std::string name() const override { return "Crypto API"; }

 private:
  unsigned char key_[16] = {};
  bool keyed_ = false;
};

// The key file: the data folder's "Tallmark/T&M EBook Reader.key" (outside the
// application-data folder, so that a sign-out keeps it).
std::string TMRVP_GetPersistedKeyPath();
// The classic pass phrase: the settings file's "ClassicPassPhrase", else the default.
std::string TMRVP_GetClassicPassPhrase();

bool TMRVP_IsClassicCryptoForced();
void TMRVP_SetClassicCryptoForced(bool forced);
// The cipher for the store: the RSA cipher unless the classic one is forced or no RSA key can
// be had; the choice is written back.
std::unique_ptr<TMRVP_Crypto> TMRVP_CreateCrypto();
std::unique_ptr<TMRVP_Crypto> TMRVP_CreateCryptoForProvider();
