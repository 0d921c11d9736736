// A bounded wait for something another thread or process makes true. The limit is real time and
// only guards against a hang; the tests' own times still come from the injected clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace lumo::test {

// Polls `condition` until it holds or `limit` has passed. On a timeout the failure says what was
// awaited and for how long: use as ASSERT_TRUE(WaitUntil(...)) or EXPECT_TRUE(...).
::testing::AssertionResult WaitUntil(const std::function<bool()>& condition,
                                     std::chrono::milliseconds limit, const std::string& what);

}  // namespace lumo::test
