// LumoStudy's UI process: start-up order, single instance, the main frame window with its web
// view, the close protocol and the shutdown hand-shake with the core in the web process.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Config.h"
#include "foundation/EarlyLog.h"
#include "foundation/ReturnCode.h"
#include "platform/AppDataLayout.h"
#include "platform/CrashHandler.h"
#include "platform/MessageChannel.h"
#include "platform/Platform.h"
#include "platform/SettingsFile.h"
#include "platform/SystemInfo.h"
#include "port/System.h"
#include "shell/core/CommandLine.h"
#include "shell/core/ContextMenu.h"
#include "shell/core/ShellHelpers.h"
#include "shell/core/ShellMessages.h"
#include "shell/core/ShellPaths.h"
#include "shell/core/InstallRecords.h"
#include "shell/core/SingleInstance.h"
#include "shell/core/SpellChecker.h"
#include "shell/ui/AppState.h"
#include "shell/ui/DesktopLook.h"
#include "shell/ui/Dialogs.h"
#include "shell/ui/PictureLoads.h"
#include "shell/ui/UpdateUi.h"
#include "shell/ui/WindowKeeping.h"
#include "shell/updates/DialogTexts.h"

namespace lumo::shell {
namespace {

AppState g_app;

std::string MakeToken() {
  unsigned char bytes[16];
  lumo::port::RandomBytes(bytes, sizeof bytes);
  std::string token = "\x1b" "lumo-";
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token + ":";
}

void SendToPage(const char* name, GVariant* parameters, GAsyncReadyCallback callback = nullptr,
                gpointer data = nullptr) {
  if (!g_app.window.view) return;
  webkit_web_view_send_message_to_page(g_app.window.view, webkit_user_message_new(name, parameters),
                                       nullptr, callback, data);
}

void Quit() {
  if (g_app.core.loop && g_main_loop_is_running(g_app.core.loop)) g_main_loop_quit(g_app.core.loop);
}

GdkRectangle WorkArea();

// The core shuts down in the web process; the loop ends when it answers or after a bound.
gboolean OnShutdownTimeout(gpointer) {
  Log("Shutdown: no answer from the core in time");
  Quit();
  return G_SOURCE_REMOVE;
}

void OnShutdownReply(GObject* source, GAsyncResult* result, gpointer) {
  WebKitUserMessage* reply =
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  if (reply) g_object_unref(reply);
  Log("Shutdown: the core has stopped");
  Quit();
}

void BeginShutdown() {
  if (g_app.core.closing) return;
  g_app.core.closing = true;
  Log("Main frame: closing");
  if (g_app.window.window) {
    GdkRectangle area = WorkArea();
    SaveMainWindow(GTK_WINDOW(g_app.window.window), IsLandscapeScreen(area.width, area.height));
    gtk_widget_hide(g_app.window.window);
  }
  if (!g_app.core.coreStarted) {
    Quit();
    return;
  }
  SendToPage(msg::kShutdown, nullptr, OnShutdownReply, nullptr);
  g_timeout_add_seconds(10, OnShutdownTimeout, nullptr);
}

void OnAppCloseReply(GObject* source, GAsyncResult* result, gpointer data) {
  bool restart = GPOINTER_TO_INT(data) != 0;
  WebKitUserMessage* reply =
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  gboolean allowed = TRUE;
  if (reply) {
    GVariant* parameters = webkit_user_message_get_parameters(reply);
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
      g_variant_get(parameters, "(b)", &allowed);
    }
    g_object_unref(reply);
  }
  if (!allowed) {
    Log("Main frame: the page keeps the window open");
    return;
  }
  g_app.core.restartRequested = restart;
  BeginShutdown();
}

// (0, 0) from the user asks the page once; programmatic closes (1, x) skip that question.
void OnClose(int wParam, int lParam) {
  if (g_app.core.closing) return;
  if (!g_app.core.coreStarted || !g_app.window.view) {
    BeginShutdown();
    return;
  }
  bool askPage = wParam == 0 && lParam == 0 && !g_app.core.closeAsked;
  if (askPage) g_app.core.closeAsked = true;
  SendToPage(msg::kAppClose, g_variant_new("(b)", askPage), OnAppCloseReply,
             GINT_TO_POINTER(lParam != 0 ? 1 : 0));
}

gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer) {
  OnClose(0, 0);
  return TRUE;
}

gboolean OnTerminate(gpointer) {
  Log("Main frame: asked to close by a signal");
  OnClose(1, 0);
  return G_SOURCE_CONTINUE;
}

void BringToFront() {
  if (g_app.window.window && g_app.window.windowShown) gtk_window_present(GTK_WINDOW(g_app.window.window));
}

void HandleCommandLine(const std::string& commandLine) {
  if (commandLine.empty()) return;
  std::string text = ProtocolTextFromCommandLine(commandLine);
  // The page refuses it and says so; the log says what came.
  if (text.find_first_of(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
                                     "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f")) !=
      std::string::npos)
    Log("A link holds control characters and is refused (" + std::to_string(text.size()) + " bytes)");
  SendToPage(msg::kProtocol, g_variant_new("(s)", text.c_str()));
}

