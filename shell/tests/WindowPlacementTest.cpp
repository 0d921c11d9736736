/*
 * Checks how a saved window rectangle is fitted into the work area, stored per orientation and
 * read back, and how a text file is read up to its first zero byte. The placement test uses a map
 * in memory as its store.
 */
#include "shell/core/WindowPlacement.h"

#include <gtest/gtest.h>

#include <map>

#include "testsupport/TempDir.h"

namespace lumo::shell {
namespace {

// The two functions from Store() capture this object, so it must outlive them and stay where it
// is.
struct MemoryStore {
  std::map<std::string, int> values;
  PlacementStore Store() {
    return {[this](const std::string& k, int d) {
              auto it = values.find(k);
              return it == values.end() ? d : it->second;
            },
            [this](const std::string& k, int v) { values[k] = v; }};
  }
};

TEST(WindowPlacementTest, FitTable) {
  const PlacementRect work{0, 0, 1280, 1024};
  struct Case {
    PlacementRect in, out;
  } cases[] = {
      {{100, 50, 2100, 1550}, {0, 0, 1280, 1024}},       // too big: the work area exactly
      {{-200, 100, 600, 700}, {0, 100, 800, 700}},       // left overhang moved in, width kept
      {{900, 600, 1500, 1100}, {680, 524, 1280, 1024}},  // right and bottom overhang
      {{10, 20, 300, 400}, {10, 20, 300, 400}},
  };
  for (const Case& c : cases) EXPECT_EQ(FitIntoWorkArea(c.in, work), c.out);
}

TEST(WindowPlacementTest, OrientationsAreKeptApart) {
  MemoryStore mem;
  PlacementStore store = mem.Store();
  PlacementRect rect;
  int show = 0;
  EXPECT_FALSE(RestoreWindowPlacement(store, true, {0, 0, 1280, 1024}, rect, show));
  SaveWindowPlacement(store, {10, 20, 810, 620}, true, kShowMaximized);
  EXPECT_FALSE(RestoreWindowPlacement(store, false, {0, 0, 1024, 1280}, rect, show));
  ASSERT_TRUE(RestoreWindowPlacement(store, true, {0, 0, 1280, 1024}, rect, show));
  EXPECT_EQ(rect, (PlacementRect{10, 20, 810, 620}));
  EXPECT_EQ(show, kShowMaximized);
}

TEST(WindowPlacementTest, ReadWholeFileStopsAtZeroByte) {
  lumo::test::TempDir dir;
  // The explicit length of 10 keeps the zero byte and "rest" in the string; without it the literal
  // would end at "agree".
  EXPECT_EQ(ReadWholeFile(dir.Write("a.txt", std::string("agree\0rest", 10))), "agree");
  EXPECT_EQ(ReadWholeFile(dir.File("missing.txt")), "");
}

}  // namespace
}  // namespace lumo::shell
