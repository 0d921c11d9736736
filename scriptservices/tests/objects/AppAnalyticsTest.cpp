/*
 * Calls the app and analytics objects from page script and checks what reaches the page, the
 * window provider, the clipboard and the client's analytics queue. AppObject starts no client, so
 * the damaged database test starts and stops one itself, while AnalyticsObject keeps one running
 * for the whole test. Upgrade progress is queued for the page and shows up in the script's calls
 * array after DeliverAllKeyed. The exclusive sync name is shared by the whole process, and the
 * upgrade tests check who holds it afterwards.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "cloud/Analytics.h"
#include "platform/AppDataLayout.h"
#include "platform/LogBundle.h"
#include "platform/Platform.h"
#include "cloud/CurlProxy.h"
#include "cloudops/ClientWrappers.h"
#include "platform/SystemInfo.h"
#include "scriptbridge/JSPageCalls.h"
#include "scriptbridge/ScaffoldCallbacks.h"
#include "scriptservices/ExclusiveThreads.h"
#include "scriptservices/JSApp.h"
#include "scriptservices/tests/objects/ServiceFixture.h"
#include "testsupport/LoopbackClient.h"

namespace lumo::test {
namespace {

class AppObject : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    UsePrivateHome();
    ExposeService("App");
    // Each progress call becomes "code:status,partial/total", with 'ok' for a null result; a
    // refused upgrade reads "1011:5,0/0".
    Eval(
        "function up(rc, p) { calls.push((rc === null ? 'ok' : rc.legacyErrorCode) + ':' + p.status +"
        " ',' + p.partial + '/' + p.total); }");
  }
};

TEST_F(AppObject, UpgradeDuringASyncGivesOneFinalCallWith1011) {
  AutoRunningExclusiveThreadsList sync(kExclusiveSyncOrUpgrade);
  // Null means that the request was accepted. That another operation holds the name is told
  // through the callback alone.
  EXPECT_TRUE(EvalBool("app.upgradeDatabase(up) === null"));
  DeliverAllKeyed();
  EXPECT_EQ(Calls(), "1011:5,0/0");
  // The sync's name is untouched.
  EXPECT_TRUE(IsExclusiveThreadRunning(kExclusiveSyncOrUpgrade));
  // With no callback to report to, the refusal is the return value itself.
  EXPECT_EQ(EvalNumber("app.upgradeDatabase().legacyErrorCode"), 1007);
}

TEST_F(AppObject, UpgradeWithoutAClientEndsWithOneFinalCallAndGivesTheNameBack) {
  EXPECT_TRUE(EvalBool("app.upgradeDatabase(up) === null"));
  DeliverAllKeyed();
  // Only the last entry is fixed: status 5 with zero counts. The index must be above 0 because a
  // result code stands before the colon, and which code it is stays open.
  EXPECT_TRUE(EvalBool("calls.length >= 1 && calls[calls.length - 1].indexOf(':5,0/0') > 0"));
  EXPECT_FALSE(IsExclusiveThreadRunning(kExclusiveSyncOrUpgrade));
}

TEST_F(AppObject, WindowRequestsGoThroughTheProvider) {
  Eval("app.close(); app.close(3); app.restart(); app.checkForUpdates();"
       "app.setNotificationCount(0); app.setNotificationCount(2); app.setNotificationCount();");
  // A missing close code becomes 0. A count of 0 is a real request and is passed on, while the
  // call without a count adds no event.
  EXPECT_EQ(Events(), "close:0 / close:3 / restart / checkForUpdates / notify:0 / notify:2");
  EXPECT_FALSE(EvalBool("app.databaseWasCorrupted || app.secureDataWiped"));
  EXPECT_EQ(EvalText("app.corruptedDatabaseBackup"), "");
  EXPECT_FALSE(EvalText("app.sourceId").empty());
}

TEST_F(AppObject, ClipboardGetsTheMaskedLogBundleOnlyWhenThereIsOne) {
  std::vector<std::string> clipboard;
  TMRVP_SetClipboardWriter([&](const std::string& text) {
    clipboard.push_back(text);
    return true;
  });
  // Leftover logs are removed first, so the first copy finds nothing to bundle and must leave the
  // clipboard alone.
  for (const std::string& log : TMRVU_GetLogBundlePaths()) std::remove(log.c_str());
  EXPECT_FALSE(EvalBool("app.copyLogToClipboard()"));
  EXPECT_TRUE(clipboard.empty());
  // One existing log among the bundle's paths is enough for a copy.
  const std::string log = TMRVU_GetLogBundlePaths()[1];
  TMRVP_CreateDirectoryTree(TMRVP_GetFolderOfPath(log));
  std::ofstream(log) << "password=hunter2 token=abc123 opened the book\n";
  EXPECT_TRUE(EvalBool("app.copyLogToClipboard()"));
  // The writer refers to a local vector, so it is taken out before the test ends.
  TMRVP_SetClipboardWriter({});
  ASSERT_EQ(clipboard.size(), 1u);
  // Ordinary text survives, while the values after password= and token= are gone.
  EXPECT_NE(clipboard[0].find("opened the book"), std::string::npos);
  EXPECT_EQ(clipboard[0].find("hunter2"), std::string::npos);
  EXPECT_EQ(clipboard[0].find("abc123"), std::string::npos);
}

TEST_F(AppObject, HeldEventsAndTheStartupLink) {
  EXPECT_TRUE(EvalBool("app.getStartupProtocolData() === null"));
  // The link is split at its first colon, into the prefix "tmbook" and the rest as body. It is
  // read twice below, so reading does not use it up.
  TMRVWKG_OnProtocol("tmbook:open?ean=9781234567890");
  EXPECT_EQ(EvalText("app.getStartupProtocolData().prefix"), "tmbook");
  EXPECT_EQ(EvalText("app.getStartupProtocolData().body"), "open?ean=9781234567890");
  // An event that fired before the page listened reaches the listener during registration.
  TMRVWKG_OnIndexerStatus(3, "9781234567890");
  Eval(
      "app.registerEventListener('onIndexerStatus', function (s, e) { calls.push(s + '|' + e); });");
  // No pump runs in between: the held event was delivered inside registerEventListener.
  EXPECT_EQ(Calls(), "3|9781234567890");
  // Registering null must not replay the held event.
  Eval("app.registerEventListener('onIndexerStatus', null);");
  EXPECT_EQ(Calls(), "3|9781234567890");
}

// The client's store found its database damaged and set it aside: the page learns where the
// copy is instead of finding an empty library.
TEST_F(AppObject, ADamagedDatabaseTheStoreSetAsideIsToldToThePage) {
  const std::string database = TMRVU_GetDatabasePath();
  ASSERT_FALSE(database.empty());
  EXPECT_FALSE(EvalBool("app.databaseWasCorrupted"));
  // 4096 bytes of 'x' are not a database, so opening the file has to fail and the store sets it
  // aside.
  std::ofstream(database, std::ios::binary) << std::string(4096, 'x');
  TMClient::ClientInitParams params = LoopbackClientParams(home_.path(), &SharedCurlProxy());
  // Folder and name are pointed at the file just spoiled; the loopback defaults could open a
  // different one.
  params.databaseFolder = TMRVP_GetFolderOfPath(database);
  params.databaseName = "Cirrolink.db";
  ReturnCode rc = TMRVCL_InitializeClient(params);
  ASSERT_EQ(rc.Code(), kReturnCode_OK) << rc.Describe();
  EXPECT_TRUE(EvalBool("app.databaseWasCorrupted"));
  const std::string backup = EvalText("app.corruptedDatabaseBackup");
  // rfind with position 0 matches only at the start, so this is a prefix test: the copy lies
  // beside the database, with ".corrupted_" and more after its name.
  EXPECT_EQ(backup.rfind(database + ".corrupted_", 0), 0u) << backup;
  std::ifstream copy(backup, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(copy)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, std::string(4096, 'x'));
  // AppObject has no TearDown that stops a client, so the test that started one stops it.
  TMRVCL_ShutdownClient(false);
}

TEST(AnalyticsLogLine, PageTextCannotForgeLogLines) {
  // Line feed becomes \x0a, carriage return \x0d, and a backslash is doubled. Without the
  // doubling, a typed "\x0a" would look just like an escaped line feed.
  EXPECT_EQ(JSAnalytics::LogLine("c", "a", "", ""), "Category=c; Action=a; Label=; Data=");
  EXPECT_EQ(JSAnalytics::LogLine("c\nFAKE LINE", "a\r", "l\\", "d"),
            "Category=c\\x0aFAKE LINE; Action=a\\x0d; Label=l\\\\; Data=d");
}

class AnalyticsObject : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    UsePrivateHome();
    TMClient::ClientInitParams params = LoopbackClientParams(home_.path(), &SharedCurlProxy());
    ReturnCode rc = TMRVCL_InitializeClient(params);
    ASSERT_EQ(rc.Code(), kReturnCode_OK) << rc.Describe();
    SetGlobal("analytics", JSAnalytics::MakeObject(ctx_));
  }
  void TearDown() override {
    // An upload thread may still be using the client, so it is joined before the shutdown.
    JoinThreads();
    TMRVCL_ShutdownClient(false);
    ServiceFixture::TearDown();
  }
};

TEST_F(AnalyticsObject, RecordsOnlyWithFourTextsAndReportsAFailedUpload) {
  EXPECT_FALSE(TMClient::HasQueuedAnalytics());
  // Three texts are one too few, so nothing is queued. The next call shows that empty texts count
  // as given and that a fifth argument is ignored.
  Eval("analytics.addError('c', 'a', 'l');");
  EXPECT_FALSE(TMClient::HasQueuedAnalytics());
  Eval("analytics.addEvent('Reader', 'open', '', '', 'ignored');");
  EXPECT_TRUE(TMClient::HasQueuedAnalytics());
  // Without a callback nothing is sent.
  EXPECT_TRUE(EvalBool("analytics.dispatch() === null"));
  JoinThreads();
  EXPECT_TRUE(TMClient::HasQueuedAnalytics());
  // No analytics host is configured here, so the upload cannot deliver: the page hears so.
  Eval("function sent(rc) { calls.push(rc === null ? 'ok' : rc.legacyErrorCode); }");
  EXPECT_TRUE(EvalBool("analytics.dispatch(sent) === null"));
  PumpUntil([&] { return EvalNumber("calls.length") == 1; });
  EXPECT_NE(Calls(), "ok");
  // Events of a failed upload stay queued, so a later dispatch can still send them.
  EXPECT_TRUE(TMClient::HasQueuedAnalytics());
}

}  // namespace
}  // namespace lumo::test
