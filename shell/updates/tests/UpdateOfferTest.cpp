/*
 * Drives the logic of the update dialog without a window, a network or a thread. A scripted model
 * plays the downloader, and a view records what the dialog would have shown. Timer ticks are
 * delivered by hand through OnTimer, so a test decides how many polls pass. The flow tests follow
 * an offer from OK or Cancel through its poll or wait timer to End, and count the calls of End so
 * that a second one would show.
 */
#include "shell/updates/UpdateOffer.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace lumo::shell {
namespace {

struct FakeModel : UpdateOfferModel {
  int downloadsStarted = 0;
  int pollsLeftRunning = 0;  // polls that still see the download running
  bool ready = false;
  int cancelRounds = 0;  // CancelAndWait calls that still report a thread
  int cancelCalls = 0;
  size_t threads = 0;
  void StartDownload() override { ++downloadsStarted; }
  // The count is used up by the calls: 2 answers true, true, then false, and stays false as it
  // goes below zero. CancelAndWait works the same way with cancelRounds.
  bool IsDownloadRunning(int) override { return pollsLeftRunning-- > 0; }
  bool IsSetupReady() override { return ready; }
  bool CancelAndWait(int) override {
    ++cancelCalls;
    return cancelRounds-- > 0;
  }
  int Progress() override { return 42; }
  size_t RunningThreads() override { return threads; }
};

struct FakeView : UpdateOfferView {
  // Holds the running timers with their intervals; an empty map means that nothing ticks any more.
  std::map<int, int> timers;
  bool okEnabled = true, progressShown = false, statusShown = false;
  int progress = -1;
  std::vector<std::string> statuses;
  std::vector<bool> retryAnswers;
  int retries = 0;
  int ends = 0;
  bool result = false;
  void SetTimer(int id, int ms) override { timers[id] = ms; }
  void KillTimer(int id) override { timers.erase(id); }
  void EnableOk(bool e) override { okEnabled = e; }
  void ShowProgress(bool s) override { progressShown = s; }
  void SetProgress(int p) override { progress = p; }
  void ShowStatus(bool s) override { statusShown = s; }
  void SetStatus(const std::string& t) override { statuses.push_back(t); }
  bool AskRetry() override {
    // Questions beyond the scripted answers are answered with no, so a retry loop ends by itself.
    bool a = retries < static_cast<int>(retryAnswers.size()) && retryAnswers[retries];
    ++retries;
    return a;
  }
  void End(bool ok) override {
    ++ends;
    result = ok;
  }
};

TEST(UpdateOffer, ButtonTextsAndMessage) {
  FakeModel m;
  FakeView v;
  // The first flag makes the offer a forced one, the second says that the setup is already there;
  // the third is true throughout these tests.
  UpdateOffer forced(m, v, {true, false, true});
  EXPECT_EQ(forced.OkText(), "Download");
  EXPECT_EQ(forced.CancelText(), "Quit");
  UpdateOffer normalReady(m, v, {false, true, true});
  EXPECT_EQ(normalReady.OkText(), "Install");
  EXPECT_EQ(normalReady.CancelText(), "Cancel");
  EXPECT_EQ(UpdateOffer::MessageText("R&D"), "R&&D");
}

TEST(UpdateOffer, DownloadPollsThenEndsOkWhenComplete) {
  FakeModel m;
  m.pollsLeftRunning = 2;
  m.ready = true;
  FakeView v;
  UpdateOffer offer(m, v, {false, false, true});
  offer.Start();
  offer.OnOk();
  EXPECT_FALSE(v.okEnabled);
  EXPECT_TRUE(v.progressShown);
  EXPECT_EQ(m.downloadsStarted, 1);
  // With two polls left running, ticks one and two see the download going on; the third sees it
  // over with the setup ready and ends the dialog.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(v.timers.count(UpdateOffer::kPollTimer), 1u);
    EXPECT_EQ(v.timers[UpdateOffer::kPollTimer], 250);
    offer.OnTimer(UpdateOffer::kPollTimer);
  }
  EXPECT_EQ(v.progress, 42);
  EXPECT_EQ(v.ends, 1);
  EXPECT_TRUE(v.result);
  EXPECT_TRUE(offer.downloaded());
}

