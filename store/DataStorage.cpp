/*
 * Reads and writes named lists of texts through a Librarian lock, and keeps the process-wide table
 * of ciphers for the encrypted calls. Decrypting calls read the stored list and then run each
 * value through the current cipher; encrypting calls run the cipher first and then write. Calls
 * that change part of a list hold one transaction from the read to the commit, with the inner
 * calls taking their own locks inside it. A cipher other than the built-in encoding has to be
 * current before an encrypted write.
 */
#include "store/DataStorage.h"

#include <algorithm>

#include "foundation/Log.h"
#include "store/Librarian.h"

namespace {

// Works on a copy of rc that keeps its code and gains a readable text. Reads pass false for log,
// so a failed lookup is not logged here as an error.
ReturnCode Fail(ReturnCode rc, const std::string& info, bool log = true) {
  rc.SetInfoText(info);
  if (log) rc.Log("Librarian", TMUtil::kLogError);
  return rc;
}

ReturnCode CryptoFailure(const std::string& info) {
  return Fail(ReturnCode(kReturnCode_UnknownCrypto, "DataStorage", __LINE__), info);
}

// The cipher for a write, or null when only the built-in encoding is there.
TMUtil::Crypto* WriteCipher() {
  CryptoProviderRegistry& registry = CryptoProviderRegistry::getInstance();
  if (registry.currentIsBuiltIn()) return nullptr;
  return registry.getCurrent();
}

// Replaces the values in place and stops at the first failure, leaving a mix of encrypted and
// plain texts. The list passed in must therefore be a copy that can be dropped on false.
bool EncryptAll(TMUtil::Crypto* cipher, std::vector<std::string>& values) {
  for (std::string& value : values) {
    std::string out;
    if (!cipher->encrypt(value, out)) return false;
    value = std::move(out);
  }
  return true;
}

}  // namespace

// The built-in encoding is current from the start and setCurrent ignores null, so getCurrent has a
// provider to return at any time.
CryptoProviderRegistry::CryptoProviderRegistry() {
  providers_[builtIn_.name()] = &builtIn_;
  current_ = &builtIn_;
}

CryptoProviderRegistry& CryptoProviderRegistry::getInstance() {
  static CryptoProviderRegistry registry;
  return registry;
}

void CryptoProviderRegistry::registerProvider(TMUtil::Crypto* provider) {
  if (!provider) return;
  std::lock_guard<std::mutex> guard(lock_);
  // The map holds bare pointers and nothing here deletes them, so a provider must outlive its use.
  // A second provider of the same name takes the slot, but current_ still points to the earlier
  // one if that was current.
  providers_[provider->name()] = provider;
}

void CryptoProviderRegistry::setCurrent(TMUtil::Crypto* provider) {
  if (!provider) return;
  std::lock_guard<std::mutex> guard(lock_);
  providers_[provider->name()] = provider;
  current_ = provider;
}

TMUtil::Crypto* CryptoProviderRegistry::getCurrent() {
  std::lock_guard<std::mutex> guard(lock_);
  return current_;
}

TMUtil::Crypto* CryptoProviderRegistry::findProvider(const std::string& name) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = providers_.find(name);
  return it == providers_.end() ? nullptr : it->second;
}

bool CryptoProviderRegistry::currentIsBuiltIn() {
  std::lock_guard<std::mutex> guard(lock_);
  return current_ == &builtIn_;
}

// ---------------------------------------------------------------------------------------------

ReturnCode DataStorage::getFirstValue(const std::string& key, std::string& value) {
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Unlocked);
  ReturnCode rc = lock->getValue(key, value);
  if (rc.IsError()) return Fail(rc, "Unable to retreive " + key, false);
  return rc;
}

ReturnCode DataStorage::getValueList(const std::string& key, std::vector<std::string>& values) {
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Unlocked);
  ReturnCode rc = lock->getValues(key, values);
  if (rc.IsError()) return Fail(rc, "Unable to retreive " + key, false);
  return rc;
}

ReturnCode DataStorage::setSingleValue(const std::string& key, const std::string& value) {
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Unlocked);
  ReturnCode rc = lock->setValue(key, value);
  if (rc.IsError()) return Fail(rc, "Unable to set " + key);
  return rc;
}

ReturnCode DataStorage::setValueList(const std::string& key,
                                     const std::vector<std::string>& values) {
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Unlocked);
  ReturnCode rc = lock->setValues(key, values);
  if (rc.IsError()) return Fail(rc, "Unable to set " + key);
  return rc;
}

ReturnCode DataStorage::removeKey(const std::string& key) {
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Unlocked);
  ReturnCode rc = lock->deleteKey(key);
  if (rc.IsError()) return Fail(rc, "Unable to delete " + key);
  return rc;
}

ReturnCode DataStorage::removeKeyValue(const std::string& key, const std::string& value) {
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Unlocked);
  ReturnCode rc = lock->deleteKeyValue(key, value);
  if (rc.IsError()) return Fail(rc, "Unable to delete " + key + " : " + value);
  return rc;
}

