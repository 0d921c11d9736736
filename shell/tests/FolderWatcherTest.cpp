/*
 * Runs a FolderWatcher on a manual clock, so that time passes for it only when a test advances it,
 * and polls ScanCount to learn when the watcher has caught up. The first test goes through the
 * first scan, a change, a further change and a quiet interval, and expects a single report at the
 * end. The second expects Stop to return although the clock never moves.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "shell/core/FolderWatcher.h"
#include "testsupport/FakeClock.h"
#include "testsupport/TempDir.h"

namespace lumo::shell {
namespace {

template <typename F>
bool WaitFor(F condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  return condition();
}

TEST(FolderWatcher, ABurstOfWritesGivesOneReportAfterAQuietInterval) {
  lumo::test::TempDir dir;
  lumo::test::FakeClock clock(lumo::test::FakeClock::Mode::kManual);
  FolderWatcher watcher(clock);
  std::mutex m;
  std::vector<std::pair<int32_t, std::string>> reports;
  watcher.Start(7, dir.path(), [&](int32_t id, const std::string& folder) {
    std::lock_guard<std::mutex> g(m);
    reports.emplace_back(id, folder);
  });
  auto count = [&] {
    std::lock_guard<std::mutex> g(m);
    return reports.size();
  };
  auto step = [&] {
    // The count is read before the clock moves; read afterwards, it could already include the new
    // scan and the wait would time out.
    uint64_t before = watcher.ScanCount();
    clock.Advance(FolderWatcher::kQuietInterval);
    ASSERT_TRUE(WaitFor([&] { return watcher.ScanCount() > before; }));
  };
  ASSERT_TRUE(WaitFor([&] { return watcher.ScanCount() == 1; }));
  step();
  EXPECT_EQ(count(), 0u);  // nothing changed
  for (int i = 0; i < 10; ++i) dir.Write("sub/book" + std::to_string(i) + ".epub", "x");
  step();  // the change is seen
  EXPECT_EQ(count(), 0u);
  dir.Write("sub/book3.epub", "longer");
  step();  // still changing
  EXPECT_EQ(count(), 0u);
  step();  // quiet for a whole interval
  ASSERT_EQ(count(), 1u);
  EXPECT_EQ(reports[0].first, 7);
  EXPECT_EQ(reports[0].second, dir.path());
  // A further quiet interval without changes must not repeat the report.
  step();
  EXPECT_EQ(count(), 1u);
  watcher.Stop();
}

TEST(FolderWatcher, AMissingFolderEndsTheWatchAtOnce) {
  lumo::test::FakeClock clock(lumo::test::FakeClock::Mode::kManual);
  FolderWatcher watcher(clock);
  watcher.Start(1, "/nonexistent/folder/", nullptr);
  watcher.Stop();  // returns without any clock step
  EXPECT_EQ(watcher.ScanCount(), 0u);
}

}  // namespace
}  // namespace lumo::shell
