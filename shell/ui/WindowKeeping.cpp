/*
 * Stores the window's rectangle, show state and caption as settings and puts them back at the next
 * start. Signal handlers keep g_kept up to date while the window runs, so a maximised or
 * full-screen window still has its last normal rectangle to save. Restoring fills the same record
 * before it moves the window. The process has one such record, so these functions serve a single
 * window, and TrackMainWindow has to be called for the maximised and full-screen flags to follow
 * it.
 */
#include "shell/ui/WindowKeeping.h"

#include <cstdlib>
#include <optional>

#include "platform/SettingsFile.h"
#include "shell/core/WindowPlacement.h"

namespace lumo::shell {
namespace {

constexpr const char* kKey = "Software/Tallmark/Shell";

struct Kept {
  std::string caption;
  PlacementRect normal;  // the last normal place and size
  bool haveNormal = false;
  bool maximised = false;
  bool fullScreen = false;
};
Kept g_kept;

// Decimal text, as the core's typed settings keep them.
PlacementStore UiPlacementStore() {
  return {[](const std::string& name, int def) {
            auto text = TMRVP::ReadSetting(kKey, name);
            if (!text || text->empty()) return def;
            char* end = nullptr;
            long value = std::strtol(text->c_str(), &end, 10);
            // Text without a leading number gives the default; "12px" gives 12, as strtol stops at
            // the first other character.
            return end == text->c_str() ? def : static_cast<int>(value);
          },
          [](const std::string& name, int value) {
            TMRVP::WriteSetting(kKey, name, std::to_string(value));
          }};
}

PlacementRect WorkAreaOf(GtkWindow* window) {
  GdkRectangle area{0, 0, 0, 0};
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(window));
  GdkMonitor* monitor = nullptr;
  // An unrealised window has no GdkWindow yet, so the primary monitor stands in, then the first
  // one, as a display may name no primary. Without a monitor the area stays empty.
  if (display && own) monitor = gdk_display_get_monitor_at_window(display, own);
  if (!monitor && display) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return {area.x, area.y, area.x + area.width, area.y + area.height};
}

PlacementRect CurrentRect(GtkWindow* window) {
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(window, &x, &y);
  gtk_window_get_size(window, &width, &height);
  return {x, y, x + width, y + height};
}

gboolean OnConfigure(GtkWidget* widget, GdkEvent*, gpointer) {
  if (!g_kept.maximised && !g_kept.fullScreen) {
    g_kept.normal = CurrentRect(GTK_WINDOW(widget));
    g_kept.haveNormal = true;
  }
  return FALSE;
}

gboolean OnState(GtkWidget*, GdkEventWindowState* event, gpointer) {
  g_kept.maximised = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  g_kept.fullScreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

bool Restore(GtkWindow* window, bool landscape) {
  PlacementStore store = UiPlacementStore();
  PlacementRect rect;
  int show = kShowNormal;
  if (!RestoreWindowPlacement(store, landscape, WorkAreaOf(window), rect, show)) return false;
  // Recorded even when the window isn't moved below: OnConfigure ignores a maximised window, so a
  // later save would otherwise still hold the old rectangle.
  g_kept.normal = rect;
  g_kept.haveNormal = true;
  // A maximised window keeps its place; the rectangle is its normal one.
  if (!g_kept.maximised) {
    gtk_window_move(window, rect.left, rect.top);
    gtk_window_resize(window, rect.Width(), rect.Height());
  }
  if (show == kShowMaximized) gtk_window_maximize(window);
  return true;
}

}  // namespace

bool RestoreMainWindow(GtkWindow* window, const std::string& defaultCaption, bool landscape) {
  auto caption = TMRVP::ReadSetting(kKey, "captionText");
  SetCaptionText(window, caption && !caption->empty() ? *caption : defaultCaption);
  return Restore(window, landscape);
}

void TrackMainWindow(GtkWindow* window) {
  g_signal_connect(window, "configure-event", G_CALLBACK(OnConfigure), nullptr);
  g_signal_connect(window, "window-state-event", G_CALLBACK(OnState), nullptr);
}

void SetCaptionText(GtkWindow* window, const std::string& text) {
  g_kept.caption = text;
  gtk_window_set_title(window, text.c_str());
}

void SaveMainWindow(GtkWindow* window, bool landscape) {
  if (!g_kept.maximised && !g_kept.fullScreen) g_kept.normal = CurrentRect(window);
  PlacementStore store = UiPlacementStore();
  // Full screen wins over maximised: a window that is both is stored as normal.
  int show = g_kept.maximised && !g_kept.fullScreen ? kShowMaximized : kShowNormal;
  // An empty rectangle is not stored, so the earlier placement stays; the caption is written
  // either way.
  if (g_kept.normal.Width() > 0 && g_kept.normal.Height() > 0)
    SaveWindowPlacement(store, g_kept.normal, landscape, show);
  TMRVP::WriteSetting(kKey, "captionText", g_kept.caption);
}

bool SwitchOrientation(GtkWindow* window, bool oldLandscape, bool newLandscape) {
  // Saving comes first, because Restore overwrites g_kept.normal and the old orientation's
  // rectangle would be lost.
  SaveMainWindow(window, oldLandscape);
  return Restore(window, newLandscape);
}

}  // namespace lumo::shell
