/*
 * Checks, from lists of item kinds alone, whether a context menu is shown and which items are
 * taken out of it first.
 */
#include <gtest/gtest.h>

#include "shell/core/ContextMenu.h"

namespace lumo::shell {
namespace {

using K = MenuItemKind;

TEST(ContextMenu, ReloadAndInspectGoWithTheSeparatorTheyLeaveAtTheEnd) {
  struct Case {
    std::vector<K> items;
    bool show;
    // Indices into items, highest first: removing 2 and then 1 shifts no item still to be removed.
    std::vector<size_t> remove;
  } cases[] = {
      {{K::kReload, K::kInspect}, false, {}},
      {{K::kSeparator, K::kInspect}, false, {}},
      {{K::kOther, K::kSeparator, K::kInspect}, true, {2, 1}},
      {{K::kOther, K::kReload, K::kOther}, true, {1}},
      {{K::kOther, K::kSeparator}, true, {}},  // shown unchanged
      {{K::kOther, K::kOther}, true, {}},
  };
  for (const auto& c : cases) {
    MenuTrim trim = TrimContextMenu(c.items);
    EXPECT_EQ(trim.show, c.show);
    EXPECT_EQ(trim.remove, c.remove);
  }
}

}  // namespace
}  // namespace lumo::shell
