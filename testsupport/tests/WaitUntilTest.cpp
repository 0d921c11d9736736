// The bounded wait: it sees another thread's change, and a timeout names what it waited for.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testsupport/WaitUntil.h"

namespace lumo::test {
namespace {

TEST(WaitUntil, SeesAnotherThreadsChangeAndNamesWhatItWaitedForOnATimeout) {
  std::atomic<bool> ready{false};
  std::thread setter([&] { ready = true; });
  EXPECT_TRUE(WaitUntil([&] { return ready.load(); }, std::chrono::seconds(10), "the setter"));
  setter.join();

  const ::testing::AssertionResult never =
      WaitUntil([] { return false; }, std::chrono::milliseconds(20), "a flag nobody sets");
  EXPECT_FALSE(never);
  EXPECT_STREQ(never.message(), "waited 20 ms for a flag nobody sets");
}

}  // namespace
}  // namespace lumo::test
