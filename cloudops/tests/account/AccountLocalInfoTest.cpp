// The local user and device information over a real database and the platform's cipher:
// every item round-trips, secret items never reach the key-value table in the clear, plain
// rows of an earlier installation are read and moved on the next write, and concurrent
// read-change-write sequences lose nothing.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <utility>

#include "cloudops/AccountRecords.h"
#include "cloudops/tests/account/AccountTestSupport.h"
#include "store/DataStorage.h"
#include "store/Librarian.h"

namespace account_test {
namespace {

using LocalInfoTest = AccountFixture;

// A second copy of the secret flags in Account::LocalItems(). The first test compares the two sets
// for equality, so marking an item secret, or dropping the mark, fails there until this list is
// changed as well.
const std::set<std::string> kSecrets = {"passPhrase",      "hashPrivateKey",   "deviceHash",
                                        "deviceAuthToken", "accountAuthToken", "password"};

// Searches for a substring, so clear text wrapped in a longer stored value is found too. The text
// must not be empty, because an empty string is found in any value.
bool AnyValueContains(const std::vector<std::string>& values, const std::string& text) {
  for (const std::string& v : values) {
    if (v.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(LocalInfoTest, FreshStoreReadsEveryItemEmptyAndKeepsOtherEntries) {
  OpenStore();
  PropertyMap info;
  // Put in before the read to show that GetLocalUserInfo fills the given map without clearing it.
  // The size checked below is therefore the 27 items plus this one, 28.
  info["notAnItem"] = "kept";
  EXPECT_EQ(account_.GetLocalUserInfo(info).Code(), kReturnCode_OK);
  ASSERT_EQ(info.items().size(), Account::LocalItems().size() + 1);
  for (const auto& item : Account::LocalItems()) {
    // Presence is asserted apart from the value: an item that was never stored must still get an
    // entry, and that entry is the empty string.
    ASSERT_TRUE(info.Has(item.name)) << item.name;
    EXPECT_EQ(std::as_const(info)[item.name], "") << item.name;
  }
  EXPECT_EQ(std::as_const(info)["notAnItem"], "kept");
  EXPECT_EQ(Account::LocalItems().size(), 27u);
  std::set<std::string> secrets;
  for (const auto& item : Account::LocalItems()) {
    if (item.secret) secrets.insert(item.name);
  }
  EXPECT_EQ(secrets, kSecrets);
}

TEST_F(LocalInfoTest, EveryItemRoundTripsAcrossARestartAndSecretsAreStoredOnlyEncrypted) {
  Start();
  PropertyMap info;
  // Each value carries the name of its item, so two items swapped on the way to or from the store
  // would show up in the comparison.
  for (const auto& item : Account::LocalItems())
    info[item.name] = std::string("value of ") + item.name;
  // Not one of the local items. The checks below expect it neither in the map read back nor as a
  // row in the table.
  info["notAnItem"] = "dropped";
  EXPECT_EQ(account_.SetLocalUserInfo(info).Code(), kReturnCode_OK);

  // The restart makes the second read depend on what reached the database, not on values the
  // running client may still hold.
  client_->Shutdown(false);
  started_ = false;
  // The client's start stores its device facts over ours; set them back for the comparison.
  params_.serialNumber = "value of serialNumber";
  Start();
  PropertyMap back = Info();
  for (const char* name :
       {"deviceName", "appVersion", "softwareVersion", "deviceType", "modelId"}) {
    // These five are replaced in the map only, not in the store. The loop below therefore tests
    // the stored value for the other items, with serialNumber supplied through params_ before the
    // start.
    back[name] = std::string("value of ") + name;
  }
  for (const auto& item : Account::LocalItems()) {
    EXPECT_EQ(std::as_const(back)[item.name], std::string("value of ") + item.name) << item.name;
  }
  EXPECT_FALSE(back.Has("notAnItem"));

  const std::vector<std::string> table = KeyValueTable();
  for (const auto& item : Account::LocalItems()) {
    const std::string clear = std::string("value of ") + item.name;
    // A secret also has exactly one row under its own name. What sets it apart from a plain item
    // is that no value in the whole table contains its clear text.
    if (item.secret) {
      EXPECT_FALSE(AnyValueContains(table, clear)) << item.name << " is in the clear";
      ASSERT_EQ(KeyValueRows(item.name).size(), 1u) << item.name;
    } else {
      EXPECT_EQ(KeyValueRows(item.name).size(), 1u) << item.name;
    }
  }
  EXPECT_EQ(KeyValueRows("notAnItem").size(), 0u);
}

TEST_F(LocalInfoTest, AMapWithOnlyTheEmailEmptiesEveryOtherItem) {
  Start();
  SetItems({{"password", "pw"}, {"accountAuthToken", "tok"}, {"firstName", "Ada"}});
  PropertyMap only;
  only["email"] = "reader@example.org";
  // SetLocalUserInfo writes the whole record: an item absent from the map is stored as empty. A
  // caller that wants to change one item must read the record first and write it back complete, or
  // use UpdateLocalUserInfo.
  account_.SetLocalUserInfo(only);
  const PropertyMap info = Info();
  for (const auto& item : Account::LocalItems()) {
    EXPECT_EQ(info[item.name], item.name == std::string("email") ? "reader@example.org" : "")
        << item.name;
  }
}

// Plain rows of an earlier installation, one of them looking like cipher text.
TEST_F(LocalInfoTest, PlainSecretRowsOfAnEarlierInstallationAreReadAndMovedOnTheNextWrite) {
  OpenStore();
  const std::pair<const char*, const char*> legacy[] = {{"password", "legacy password"},
                                                        {"accountAuthToken", "QUJDREVGR0g="},
                                                        {"deviceHash", "aGFzaA=="}};
  {
    // The rows are set straight through the librarian, past the account code that encrypts
    // secrets, so they land as plain text. The inner scope gives the lock back before Info() reads
    // the store.
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Unlocked);
    for (const auto& [key, value] : legacy) lock->setValue(key, value);
    lock->setValue("email", "old@example.org");
  }
  PropertyMap info = Info();
  for (const auto& [key, value] : legacy) EXPECT_EQ(std::as_const(info)[key], value) << key;
  EXPECT_EQ(std::as_const(info)["email"], "old@example.org");

  // Only a plain item changes here. The secrets are moved all the same, because the write covers
  // the full map that Info() returned, including the three old values.
  info["firstName"] = "Ada";
  account_.SetLocalUserInfo(info);
  const std::vector<std::string> table = KeyValueTable();
  for (const auto& [key, value] : legacy) {
    EXPECT_FALSE(AnyValueContains(table, value)) << key << " is still in the clear";
    std::string decrypted;
    // Reads past the account code to prove that the value now sits in encrypted form under the
    // same key, and was not merely removed from the table.
    EXPECT_FALSE(DataStorage::getDecryptedValue(key, decrypted).IsError()) << key;
    EXPECT_EQ(decrypted, value) << key;
  }
  const PropertyMap again = Info();
  for (const auto& [key, value] : legacy) EXPECT_EQ(again[key], value) << key;
  EXPECT_EQ(again["firstName"], "Ada");
}

TEST_F(LocalInfoTest, WithoutAWorkingCipherASecretIsNotKeptAtAll) {
  OpenStore();
  {
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Unlocked);
    lock->setValue("password", "legacy password");
  }
  // Swaps in the built-in provider after the store is open, which leaves the account code without
  // a cipher that works for secrets.
  ASSERT_EQ(DataStorage::setCryptoProvider(CryptoProviderRegistry::getInstance().builtIn()).Code(),
            kReturnCode_OK);
  PropertyMap info;
  info["password"] = "new password";
  info["email"] = "reader@example.org";
  account_.SetLocalUserInfo(info);
  const std::vector<std::string> table = KeyValueTable();
  EXPECT_FALSE(AnyValueContains(table, "new password"));
  // The old plain row has to go as well. Keeping it would leave a secret in the clear and would
  // bring back an outdated password on the next read, where an empty one is expected.
  EXPECT_FALSE(AnyValueContains(table, "legacy password"));
  EXPECT_EQ(KeyValueRows("password").size(), 0u);
  // A secret that cannot be encrypted does not stop the rest of the record: the e-mail from the
  // same call is stored.
  EXPECT_EQ(Info()["email"], "reader@example.org");
  EXPECT_EQ(Info()["password"], "");
}

TEST_F(LocalInfoTest, ClearLocalCredentialsNeedsAStoredEmail) {
  Start();
  SetItems({{"password", "pw"}, {"deviceId", "7"}, {"accountAuthToken", "tok"}});
  // The complete table is compared before and after, so the refused call must not have touched a
  // single value, not even the password or device id set above.
  const std::vector<std::string> before = KeyValueTable();
  EXPECT_EQ(account_.ClearLocalCredentials().Code(), kReturnCode_NotRegisteredException);
  EXPECT_EQ(KeyValueTable(), before);

  // SetItems changes just the items it is given. The token and device id from the first call are
  // still stored when the credentials are cleared.
  SetItems({{"email", "reader@example.org"}});
  EXPECT_EQ(account_.ClearLocalCredentials().Code(), kReturnCode_OK);
  const PropertyMap info = Info();
  for (const char* name : {"email", "password", "deviceId", "deviceName"})
    EXPECT_EQ(info[name], "") << name;
  // Clearing is selective: the account token and the serial number survive, while the e-mail,
  // password, device id and device name are emptied.
  EXPECT_EQ(info["accountAuthToken"], "tok");
  EXPECT_EQ(info["serialNumber"], "SN-1");
}

// Two threads each add to one item through read-change-write: no update is lost.
TEST_F(LocalInfoTest, ConcurrentUpdatesOfTheRecordLoseNothing) {
  Start();
  SetItems({{"buildNumber", "0"}, {"cloudDeviceId", "0"}});
  constexpr int kRounds = 15;
  auto worker = [](const char* item, const char* other) {
    for (int i = 0; i < kRounds; ++i) {
      // The read, the change and the write have to be one unit against other threads. If both
      // threads read 4 and both wrote 5, one step would be lost and the final total would fall
      // short.
      Account::UpdateLocalUserInfo([&](PropertyMap& info) {
        info[item] =
            std::to_string(TMClient::Records::LeadingNumber(std::as_const(info)[item]) + 1);
        info[other] =
            std::to_string(TMClient::Records::LeadingNumber(std::as_const(info)[other]) + 1);
        return true;
      });
    }
  };
  std::thread a(worker, "buildNumber", "cloudDeviceId");
  // The second thread gets the item names in the opposite order. Each thread adds 1 to both items
  // in each of 15 rounds, so both must end at 2 * 15 = 30.
  std::thread b(worker, "cloudDeviceId", "buildNumber");
  a.join();
  b.join();
  const PropertyMap info = Info();
  EXPECT_EQ(info["buildNumber"], std::to_string(2 * kRounds));
  EXPECT_EQ(info["cloudDeviceId"], std::to_string(2 * kRounds));
}

TEST(AccountRecords, IntegerEntriesFollowTheirEmptyAndLeadingNumberRules) {
  using namespace TMClient::Records;
  PropertyMap r;
  r["empty"] = "";
  r["digits"] = "12abc";
  r["letters"] = "abc";
  r["negative"] = "-3";
  r["huge"] = "99999999999";
  // A missing or empty entry gives -1, while text without a leading number gives 0. Trailing text
  // is ignored, so "12abc" is 12, and a number too large for 32 bits is held at INT32_MAX.
  const std::pair<const char*, int32_t> cardInts[] = {{"missing", -1},  {"empty", -1},
                                                      {"digits", 12},   {"letters", 0},
                                                      {"negative", -3}, {"huge", INT32_MAX}};
  for (const auto& [name, want] : cardInts) EXPECT_EQ(CardInt(r, name), want) << name;

  SetInt(r, "addressId", 9'000'000'000'123LL);
  EXPECT_EQ(std::as_const(r)["addressId"], "9000000000123");
  EXPECT_EQ(Int64(r, "addressId"), 9'000'000'000'123LL);
  EXPECT_EQ(Int64(r, "missing"), 0);
  // Too large for 64 bits. Int64 answers 0 here instead of holding the value at its limit as
  // CardInt does, and a missing entry is also 0, not -1.
  r["addressId"] = "99999999999999999999";
  EXPECT_EQ(Int64(r, "addressId"), 0);

  PropertyMap info;
  // The stored device type may carry a description after the number; only the leading 2 counts.
  info["deviceType"] = "2 (Mac)";
  EXPECT_EQ(DeviceType(info), 2);
  EXPECT_EQ(DeviceType(PropertyMap()), 0);
}

}  // namespace
}  // namespace account_test
