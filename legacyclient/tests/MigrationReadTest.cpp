/*
 * Builds a database at schema version 16, starts the client on it and checks that account values,
 * products, reading state and the pending sync item come through the upgrade. It then shuts the
 * client down and searches the raw database and log files for the old password. The order matters:
 * the crypto settings and the secure store are installed before the start and removed only after
 * the shutdown.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "LegacyFixtures.h"
#include "legacyclient/services/ClientApi.h"
#include "legacyclient/services/CurlProxy.h"
#include "legacyclient/services/SecureRegistryStore.h"
#include "legacyclient/store/Device.h"
#include "legacyclient/tests/LegacyFixtures.h"
#include "legacyclient/store/Product.h"
#include "legacyclient/store/SyncItem.h"
#include "testsupport/TempDir.h"

using namespace TMClient_1_0;
using namespace legacy_fixtures;
using lumo::test::TempDir;

// What the upgrade of a previous installation reads: the library starts on an older database,
// upgrades it, and the account values and every book (side-loaded ones too) can be read.
TEST(LegacyMigrationRead, OlderInstallationReadsThroughTheLibrary) {
  TempDir dir;
  const std::string db = dir.File("ClientAPI.db");
  WriteDatabaseAtVersion(db, 16);
  // 5000000000 and 4102444800 are beyond the signed 32-bit limit of 2147483647, so a time narrowed
  // to an int anywhere on the way would fail the checks below.
  Exec(db, R"SQL(
    INSERT INTO tm_client_device (email, password, device_id) VALUES ('me@example.org', 'pw-16', 'dev-1');
    INSERT INTO tm_client_products (id, type, ean, titles, locker_item_ean, sideloaded, local_filename, created)
      VALUES (1, '1', '9780000000001', '["Bought"]', '9780000000001', 0, '/books/a.epub', 5000000000),
             (2, '1', 'side-1', '["Mine"]', NULL, 1, '/books/mine.pdf', 10);
    INSERT INTO tm_client_product_states (product_ean, lending_state, reading_position_timestamp)
      VALUES ('9780000000001', '1', 4102444800);
    INSERT INTO tm_client_sync_items (data_type, data_id, sync_operation_source, sync_operation, acked, mapped)
      VALUES ('9', 3, '1', '2', 0, 0);
  )SQL");

  SetCryptoSettings(std::make_shared<legacy_fixtures::KeyFileCrypto>(dir.File("key.pem")));
  SecureDataStoreHolder::SetStore(SecureRegistryStore::create());
  // Static because initialize receives its address, which must stay valid after this test ends.
  static CurlProxy proxy;  // installed for the rest of the process
  ASSERT_EQ(ClientApi::initialize(db.c_str(), &proxy, "Reader", "3.1", "src", 1, dir.path().c_str(),
                                  "Quillo"),
            1000);

  EXPECT_EQ(Device::getEmail(), "me@example.org");
  EXPECT_EQ(Device::getPassword(), "pw-16");
  EXPECT_EQ(Device::getDeviceId(), "dev-1");
  int64_t pending = 0;
  SyncItem::count(pending);
  EXPECT_EQ(pending, 1);

  ProductList all = Product::findAllLibraryProducts();
  ASSERT_EQ(all.size(), 2u);
  // The checks go by index, so the order is fixed by id and not left to the query.
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a->getId() < b->getId(); });
  EXPECT_EQ(all[0]->getEan(), "9780000000001");
  EXPECT_EQ(all[0]->localFilename(), "/books/a.epub");
  EXPECT_FALSE(all[0]->isSideloaded());
  EXPECT_EQ(all[0]->getCreated(), 5000000000);
  ASSERT_TRUE(all[0]->getProductState());
  EXPECT_EQ(all[0]->getProductState()->getReadingPositionTimestamp(), 4102444800);
  EXPECT_EQ(all[1]->getEan(), "side-1");
  EXPECT_TRUE(all[1]->isSideloaded());
  EXPECT_EQ(all[1]->localFilename(), "/books/mine.pdf");
  // Lets go of the products while the library is still running, ahead of the shutdown.
  all.clear();

  EXPECT_EQ(ClientApi::shutdown(), 1000);
  // The key file lies in this test's temporary directory, so later tests must not inherit these
  // objects.
  SecureDataStoreHolder::SetStore(nullptr);
  SetCryptoSettings(nullptr);
  // Reads the raw bytes, so a copy of the password left in an unused page of the database would be
  // found as well.
  EXPECT_EQ(TempDir::Read(db).find("pw-16"), std::string::npos);
  const std::string log = TempDir::Read(dir.File("TMClient10Log.txt"));
  EXPECT_EQ(log.find("pw-16"), std::string::npos);
  EXPECT_EQ(log.find("TMClient_1_0::Product:"), std::string::npos);
}
