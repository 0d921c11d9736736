#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "shell/core/SingleInstance.h"
#include "testsupport/FakeClock.h"
#include "testsupport/TempDir.h"

namespace lumo::shell {
namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1); }
  lumo::test::TempDir dir_;
  lumo::test::FakeClock clock_;
};

TEST_F(SingleInstanceTest, TheSecondStartHandsItsCommandLineOverAtOnce) {
  std::mutex m;
  std::string received;
  TMRVP::ChannelEndpoint first;
  auto handler = [&](const TMRVP::ChannelMessage& message) {
    std::lock_guard<std::mutex> g(m);
    received = message.bytes;
    return 0;
  };
  ASSERT_EQ(CheckSingleInstance(first, "{ABC}", "", handler, clock_), InstanceResult::kFirst);
  TMRVP::ChannelEndpoint second;
  auto before = clock_.Elapsed();
  EXPECT_EQ(CheckSingleInstance(second, "{ABC}", "sendto: /b/x.epub", handler, clock_),
            InstanceResult::kHandedOver);
  // An owner that answers is not waited for.
  EXPECT_EQ(clock_.Elapsed() - before, std::chrono::milliseconds(0));
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(received, std::string("sendto: /b/x.epub", 17) + '\0');
}

// Runs an action at the n-th wait, so the owner goes away while the new start is retrying,
// at the same point on every run.
class ActingClock : public lumo::Clock {
 public:
  ActingClock(lumo::test::FakeClock& inner, int at, std::function<void()> action)
      : inner_(inner), at_(at), action_(std::move(action)) {}
  TimePoint Now() override { return inner_.Now(); }
  std::chrono::system_clock::time_point WallNow() override { return inner_.WallNow(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline, const std::function<bool()>& pred) override {
    if (++waits_ == at_ && action_) action_();
    return inner_.WaitUntil(lock, cv, deadline, pred);
  }

 private:
  lumo::test::FakeClock& inner_;
  int at_;
  std::function<void()> action_;
  int waits_ = 0;
};

// A long link is carried whole; one longer than a message carries is not cut (a cut import
// list would import something else): the running program is told, and the start says so.
TEST_F(SingleInstanceTest, ALongLinkIsCarriedWholeAndOneTooLongIsReportedToTheRunningProgram) {
  std::mutex m;
  std::vector<std::string> received;
  TMRVP::ChannelEndpoint first;
  auto handler = [&](const TMRVP::ChannelMessage& message) {
    std::lock_guard<std::mutex> g(m);
    received.push_back(message.bytes);
    return 0;
  };
  ASSERT_EQ(CheckSingleInstance(first, "{ABC}", "", handler, clock_), InstanceResult::kFirst);
  const std::string longLink = "tmbook:search?q=" + std::string(100000, 'k');
  TMRVP::ChannelEndpoint second;
  EXPECT_EQ(CheckSingleInstance(second, "{ABC}", longLink, handler, clock_),
            InstanceResult::kHandedOver);
  const std::string tooLong = "tmbook:import?file=" + std::string(TMRVP::kChannelMaxPayload, 'f');
  TMRVP::ChannelEndpoint third;
  EXPECT_EQ(CheckSingleInstance(third, "{ABC}", tooLong, handler, clock_),
            InstanceResult::kTooLong);
  std::lock_guard<std::mutex> g(m);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], longLink + '\0');
  EXPECT_EQ(received[1],
            std::string(kTooLongLink) + "&length=" + std::to_string(tooLong.size()) + '\0');
}

TEST_F(SingleInstanceTest, AnOwnerThatGoesAwayLetsTheNewStartRunWithItsCommandLine) {
  auto first = std::make_unique<TMRVP::ChannelEndpoint>();
  ASSERT_EQ(CheckSingleInstance(*first, "{ABC}", "", nullptr, clock_), InstanceResult::kFirst);
  // The owner is ending: it takes no more messages (its socket is gone) but still holds the
  // name, which it gives up after the new start has begun retrying.
  ASSERT_EQ(unlink((TMRVP::ChannelFolder() + "{ABC}.sock").c_str()), 0);
  ActingClock clock(clock_, 5, [&] { first->Close(); });
  TMRVP::ChannelEndpoint second;
  EXPECT_EQ(CheckSingleInstance(second, "{ABC}", "tmbook:x", nullptr, clock),
            InstanceResult::kFirst);
  EXPECT_TRUE(second.IsOpen());
}

}  // namespace
}  // namespace lumo::shell
