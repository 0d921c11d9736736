// What the web process cannot ask the desktop itself: the theme's selection colour, the
// double-click interval and whether a touch screen is attached, read once in the UI process and
// handed over with the extension's initialization data.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>

#include "shell/core/ShellMessages.h"

namespace lumo::shell {

struct DesktopLook {
  bool hasHighlight = false;
  uint32_t highlightBgr = 0;  // 0x00BBGGRR
  int doubleClickMs = 400;
  bool touchScreen = false;
};

DesktopLook ReadDesktopLook();
// Adds the look to the extension's initialization data.
void AddDesktopLook(msg::InitData& data, const DesktopLook& look);

}  // namespace lumo::shell
