#include "legacyclient/services/Crypto.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>

#include "legacyclient/services/Logger.h"

namespace fs = std::filesystem;

namespace TMClient_1_0 {

namespace {
constexpr const char kSource[] = "SecureRegistryStore";

class MemoryCryptoSettings : public CryptoSettings {
 public:
  bool useClassicCrypto() override { return useClassic_; }
  void setUseClassicCrypto(bool value) override { useClassic_ = value; }
  std::string keyFilePath() override {
    const char* data = std::getenv("XDG_DATA_HOME");
    std::string folder;
    if (data && *data) {
      folder = data;
    } else if (const char* home = std::getenv("HOME")) {
      folder = std::string(home) + "/.local/share";
    }
    return folder.empty() ? std::string() : folder + "/Tallmark/T&M EBook Reader.key";
  }
  std::string classicPassphrase() override { return kDefaultClassicPassphrase; }

 private:
  bool useClassic_ = false;
};

std::mutex gSettingsMutex;
std::shared_ptr<CryptoSettings> gSettings;

}  // namespace

void SetCryptoSettings(std::shared_ptr<CryptoSettings> settings) {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  gSettings = std::move(settings);
}

CryptoSettings& GetCryptoSettings() {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  if (!gSettings) gSettings = std::make_shared<MemoryCryptoSettings>();
  return *gSettings;
}

bool IsClassicCryptoForced() { return GetCryptoSettings().useClassicCrypto(); }
void SetClassicCryptoForced(bool forced) { GetCryptoSettings().setUseClassicCrypto(forced); }

std::vector<uint8_t> ClassicCrypto::GetPassphraseBytes() {
  const std::string phrase = GetCryptoSettings().classicPassphrase();
  return std::vector<uint8_t>(phrase.begin(), phrase.end());
}

ClassicCrypto::ClassicCrypto(const std::string& passphrase) {
  unsigned int len = 0;
  if (EVP_Digest(passphrase.data(), passphrase.size(), key_, &len, EVP_md5(), nullptr) != 1 ||
      len != 16) {
    // MD5 always exists in the default provider; a failure here leaves a key no row matches.
    std::fill(std::begin(key_), std::end(key_), 0);
    Log(kLogError, kSource, __LINE__, "%s", "Could not derive the classic cipher key");
  }
}

bool ClassicCrypto::Encrypt(const std::string&, std::vector<uint8_t>& cipher) {
  cipher.clear();
  return false;
}

bool ClassicCrypto::Decrypt(const std::vector<uint8_t>& cipher, std::string& plain) {
  // RC4 of our own: the legacy provider may not be present, and the cipher is only ever read.
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key_[i % 16]) & 0xFF;
    std::swap(s[i], s[j]);
  }
  plain.assign(cipher.size(), '\0');
  for (size_t n = 0, i = 0, j = 0; n < cipher.size(); ++n) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    plain[n] = static_cast<char>(cipher[n] ^ s[(s[i] + s[j]) & 0xFF]);
  }
  return true;
}

CNGCrypto::CNGCrypto(const std::string& keyFilePath) {
  if (keyFilePath.empty()) return;
  if (FILE* in = std::fopen(keyFilePath.c_str(), "rb")) {
    key_ = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    if (!key_)
      Log(kLogError, kSource, __LINE__, "Could not read the key file %s", keyFilePath.c_str());
    return;
  }
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (!key) return;
  std::error_code ec;
  fs::create_directories(fs::path(keyFilePath).parent_path(), ec);
  // Made private before the key goes in, then moved into place.
  const std::string temp = keyFilePath + ".new" + std::to_string(std::random_device{}());
  FILE* out = std::fopen(temp.c_str(), "wb");
  bool written = false;
  if (out) {
    fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                    ec);
    written = !ec && PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    written = (std::fclose(out) == 0) && written;
  }
  if (written) {
    // Linked, not renamed: a key another program made meanwhile stays, and is the one used.
    fs::create_hard_link(temp, keyFilePath, ec);
    fs::remove(temp, ec);
    if (fs::exists(keyFilePath, ec)) {
      EVP_PKEY_free(key);
      if (FILE* in = std::fopen(keyFilePath.c_str(), "rb")) {
        key_ = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
        std::fclose(in);
      }
      return;
    }
  }
  fs::remove(temp, ec);
  EVP_PKEY_free(key);
  Log(kLogError, kSource, __LINE__, "Could not create the key file %s", keyFilePath.c_str());
}

CNGCrypto::~CNGCrypto() { EVP_PKEY_free(key_); }

bool CNGCrypto::Encrypt(const std::string& plain, std::vector<uint8_t>& cipher) {
  cipher.clear();
  if (plain.empty()) return true;
  if (!key_) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
  size_t len = 0;
  bool ok =
      ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_encrypt(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                       plain.size()) == 1;
  if (ok) {
    cipher.resize(len);
    ok = EVP_PKEY_encrypt(ctx, cipher.data(), &len,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) == 1;
    cipher.resize(ok ? len : 0);
  }
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

bool CNGCrypto::Decrypt(const std::vector<uint8_t>& cipher, std::string& plain) {
  plain.clear();
  if (cipher.empty()) return true;
  if (!key_) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
  size_t len = 0;
  bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_decrypt(ctx, nullptr, &len, cipher.data(), cipher.size()) == 1;
  if (ok) {
    std::vector<unsigned char> buffer(len);
    ok = EVP_PKEY_decrypt(ctx, buffer.data(), &len, cipher.data(), cipher.size()) == 1;
    // The plain text is as long as the decryption reports, not the size first asked for.
    if (ok) plain.assign(reinterpret_cast<const char*>(buffer.data()), len);
  }
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

std::unique_ptr<Crypto> CreateCrypto() {
  // The RSA cipher is tried even when the classic one was recorded: the classic cipher can no
  // longer write, and its rows move to the RSA cipher as they are read. A recorded classic
  // choice is left as it is, since the settings ciphers share it and read their values by it.
  const bool forced = IsClassicCryptoForced();
  auto cng = std::make_unique<CNGCrypto>(GetCryptoSettings().keyFilePath());
  if (cng->IsValid()) {
    if (!forced) SetClassicCryptoForced(false);
    return cng;
  }
  SetClassicCryptoForced(true);
  return std::make_unique<ClassicCrypto>(std::string(GetCryptoSettings().classicPassphrase()));
}

}  // namespace TMClient_1_0