GdkRectangle WorkArea() {
  GdkRectangle area{0, 0, 0, 0};
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

void ApplyMinimumSize();

void NotifyOrientation() {
  GdkRectangle area = WorkArea();
  int landscape = IsLandscapeScreen(area.width, area.height) ? 1 : 0;
  g_app.window.lastLandscape = landscape;
  SendToPage(msg::kOrientation, g_variant_new("(i)", landscape));
}

// A display change that turns the screen tells the page; one that keeps it tells nothing.
void OnMonitorsChanged(GdkScreen*, gpointer) {
  GdkRectangle area = WorkArea();
  int landscape = IsLandscapeScreen(area.width, area.height) ? 1 : 0;
  if (landscape == g_app.window.lastLandscape) return;
  bool wasLandscape = g_app.window.lastLandscape != 0;
  g_app.window.lastLandscape = landscape;
  ApplyMinimumSize();
  // Each orientation has its own placement; without one the window takes its minimum, centred.
  if (g_app.window.window && !SwitchOrientation(GTK_WINDOW(g_app.window.window), wasLandscape, landscape != 0)) {
    int width = 0, height = 0;
    gtk_window_get_default_size(GTK_WINDOW(g_app.window.window), &width, &height);
    gtk_window_resize(GTK_WINDOW(g_app.window.window), width, height);
    gtk_window_move(GTK_WINDOW(g_app.window.window), area.x + (area.width - width) / 2,
                    area.y + (area.height - height) / 2);
  }
  NotifyOrientation();
}

void ShowMainWindow() {
  if (g_app.window.windowShown) return;
  g_app.window.windowShown = true;
  Log("Main frame: showing the window");
  gtk_widget_show_all(g_app.window.window);
  std::string url = MakeStartPageUrl("HTML/" + g_app.start.startPage, g_app.start.programFolder);
  Log("Web view: loading " + url);
  webkit_web_view_load_uri(g_app.window.view, url.c_str());
  if (!g_app.core.pendingCommandLine.empty()) {
    HandleCommandLine(g_app.core.pendingCommandLine);
    g_app.core.pendingCommandLine.clear();
  }
}

void RunAgreementGate() {
  std::string path = g_app.start.programFolder + "eula.txt";
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
    ShowMainWindow();
    return;
  }
  std::string text;
  if (g_file_get_contents(path.c_str(), &contents, &length, nullptr)) {
    text.assign(contents, strnlen(contents, length));
    g_free(contents);
  }
  Log("Agreement: asking the user");
  ShowAgreement(g_app.start.title, text, [](bool accepted) {
    if (!accepted) {
      Log("Agreement: declined");
      BeginShutdown();
      return;
    }
    Log("Agreement: accepted");
    SendToPage(msg::kAgreementAccepted, nullptr);
    ShowMainWindow();
  });
}

void OnCoreStarted(int code, bool agreementAccepted) {
  if (code != kReturnCode_OK) {
    ReturnCode rc(code);
    Log("TMRVU_InitExternalComponents failed (" + rc.GetCodeString() + ")");
    std::string text;
    if (code == kReturnCode_NetworkException) {
      text = "Running this application for the first time requires an internet connection. "
             "Please check your network connection and try again.";
    } else if (code == kReturnCode_PendingOperationException) {
      text = "You have unsynchronized data and we were not able to establish a connection to "
             "the Tallmark servers. This is required before the application starts. Please "
             "try again.";
    }
    if (text.empty()) text = g_app.core.startFailure;
    // The core did not come up: there is nothing to shut down, and whoever started us learns it.
    g_app.core.startFailed = true;
    if (text.empty()) {
      Quit();
    } else {
      Log("Start failed: " + text);
      ShowMessage(nullptr, DialogKind::kError, g_app.start.title, text, [](bool) { Quit(); });
    }
    return;
  }
  g_app.core.coreStarted = true;
  Log("Core started");
  if (agreementAccepted) {
    ShowMainWindow();
  } else {
    RunAgreementGate();
  }
}

// A condition the core started past: the user learns of it, and the program runs on.
void OnStartNotice(int code) {
  Log("Start notice (" + ReturnCode(code).GetCodeString() + ")");
  if (code != kReturnCode_PendingOperationException) return;
  ShowMessage(nullptr, DialogKind::kError, g_app.start.title,
              "You have unsynchronized data from the previous version that could not be sent to the "
              "Tallmark servers. It is kept, and sending it is tried again the next time the "
              "application starts.",
              nullptr);
}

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

// A touch screen's keyboard opens where the input method is told the caret is.
void ShowEditCaret(int x, int y, bool shown) {
  WebKitInputMethodContext* im = g_app.window.view ? webkit_web_view_get_input_method_context(g_app.window.view) : nullptr;
  Log(shown ? "Edit caret at " + std::to_string(x) + "," + std::to_string(y) : std::string("Edit caret removed"));
  if (!im) return;
  if (shown) {
    webkit_input_method_context_notify_focus_in(im);
    webkit_input_method_context_notify_cursor_area(im, x, y, 1, 1);
  } else {
    webkit_input_method_context_notify_focus_out(im);
  }
}

