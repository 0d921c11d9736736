#include "shell/ui/MainWindow.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundation/Config.h"
#include "platform/SettingsFile.h"
#include "shell/core/ShellHelpers.h"
#include "shell/core/ShellMessages.h"
#include "shell/core/ShellPaths.h"
#include "shell/core/SpellChecker.h"
#include "shell/ui/CoreLink.h"
#include "shell/ui/PictureLoads.h"
#include "shell/ui/UpdateUi.h"
#include "shell/ui/WebViewHooks.h"
#include "shell/ui/WindowKeeping.h"

namespace lumo::shell {
namespace {

// The clipboard takes the text only when it can own the selection; the answer says whether it did.
bool SetClipboardText(const std::string& text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  int count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  auto* kept = new std::string(text);
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  const gboolean owned = gtk_clipboard_set_with_data(
      clipboard, targets, static_cast<guint>(count),
      [](GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
        const auto* value = static_cast<const std::string*>(data);
        gtk_selection_data_set_text(selection, value->c_str(), static_cast<gint>(value->size()));
      },
      [](GtkClipboard*, gpointer data) { delete static_cast<std::string*>(data); }, kept);
  gtk_target_table_free(targets, count);
  if (!owned) {
    delete kept;
    return false;
  }
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return true;
}

// The web inspector only for developers: the setting "DeveloperExtras" = 1 under
// "Software/Tallmark/LumoStudy" in the user's settings file; off by default.
bool DeveloperExtrasWanted() {
  auto value = TMRVP::ReadSettingNumber("Software/Tallmark/LumoStudy", "DeveloperExtras");
  return value && *value == 1;
}

}  // namespace

GdkRectangle WorkArea() {
  GdkRectangle area{0, 0, 0, 0};
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

MainWindow::MainWindow(const StartSettings& start, WindowState& window)
    : start_(start), window_(window) {}

void MainWindow::BringToFront() {
  if (window_.window && window_.windowShown) gtk_window_present(GTK_WINDOW(window_.window));
}

void MainWindow::SaveAndHide() {
  if (!window_.window) return;
  GdkRectangle area = WorkArea();
  SaveMainWindow(GTK_WINDOW(window_.window), IsLandscapeScreen(area.width, area.height));
  gtk_widget_hide(window_.window);
}

void MainWindow::NotifyOrientation() {
  GdkRectangle area = WorkArea();
  int landscape = IsLandscapeScreen(area.width, area.height) ? 1 : 0;
  window_.lastLandscape = landscape;
  link_->SendToPage(msg::Orientation{landscape});
}

// A display change that turns the screen tells the page; one that keeps it tells nothing.
void MainWindow::OnMonitorsChanged() {
  GdkRectangle area = WorkArea();
  int landscape = IsLandscapeScreen(area.width, area.height) ? 1 : 0;
  if (landscape == window_.lastLandscape) return;
  bool wasLandscape = window_.lastLandscape != 0;
  window_.lastLandscape = landscape;
  ApplyMinimumSize();
  // Each orientation has its own placement; without one the window takes its minimum, centred.
  if (window_.window &&
      !SwitchOrientation(GTK_WINDOW(window_.window), wasLandscape, landscape != 0)) {
    int width = 0, height = 0;
    gtk_window_get_default_size(GTK_WINDOW(window_.window), &width, &height);
    gtk_window_resize(GTK_WINDOW(window_.window), width, height);
    gtk_window_move(GTK_WINDOW(window_.window), area.x + (area.width - width) / 2,
                    area.y + (area.height - height) / 2);
  }
  NotifyOrientation();
}

bool MainWindow::Show() {
  if (window_.windowShown) return false;
  window_.windowShown = true;
  Log("Main frame: showing the window");
  gtk_widget_show_all(window_.window);
  std::string url = MakeStartPageUrl("HTML/" + start_.startPage, start_.programFolder);
  Log("Web view: loading " + url);
  webkit_web_view_load_uri(window_.view, url.c_str());
  return true;
}

// A touch screen's keyboard opens where the input method is told the caret is.
void MainWindow::ShowEditCaret(int x, int y, bool shown) {
  WebKitInputMethodContext* im =
      window_.view ? webkit_web_view_get_input_method_context(window_.view) : nullptr;
  Log(shown ? "Edit caret at " + std::to_string(x) + "," + std::to_string(y)
            : std::string("Edit caret removed"));
  if (!im) return;
  if (shown) {
    webkit_input_method_context_notify_focus_in(im);
    webkit_input_method_context_notify_cursor_area(im, x, y, 1, 1);
  } else {
    webkit_input_method_context_notify_focus_out(im);
  }
}

bool MainWindow::AnswerWindowRequest(const std::string& kind, const std::string& text,
                                     std::string& answer) {
  auto answered = [&answer](bool done) {
    answer = done ? "1" : "0";
    return true;
  };
  if (kind == "clipboard") return answered(SetClipboardText(text));
  if (kind == "frame-title") {
    if (!window_.window) return answered(false);
    // The caption the window keeps at close.
    SetCaptionText(GTK_WINDOW(window_.window), text);
    return answered(true);
  }
  if (kind == "frame-colors") {
    if (!window_.window) return answered(false);
    std::vector<uint32_t> colours;
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      colours.push_back(
          static_cast<uint32_t>(strtoul(text.substr(start, end - start).c_str(), nullptr, 10)));
      start = end + 1;
    }
    SetFrameColours(colours);
    return answered(true);
  }
  // An empty text asks; "1" or "0" sets, and the answer is the setting afterwards.
  if (kind == "tabs-to-links") {
    WebKitSettings* settings = window_.view ? webkit_web_view_get_settings(window_.view) : nullptr;
    if (!settings) return answered(false);
    if (text == "1" || text == "0") webkit_settings_set_enable_tabs_to_links(settings, text == "1");
    return answered(webkit_settings_get_enable_tabs_to_links(settings));
  }
  return false;
}

void MainWindow::OnWindowState(GdkEventWindowState* event) {
  bool on = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (on != window_.fullScreen) {
    window_.fullScreen = on;
    link_->SendToPage(msg::FullScreenState{on});
  }
}

// The window is never smaller than min(configured minimum, work area) of its orientation;
// on a small screen it is always maximised.
void MainWindow::ApplyMinimumSize() {
  const auto& config = TMRVU_Config();
  GdkRectangle area = WorkArea();
  bool landscape = IsLandscapeScreen(area.width, area.height);
  int width = landscape ? config.landscapeWidthMinimum : config.portraitWidthMinimum;
  int height = landscape ? config.landscapeHeightMinimum : config.portraitHeightMinimum;
  if (area.width > 0) width = std::min(width, area.width);
  if (area.height > 0) height = std::min(height, area.height);
  GdkGeometry hints{};
  hints.min_width = width;
  hints.min_height = height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_default_size(GTK_WINDOW(window_.window), width, height);
  if ((area.width > 0 && area.width <= 600) || (area.height > 0 && area.height <= 600)) {
    gtk_window_maximize(GTK_WINDOW(window_.window));
  }
}

// The page's fields are checked by WebKit through Enchant, pointed at the program's US English
// dictionary and at the personal word list the core keeps in step with the learned words.
// Enchant reads its folder when WebKit first asks it, so this runs before the languages are set.
void MainWindow::SetUpSpelling(WebKitWebContext* context) {
  if (!PrepareEnchant(start_.programFolder + "Dictionaries/", EnchantConfigFolder())) {
    Log("Spelling: no en_US dictionary in the program folder; Enchant keeps its own");
  }
  const char* const languages[] = {"en_US", nullptr};
  webkit_web_context_set_spell_checking_languages(context, languages);
  webkit_web_context_set_spell_checking_enabled(context, TRUE);
}

void MainWindow::CreateViewHidden(CoreLink& link, WebViewHooks& hooks) {
  link_ = &link;
  window_.context = webkit_web_context_new();
  SetUpSpelling(window_.context);
  // No page cache: a reload must start a fresh generation in the core.
  webkit_web_context_set_cache_model(window_.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  link.WatchContext(window_.context);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, DeveloperExtrasWanted());
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_object_set(settings, "enable-page-cache", FALSE, nullptr);
  // Pages are drawn in software: the program must work where no GL is at hand.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // 2D canvas acceleration crashed the web process here.
  webkit_settings_set_enable_accelerated_2d_canvas(settings, FALSE);
#pragma GCC diagnostic pop
  window_.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", window_.context,
                                              "settings", settings, nullptr));
  g_object_unref(settings);
  hooks.WatchView(window_.view);
  WatchPictureLoads(window_.view);

  window_.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window_.window), GTK_WIDGET(window_.view));
  ApplyMinimumSize();
  TrackMainWindow(GTK_WINDOW(window_.window));
  GdkRectangle area = WorkArea();
  if (!RestoreMainWindow(GTK_WINDOW(window_.window), start_.title,
                         IsLandscapeScreen(area.width, area.height))) {
    gtk_window_set_position(GTK_WINDOW(window_.window), GTK_WIN_POS_CENTER);
  }
  g_signal_connect(window_.window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) {
                     static_cast<MainWindow*>(self)->link_->OnClose(0, 0);
                     return TRUE;
                   }),
                   this);
  InitFrameColours(window_.window);
  StartAutomaticUpdateChecks(GTK_WINDOW(window_.window), start_.title,
                             [&link] { link.OnClose(1, 0); });
  g_signal_connect(window_.window, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer self) {
                     static_cast<MainWindow*>(self)->OnWindowState(event);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(gtk_widget_get_screen(window_.window), "monitors-changed",
                   G_CALLBACK(+[](GdkScreen*, gpointer self) {
                     static_cast<MainWindow*>(self)->OnMonitorsChanged();
                   }),
                   this);
  gtk_widget_realize(window_.window);
}

void MainWindow::Destroy() {
  if (window_.window) gtk_widget_destroy(window_.window);
  window_.window = nullptr;
  window_.view = nullptr;
  if (window_.context) g_object_unref(window_.context);
  window_.context = nullptr;
}

}  // namespace lumo::shell
