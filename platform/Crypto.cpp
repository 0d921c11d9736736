/*
 * Encrypts and decrypts text values with one of two ciphers and decides which is used.
 * TMRVP_CreateCrypto reads the stored choice, tries the RSA key file unless the classic cipher is
 * forced, falls back to RC4 under a key derived from a pass phrase, and writes the outcome back
 * for the next call. Both ciphers take their key in the constructor and turn text into cipher
 * bytes and then Base64; decryption runs the other way.
 */
#include "platform/Crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "foundation/Log.h"
#include "platform/Platform.h"
#include "platform/SettingsFile.h"
#include "port/System.h"

namespace {

constexpr const char* kSettingsKey = "Software/Tallmark";
constexpr int kKeyBits = 2048;

// The caller owns the key returned. Null covers a file that cannot be opened, text that does not
// parse and a key that is not RSA.
EVP_PKEY* ReadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (key && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  return key;
}

// Writes a new key to a private temporary file and links it into place only when no key file
// exists yet, so two programs starting at once end up with the same key.
EVP_PKEY* MakeKey(const std::string& path) {
  EVP_PKEY* key = EVP_RSA_gen(kKeyBits);
  if (!key) return nullptr;
  std::string temp = path + ".new" + std::to_string(getpid());
  // O_EXCL and mode 0600 make the file new and private before any key byte is in it. The process
  // ID in the name keeps two running programs apart.
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  bool written = f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (f) {
    written = std::fflush(f) == 0 && fsync(fileno(f)) == 0 && written;
    // fclose stands before the test of written, so the stream is closed even after a failed write.
    // It closes fd too, which leaves the close below for a failed fdopen alone.
    written = std::fclose(f) == 0 && written;
  } else if (fd >= 0) {
    close(fd);
  }
  // link refuses an existing target, where rename would replace it and lose the key that values
  // already written depend on.
  bool placed = written && link(temp.c_str(), path.c_str()) == 0;
  unlink(temp.c_str());
  if (placed) return key;
  EVP_PKEY_free(key);
  // Someone else placed one first: use theirs.
  return ReadKey(path);
}

// RC4 of our own: the key stream from its start for every value.
void Rc4(const unsigned char* key, size_t keyLen, std::string& data) {
  unsigned char s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  // Key schedule: a 16-byte key is repeated 16 times over the 256 entries. keyLen is a divisor
  // here and must not be zero.
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % keyLen]) & 0xFF;
    std::swap(s[i], s[j]);
  }
  int i = 0, j = 0;
  for (char& c : data) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    // XOR with the same key stream undoes itself, so this one function serves encrypt and decrypt.
    c = static_cast<char>(static_cast<unsigned char>(c) ^ s[(s[i] + s[j]) & 0xFF]);
  }
}

std::string ToBase64(const std::string& bytes) {
  return TMUtil::Base64JavaCryptoBytes().encode(TMUtil::Bytes(bytes.begin(), bytes.end()));
}

}  // namespace

// --- CNGCrypto -----------------------------------------------------------------------------

CNGCrypto::CNGCrypto(const std::string& keyFile) {
  if (keyFile.empty()) return;
  key_ = ReadKey(keyFile);
  if (!key_) {
    struct stat st {};
    // An existing file that is no key is left alone: it may hold the key of older values.
    if (lstat(keyFile.c_str(), &st) == 0) return;
    key_ = MakeKey(keyFile);
  }
}

CNGCrypto::~CNGCrypto() { EVP_PKEY_free(key_); }