// The core's window requests that answer whether they took effect: "1" or "0".
bool AnswerWindowRequest(const std::string& kind, const std::string& text, std::string& answer) {
  auto answered = [&answer](bool done) {
    answer = done ? "1" : "0";
    return true;
  };
  if (kind == "clipboard") return answered(SetClipboardText(text));
  if (kind == "frame-title") {
    if (!g_app.window.window) return answered(false);
    // The caption the window keeps at close.
    SetCaptionText(GTK_WINDOW(g_app.window.window), text);
    return answered(true);
  }
  if (kind == "frame-colors") {
    if (!g_app.window.window) return answered(false);
    std::vector<uint32_t> colours;
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      colours.push_back(static_cast<uint32_t>(strtoul(text.substr(start, end - start).c_str(), nullptr, 10)));
      start = end + 1;
    }
    SetFrameColours(colours);
    return answered(true);
  }
  // An empty text asks; "1" or "0" sets, and the answer is the setting afterwards.
  if (kind == "tabs-to-links") {
    WebKitSettings* settings = g_app.window.view ? webkit_web_view_get_settings(g_app.window.view) : nullptr;
    if (!settings) return answered(false);
    if (text == "1" || text == "0") webkit_settings_set_enable_tabs_to_links(settings, text == "1");
    return answered(webkit_settings_get_enable_tabs_to_links(settings));
  }
  return false;
}

gboolean OnContextMessage(WebKitWebContext*, WebKitUserMessage* message, gpointer) {
  std::string name = webkit_user_message_get_name(message);
  GVariant* p = webkit_user_message_get_parameters(message);
  auto is = [p](const char* type) { return p && g_variant_is_of_type(p, G_VARIANT_TYPE(type)); };
  if (OnPictureWantedMessage(name, p)) return TRUE;
  if (name == msg::kCoreStarted && is("(ib)")) {
    gint32 code = 0;
    gboolean accepted = FALSE;
    g_variant_get(p, "(ib)", &code, &accepted);
    if (!g_app.core.coreStarted) OnCoreStarted(code, accepted);
  } else if (name == msg::kStartFailure && is("(s)")) {
    const char* why = nullptr;
    g_variant_get(p, "(&s)", &why);
    g_app.core.startFailure = why ? why : "";
  } else if (name == msg::kStartNotice && is("(i)")) {
    gint32 code = 0;
    g_variant_get(p, "(i)", &code);
    OnStartNotice(code);
  } else if (name == msg::kClose && is("(i)")) {
    g_variant_get(p, "(i)", &g_app.core.exitCode);
    OnClose(1, 0);
  } else if (name == msg::kRestart) {
    OnClose(1, 1);
  } else if (name == msg::kSetFullScreen && is("(b)")) {
    gboolean on = FALSE;
    g_variant_get(p, "(b)", &on);
    if (on) {
      gtk_window_fullscreen(GTK_WINDOW(g_app.window.window));
    } else {
      gtk_window_unfullscreen(GTK_WINDOW(g_app.window.window));
    }
  } else if (name == msg::kNotificationCount && is("(i)")) {
    gint32 count = 0;
    g_variant_get(p, "(i)", &count);
    gtk_window_set_urgency_hint(GTK_WINDOW(g_app.window.window), FALSE);
    if (count != 0) BringToFront();
  } else if (name == msg::kEditCaret && is("(iib)")) {
    gint32 x = 0, y = 0;
    gboolean shown = FALSE;
    g_variant_get(p, "(iib)", &x, &y, &shown);
    ShowEditCaret(x, y, shown);
  } else if (name == msg::kSetColors && is("(au)")) {
    GVariant* list = g_variant_get_child_value(p, 0);
    gsize count = 0;
    const guint32* values =
        static_cast<const guint32*>(g_variant_get_fixed_array(list, &count, sizeof(guint32)));
    SetFrameColours(std::vector<uint32_t>(values, values + count));
    g_variant_unref(list);
  } else if (name == msg::kRunningThreads && is("(u)")) {
    guint32 count = 0;
    g_variant_get(p, "(u)", &count);
    SetWebProcessRunningThreads(count);
  } else if (name == msg::kCheckForUpdates) {
    CheckForUpdatesNow(GTK_WINDOW(g_app.window.window), g_app.start.title, [] { OnClose(1, 0); });
  } else if (name == msg::kGenerationStarted && is("(s)")) {
    const char* uri = nullptr;
    g_variant_get(p, "(&s)", &uri);
    Log(std::string("Web view: trusted page ") + uri);
  } else {
    return FALSE;
  }
  return TRUE;
}

gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer) {
  bool on = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (on != g_app.window.fullScreen) {
    g_app.window.fullScreen = on;
    SendToPage(msg::kFullScreenState, g_variant_new("(b)", on));
  }
  return FALSE;
}

