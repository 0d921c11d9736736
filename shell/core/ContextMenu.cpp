/*
 * Picks the positions to drop from a page's context menu in one pass, remembering whether an
 * ordinary entry was met and whether a separator came after the last one.
 */
#include "shell/core/ContextMenu.h"

#include <algorithm>

namespace lumo::shell {

MenuTrim TrimContextMenu(const std::vector<MenuItemKind>& items) {
  MenuTrim trim;
  bool retained = false;
  bool trailingSeparator = false;
  for (size_t i = 0; i < items.size(); ++i) {
    switch (items[i]) {
      case MenuItemKind::kSeparator: trailingSeparator = true; break;
      case MenuItemKind::kReload:
      case MenuItemKind::kInspect: trim.remove.push_back(i); break;
      case MenuItemKind::kOther:
        retained = true;
        trailingSeparator = false;
        break;
    }
  }
  if (!retained) {
    trim.show = false;
    trim.remove.clear();
    return trim;
  }
  // With nothing removed, a trailing separator was there already and stays.
  if (!trim.remove.empty() && trailingSeparator) {
    // The last separator after the removals becomes the menu's last item: it goes too.
    for (size_t i = items.size(); i-- > 0;) {
      if (items[i] == MenuItemKind::kSeparator) {
        trim.remove.push_back(i);
        break;
      }
    }
  }
  // Removing from the end leaves the lower positions valid: other, separator, reload, inspect
  // gives 3, 2, 1.
  std::sort(trim.remove.rbegin(), trim.remove.rend());
  return trim;
}

}  // namespace lumo::shell