namespace {

// Runs change on the key's stored list inside one transaction and writes the result back.
template <typename Change>
ReturnCode Rewrite(const std::string& key, bool failOnMissing, Change change) {
  // The transaction opens before the read and ends after the write, which keeps another update
  // from slipping in between. With [a, b] stored, appending c reads two values and writes back [a,
  // b, c].
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::UnlockedTransaction);
  std::vector<std::string> values;
  ReturnCode read = DataStorage::getValueList(key, values);
  if (read.IsError() && failOnMissing) return read;
  if (read.IsError()) values.clear();
  ReturnCode changed = change(values);
  if (changed.IsError()) return changed;
  ReturnCode rc = DataStorage::setValueList(key, values);
  ReturnCode committed = lock.commit();
  if (rc.IsError()) return rc;
  if (committed.IsError()) return Fail(committed, "Unable to set " + key);
  return rc;
}

}  // namespace

ReturnCode DataStorage::appendValue(const std::string& key, const std::string& value) {
  return Rewrite(key, false, [&](std::vector<std::string>& values) {
    values.push_back(value);
    return ReturnCode(kReturnCode_OK);
  });
}

ReturnCode DataStorage::removeValue(const std::string& key, const std::string& value) {
  return Rewrite(key, true, [&](std::vector<std::string>& values) {
    // Every equal copy goes: removing a from [a, b, a] leaves [b]. The list is written back even
    // when nothing matched.
    values.erase(std::remove(values.begin(), values.end(), value), values.end());
    return ReturnCode(kReturnCode_OK);
  });
}

ReturnCode DataStorage::getDecryptedValues(const std::string& key,
                                           std::vector<std::string>& values) {
  std::vector<std::string> stored;
  ReturnCode rc = getValueList(key, stored);
  // An empty list is a success that needs no cipher, and values keeps what the caller had in it.
  if (rc.IsError() || stored.empty()) return rc;
  TMUtil::Crypto* cipher = getCryptoProvider();
  if (!cipher) return CryptoFailure("Unable to decrypt " + key);
  for (std::string& value : stored) {
    std::string plain;
    // A value the cipher cannot read must not pass for the setting.
    if (!cipher->decrypt(value, plain)) return CryptoFailure("Unable to decrypt " + key);
    value = std::move(plain);
  }
  // Handed over only after the last value is decrypted, so a failure halfway leaves the caller's
  // list unchanged.
  values = std::move(stored);
  return rc;
}

ReturnCode DataStorage::getDecryptedValue(const std::string& key, std::string& value) {
  std::vector<std::string> values;
  ReturnCode rc = getDecryptedValues(key, values);
  // With an empty stored list the answer is OK and value is untouched, so a caller that needs a
  // default sets it before the call.
  if (!values.empty()) value = values.front();
  return rc;
}

ReturnCode DataStorage::setEncryptedValues(const std::string& key,
                                           const std::vector<std::string>& values) {
  TMUtil::Crypto* cipher = WriteCipher();
  // The whole copy is encrypted before the store is touched: if the third of five values fails,
  // none is written and the old list stays.
  std::vector<std::string> encrypted = values;
  if (!cipher || !EncryptAll(cipher, encrypted)) return CryptoFailure("Unable to encrypt " + key);
  return setValueList(key, encrypted);
}

ReturnCode DataStorage::setEncryptedValue(const std::string& key, const std::string& value) {
  return setEncryptedValues(key, {value});
}

ReturnCode DataStorage::appendEncryptedValue(const std::string& key, const std::string& value) {
  return Rewrite(key, false, [&](std::vector<std::string>& values) {
    // Only the new value meets the cipher; those already stored are carried over as they are. A
    // later read decrypts them all with one cipher, so that one must be able to read old and new
    // alike.
    TMUtil::Crypto* cipher = WriteCipher();
    std::string encrypted;
    if (!cipher || !cipher->encrypt(value, encrypted)) {
      return CryptoFailure("Unable to encrypt extra data in " + key);
    }
    values.push_back(encrypted);
    return ReturnCode(kReturnCode_OK);
  });
}

ReturnCode DataStorage::removeEncryptedValue(const std::string& key, const std::string& value) {
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::UnlockedTransaction);
  std::vector<std::string> values;
  // The comparison needs plain text, because a cipher may give different output for the same
  // input. The remaining values are encrypted anew with the current cipher, and one unreadable
  // value stops the removal before anything is written.
  ReturnCode rc = getDecryptedValues(key, values);
  if (rc.IsError()) return rc;
  values.erase(std::remove(values.begin(), values.end(), value), values.end());
  rc = setEncryptedValues(key, values);
  ReturnCode committed = lock.commit();
  if (rc.IsError()) return rc;
  if (committed.IsError()) return Fail(committed, "Unable to set " + key);
  return rc;
}

ReturnCode DataStorage::setCryptoProvider(TMUtil::Crypto* provider) {
  if (!provider) {
    return Fail(ReturnCode(kReturnCode_IllegalArgumentException, "DataStorage", __LINE__),
                "NULL value not allowed for crypto provider");
  }
  // Values already stored are not encrypted again here, so the new provider must be able to
  // decrypt them or reading them fails.
  CryptoProviderRegistry::getInstance().setCurrent(provider);
  return ReturnCode(kReturnCode_OK);
}

ReturnCode DataStorage::registerCryptoProvider(TMUtil::Crypto* provider) {
  if (!provider) {
    return Fail(ReturnCode(kReturnCode_IllegalArgumentException, "DataStorage", __LINE__),
                "NULL value not allowed for crypto provider");
  }
  CryptoProviderRegistry::getInstance().registerProvider(provider);
  return ReturnCode(kReturnCode_OK);
}

TMUtil::Crypto* DataStorage::getCryptoProvider() {
  return CryptoProviderRegistry::getInstance().getCurrent();
}