// Native code's questions come as prompts that carry the private token; everything else is
// the page's own alert, confirm or prompt.
gboolean OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  std::string message = webkit_script_dialog_get_message(dialog);
  GtkWindow* owner = GTK_WINDOW(g_app.window.window);
  // Answered at once (automatic answers) the dialog is only filled in; answered later it is
  // kept alive until then and closed.
  struct State {
    WebKitScriptDialog* dialog;
    bool inHandler = true;
  };
  auto state = std::make_shared<State>(State{webkit_script_dialog_ref(dialog)});
  auto answerPrompt = [state](const std::string& text) {
    WebKitScriptDialog* d = state->dialog;
    if (!d) return;
    webkit_script_dialog_prompt_set_text(d, text.c_str());
    if (!state->inHandler) webkit_script_dialog_close(d);
    webkit_script_dialog_unref(d);
    state->dialog = nullptr;
  };
  auto finish = [state](bool yes, bool prompt) {
    WebKitScriptDialog* d = state->dialog;
    if (!d) return;
    if (prompt) {
      webkit_script_dialog_prompt_set_text(d, yes ? "1" : "0");
    } else if (webkit_script_dialog_get_dialog_type(d) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
      webkit_script_dialog_confirm_set_confirmed(d, yes);
    }
    if (!state->inHandler) webkit_script_dialog_close(d);
    webkit_script_dialog_unref(d);
    state->dialog = nullptr;
  };
  struct Leave {
    std::shared_ptr<State> state;
    ~Leave() { state->inHandler = false; }
  } leave{state};
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT && message.compare(0, g_app.start.dialogToken.size(),
                                                             g_app.start.dialogToken) == 0) {
    std::string rest = message.substr(g_app.start.dialogToken.size());
    size_t newline = rest.find('\n');
    std::string kind = rest.substr(0, newline);
    std::string text = newline == std::string::npos ? std::string() : rest.substr(newline + 1);
    std::string answer;
    if (AnswerWindowRequest(kind, text, answer)) {
      answerPrompt(answer);
      return TRUE;
    }
    bool confirm = kind.compare(0, 7, "confirm") == 0;
    Log("Dialog: " + kind + " from the core");
    std::vector<std::string> fields;
    for (size_t start = 0; start <= text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      fields.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    fields.resize(5);
    if (kind == "browse-folder") {
      ShowFolderChooser(owner, fields[0], fields[1], fields[2], answerPrompt);
      return TRUE;
    }
    if (kind == "page-setup") {
      std::string kept = fields[1] + "\n" + fields[2] + "\n" + fields[3] + "\n" + fields[4];
      ShowPageSetup(owner, fields[0], kept, answerPrompt);
      return TRUE;
    }
    if (kind.compare(0, 13, "browse-files:") == 0) {
      int mode = atoi(kind.c_str() + 13);
      ShowFileChooser(owner, mode, fields[0], fields[1], fields[2], fields[3], fields[4],
                      answerPrompt);
      return TRUE;
    }
    // "confirm:" then the speech, warning and default-to-No flags.
    MessageLook look = confirm ? ConfirmLook(kind.size() > 9 && kind[9] == '1',
                                             kind.size() > 10 && kind[10] == '1')
                               : AlertLook(text);
    if (confirm && kind.size() > 8 && kind[8] == '1') {
      ShowSpokenConfirm(owner, look.caption, text, look.defaultNo,
                        [finish](bool yes) { finish(yes, true); });
      return TRUE;
    }
    bool spoken = kind == "alert-spoken";
    if (spoken) SpeakDialogPrompt(SpokenAlertPrompt(text));
    ShowMessage(owner, confirm ? DialogKind::kConfirm
                       : look.icon == DialogIcon::kError ? DialogKind::kError
                                                         : DialogKind::kAlert,
                look.caption, text,
                [finish, spoken](bool yes) {
                  if (spoken) StopDialogSpeech();
                  finish(yes, true);
                });
    return TRUE;
  }
  switch (type) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      ShowMessage(owner, AlertLook(message).icon == DialogIcon::kError ? DialogKind::kError
                                                                      : DialogKind::kAlert,
                  "Alert", message, [finish](bool) { finish(true, false); });
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      ShowMessage(owner, DialogKind::kConfirm, ConfirmLook(false, false).caption, message,
                  [finish](bool yes) { finish(yes, false); });
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      // A page cannot hold the program's view (or its closing) on itself.
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      finish(true, false);
      return TRUE;
    default:
      // The pages' own prompts are not offered.
      finish(false, false);
      return TRUE;
  }
}

// The scenario's one line of result goes to standard output and the log; the program then
// closes with 0 when the scenario passed and 1 when it failed.
void FinishScenario(bool passed, const std::string& text) {
  std::string line = std::string(passed ? "SCENARIO PASS " : "SCENARIO FAIL ") + text;
  Log(line);
  fprintf(stdout, "%s\n", line.c_str());
  fflush(stdout);
  g_app.core.exitCode = passed ? 0 : 1;
  OnClose(1, 0);
}

gboolean OnScenarioTimeout(gpointer) {
  if (!g_app.core.closing) FinishScenario(false, "the scenario did not finish in 600 s");
  return G_SOURCE_REMOVE;
}