TEST(UpdateOffer, FailedDownloadAsksToRetryAndRunsAgain) {
  FakeModel m;
  FakeView v;
  v.retryAnswers = {true, false};
  UpdateOffer offer(m, v, {false, false, true});
  offer.OnOk();
  // The model has no polls left and no setup ready, so the first tick already finds a download
  // that ended without a result.
  offer.OnTimer(UpdateOffer::kPollTimer);  // failed: retry
  EXPECT_EQ(m.downloadsStarted, 2);
  EXPECT_EQ(v.ends, 0);
  offer.OnTimer(UpdateOffer::kPollTimer);  // failed again: no
  EXPECT_EQ(v.ends, 1);
  EXPECT_FALSE(v.result);
  EXPECT_FALSE(offer.downloaded());
}

TEST(UpdateOffer, CancelEndsNormalOfferAtOnceButForcedWaitsForThreads) {
  {
    FakeModel m;
    m.threads = 2;
    m.cancelRounds = 3;
    FakeView v;
    UpdateOffer offer(m, v, {false, false, true});
    offer.OnCancel();
    // Three rounds still report a thread and the fourth does not. The normal offer then ends at
    // once, although RunningThreads still says 2.
    EXPECT_EQ(m.cancelCalls, 4);
    EXPECT_EQ(v.ends, 1);
    EXPECT_FALSE(v.result);
  }
  FakeModel m;
  m.threads = 1;
  FakeView v;
  UpdateOffer offer(m, v, {true, false, true});
  offer.OnCancel();
  // A forced offer stays open on Cancel while a thread runs, and ends on the first wait tick that
  // finds none.
  EXPECT_EQ(v.ends, 0);
  EXPECT_TRUE(v.statusShown);
  EXPECT_EQ(v.timers[UpdateOffer::kWaitTimer], 500);
  offer.OnTimer(UpdateOffer::kWaitTimer);
  EXPECT_EQ(v.statuses.back(), "Waiting to close the application");
  m.threads = 0;
  offer.OnTimer(UpdateOffer::kWaitTimer);
  EXPECT_EQ(v.ends, 1);
  EXPECT_FALSE(v.result);
}

TEST(UpdateOffer, AcceptedReadySetupAnimatesWhileThreadsRun) {
  FakeModel m;
  m.threads = 2;
  FakeView v;
  UpdateOffer offer(m, v, {false, true, true});
  offer.OnOk();
  // The dots go from none to three and start over, so the fifth tick shows the first text again.
  for (int i = 0; i < 5; ++i) offer.OnTimer(UpdateOffer::kWaitTimer);
  std::vector<std::string> expected = {
      "Waiting to install the update", "Waiting to install the update .",
      "Waiting to install the update . .", "Waiting to install the update . . .",
      "Waiting to install the update"};
  EXPECT_EQ(std::vector<std::string>(v.statuses.end() - 5, v.statuses.end()), expected);
  m.threads = 0;
  offer.OnTimer(UpdateOffer::kWaitTimer);
  EXPECT_EQ(v.ends, 1);
  // The model's ready flag stayed false: the result rests on the readiness given to the offer when
  // it was made.
  EXPECT_TRUE(v.result);
}

TEST(UpdateOffer, HangingWorkerThreadsDoNotHoldTheDialogForEver) {
  FakeModel m;
  m.threads = 1;
  m.cancelRounds = 1 << 30;  // an updater thread that never ends
  FakeView v;
  UpdateOffer offer(m, v, {true, false, true});
  offer.OnCancel();
  EXPECT_EQ(m.cancelCalls, UpdateOffer::kMaxCancelRounds);
  int ticks = 0;
  // The bound of 10000 lets the test fail instead of hanging if the dialog does not give up.
  while (v.ends == 0 && ticks < 10000) {
    offer.OnTimer(UpdateOffer::kWaitTimer);
    ++ticks;
  }
  EXPECT_EQ(v.ends, 1);
  // The offer waits through kMaxWaitTicks ticks and ends on the one after them.
  EXPECT_EQ(ticks, UpdateOffer::kMaxWaitTicks + 1);
  EXPECT_TRUE(v.timers.empty());
}

}  // namespace
}  // namespace lumo::shell
