/*
 * Gives each test a client of its own in a temporary folder, pointed at the loopback service, and
 * takes it down afterwards. SetUp only prepares the parameters, cipher and account service; a test
 * then calls Start, StartSignedIn or OpenStore. The flags started_ and storeOpen_ record which of
 * these succeeded, and TearDown uses them to decide who has to close the store. The client and the
 * account object are shared by the whole process, so what one test leaves in them would reach the
 * next.
 */
#include "cloudops/tests/account/AccountTestSupport.h"

#include <cstdlib>

#include "platform/SettingsFile.h"
#include "store/DataStorage.h"
#include "store/Librarian.h"
#include "store/tests/StoreTestSupport.h"
#include "testsupport/LoopbackClient.h"

namespace account_test {

void AccountFixture::SetUp() {
  setenv("XDG_CONFIG_HOME", dir_.File("config").c_str(), 1);
  setenv("XDG_DATA_HOME", dir_.File("share").c_str(), 1);
  lumo::test::PointCloudHostsAt(cloud_);

  cipher_ = TMRVP_CreateCrypto();
  ASSERT_EQ(DataStorage::setCryptoProvider(cipher_.get()).Code(), kReturnCode_OK);

  params_ = lumo::test::LoopbackClientParams(dir_.path(), &lumo::test::SharedCurlProxy());
  params_.logLevel = 7;
  client_ = TMClient::Client::GetInstance();
  client_->SetAccountService(&account_);
}

void AccountFixture::TearDown() {
  if (started_) client_->Shutdown(false);
  // A running client closes the store in its own shutdown, so the Librarian is closed by hand only
  // when OpenStore was used alone.
  if (storeOpen_ && !started_) {
    TMInternal::Librarian* lib = TMInternal::Librarian::getInstance();
    lib->clearCache();
    lib->shutdown(false);
    TMInternal::Librarian::release();
  }
  client_->SetAccountService(nullptr);
}

void AccountFixture::OpenStore() {
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Unlocked);
  ReturnCode rc = lock->init(DatabasePath());
  ASSERT_EQ(rc.Code(), kReturnCode_OK) << rc.Describe();
  storeOpen_ = true;
}

void AccountFixture::Start() {
  ReturnCode rc = client_->Initialize(params_);
  ASSERT_EQ(rc.Code(), kReturnCode_OK) << rc.Describe();
  started_ = true;
}

void AccountFixture::StartSignedIn() {
  Start();
  model_.AddAccount(kEmail, kPassword, "Ada", "Lovelace");
  ReturnCode rc = account_.RegisterDevice();
  ASSERT_EQ(rc.Code(), kReturnCode_OK) << rc.Describe();
  rc = account_.SignIn(kEmail, kPassword);
  ASSERT_EQ(rc.Code(), kReturnCode_OK) << rc.Describe();
}

std::string AccountFixture::StopAndReadLog() {
  // The file is read after the shutdown, so it also holds what the shutdown writes. Clearing the
  // flag keeps TearDown from stopping the client again.
  if (started_) client_->Shutdown(false);
  started_ = false;
  return lumo::test::TempDir::Read(dir_.File("data/TMClientLog.txt"));
}

std::vector<std::string> AccountFixture::KeyValueTable() {
  store_test::RawDb db(DatabasePath());
  return db.rows("SELECT key, value FROM tm_internal_key_value_table");
}

std::vector<std::string> AccountFixture::KeyValueRows(const std::string& key) {
  store_test::RawDb db(DatabasePath());
  return db.rows("SELECT value FROM tm_internal_key_value_table WHERE key='" + key +
                 "' ORDER BY id");
}

PropertyMap AccountFixture::Info() {
  PropertyMap info;
  account_.GetLocalUserInfo(info);
  return info;
}

void AccountFixture::SetItems(const std::vector<std::pair<std::string, std::string>>& items) {
  // Changes only the named items inside one update; returning true has the result stored.
  Account::UpdateLocalUserInfo([&](PropertyMap& info) {
    for (const auto& [name, value] : items) info[name] = value;
    return true;
  });
}

}  // namespace account_test