void OnScenarioDone(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    FinishScenario(false, error && error->message ? error->message : "no result");
    if (error) g_error_free(error);
    return;
  }
  gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  FinishScenario(true, text ? text : "null");
  g_free(text);
  g_object_unref(value);
}

void RunScenario() {
  g_app.scenario.started = true;
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(g_app.scenario.path.c_str(), &contents, &length, nullptr)) {
    FinishScenario(false, "cannot read " + g_app.scenario.path);
    return;
  }
  std::string body = ScenarioFunctionBody(std::string(contents, length));
  g_free(contents);
  Log("Scenario: running " + g_app.scenario.path);
  g_timeout_add_seconds(600, OnScenarioTimeout, nullptr);
  webkit_web_view_call_async_javascript_function(g_app.window.view, body.c_str(), -1, nullptr, nullptr,
                                                 nullptr, nullptr, OnScenarioDone, nullptr);
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  NotifyOrientation();
  const char* uri = webkit_web_view_get_uri(view);
  // PDFs printed while no program ran wait in the printed folder (the print queue cannot start
  // the program in the user's session on this platform); the page listens by now.
  if (!g_app.hooks.waitingPrintsSent && uri && IsTrustedStartPageUri(uri, g_app.start.htmlFolder)) {
    g_app.hooks.waitingPrintsSent = true;
    if (int cleared = ClearPrintLeftovers(TMRVU_GetPrintedFolder()))
      Log("Print jobs that ended half-way left " + std::to_string(cleared) + " file(s); removed");
    std::string waiting = WaitingPrintsLink(TMRVU_GetPrintedFolder());
    if (!waiting.empty()) {
      Log("Printed PDFs waiting: " + waiting);
      HandleCommandLine(waiting);
    }
  }
  if (!g_app.scenario.path.empty() && !g_app.scenario.started && uri &&
      IsTrustedStartPageUri(uri, g_app.start.htmlFolder)) {
    RunScenario();
  }
}

void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  bool crashed = reason == WEBKIT_WEB_PROCESS_CRASHED;
  Log(std::string("Web view: the web process ended (") + (crashed ? "crashed" : "other") + ")");
  // The core lived there: nothing can go on without it. A crash is offered the restart.
  g_app.core.coreStarted = false;
  if (!crashed || g_app.core.closing) {
    BeginShutdown();
    return;
  }
  ShowMessage(GTK_WINDOW(g_app.window.window), DialogKind::kYesNo, "Tallmark Notification",
              TMRVP::CrashApologyText(), [](bool yes) {
                g_app.core.restartRequested = yes;
                BeginShutdown();
              });
}

// Turns a wheel turn with Ctrl into the page's zoom event instead of scrolling.
gboolean OnScroll(GtkWidget*, GdkEventScroll* event, gpointer) {
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  int delta = 0;
  if (event->direction == GDK_SCROLL_UP) delta = 120;
  if (event->direction == GDK_SCROLL_DOWN) delta = -120;
  if (event->direction == GDK_SCROLL_SMOOTH) delta = static_cast<int>(-event->delta_y * 120);
  SendToPage(msg::kZoom, g_variant_new("(iii)", delta, static_cast<int>(event->x),
                                       static_cast<int>(event->y)));
  return TRUE;
}

// Dropped files reach the page as its event (folders give the files beneath them); WebKit
// still delivers the drop to the page's own handlers.

void OnDragDataReceived(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint,
                        guint, gpointer) {
  g_app.hooks.draggedPaths.clear();
  gchar** uris = data ? gtk_selection_data_get_uris(data) : nullptr;
  if (!uris) return;
  std::vector<std::string> paths;
  for (gchar** uri = uris; *uri; ++uri) {
    gchar* file = g_filename_from_uri(*uri, nullptr, nullptr);
    if (file) paths.push_back(file);
    g_free(file);
  }
  g_strfreev(uris);
  g_app.hooks.draggedPaths = paths;
}

gboolean OnDragDrop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer) {
  std::vector<std::string> paths = ExpandDroppedPaths(g_app.hooks.draggedPaths);
  g_app.hooks.draggedPaths.clear();
  if (paths.empty()) return FALSE;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto& path : paths) g_variant_builder_add(&builder, "s", path.c_str());
  SendToPage(msg::kDragFiles, g_variant_new("(as)", &builder));
  return FALSE;
}

// A dropped file is not loaded in place of the program's page.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_OTHER) {
    return FALSE;
  }
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri || strncmp(uri, "file:", 5) != 0 || IsTrustedStartPageUri(uri, g_app.start.htmlFolder)) {
    return FALSE;
  }
  Log(std::string("Web view: not loading ") + uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The About box's second line; the first is the program's title and version.
constexpr const char* kLegalNotice = "Copyright (C) Tallmark. All rights reserved.";

void ShowNativeAbout() {
  Log("Main frame: showing the About box");
  ShowAboutDialog(GTK_WINDOW(g_app.window.window), g_app.start.title, g_app.start.title, kLegalNotice,
                  [] { OnClose(1, 0); });
}

void OnAboutReply(GObject* source, GAsyncResult* result, gpointer) {
  gboolean handled = FALSE;
  WebKitUserMessage* reply =
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  if (reply) {
    GVariant* parameters = webkit_user_message_get_parameters(reply);
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
      g_variant_get(parameters, "(b)", &handled);
    }
    g_object_unref(reply);
  }
  if (handled) {
    Log("Main frame: the page showed its own About view");
    return;
  }
  ShowNativeAbout();
}