bool CNGCrypto::encrypt(const std::string& in, std::string& out) {
  // out is emptied before in is read, so the two must be different strings.
  out.clear();
  if (in.empty()) return true;
  if (!key_) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
  bool ok = false;
  if (ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1) {
    size_t size = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(in.data());
    // The first call, without a buffer, only asks for the size. For a 2048-bit key that is 256
    // bytes, of which the padding takes at least 11, so at most 245 bytes of text fit.
    if (EVP_PKEY_encrypt(ctx, nullptr, &size, data, in.size()) == 1) {
      std::string cipher(size, '\0');
      if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &size, data,
                           in.size()) == 1) {
        cipher.resize(size);
        out = ToBase64(cipher);
        ok = true;
      }
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

bool CNGCrypto::decrypt(const std::string& in, std::string& out) {
  TMUtil::Bytes bytes = TMUtil::Base64JavaCryptoBytes().decode(in);
  // Tested before the key, so text that is not Base64 comes back even when there is no key.
  if (in.empty() || bytes.empty()) {
    out = in;
    return true;
  }
  out.clear();
  if (!key_) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
  bool ok = false;
  if (ctx && EVP_PKEY_decrypt_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1) {
    size_t size = 0;
    if (EVP_PKEY_decrypt(ctx, nullptr, &size, bytes.data(), bytes.size()) == 1) {
      std::string plain(size, '\0');
      if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(plain.data()), &size, bytes.data(),
                           bytes.size()) == 1) {
        // The size asked for first is an upper bound, 256 for a 2048-bit key; without the cut the
        // shorter text would end in zero bytes.
        plain.resize(size);
        out = plain;
        ok = true;
      }
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// --- ClassicCrypto -------------------------------------------------------------------------

ClassicCrypto::ClassicCrypto(const std::string& passPhrase) {
  TMUtil::Bytes digest;
  TMUtil::Md5CryptoBytes md5;
  // The size check keeps the copy within the 16 bytes of key_. On failure keyed_ stays false and
  // encrypt refuses non-empty text.
  if (md5.encode(TMUtil::Bytes(passPhrase.begin(), passPhrase.end()), digest) &&
      digest.size() == sizeof(key_)) {
    std::copy(digest.begin(), digest.end(), key_);
    keyed_ = true;
  } else {
    TM_LOG("GLUE", TMUtil::kLogError, "ClassicCrypto: the key could not be derived");
  }
}

bool ClassicCrypto::encrypt(const std::string& in, std::string& out) {
  out.clear();
  if (in.empty()) return true;
  if (!keyed_) return false;
  std::string data = in;
  Rc4(key_, sizeof(key_), data);
  out = ToBase64(data);
  return true;
}

bool ClassicCrypto::decrypt(const std::string& in, std::string& out) {
  TMUtil::Bytes bytes = TMUtil::Base64JavaCryptoBytes().decode(in);
  if (in.empty() || bytes.empty()) {
    out = in;
    return true;
  }
  out.clear();
  if (!keyed_) return false;
  std::string data(bytes.begin(), bytes.end());
  Rc4(key_, sizeof(key_), data);
  out = data;
  return true;
}

// --- Choosing ------------------------------------------------------------------------------

std::string TMRVP_GetPersistedKeyPath() {
  std::string data = TMRVP_GetRoamingAppDataFolder();
  if (data.empty()) return std::string();
  std::string folder = TMRVP_JoinPath(data, "Tallmark", false);
  TMRVP_CreateDirectoryTree(folder);
  return folder + kTMRVP_PersistedKeyName + ".key";
}

std::string TMRVP_GetClassicPassPhrase() {
  std::optional<std::string> value = TMRVP::ReadSetting(kSettingsKey, "ClassicPassPhrase");
  return value && !value->empty() ? *value : std::string(kTMRVP_DefaultClassicPassPhrase);
}

bool TMRVP_IsClassicCryptoForced() {
  std::optional<std::string> value = TMRVP::ReadSetting(kSettingsKey, "UseClassicCrypto");
  if (!value) return false;
  std::optional<uint32_t> number = TMRVP::ReadSettingNumber(kSettingsKey, "UseClassicCrypto");
  // A value that does not read as a number counts as not forced, like 0.
  return number ? *number != 0 : false;
}

void TMRVP_SetClassicCryptoForced(bool forced) {
  TMRVP::WriteSettingNumber(kSettingsKey, "UseClassicCrypto", forced ? 1 : 0);
}

std::unique_ptr<TMRVP_Crypto> TMRVP_CreateCrypto() {
  if (!TMRVP_IsClassicCryptoForced()) {
    auto rsa = std::make_unique<CNGCrypto>(TMRVP_GetPersistedKeyPath());
    if (rsa->HasKey()) {
      TMRVP_SetClassicCryptoForced(false);
      return rsa;
    }
    TM_LOG("GLUE", TMUtil::kLogWarn, "TMRVP_CreateCrypto: no RSA key; the classic cipher is used");
  }
  auto classic = std::make_unique<ClassicCrypto>(TMRVP_GetClassicPassPhrase());
  // The fallback sticks: with 1 stored, the next call skips the RSA branch even if a key could be
  // had by then.
  TMRVP_SetClassicCryptoForced(true);
  return classic;
}

std::unique_ptr<TMRVP_Crypto> TMRVP_CreateCryptoForProvider() { return TMRVP_CreateCrypto(); }
