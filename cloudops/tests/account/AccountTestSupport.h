// A started client with the real account client installed, against the loopback cloud service
// and its account model: settings and the user's key file in a temporary folder, a real
// database, the platform's cipher for the stored secrets, and the client log.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/Client.h"
#include "cloudops/Account.h"
#include "platform/Crypto.h"
#include "cloudsim/LoopbackAccountModel.h"
#include "cloudsim/LoopbackCloudService.h"
#include "testsupport/TempDir.h"

namespace account_test {

using TMClient::Account;
using TMClient::PropertyMap;
using TMClient::PropertyMapList;

class AccountFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens the Librarian on the test database without starting the client.
  void OpenStore();
  // Initializes the client (device type 1, model "WINLSTC", serial "SN-1", version "2.0.0").
  void Start();
  // Start, register the device and sign "reader@example.org" in.
  void StartSignedIn();
  // Stops the client and answers the whole client log.
  std::string StopAndReadLog();
  // Every value of the key-value table, read through a connection of the test's own.
  std::vector<std::string> KeyValueTable();
  // The values stored under one key of that table.
  std::vector<std::string> KeyValueRows(const std::string& key);
  std::string DatabasePath() const { return dir_.File("client.db3"); }

  PropertyMap Info();
  // Stores these items, leaving the others as they are.
  void SetItems(const std::vector<std::pair<std::string, std::string>>& items);

  static constexpr const char* kEmail = "reader@example.org";
  static constexpr const char* kPassword = "correct horse battery";

  lumo::test::TempDir dir_;
  lumo::cloudsim::LoopbackCloudService cloud_;
  lumo::cloudsim::LoopbackAccountModel model_{cloud_};
  std::unique_ptr<TMRVP_Crypto> cipher_;
  TMClient::ClientInitParams params_;
  TMClient::Client* client_ = nullptr;
  Account& account_ = Account::Shared();
  bool started_ = false;
  bool storeOpen_ = false;
};

}  // namespace account_test
