/*
 * Checks the stored settings, the wait for running threads at shutdown, the clean-up at sign-out
 * and the tracking of indexer reports. SettingsTest puts in a clock that jumps to each deadline
 * and a provider that records its questions, so waits are counted instead of spent; SignOutTest
 * builds on it. The fixture's client_ keeps the values, calls, errors and events that the code
 * under test sends it. A file that cannot be deleted is noted in a list named "dead", which a
 * later step works through, and the tests cover both ends of that path.
 */
#include "platform/Settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "foundation/Logger.h"
#include "platform/IndexerStatus.h"
#include "platform/MessageChannel.h"
#include "platform/PlatformProvider.h"
#include "platform/SettingsFile.h"
#include "platform/tests/PlatformFixture.h"
#include "testsupport/FakeClock.h"
#include "testsupport/SmallDisk.h"

namespace fs = std::filesystem;

namespace lumo::test {
namespace {

// A clock whose every wait passes at once and tells the test about it.
class SteppingClock : public Clock {
 public:
  TimePoint Now() override { return now_; }
  // Wall time stands still at the epoch; only Now() moves.
  std::chrono::system_clock::time_point WallNow() override {
    return std::chrono::system_clock::time_point();
  }
  // The predicate is tried first, so a condition that already holds costs no wait. Otherwise time
  // jumps to the deadline, the wait is counted and onWait may change the state before the
  // predicate is tried again. Unlike a real wait, this never releases the caller's lock, so onWait
  // runs with it held.
  bool WaitUntil(std::unique_lock<std::mutex>&, std::condition_variable&, TimePoint deadline,
                 const std::function<bool()>& pred) override {
    if (pred()) return true;
    // TimePoint::max() means no deadline and leaves the time as it is; a deadline in the past does
    // not turn the clock back.
    if (deadline != TimePoint::max() && deadline > now_) now_ = deadline;
    ++waits;
    if (onWait) onWait(waits);
    return pred();
  }
  int waits = 0;
  // Receives the number of waits so far, starting at 1, so a test can act during a chosen one.
  std::function<void(int)> onWait;

