/*
 * Keeps one process-wide store behind a holder and supplies the stub that fills the place until
 * another store is installed. GetStore and SetStore share gStore under gHolderMutex, and the
 * holder owns whatever is installed. The stub reads rows through LocalKeyValue and
 * DecodeStoreText, but refuses to write non-empty values, so an encrypted store has to be set
 * before values can be saved.
 */
#include "legacyclient/services/SecureDataStore.h"

#include <mutex>

#include "legacyclient/services/Logger.h"
#include "legacyclient/store/LocalKeyValue.h"

namespace TMClient_1_0 {

namespace {
constexpr const char kSource[] = "SecureDataStoreStub";
constexpr const char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";

std::mutex gHolderMutex;
SecureDataStoreBase* gStore = nullptr;

int Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '_') return 62;
  if (c == '-') return 63;
  return -1;
}
}  // namespace

std::string EncodeStoreText(const std::vector<uint8_t>& bytes) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  // Three bytes become four characters. The single byte 0xFF gives digit 63 with two bits left
  // over, which the line after the loop pads to 48, so the text is "-w".
  for (uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  return out;
}

std::vector<uint8_t> DecodeStoreText(const std::string& text) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int d = Digit(c);
    if (d < 0) return {};
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// The decimal text is never empty, so setString refuses every number.
bool SecureDataStoreStub::setInt64(const std::string& key, int64_t value) {
  return setString(key, std::to_string(value));
}

bool SecureDataStoreStub::setString(const std::string& key, const std::string& value) {
  if (value.empty()) return true;
  // Without a cipher the value would stand in the clear (merely encoded): refuse.
  Log(kLogError, kSource, __LINE__, "No encrypted store installed; value for key %s not stored",
      key.c_str());
  return false;
}

std::string SecureDataStoreStub::getString(const std::string& key) {
  if (!exists(key)) return {};
  std::string stored;
  if (!LocalKeyValue::readValue(key, stored)) return {};
  const std::vector<uint8_t> bytes = DecodeStoreText(stored);
  return std::string(bytes.begin(), bytes.end());
}

bool SecureDataStoreStub::exists(const std::string& key) {
  auto row = LocalKeyValue::find(key);
  return row && !row->keyname.empty();
}

bool SecureDataStoreStub::remove(const std::string& key) { return LocalKeyValue::removeByKey(key); }

SecureDataStoreBase* SecureDataStoreHolder::GetStore() {
  std::lock_guard<std::mutex> lock(gHolderMutex);
  if (!gStore) gStore = new SecureDataStoreStub();
  return gStore;
}

bool SecureDataStoreHolder::SetStore(SecureDataStoreBase* store) {
  std::lock_guard<std::mutex> lock(gHolderMutex);
  // Pointers from earlier GetStore calls end with this delete, so callers have to fetch the store
  // again after a swap.
  if (gStore != store) delete gStore;
  gStore = store ? store : new SecureDataStoreStub();
  // False for null, although a stub has been installed by then.
  return store != nullptr && gStore == store;
}

}  // namespace TMClient_1_0
