/*
 * Encrypts each value, encodes the resulting bytes as text and keeps them in a LocalKeyValue row
 * beside the cipher's name. Lookups go through read(), which picks the cipher by that name and,
 * unless told not to, moves a row of the older cipher to the current one as a side effect.
 */
#include "legacyclient/services/SecureRegistryStore.h"

#include "legacyclient/services/Logger.h"
#include "legacyclient/store/LocalKeyValue.h"

using namespace TMClient_1_0;

namespace {
constexpr const char kSource[] = "SecureRegistryStore";
constexpr const char kMarker[] = "encrypted";
}  // namespace

SecureRegistryStore* SecureRegistryStore::create() {
  return new SecureRegistryStore(CreateCrypto());
}

std::string SecureRegistryStore::encodeBytes(const std::vector<uint8_t>& bytes) {
  // A lone "A" carries six bits, too few for a byte, so it decodes back to empty while the column
  // itself is not empty.
  return bytes.empty() ? std::string("A") : EncodeStoreText(bytes);
}

std::vector<uint8_t> SecureRegistryStore::decodeText(const std::string& text) {
  return DecodeStoreText(text);
}

bool SecureRegistryStore::setInt64(const std::string& key, int64_t value) {
  return setString(key, std::to_string(value));
}

bool SecureRegistryStore::setString(const std::string& key, const std::string& value) {
  std::vector<uint8_t> bytes;
  // Encryption comes before findOrCreate so that a failing cipher leaves no new row behind.
  if (!cipher_->Encrypt(value, bytes)) {
    Log(kLogError, kSource, __LINE__, "Could not encrypt the value of %s; nothing stored",
        key.c_str());
    return false;
  }
  const std::string text = encodeBytes(bytes);
  const std::string name = cipher_->Name();
  auto row = LocalKeyValue::findOrCreate(key);
  if (!row) return false;
  // Skips the save when nothing changed, which needs a cipher that gives the same bytes for the
  // same text.
  if (row->value_1 == text && row->value_2 == name && row->value_3 == kMarker) return true;
  row->value_1 = text;
  row->value_2 = name;
  row->value_3 = kMarker;
  if (!row->save()) {
    Log(kLogError, kSource, __LINE__, "Could not save the value of %s", key.c_str());
    return false;
  }
  return true;
}

bool SecureRegistryStore::read(const std::string& key, std::string& value,
                               bool rewriteOlderCipher) {
  value.clear();
  auto row = LocalKeyValue::find(key);
  if (!row || row->keyname.empty()) return false;
  const std::vector<uint8_t> bytes = decodeText(row->value_1);
  if (row->value_2 == cipher_->Name()) {
    // A value that no longer decrypts (damaged text, replaced key) reads as absent.
    return cipher_->Decrypt(bytes, value);
  }
  if (row->value_2 != "Crypto API") return false;
  ClassicCrypto classic(std::string(GetCryptoSettings().classicPassphrase()));
  if (!classic.Decrypt(bytes, value)) return false;
  // Move the older row to the current cipher; it stays readable when that write fails.
  if (rewriteOlderCipher && cipher_->Name() != classic.Name()) setString(key, value);
  return true;
}

std::string SecureRegistryStore::getString(const std::string& key) {
  std::string value;
  return read(key, value) ? value : std::string();
}

// Decrypts the value instead of just looking for the row, so a damaged row counts as absent and an
// older one may be rewritten.
bool SecureRegistryStore::exists(const std::string& key) {
  std::string value;
  return read(key, value);
}

bool SecureRegistryStore::remove(const std::string& key) { return LocalKeyValue::removeByKey(key); }
