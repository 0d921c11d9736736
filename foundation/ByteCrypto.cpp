/*
 * Converts byte buffers to and from AES-128-ECB ciphertext and Base64 text, and computes MD5
 * digests. An AES object needs a successful setKey before encode or decode, which then reuse its
 * two cipher contexts, one for each direction. The AES and MD5 methods return false with an empty
 * output on failure. The Base64 methods at the end differ only in the alphabet and padding they
 * hand to the same two free functions.
 */
#include "foundation/ByteCrypto.h"

#include <cstring>

namespace TMUtil {

const char kBase64StandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Values 62 and 63 are '_' and '-', the reverse of the usual URL-safe order, so the two forms are
// not interchangeable.
const char kBase64UrlishAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";

AesCryptoBytes::~AesCryptoBytes() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

bool AesCryptoBytes::setKey(const Bytes& key) {
  // A short key is refused before anything changes, so an earlier key stays in use; bytes beyond
  // sizeof(key_) are ignored.
  if (key.size() < sizeof(key_)) return false;
  if (!enc_) enc_ = EVP_CIPHER_CTX_new();
  if (!dec_) dec_ = EVP_CIPHER_CTX_new();
  if (!enc_ || !dec_) return false;
  std::memcpy(key_, key.data(), sizeof(key_));
  keySet_ = EVP_EncryptInit_ex(enc_, EVP_aes_128_ecb(), nullptr, key_, nullptr) == 1 &&
            EVP_DecryptInit_ex(dec_, EVP_aes_128_ecb(), nullptr, key_, nullptr) == 1;
  return keySet_;
}

bool AesCryptoBytes::encode(const Bytes& in, Bytes& out) {
  // Cleared before in is read, so in and out must be different objects.
  out.clear();
  if (!keySet_) return false;
  // Starts a new message, dropping whatever an earlier call left in the context.
  if (EVP_EncryptInit_ex(enc_, EVP_aes_128_ecb(), nullptr, key_, nullptr) != 1) return false;
  // Padding adds 1 to 16 bytes: 20 bytes become 32, 16 also become 32, and empty input becomes 16.
  Bytes buf(in.size() + 17);
  int n = 0, m = 0;
  if (EVP_EncryptUpdate(enc_, buf.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_EncryptFinal_ex(enc_, buf.data() + n, &m) != 1)
    return false;
  buf.resize(static_cast<size_t>(n + m));
  out = std::move(buf);
  return true;
}

bool AesCryptoBytes::decode(const Bytes& in, Bytes& out) {
  out.clear();
  if (!keySet_) return false;
  if (EVP_DecryptInit_ex(dec_, EVP_aes_128_ecb(), nullptr, key_, nullptr) != 1) return false;
  // Update may hold back one block, and the final step writes at most one more.
  Bytes buf(in.size() + 16);
  int n = 0, m = 0;
  if (EVP_DecryptUpdate(dec_, buf.data(), &n, in.data(), static_cast<int>(in.size())) != 1)
    return false;
  // A padding failure here almost always means a wrong key: never pass the garbage on.
  if (EVP_DecryptFinal_ex(dec_, buf.data() + n, &m) != 1) return false;
  buf.resize(static_cast<size_t>(n + m));
  out = std::move(buf);
  return true;
}

bool Md5CryptoBytes::encode(const Bytes& in, Bytes& out) {
  out.assign(16, 0);
  unsigned int len = 0;
  if (EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_md5(), nullptr) != 1) {
    out.clear();
    return false;
  }
  return true;
}

// A digest cannot be reversed, so this always fails.
bool Md5CryptoBytes::decode(const Bytes&, Bytes& out) {
  out.clear();
  return false;
}

std::string Base64Encode(const uint8_t* data, size_t size, char pad, const char* alphabet) {
  std::string out;
  if (size == 0) return out;
  out.reserve((size + 2) / 3 * 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < size; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(acc >> bits) & 0x3F]);
    }
  }
  // Fills the last 2 or 4 bits with zeros: the byte 0x4D gives 'T', then 01 becomes 010000, 'Q',
  // and padding makes "TQ==".
  if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 0x3F]);
  if (pad != '\0')
    while (out.size() % 4 != 0) out.push_back(pad);
  return out;
}

// Invalid text and empty text both return no bytes; only ok tells them apart.
Bytes Base64Decode(const std::string& text, char pad, const char* alphabet, bool* ok) {
  if (ok) *ok = true;
  Bytes out;
  size_t end = text.size();
  if (pad != '\0')
    while (end > 0 && text[end - 1] == pad) --end;
  int8_t lookup[256];
  std::memset(lookup, -1, sizeof(lookup));
  for (int i = 0; i < 64; ++i) lookup[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  uint32_t acc = 0;
  int bits = 0;
  out.reserve(end * 3 / 4);
  for (size_t i = 0; i < end; ++i) {
    const int8_t v = lookup[static_cast<uint8_t>(text[i])];
    if (v < 0) {
      if (ok) *ok = false;
      return {};
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Fewer than eight leftover bits are dropped: "TQ" holds 12 bits, giving 0x4D and four fill
  // bits.
  return out;
}

std::string Base64JavaCryptoBytes::encode(const Bytes& in) const {
  return Base64Encode(in.data(), in.size(), '=', kBase64StandardAlphabet);
}

Bytes Base64JavaCryptoBytes::decode(const std::string& in) const {
  return Base64Decode(in, '=', kBase64StandardAlphabet);
}

bool SimpleCrypto::encrypt(const std::string& in, std::string& out) {
  out = Base64Encode(reinterpret_cast<const uint8_t*>(in.data()), in.size(), '\0',
                     kBase64UrlishAlphabet);
  return true;
}

bool SimpleCrypto::decrypt(const std::string& in, std::string& out) {
  bool ok = false;
  const Bytes bytes = Base64Decode(in, '\0', kBase64UrlishAlphabet, &ok);
  out.assign(bytes.begin(), bytes.end());
  return ok;
}

}  // namespace TMUtil
