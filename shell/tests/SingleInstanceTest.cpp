#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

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

TEST_F(SingleInstanceTest, TheSecondStartHandsItsCommandLineOverAfterTheRetries) {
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
  // 31 attempts, 100 ms apart.
  EXPECT_EQ(clock_.Elapsed() - before, std::chrono::milliseconds(3000));
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(received, std::string("sendto: /b/x.epub", 17) + '\0');
}

TEST_F(SingleInstanceTest, AnOwnerThatGoesAwayLetsTheNewStartRunWithItsCommandLine) {
  auto first = std::make_unique<TMRVP::ChannelEndpoint>();
  ASSERT_EQ(CheckSingleInstance(*first, "{ABC}", "", nullptr, clock_), InstanceResult::kFirst);
  // The owner is ending: its endpoint goes after the new start has begun retrying.
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    while (clock_.Elapsed() < std::chrono::milliseconds(500)) std::this_thread::yield();
    first->Close();
    closed = true;
  });
  TMRVP::ChannelEndpoint second;
  EXPECT_EQ(CheckSingleInstance(second, "{ABC}", "tmbook:x", nullptr, clock_),
            InstanceResult::kFirst);
  closer.join();
  EXPECT_TRUE(second.IsOpen());
}

}  // namespace
}  // namespace lumo::shell
