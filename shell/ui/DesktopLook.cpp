/*
 * Asks GTK and GDK for the desktop's settings, starting from a struct whose defaults stand
 * wherever the theme, the settings or the display give nothing, and then copies the result into
 * the start-up data.
 */
#include "shell/ui/DesktopLook.h"

#include <cmath>

namespace lumo::shell {
namespace {

uint32_t Channel(double value) {
  return static_cast<uint32_t>(std::lround(std::fmin(1.0, std::fmax(0.0, value)) * 255.0));
}

}  // namespace

DesktopLook ReadDesktopLook() {
  DesktopLook look;
  // Selected text in an entry shows the theme's selection colour.
  GtkWidget* entry = gtk_entry_new();
  // A new widget's reference is floating; sinking it gives this function a real one, which the
  // unref below ends.
  g_object_ref_sink(entry);
  GtkStyleContext* style = gtk_widget_get_style_context(entry);
  GdkRGBA colour{};
  if (gtk_style_context_lookup_color(style, "theme_selected_bg_color", &colour)) {
    look.hasHighlight = true;
    // Red goes in the low byte: 0.2, 0.4 and 0.6 become 51, 102 and 153, hence 0x00996633.
    look.highlightBgr =
        Channel(colour.red) | Channel(colour.green) << 8 | Channel(colour.blue) << 16;
  }
  g_object_unref(entry);
  if (GtkSettings* settings = gtk_settings_get_default()) {
    gint ms = 0;
    g_object_get(settings, "gtk-double-click-time", &ms, nullptr);
    if (ms > 0) look.doubleClickMs = ms;
  }
  if (GdkDisplay* display = gdk_display_get_default()) {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    look.touchScreen = seat && (gdk_seat_get_capabilities(seat) & GDK_SEAT_CAPABILITY_TOUCH) != 0;
  }
  return look;
}

void AddDesktopLook(msg::InitData& data, const DesktopLook& look) {
  // Without a theme colour the field keeps what it already held.
  if (look.hasHighlight) data.highlightColour = look.highlightBgr;
  data.doubleClickTime = look.doubleClickMs;
  data.touchScreen = look.touchScreen;
}

}  // namespace lumo::shell
