// The local user and device information: plain items in the Librarian's key-value table,
// secret items only in the encrypted settings store.
#include <utility>

#include "cloudops/Account.h"
#include "foundation/Log.h"
#include "store/DataStorage.h"
#include "store/Librarian.h"

namespace TMClient {

namespace {

constexpr const char* kChannel = "Client";

bool SecretsEncrypted(TMInternal::Librarian* lib) {
  std::string marker;
  return !lib->getValue(Account::kSecretsEncryptedKey, marker).IsError() && marker == "1";
}

std::string ReadItem(TMInternal::Librarian* lib, const Account::LocalItem& item, bool encrypted) {
  std::string value;
  if (item.secret && encrypted) {
    // Unreadable and never stored read alike: the empty text.
    if (DataStorage::getDecryptedValue(item.name, value).IsError()) value.clear();
  } else {
    // A secret of an earlier installation is still its plain row until the next write.
    if (lib->getValue(item.name, value).IsError()) value.clear();
  }
  return value;
}

}  // namespace

const std::vector<Account::LocalItem>& Account::LocalItems() {
  static const std::vector<LocalItem> items = {
      {"email", false},          {"firstName", false},      {"lastName", false},
      {"schoolCode", false},     {"schoolName", false},     {"countryCode", false},
      {"stateCode", false},      {"deviceId", false},       {"deviceName", false},
      {"serialNumber", false},   {"modelId", false},        {"appVersion", false},
      {"deviceType", false},     {"buildNumber", false},    {"softwareVersion", false},
      {"passPhrase", true},      {"hashPrivateKey", true},  {"deviceRand", false},
      {"deviceHash", true},      {"cloudDeviceId", false},  {"deviceAuthToken", true},
      {"cloudAccountId", false}, {"cloudCustId", false},    {"accountAuthToken", true},
      {"uniqueId", false},       {"deviceIdString", false}, {"password", true},
  };
  return items;
}

Account& Account::Shared() {
  static Account* account = new Account();  // never destroyed: callers may outlive statics
  return *account;
}

ReturnCode Account::GetLocalUserInfo(PropertyMap& info) {
  ReadLocalInfo(info);
  return ReturnCode(kReturnCode_OK);
}

ReturnCode Account::SetLocalUserInfo(const PropertyMap& info) {
  WriteLocalInfo(info);
  return ReturnCode(kReturnCode_OK);
}

void Account::ReadLocalInfo(PropertyMap& info) {
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Unlocked);
  const bool encrypted = SecretsEncrypted(lock.get());
  for (const LocalItem& item : LocalItems())
    info[item.name] = ReadItem(lock.get(), item, encrypted);
}

void Account::WriteLocalInfo(const PropertyMap& info) {
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::LockedTransaction);
  TMInternal::Librarian* lib = lock.get();
  for (const LocalItem& item : LocalItems()) {
    const std::string& value = info[item.name];
    if (!item.secret) {
      lib->setValue(item.name, value);
      continue;
    }
    // Replacing the key's values also removes a plain row an earlier installation left.
    if (DataStorage::setEncryptedValue(item.name, value).IsError()) {
      // Never kept in the clear: without a working cipher the item is not kept at all.
      lib->deleteKey(item.name);
      TMUtil::Log(kChannel, TMUtil::kLogError, __FILE__, __LINE__,
                  "TMClient::Account::SetLocalUserInfo", "can't encrypt %s; it is not stored",
                  item.name);
    }
  }
  lib->setValue(kSecretsEncryptedKey, "1");
  lib->commitAll(true);
  lib->clearCache();
}

ReturnCode Account::UpdateLocalUserInfo(const std::function<bool(PropertyMap&)>& change) {
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::LockedTransaction);
  PropertyMap info;
  ReadLocalInfo(info);
  if (change(info)) WriteLocalInfo(info);
  return ReturnCode(kReturnCode_OK);
}

ReturnCode Account::ClearLocalCredentials() {
  bool cleared = false;
  UpdateLocalUserInfo([&](PropertyMap& info) {
    if (std::as_const(info)["email"].empty()) return false;
    for (const char* name : {"email", "password", "deviceId", "deviceName"}) info[name].clear();
    cleared = true;
    return true;
  });
  return cleared ? ReturnCode(kReturnCode_OK) : ReturnCode(kReturnCode_NotRegisteredException);
}

bool Account::IsDeviceRegistered() {
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Unlocked);
  return !ReadItem(lock.get(), {"deviceAuthToken", true}, SecretsEncrypted(lock.get())).empty();
}

bool Account::IsSignedIn() {
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Unlocked);
  return !ReadItem(lock.get(), {"accountAuthToken", true}, SecretsEncrypted(lock.get())).empty();
}

}  // namespace TMClient
