#include "testsupport/WaitUntil.h"

#include <thread>

namespace lumo::test {

::testing::AssertionResult WaitUntil(const std::function<bool()>& condition,
                                     std::chrono::milliseconds limit, const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A few yields answer quick hand-overs at once; after that a short sleep leaves the CPU to the
  // threads being waited for.
  for (int spins = 0;; ++spins) {
    if (condition()) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (spins < 100) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (condition()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "waited " << limit.count() << " ms for " << what;
}

}  // namespace lumo::test