// The page has its say first, unless Ctrl and Shift are held: then the native box shows.
void OnAboutCommand() {
  GdkModifierType state = GdkModifierType(0);
  gtk_get_current_event_state(&state);
  const GdkModifierType both = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  if ((state & both) == both || !g_app.core.coreStarted || !g_app.window.view) {
    ShowNativeAbout();
    return;
  }
  SendToPage(msg::kAbout, nullptr, OnAboutReply, nullptr);
}

GAction* AboutAction() {
  static GSimpleAction* action = [] {
    GSimpleAction* a = g_simple_action_new("about", nullptr);
    g_signal_connect(a, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer) {
                       OnAboutCommand();
                     }), nullptr);
    return a;
  }();
  return G_ACTION(action);
}

// The window's menu ends with the About command.
void AppendAboutItem(WebKitContextMenu* menu) {
  if (webkit_context_menu_get_n_items(menu) > 0) {
    webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
  }
  webkit_context_menu_append(menu, webkit_context_menu_item_new_from_gaction(
                                       AboutAction(), AboutTitle(g_app.start.title).c_str(), nullptr));
}

// Without the web inspector installed, pages get their context menu without reload and
// inspect entries.
gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                       gpointer) {
  if (TMRVP_HasWebInspectorFolder()) {
    AppendAboutItem(menu);
    return FALSE;
  }
  std::vector<MenuItemKind> kinds;
  GList* items = webkit_context_menu_get_items(menu);
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    if (webkit_context_menu_item_is_separator(item)) {
      kinds.push_back(MenuItemKind::kSeparator);
      continue;
    }
    WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
    kinds.push_back(action == WEBKIT_CONTEXT_MENU_ACTION_RELOAD ? MenuItemKind::kReload
                    : action == WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT
                        ? MenuItemKind::kInspect
                        : MenuItemKind::kOther);
  }
  MenuTrim trim = TrimContextMenu(kinds);
  if (!trim.show) {
    webkit_context_menu_remove_all(menu);
  } else {
    for (size_t position : trim.remove) {
      WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, position);
      if (item) webkit_context_menu_remove(menu, item);
    }
  }
  AppendAboutItem(menu);
  return FALSE;
}

void OnInitializeExtensions(WebKitWebContext* context, gpointer) {
  std::string folder = g_app.start.programFolder + "webext/";
  webkit_web_context_set_web_extensions_directory(context, folder.c_str());
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", msg::kInitProgramFolder,
                        g_variant_new_string(g_app.start.programFolder.c_str()));
  g_variant_builder_add(&builder, "{sv}", msg::kInitHtmlFolder,
                        g_variant_new_string(g_app.start.htmlFolder.c_str()));
  g_variant_builder_add(&builder, "{sv}", msg::kInitDialogToken,
                        g_variant_new_string(g_app.start.dialogToken.c_str()));
  AddDesktopLook(&builder, ReadDesktopLook());
  webkit_web_context_set_web_extensions_initialization_user_data(context,
                                                                 g_variant_builder_end(&builder));
}

// The web inspector only for developers: the setting "DeveloperExtras" = 1 under
// "Software/Tallmark/LumoStudy" in the user's settings file; off by default.
bool DeveloperExtrasWanted() {
  auto value = TMRVP::ReadSettingNumber("Software/Tallmark/LumoStudy", "DeveloperExtras");
  return value && *value == 1;
}

