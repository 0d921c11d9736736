/*
 * Reads and writes the account, device and sync values as single entries of the installed secure
 * store. Two macros generate most of the accessors from a name and a key, and each call goes
 * straight to the store, with nothing cached here. One list of the same keys drives both wipe and
 * isDeviceKey. The public and private key can only be read through this class and are kept by a
 * wipe.
 */
#include "legacyclient/store/Device.h"

#include "legacyclient/services/SecureDataStore.h"
#include "legacyclient/services/TextHelpers.h"

namespace TMClient_1_0 {

namespace {
// Fetches the store on each call instead of keeping a pointer. The result is dereferenced at once,
// so a store must be installed before any accessor is used.
SecureDataStoreBase& Store() { return *SecureDataStoreHolder::GetStore(); }
std::string Text(const char* key) { return Store().getString(key); }
bool SetText(const char* key, const std::string& v) { return Store().setString(key, v); }
// Parsed from the stored text, so this relies on setInt64 leaving a decimal string that getString
// can return.
int64_t Number(const char* key) { return StringToInt64(Store().getString(key).c_str()); }
bool SetNumber(const char* key, int64_t v) { return Store().setInt64(key, v); }
}  // namespace

// The name is pasted into both methods: Email with "email" defines getEmail and setEmail. The
// header must declare each pair by hand.
#define LEGACY_DEVICE_TEXT(Name, key)                   \
  std::string Device::get##Name() { return Text(key); } \
  bool Device::set##Name(const std::string& v) { return SetText(key, v); }
#define LEGACY_DEVICE_NUMBER(Name, key)               \
  int64_t Device::get##Name() { return Number(key); } \
  bool Device::set##Name(int64_t v) { return SetNumber(key, v); }

LEGACY_DEVICE_TEXT(Email, "email")
LEGACY_DEVICE_TEXT(Password, "password")
LEGACY_DEVICE_TEXT(DeviceId, "device_id")
LEGACY_DEVICE_TEXT(DeviceName, "device_name")
LEGACY_DEVICE_TEXT(FirstName, "first_name")
LEGACY_DEVICE_TEXT(LastName, "last_name")
LEGACY_DEVICE_TEXT(SchoolCode, "school_code")
LEGACY_DEVICE_TEXT(SchoolName, "school_name")
LEGACY_DEVICE_TEXT(CountryCode, "country_code")
LEGACY_DEVICE_TEXT(StateCode, "state_code")
LEGACY_DEVICE_TEXT(LinkId, "link_id")
LEGACY_DEVICE_NUMBER(LastSync, "last_sync")
LEGACY_DEVICE_NUMBER(LastProductsSync, "last_products_sync")
LEGACY_DEVICE_NUMBER(LastProductStatesSync, "last_product_states_sync")
LEGACY_DEVICE_NUMBER(LastBookmarksSync, "last_bookmarks_sync")
LEGACY_DEVICE_NUMBER(LastAnnotationsSync, "last_annotations_sync")
LEGACY_DEVICE_NUMBER(LastTagsSync, "last_tags_sync")
LEGACY_DEVICE_NUMBER(LastFoldersSync, "last_folders_sync")

#undef LEGACY_DEVICE_TEXT
#undef LEGACY_DEVICE_NUMBER

std::string Device::getPublicKey() { return Text("PublicKey"); }
std::string Device::getPrivateKey() { return Text("PrivateKey"); }
void Device::commit() { Store().commit(); }
void Device::commitSyncAnchors() { Store().commitSyncAnchors(); }

namespace {
// Must stay in step with the accessor lines above: a key missing here would survive a wipe and not
// be recognised by isDeviceKey.
const char* const kAccountKeys[] = {"email",
                                    "password",
                                    "device_id",
                                    "device_name",
                                    "first_name",
                                    "last_name",
                                    "school_code",
                                    "school_name",
                                    "country_code",
                                    "state_code",
                                    "link_id",
                                    "last_sync",
                                    "last_products_sync",
                                    "last_product_states_sync",
                                    "last_bookmarks_sync",
                                    "last_annotations_sync",
                                    "last_tags_sync",
                                    "last_folders_sync"};
}  // namespace

// Only removes entries; it does not call commit() itself.
void Device::wipe() {
  for (const char* key : kAccountKeys) Store().remove(key);
}

bool Device::isDeviceKey(const std::string& key) {
  for (const char* own : kAccountKeys) {
    if (key == own) return true;
  }
  // These two are absent from the list because wipe must keep them, so they are tested separately.
  // The comparison is exact, including case.
  return key == "PublicKey" || key == "PrivateKey";
}

}  // namespace TMClient_1_0
