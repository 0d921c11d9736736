// Interchangeable byte and text transforms: AES-128-ECB, MD5 and two Base64 alphabets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace TMUtil {

using Bytes = std::vector<uint8_t>;

// Bytes to bytes. The operations answer false (and leave out empty) when they cannot produce a
// trustworthy result.
class ByteCrypto {
 public:
  virtual ~ByteCrypto() = default;
  virtual bool encode(const Bytes& in, Bytes& out) = 0;
  virtual bool decode(const Bytes& in, Bytes& out) = 0;
  virtual std::string name() const = 0;
};

// Text to text; the ciphers of the stored secrets derive from it.
class Crypto {
 public:
  virtual ~Crypto() = default;
  virtual bool encrypt(const std::string& in, std::string& out) = 0;
  virtual bool decrypt(const std::string& in, std::string& out) = 0;
  virtual std::string name() const = 0;
};

// AES-128 in ECB mode with PKCS#7 padding. One thread at a time: the contexts are kept.
class AesCryptoBytes final : public ByteCrypto {
 public:
  AesCryptoBytes() = default;
  ~AesCryptoBytes() override;
  AesCryptoBytes(const AesCryptoBytes&) = delete;
  AesCryptoBytes& operator=(const AesCryptoBytes&) = delete;

  // Uses the first 16 bytes; a shorter key is refused (false, no key set).
  bool setKey(const Bytes& key);
  // False without a key.
  bool encode(const Bytes& in, Bytes& out) override;
  // False without a key and when the padding does not check out (a wrong key).
  bool decode(const Bytes& in, Bytes& out) override;
  std::string name() const override { return "Aes128Encryption_EBC_NoSalt_NoHash__Bytes"; }

 private:
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
  uint8_t key_[16] = {};
  bool keySet_ = false;
};

// The 16-byte MD5 digest; there is no way back.
class Md5CryptoBytes final : public ByteCrypto {
 public:
  bool encode(const Bytes& in, Bytes& out) override;
  // Always an empty result.
  bool decode(const Bytes& in, Bytes& out) override;
  std::string name() const override { return "Md5Decoding__Bytes"; }
};

// Base64 with the standard alphabet and "=" padding.
class Base64JavaCryptoBytes final {
 public:
  std::string encode(const Bytes& in) const;
  // Empty on any character outside the alphabet.
  Bytes decode(const std::string& in) const;
  std::string name() const { return "JavaBase64Decoding_bytes"; }
};

// Base64 with "_" and "-" as the last two symbols and no padding.
class SimpleCrypto final : public Crypto {
 public:
  bool encrypt(const std::string& in, std::string& out) override;
  // False (and empty) on any character outside the alphabet.
  bool decrypt(const std::string& in, std::string& out) override;
  std::string name() const override { return "DefaultEncoding"; }
};

extern const char kBase64StandardAlphabet[];
extern const char kBase64UrlishAlphabet[];

// pad is '\0' for none.
std::string Base64Encode(const uint8_t* data, size_t size, char pad, const char* alphabet);
// ok (when given) tells an invalid character from an empty input.
Bytes Base64Decode(const std::string& text, char pad, const char* alphabet, bool* ok = nullptr);

}  // namespace TMUtil