// The window is never smaller than min(configured minimum, work area) of its orientation;
// on a small screen it is always maximised.
void ApplyMinimumSize() {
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
  gtk_window_set_geometry_hints(GTK_WINDOW(g_app.window.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_default_size(GTK_WINDOW(g_app.window.window), width, height);
  if ((area.width > 0 && area.width <= 600) || (area.height > 0 && area.height <= 600)) {
    gtk_window_maximize(GTK_WINDOW(g_app.window.window));
  }
}

// The page's fields are checked by WebKit through Enchant, pointed at the program's US English
// dictionary and at the personal word list the core keeps in step with the learned words.
// Enchant reads its folder when WebKit first asks it, so this runs before the languages are set.
void SetUpSpelling(WebKitWebContext* context) {
  if (!PrepareEnchant(g_app.start.programFolder + "Dictionaries/", EnchantConfigFolder())) {
    Log("Spelling: no en_US dictionary in the program folder; Enchant keeps its own");
  }
  const char* const languages[] = {"en_US", nullptr};
  webkit_web_context_set_spell_checking_languages(context, languages);
  webkit_web_context_set_spell_checking_enabled(context, TRUE);
}

void CreateViewHidden() {
  g_app.window.context = webkit_web_context_new();
  SetUpSpelling(g_app.window.context);
  // No page cache: a reload must start a fresh generation in the core.
  webkit_web_context_set_cache_model(g_app.window.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  g_signal_connect(g_app.window.context, "initialize-web-extensions", G_CALLBACK(OnInitializeExtensions),
                   nullptr);
  g_signal_connect(g_app.window.context, "user-message-received", G_CALLBACK(OnContextMessage), nullptr);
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
  g_app.window.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_app.window.context,
                                            "settings", settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(g_app.window.view, "script-dialog", G_CALLBACK(OnScriptDialog), nullptr);
  g_signal_connect(g_app.window.view, "load-changed", G_CALLBACK(OnLoadChanged), nullptr);
  g_signal_connect(g_app.window.view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated),
                   nullptr);
  g_signal_connect(g_app.window.view, "scroll-event", G_CALLBACK(OnScroll), nullptr);
  g_signal_connect(g_app.window.view, "drag-data-received", G_CALLBACK(OnDragDataReceived), nullptr);
  g_signal_connect(g_app.window.view, "drag-drop", G_CALLBACK(OnDragDrop), nullptr);
  g_signal_connect(g_app.window.view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
  g_signal_connect(g_app.window.view, "context-menu", G_CALLBACK(OnContextMenu), nullptr);
  WatchPictureLoads(g_app.window.view);

  g_app.window.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(g_app.window.window), GTK_WIDGET(g_app.window.view));
  ApplyMinimumSize();
  TrackMainWindow(GTK_WINDOW(g_app.window.window));
  GdkRectangle area = WorkArea();
  if (!RestoreMainWindow(GTK_WINDOW(g_app.window.window), g_app.start.title, IsLandscapeScreen(area.width, area.height))) {
    gtk_window_set_position(GTK_WINDOW(g_app.window.window), GTK_WIN_POS_CENTER);
  }
  g_signal_connect(g_app.window.window, "delete-event", G_CALLBACK(OnDeleteEvent), nullptr);
  InitFrameColours(g_app.window.window);
  StartAutomaticUpdateChecks(GTK_WINDOW(g_app.window.window), g_app.start.title, [] { OnClose(1, 0); });
  g_signal_connect(g_app.window.window, "window-state-event", G_CALLBACK(OnWindowState), nullptr);
  g_signal_connect(gtk_widget_get_screen(g_app.window.window), "monitors-changed",
                   G_CALLBACK(OnMonitorsChanged), nullptr);
  gtk_widget_realize(g_app.window.window);
}

// The core starts when WebKit starts the web process; an empty document makes it start
// without showing anything.
void StartCore() {
  Log("Web view: created hidden; starting the web process");
  webkit_web_view_load_html(g_app.window.view, "", "about:blank");
}

struct ChannelCall {
  uint32_t code;
  std::string bytes;
  bool close;
};

gboolean OnChannelCall(gpointer data) {
  std::unique_ptr<ChannelCall> call(static_cast<ChannelCall*>(data));
  if (call->close) {
    // Another program asks as the user would: the page has its say.
    OnClose(0, 0);
    return G_SOURCE_REMOVE;
  }
  std::string text(call->bytes.c_str());  // up to the terminating zero
  if (call->code == TMRVP::kCommandLineCode) {
    // A link may be long (many files): the log keeps its beginning.
    Log("Windows tmbook protocol command-line: " +
        (text.size() > 2000 ? text.substr(0, 2000) + "... (" + std::to_string(text.size()) + " bytes)" : text));
    BringToFront();
    if (g_app.window.windowShown) {
      HandleCommandLine(text);
    } else if (!text.empty()) {
      g_app.core.pendingCommandLine = text;
    }
  } else {
    // What follows the EAN's terminator (the words of a book that could not be written) goes
    // along as text of its own.
    std::string rest;
    if (call->bytes.size() > text.size() + 1) rest = call->bytes.c_str() + text.size() + 1;
    if (!g_utf8_validate(text.c_str(), -1, nullptr)) text.clear();
    if (!g_utf8_validate(rest.c_str(), -1, nullptr)) rest.clear();
    SendToPage(msg::kIndexerStatus, g_variant_new("(uss)", call->code, text.c_str(), rest.c_str()));
  }
  return G_SOURCE_REMOVE;
}

int32_t OnChannelMessage(const TMRVP::ChannelMessage& message) {
  auto* call = new ChannelCall{message.code, message.bytes,
                               message.kind == TMRVP::ChannelMessageKind::kClose};
  g_idle_add(OnChannelCall, call);
  return 0;
}

void RestartProgram() {
  std::string exe = lumo::port::ExecutablePath();
  Log("Restarting " + exe);
  lumo::port::SpawnProgram(exe, {exe});
}

}  // namespace

int Main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::string exe = lumo::port::ExecutablePath();
  g_app.start.programFolder = TMRVP_GetFolderOfPath(exe);
  g_app.start.htmlFolder = g_app.start.programFolder + "HTML/";

  // A fresh process after a crash: apologise and offer the restart.
  if (arguments.size() >= 1 && arguments[0] == TMRVP::kCrashReportSwitch) {
    Log("Crash report (" + (arguments.size() > 1 ? arguments[1] : std::string()) + ")");
    if (!gtk_init_check(&argc, &argv)) return 0;
    bool answered = false;
    bool restart = false;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    ShowMessage(nullptr, DialogKind::kYesNo, "Tallmark Notification", TMRVP::CrashApologyText(),
                [&](bool yes) {
                  answered = true;
                  restart = yes;
                  g_main_loop_quit(loop);
                });
    if (!answered) g_main_loop_run(loop);
    g_main_loop_unref(loop);
    if (restart) RestartProgram();
    return 0;
  }

  TMRVP::InstallCrashHandler("001", exe);
  TMRVU_SetConfigHtmlFolder(g_app.start.htmlFolder);
  TMRVU_ParseConfig();
  // The update check probes the home page the deployment names, as the core does.
  TMRVP_SetServiceEndpoints(TMRVP_ServiceEndpointsFromSettings());
  const auto& config = TMRVU_Config();
  // The main window's built-in name is not the indexer's: the configuration derives both.
  TMRVP_SetIndexerWindowName(config.indexerEventAndClassName);
  TMRVU_SetApplicationFolderName(config.applicationDataFolderName);

  // The scenario switch is the test's, not part of the command line a link would travel in.
  ScenarioSwitch scenario = ScenarioFromArguments(arguments);
  arguments = scenario.rest;
  g_app.scenario.path = scenario.path;
  // A relative file of a link names one in the folder the link was opened from, not in the
  // web process's folder, where the import would look for it.
  if (gchar* here = g_get_current_dir()) {
    for (std::string& argument : arguments) argument = WithAbsoluteFiles(argument, here);
    g_free(here);
  }
  std::string commandLine = JoinCommandLine(arguments);
  TMRVP::ChannelEndpoint endpoint;
  InstanceResult instance = CheckSingleInstance(endpoint, config.uniqueEventAndClassName,
                                                commandLine, OnChannelMessage, lumo::SystemClock());
  if (instance == InstanceResult::kTooLong) {
    Log("Single instance: the command line of " + std::to_string(commandLine.size()) +
        " bytes is longer than a link may be; the running instance is told, the link is not delivered");
    return 1;
  }
  if (instance != InstanceResult::kFirst) {
    Log(instance == InstanceResult::kHandedOver
            ? "Single instance: command line handed to the running instance"
            : "Single instance: the running instance did not answer; command line not delivered");
    return 0;
  }
  Log("Single instance: this is the first instance");
  // The print capture and the URL handler find this program through these records.
  if (!WriteInstallRecords(g_app.start.programFolder, TMRVU_GetPrintedFolder())) Log("Install records could not be written");
  if (!RegisterLinkHandler(g_app.start.programFolder)) Log("The tmbook: link handler could not be registered");

#ifdef LUMO_SANITIZER_PRELOAD
  // Our instrumented extension runs inside WebKit's uninstrumented web process.
  {
    // The sanitizer runtime must come first; what the caller preloads stays after it.
    const char* given = getenv("LD_PRELOAD");
    std::string preload = LUMO_SANITIZER_PRELOAD;
    if (given && *given) preload += std::string(":") + given;
    setenv("LD_PRELOAD", preload.c_str(), 1);
  }
  setenv("ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0", 1);
#endif

  if (!gtk_init_check(&argc, &argv)) {
    // No display: whoever started us (the print capture, a link) must learn the link was not shown.
    Log("gtk_init failed");
    return 1;
  }
  g_app.start.title = config.appTitle.empty() ? "Tallmark Pagewell" : config.appTitle;
  g_app.start.startPage = StartPageFromArguments(arguments);
  g_app.core.pendingCommandLine = commandLine;
  g_app.start.dialogToken = MakeToken();
  g_app.core.loop = g_main_loop_new(nullptr, FALSE);
  // This process's own clipboard writes (the About box's log copy).
  TMRVP_SetClipboardWriter([](const std::string& text) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1);
    return true;
  });
  g_unix_signal_add(SIGTERM, OnTerminate, nullptr);
  g_unix_signal_add(SIGINT, OnTerminate, nullptr);

  CreateViewHidden();
  SetRemoteConfigRefresher([] { SendToPage(msg::kRefreshRemoteConfig, nullptr); });
  StartCore();
  g_main_loop_run(g_app.core.loop);
  Log("Main loop ended");

  endpoint.Close();
  SaveFrameColours();
  FinishUpdatesAtExit();
  if (g_app.window.window) gtk_widget_destroy(g_app.window.window);
  g_app.window.window = nullptr;
  g_app.window.view = nullptr;
  if (g_app.window.context) g_object_unref(g_app.window.context);
  g_app.window.context = nullptr;
  g_main_loop_unref(g_app.core.loop);
  g_app.core.loop = nullptr;
  int result = g_app.core.startFailed ? 1 : g_app.core.coreStarted ? g_app.core.exitCode : 0;
  if (g_app.core.restartRequested) RestartProgram();
  Log("Exit with " + std::to_string(result));
  return result;
}

}  // namespace lumo::shell

int main(int argc, char** argv) { return lumo::shell::Main(argc, argv); }
