#include <gtest/gtest.h>

#include <filesystem>

#include "legacyclient/services/ClientApi.h"
#include "legacyclient/services/Logger.h"
#include "legacyclient/store/SqliteDatabase.h"
#include "testsupport/TempDir.h"

using namespace TMClient_1_0;
using lumo::test::TempDir;

namespace {

class FakeProxy : public Proxy {
 public:
  ReturnCode get(const std::string&, const std::string&, const ParameterMap&,
                 std::string&) override {
    return 1000;
  }
  ReturnCode post(const std::string&, const std::string&, const ParameterMap&,
                  std::string&) override {
    return 1000;
  }
  ReturnCode syncML(const std::string&, const std::string&, const std::string&,
                    std::string&) override {
    return 1000;
  }
  ReturnCode sendData(const std::string&, const std::string&, const std::string&,
                      const std::string&, std::string&) override {
    return 1000;
  }
  std::string getCookie(const std::string&, const std::string&) override { return {}; }
  void setCookie(const std::string&, const std::string&) override {}
  void clearCookies() override {}
};

// Transports must outlive the library; the installed one stays for the process.
FakeProxy gFirst;
FakeProxy gSecond;

}  // namespace

// One sequence: the frame's settings and its transport are process-wide.
TEST(LegacyClientApi, StartStopSettingsAndTransport) {
  TempDir dir;
  const std::string db = dir.File("ClientAPI.db");
  const std::string folder = dir.path().substr(0, dir.path().size() - 1);  // no trailing "/"

  ClientApi::setSourceId("early");  // no transport yet: stored only
  EXPECT_EQ(ClientApi::getSourceId(), "early");
  EXPECT_EQ(GetProxy(), nullptr);

  EXPECT_EQ(ClientApi::initialize(db.c_str(), &gFirst, "Dev", "2", nullptr, 1, folder.c_str(), "X"),
            1007);
  EXPECT_FALSE(std::filesystem::exists(dir.File("TMClient10Log.txt")));
  EXPECT_EQ(GetProxy(), nullptr);

  ASSERT_EQ(ClientApi::initialize(db.c_str(), &gFirst, "Dev", "2", "S", 1, folder.c_str(), nullptr),
            1000);
  EXPECT_EQ(GetProxy(), &gFirst);
  EXPECT_EQ(gFirst.userAgent(), "TM ClientAPI CPP/1.0.1.1043 (Quillo;Dev;2;S)");
  EXPECT_EQ(ClientApi::getDeviceName(), "Dev");
  EXPECT_TRUE(SqliteDatabase::getInstance().isOpen());
  EXPECT_TRUE(std::filesystem::exists(db));

  ClientApi::setSourceId(nullptr);
  EXPECT_EQ(ClientApi::getSourceId(), "S");
  ClientApi::setSourceId("S2");
  EXPECT_EQ(gFirst.userAgent(), "TM ClientAPI CPP/1.0.1.1043 (Quillo;Dev;2;S2)");
  EXPECT_EQ(ClientApi::shutdown(), 1000);
  EXPECT_FALSE(SqliteDatabase::getInstance().isOpen());
  Log(kLogError, "X", 1, "%s", "dropped after the stop");

  const std::string log = TempDir::Read(dir.File("TMClient10Log.txt"));
  EXPECT_NE(
      log.find(
          "== ClientApi::initialize. App version: 2; Device name: Dev; App type: undefined\r\n"),
      std::string::npos);
  EXPECT_NE(
      log.find("== ClientApi::shutdown. App version: 2; Device name: Dev; App type: Quillo\r\n"),
      std::string::npos);
  EXPECT_EQ(log.find("Successfully initialized"), std::string::npos);  // INFO is above threshold 1
  EXPECT_EQ(log.find("dropped"), std::string::npos);

  // A second start with another transport keeps the first and gives it the new user agent.
  TempDir other;
  ASSERT_EQ(
      ClientApi::initialize(db.c_str(), &gSecond, "Dev2", "3", "T", 3, (other.path()).c_str(), ""),
      1000);
  EXPECT_EQ(GetProxy(), &gFirst);
  EXPECT_EQ(gFirst.userAgent(), "TM ClientAPI CPP/1.0.1.1043 (Quillo;Dev2;3;T)");
  EXPECT_EQ(gSecond.userAgent(), "");
  ClientApi::setDumpSyncMessages(true);
  EXPECT_TRUE(ClientApi::getDumpSyncMessages());
  EXPECT_EQ(ClientApi::getLogFolder(), other.path());
  ClientApi::shutdown();
  const std::string log2 = TempDir::Read(other.File("TMClient10Log.txt"));
  EXPECT_NE(log2.find("App type: \r\n"), std::string::npos);
  EXPECT_NE(log2.find("INFO  [ClientApi:"), std::string::npos);
  EXPECT_NE(log2.find("Client API Version: 1.0.1.1043"), std::string::npos);
}

TEST(LegacyClientApi, DamagedDatabaseIsSetAsideWithTheFirstFreeNumber) {
  TempDir dir;
  const std::string db = dir.Write("ClientAPI.db", std::string(4096, 'x'));
  dir.Write("ClientAPI.db.corrupted_1", "older");
  ASSERT_EQ(SqliteDatabase::getInstance().openDatabaseFile(db), 1000);
  SqliteDatabase::getInstance().close();
  EXPECT_EQ(TempDir::Read(dir.File("ClientAPI.db.corrupted_2")), std::string(4096, 'x'));
  EXPECT_EQ(TempDir::Read(dir.File("ClientAPI.db.corrupted_1")), "older");
  ASSERT_EQ(SqliteDatabase::getInstance().openDatabaseFile(db), 1000);
  std::unique_ptr<SqliteStatement> stmt;
  EXPECT_EQ(SqliteDatabase::getInstance().prepare("SELECT count(*) FROM tm_local_key_value", stmt),
            1000);
  stmt.reset();
  SqliteDatabase::getInstance().close();
}
