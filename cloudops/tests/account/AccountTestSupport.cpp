#include "cloudops/tests/account/AccountTestSupport.h"

#include <cstdlib>

#include "cloud/CurlProxy.h"
#include "platform/SettingsFile.h"
#include "store/DataStorage.h"
#include "store/Librarian.h"
#include "store/tests/StoreTestSupport.h"

namespace account_test {

namespace {

// The one transport of the process: the proxy holder keeps the first one registered.
TMClient::CurlProxy& SharedProxy() {
  static TMClient::CurlProxy* proxy = new TMClient::CurlProxy();
  return *proxy;
}

std::string PortOf(const std::string& url) {
  const size_t colon = url.find(':', url.find("//") + 2);
  return url.substr(colon + 1, url.find('/', colon) - colon - 1);
}

}  // namespace

void AccountFixture::SetUp() {
  setenv("XDG_CONFIG_HOME", dir_.File("config").c_str(), 1);
  setenv("XDG_DATA_HOME", dir_.File("share").c_str(), 1);
  const std::string key = TMClient::CloudServiceSettings::kSettingsKey;
  const std::string port = PortOf(cloud_.EndpointUrl());
  for (const char* name : {"ProductionHost", "QualityHost", "DevelopmentHost"}) {
    TMRVP::WriteSetting(key, name, "unused.invalid");
  }
  for (const char* name : {"SandboxAHost", "SandboxBHost", "TestHost"}) {
    TMRVP::WriteSetting(key, name, "127.0.0.1");
  }
  TMRVP::WriteSetting(key, "HttpPort", port);

  cipher_ = TMRVP_CreateCrypto();
  ASSERT_EQ(DataStorage::setCryptoProvider(cipher_.get()).Code(), kReturnCode_OK);

  dir_.Write("data/.keep", "");
  params_.dataFolder = dir_.path() + "data";
  params_.databaseFolder = dir_.path();
  params_.databaseName = "client.db3";
  params_.deviceName = "Desk";
  params_.serialNumber = "SN-1";
  params_.deviceTypeIndex = 1;
  params_.appVersion = "2.0.0";
  params_.sourceId = "SRC";
  params_.userAgentPart = "LumoStudy";
  params_.proxy = &SharedProxy();
  params_.environment = 5;
  params_.logLevel = 7;
  client_ = TMClient::Client::GetInstance();
  client_->SetAccountService(&account_);
}

void AccountFixture::TearDown() {
  if (started_) client_->Shutdown(false);
  if (storeOpen_ && !started_) {
    TMInternal::Librarian* lib = TMInternal::Librarian::getInstance();
    lib->clearCache();
    lib->shutdown(false);
    TMInternal::Librarian::release();
  }
  client_->SetAccountService(nullptr);
}

void AccountFixture::OpenStore() {
  TMInternal::LibrarianLock lock(false, false);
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
  return db.rows("SELECT value FROM tm_internal_key_value_table WHERE key='" + key + "' ORDER BY id");
}

PropertyMap AccountFixture::Info() {
  PropertyMap info;
  account_.GetLocalUserInfo(info);
  return info;
}

void AccountFixture::SetItems(const std::vector<std::pair<std::string, std::string>>& items) {
  Account::UpdateLocalUserInfo([&](PropertyMap& info) {
    for (const auto& [name, value] : items) info[name] = value;
    return true;
  });
}

}  // namespace account_test