 private:
  TimePoint now_{};
};

class ConfirmingProvider : public PlatformProviderStub {
 public:
  // Stands for the user: it records the question and gives the answer set beforehand. The
  // expectations hold for every question asked in these tests: a warning whose default button is
  // No.
  bool Confirm(const std::string& text, bool accessible, bool warning, bool defaultNo) override {
    asked.push_back(text);
    EXPECT_FALSE(accessible);
    EXPECT_TRUE(warning);
    EXPECT_TRUE(defaultNo);
    return answer;
  }
  bool answer = false;
  std::vector<std::string> asked;
};

class SettingsTest : public PlatformFixture {
 protected:
  void SetUp() override {
    PlatformFixture::SetUp();
    TMRVP_SetClock(&clock_);
    TMRVP_SetPlatformProvider(&provider_);
  }
  void TearDown() override {
    // provider_ is a member of the test, so the pointer to it is withdrawn while the object still
    // exists.
    TMRVP_SetPlatformProvider(nullptr);
    PlatformFixture::TearDown();
  }
  SteppingClock clock_;
  ConfirmingProvider provider_;
};

TEST_F(SettingsTest, RunningThreadsAreNamedAndCounted) {
  std::string first, second, named = "GetSchoolsThread";
  // The list belongs to the whole process, so every count is compared with this starting value,
  // not with zero.
  size_t before = TMRVU_RunningThreadsList::Count();
  // An empty string is filled with a generated name, numbered in sequence: after "thread_4" comes
  // "thread_5". A name that is already set is kept.
  TMRVU_RunningThreadsList::Add(first);
  TMRVU_RunningThreadsList::Add(second);
  ASSERT_EQ(first.rfind("thread_", 0), 0u);
  EXPECT_EQ(second, "thread_" + std::to_string(std::stoi(first.substr(7)) + 1));
  EXPECT_EQ(TMRVU_RunningThreadsList::Add(named), before + 3);
  EXPECT_EQ(named, "GetSchoolsThread");
  {
    // The same name may be listed more than once. Remove takes out one entry, from four above the
    // start to three, and the guard takes out the other at the end of its scope, leaving two.
    TMRVU_RunningThreadGuard again("GetSchoolsThread");
    EXPECT_EQ(TMRVU_RunningThreadsList::Count(), before + 4);
    EXPECT_EQ(TMRVU_RunningThreadsList::Remove("GetSchoolsThread"), before + 3);
  }
  EXPECT_EQ(TMRVU_RunningThreadsList::Count(), before + 2);
  // Removing an unknown name changes nothing and returns the current count.
  EXPECT_EQ(TMRVU_RunningThreadsList::Remove("not listed"), before + 2);
  TMRVU_RunningThreadsList::Remove(first);
  TMRVU_RunningThreadsList::Remove(second);
  EXPECT_EQ(TMRVU_RunningThreadsList::Count(), before);
}

TEST_F(SettingsTest, ShutdownWaitsForThreadsThenAsksTheUser) {
  // A thread that ends during the third second: closing goes on without a question.
  auto worker = std::make_unique<TMRVU_RunningThreadGuard>("SyncThread");
  clock_.onWait = [&](int n) {
    if (n == 3) worker.reset();
  };
  // True means that closing may go on. The guard's destructor takes the thread off the list during
  // the third one-second wait, so no fourth wait follows.
  EXPECT_TRUE(CheckForRunningThreadsOnShutdown(false));
  EXPECT_EQ(clock_.waits, 3);
  EXPECT_TRUE(provider_.asked.empty());

  // One that never ends: five seconds, then the warning.
  clock_.onWait = nullptr;
  clock_.waits = 0;
  // This guard lives to the end of the test, so each check below finds one thread still running.
  TMRVU_RunningThreadGuard stuck("DownloadThread");
  // The provider answers no, so closing is called off after the five waits.
  EXPECT_FALSE(CheckForRunningThreadsOnShutdown(false));
  EXPECT_EQ(clock_.waits, 5);
  ASSERT_EQ(provider_.asked.size(), 1u);
  EXPECT_EQ(provider_.asked[0],
            "Your Tallmark Quillo is still synchronizing to your online eBooks Library.\nClosing "
            "the application will interrupt this process and you may lose your information.\n"
            "Do you still want to continue?");
  provider_.answer = true;
  EXPECT_TRUE(CheckForRunningThreadsOnShutdown(false));

  // Forced: 25 seconds and no question.
  clock_.waits = 0;
  provider_.asked.clear();
  EXPECT_TRUE(CheckForRunningThreadsOnShutdown(true));
  EXPECT_EQ(clock_.waits, 25);
  EXPECT_TRUE(provider_.asked.empty());

  // Nobody to ask: the window stays open.
  TMRVP_SetPlatformProvider(nullptr);
  EXPECT_FALSE(CheckForRunningThreadsOnShutdown(false));
}

// A number at the start is read and the text after it is ignored, so "12px" gives 12; leading
// spaces are skipped. A missing or empty value, or one that does not start with a number, gives
// the default, 7 here.
TEST_F(SettingsTest, TypedAndListSettings) {
  struct Case {
    const char* stored;  // null: missing
    int32_t answer;
  } cases[] = {{"12px", 12}, {"-5", -5}, {"px12", 7}, {"", 7}, {nullptr, 7}, {" 3", 3}};
  for (const Case& c : cases) {
    // Erased first, so that the row with a null value finds no entry at all, not the one left by
    // the row before.
    client_.values.erase("width");
    if (c.stored) client_.values["width"] = {c.stored};
    EXPECT_EQ(TMRVU_GetTypedSetting("width", 7), c.answer) << (c.stored ? c.stored : "(none)");
  }
  TMRVU_SetTypedSetting("width", -42);
  EXPECT_EQ(client_.List("width"), std::vector<std::string>{"-42"});

  EXPECT_TRUE(TMRVU_AddToSettingList("dic", "colour", false));
  // Adding a value that is already listed succeeds without a second entry. The comparison is
  // exact, so "Colour" counts as a new one.
  EXPECT_TRUE(TMRVU_AddToSettingList("dic", "colour", false));
  EXPECT_TRUE(TMRVU_AddToSettingList("dic", "Colour", false));
  EXPECT_EQ(client_.List("dic"), (std::vector<std::string>{"colour", "Colour"}));
  std::vector<std::string> list;
  EXPECT_TRUE(TMRVU_GetStringListSetting("dic", list, false));
  EXPECT_EQ(list.size(), 2u);
  // A store that fails is reported as failed.
  client_.failWrites = true;
  EXPECT_FALSE(TMRVU_AddToSettingList("dic", "grey", false));
  // This value is already listed, so nothing has to be written and the call succeeds even while
  // writes fail.
  EXPECT_TRUE(TMRVU_AddToSettingList("dic", "colour", false));

  // Without client services a typed setting gives its default, while reading a list reports
  // failure.
  TMRVU_SetClientServices(nullptr);
  EXPECT_EQ(TMRVU_GetTypedSetting("width", 9), 9);
  EXPECT_FALSE(TMRVU_GetStringListSetting("dic", list, false));
}

// The settings file on a disk that filled: a change is refused, not half written, and the file
// keeps what it held; with room again the change is made.
TEST_F(SettingsTest, AFullDiskRefusesAChangeAndKeepsTheFile) {
  const std::string path = TMRVP::SettingsFilePath();
  ASSERT_NE(path, "");
  const std::string folder = std::filesystem::path(path).parent_path().string() + "/";
  // A small file system of 256 KB is mounted over the settings folder. Where that is not possible
  // the test is skipped, not failed.
  lumo::test::SmallDisk disk(folder, 256 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
  ASSERT_TRUE(TMRVP::WriteSetting("Software/Tallmark/Test", "colour", "blue"));
  disk.Fill();
  // The log lives elsewhere, as the program's does.
  const std::string log = home_.File("client.log");
  ASSERT_TRUE(TMUtil::Logger::Initialize(log.c_str(), TMUtil::kLogInfo, 1));
  // The value is 8 KB long, so it cannot fit on the disk that was just filled.
  EXPECT_FALSE(TMRVP::WriteSetting("Software/Tallmark/Test", "colour", std::string(8192, 'r')));
  // The logger is shut down before its file is read, so the message is there in full.
  TMUtil::Logger::Shutdown();
  EXPECT_NE(TempDir::Read(log).find(
                "The settings were not saved. The disk is full: there is no room left in " +
                folder + "."),
            std::string::npos)
      << TempDir::Read(log);
  EXPECT_EQ(TMRVP::ReadSetting("Software/Tallmark/Test", "colour").value_or("none"), "blue");
  // No unfinished new file may stay behind after the refusal.
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));
  disk.Free();
  EXPECT_TRUE(TMRVP::WriteSetting("Software/Tallmark/Test", "colour", "red"));
  EXPECT_EQ(TMRVP::ReadSetting("Software/Tallmark/Test", "colour").value_or("none"), "red");
}

TEST_F(SettingsTest, PreparingASignedInUserRetriesPendingDeletions) {
  std::string stale = home_.Write("stale/book.epub", "x");
  // The list of files that an earlier run could not delete.
  client_.values["dead"] = {stale};
  EXPECT_TRUE(TMRVU_PrepareSignedInUser().IsCode(kReturnCode_OK));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(client_.List("dead").empty());
  // The comparison is exact: identity comes before upgrades, and no other call is recorded.
  EXPECT_EQ(client_.calls, (std::vector<std::string>{"identity", "upgrades"}));
}

class SignOutTest : public SettingsTest {
 protected:
  // Puts one file of each kind in place that signing out has to remove: the database, its journal,
  // the indexer's copy, a log and an index.
  void Populate() {
    appData_ = TMRVU_GetAppDataFolder();
    std::ofstream(appData_ + "Cirrolink.db") << "library and credentials";
    std::ofstream(appData_ + "Cirrolink.db-journal") << "journal";
    std::ofstream(appData_ + "Cirrolink_ForIndexing.db") << "copy";
    std::ofstream(TMRVU_GetLogsFolder() + "TMClientLog.txt") << "log";
    std::ofstream(TMRVU_GetIndicesFolder() + "9781234567897-11.tmx") << "index";
  }
  // Lists folders as well as files, at every depth, relative to the data folder. The names are
  // sorted because the directory iterator promises no order.
  std::vector<std::string> Remaining() {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(appData_)) {
      names.push_back(fs::relative(e.path(), appData_).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string appData_;
};

TEST_F(SignOutTest, LeavesOnlyThePreviousInstallationsDatabase) {
  Populate();
  std::ofstream(appData_ + "ClientAPI.db") << "previous installation";
  DoSignOutAndDeleteAppDataFolder();
  EXPECT_EQ(client_.calls, std::vector<std::string>{"shutdown"});
  // The log and index folders have gone too, along with their files; only the earlier database
  // keeps the data folder in being.
  EXPECT_EQ(Remaining(), std::vector<std::string>{"ClientAPI.db"});
  EXPECT_EQ(TempDir::Read(appData_ + "ClientAPI.db"), "previous installation");
  EXPECT_FALSE(fs::exists(Home() + ".local/share/Tallmark/Pagewell.2.0"));

  Populate();
  // With no earlier database to keep, the data folder itself is removed.
  fs::remove(appData_ + "ClientAPI.db");
  DoSignOutAndDeleteAppDataFolder();
  EXPECT_FALSE(fs::exists(appData_));
}

TEST_F(SignOutTest, AFolderThatResistsDeletionKeepsNoDatabaseBehind) {
  Populate();
  // The remover is given paths without a trailing slash, so the slash is cut off here for the
  // comparison to match.
  std::string folder = appData_.substr(0, appData_.size() - 1);
  std::string renamed = appData_ + "Cirrolink.db.signedout";
  bool locked = true;
  // The folder as a whole cannot go, and the renamed database is held open for a while.
  TMRVP_SetTreeRemover([&](const std::string& path) {
    if (path == folder || (locked && path == renamed)) return false;
    std::error_code ec;
    fs::remove_all(path, ec);
    return !ec;
  });
  // When the whole folder cannot be removed, its contents go one by one. The database is renamed
  // first, so even if it cannot be deleted yet, none remains under its usual name.
  DoSignOutAndDeleteAppDataFolder();
  std::vector<std::string> left = Remaining();
  // The two folders are still there but empty, since the listing would show any file in them.
  EXPECT_EQ(left, (std::vector<std::string>{"Cirrolink.db.signedout", "indices", "logs"}));
  // The leftover is noted in the program's settings file, not in the client's values, and so is
  // still known after the client has shut down.
  EXPECT_EQ(TMRVP::ReadSettingList("Software/Tallmark", "dead"), std::vector<std::string>{renamed});

  // The next start retries it.
  locked = false;
  TMRVU_DeletePendingFiles();
  EXPECT_FALSE(fs::exists(renamed));
  EXPECT_TRUE(TMRVP::ReadSettingList("Software/Tallmark", "dead").empty());
}

class IndexerStatusTest : public PlatformFixture {};

TEST_F(IndexerStatusTest, TracksTheBookInProgressAndPassesEveryReportOn) {
  const std::string a = "9781111111111", b = "9782222222222";
  TMRVU_ProcessIndexerStatus(3, a + '\0');
  EXPECT_EQ(TMRVU_IndexerCurrentEan(), a);
  TMRVU_ProcessIndexerStatus(7, b + '\0');
  EXPECT_EQ(TMRVU_IndexerCurrentEan(), b);
  // Code 4 leaves no book current, although it names the first book and the last report named the
  // second.
  TMRVU_ProcessIndexerStatus(4, a + '\0');
  EXPECT_EQ(TMRVU_IndexerCurrentEan(), "");

  TMRVU_ProcessIndexerStatus(9, a + '\0');
  EXPECT_EQ(TMRVU_IndexerCurrentEan(), a);
  // Codes 5 and 6 tell of an indexer that was terminated. They add an error for the client, for
  // memory use and for a hang, and code 5 does not clear the current book.
  TMRVU_ProcessIndexerStatus(5, a + '\0');
  EXPECT_EQ(TMRVU_IndexerCurrentEan(), a);
  TMRVU_ProcessIndexerStatus(6, b + '\0');
  TMRVU_ProcessIndexerStatus(10, "");
  EXPECT_EQ(TMRVU_IndexerCurrentEan(), "");
  TMRVU_ProcessIndexerStatus(11, a + '\0');
  TMRVU_ProcessIndexerStatus(1, "");

  EXPECT_EQ(client_.errors,
            (std::vector<std::string>{
                "Category:INDEXER, Action:, Message:Indexer was hard-terminated while processing "
                "EAN " +
                    a + " (excessive memory use) @TMRVU_ProcessIndexerStatus",
                "Category:INDEXER, Action:, Message:Indexer was hard-terminated while processing "
                "EAN " +
                    b + " (hang) @TMRVU_ProcessIndexerStatus"}));
  // All nine reports reach the client in the order they came, with the closing zero byte cut off.
  EXPECT_EQ(client_.events, (std::vector<std::string>{"3:" + a, "7:" + b, "4:" + a, "9:" + a,
                                                      "5:" + a, "6:" + b, "10:", "11:" + a, "1:"}));
}

TEST_F(IndexerStatusTest, OnlyEansAreRemembered) {
  const std::string a = "9781111111111";
  // Refused in turn: a path, 5000 digits, eleven digits, and thirteen digits with a letter after
  // them. The explicit lengths keep the zero byte inside the strings. None of these may become the
  // current book.
  for (const std::string& bytes : {std::string("../../etc\0", 10), std::string(5000, '7'),
                                   std::string("97811111111\0", 12), a + "X" + '\0'}) {
    TMRVU_ProcessIndexerStatus(3, bytes);
    EXPECT_EQ(TMRVU_IndexerCurrentEan(), "") << bytes.size();
  }
  TMRVU_ProcessIndexerStatus(3, a);  // no terminator
  EXPECT_EQ(TMRVU_IndexerCurrentEan(), a);
  // A name of 64 characters is accepted as well. The text ends at the first zero byte, so "junk"
  // is ignored.
  TMRVU_ProcessIndexerStatus(3, std::string(64, 'c') + '\0' + "junk");
  EXPECT_EQ(TMRVU_IndexerCurrentEan(), std::string(64, 'c'));
}

TEST_F(IndexerStatusTest, ReportsArriveThroughTheChannelFromTheSameUserOnly) {
  TMRVP::ChannelEndpoint window;
  ASSERT_EQ(window.Open("MainWindow",
                        [](const TMRVP::ChannelMessage& m) {
                          // Only data messages with a code other than 0 are reports; everything
                          // else is just answered with 0.
                          if (m.kind == TMRVP::ChannelMessageKind::kData && m.code != 0) {
                            TMRVU_ProcessIndexerStatus(m.code, m.bytes);
                          }
                          return 0;
                        }),
            TMRVP::ChannelEndpoint::OpenResult::kOpened);
  const std::string ean = "9781111111111";
  EXPECT_EQ(TMRVP::SendChannelMessage("MainWindow", 3, ean + '\0'),
            TMRVP::ChannelSendResult::kDelivered);
  // The handler has run by the time the message counts as delivered, so the result can be read at
  // once.
  EXPECT_EQ(TMRVU_IndexerCurrentEan(), ean);
  // This check turns away the test's own user, which stands in for a message from a different one.
  // Code 4 would have cleared the current book, so its staying shows that the handler was not
  // reached.
  window.SetPeerCheck([](const TMRVP::ChannelPeer& peer) { return peer.uid != geteuid(); });
  EXPECT_EQ(TMRVP::SendChannelMessage("MainWindow", 4, ean + '\0'),
            TMRVP::ChannelSendResult::kRefused);
  EXPECT_EQ(TMRVU_IndexerCurrentEan(), ean);
  window.Close();
  EXPECT_EQ(client_.events, std::vector<std::string>{"3:" + ean});
}

}  // namespace
}  // namespace lumo::test
