// Trimming the page's context menu when the web inspector is not installed: the reload and
// inspect entries go, and a separator left at the end goes with them.
#pragma once

#include <cstddef>
#include <vector>

namespace lumo::shell {

enum class MenuItemKind { kSeparator, kReload, kInspect, kOther };

struct MenuTrim {
  bool show = true;            // false when nothing but removed entries and separators is left
  std::vector<size_t> remove;  // positions to remove, highest first
};

MenuTrim TrimContextMenu(const std::vector<MenuItemKind>& items);

}  // namespace lumo::shell
