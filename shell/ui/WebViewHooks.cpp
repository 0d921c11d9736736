/*
 * Connects the web view's signals to the rest of the shell: script dialogs, finished loads, the
 * web process's end, zooming, dropped files, navigation and the context menu. WatchView()
 * registers the handlers, and their gboolean results tell GTK or WebKit whether the event is dealt
 * with. The core's questions arrive as script prompts marked with the token from
 * MakeDialogToken(), are shown as native dialogs and are answered as prompt text. A drop takes two
 * steps that share hooks_.draggedPaths: the data handler fills it, and the drop handler expands
 * and sends it.
 */
#include "shell/ui/WebViewHooks.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/Config.h"
#include "platform/AppDataLayout.h"
#include "platform/CrashHandler.h"
#include "platform/SystemInfo.h"
#include "port/System.h"
#include "shell/core/CommandLine.h"
#include "shell/core/ContextMenu.h"
#include "shell/core/InstallRecords.h"
#include "shell/core/ShellMessages.h"
#include "shell/core/ShellPaths.h"
#include "shell/ui/CoreLink.h"
#include "shell/ui/Dialogs.h"
#include "shell/ui/MainWindow.h"
#include "shell/ui/TestScenarios.h"
#include "shell/ui/UpdateUi.h"
#include "shell/updates/DialogTexts.h"

namespace lumo::shell {
namespace {

// The About box's second line; the first is the program's title and version.
constexpr const char* kLegalNotice = "Copyright (C) Tallmark. All rights reserved.";

}  // namespace

// Makes 39 characters: the escape character, "lumo-", 32 hex digits from 16 random bytes, and a
// colon. A byte 0xa7 becomes "a7". The random part keeps a page's own prompt from being taken for
// one of the core's.
std::string MakeDialogToken() {
  unsigned char bytes[16];
  lumo::port::RandomBytes(bytes, sizeof bytes);
  std::string token = "\x1b"
                      "lumo-";
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token + ":";
}

WebViewHooks::WebViewHooks(const StartSettings& start, ViewHookState& hooks,
                           const WindowState& window, CoreLink& link, MainWindow& frame,
                           TestScenarios& scenarios)
    : start_(start),
      hooks_(hooks),
      window_(window),
      link_(link),
      frame_(frame),
      scenarios_(scenarios) {}

// The handlers receive a bare pointer to this object and are not disconnected here, so it must
// outlive the view.
void WebViewHooks::WatchView(WebKitWebView* view) {
  g_signal_connect(view, "script-dialog",
                   G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
                     return static_cast<WebViewHooks*>(self)->OnScriptDialog(dialog);
                   }),
                   this);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer self) {
                     static_cast<WebViewHooks*>(self)->OnLoadChanged(v, event);
                   }),
                   this);
  g_signal_connect(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
        static_cast<WebViewHooks*>(self)->OnWebProcessTerminated(reason);
      }),
      this);
  g_signal_connect(view, "scroll-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventScroll* event, gpointer self) {
                     return static_cast<WebViewHooks*>(self)->OnScroll(event);
                   }),
                   this);
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data,
                                  guint, guint, gpointer self) {
                     static_cast<WebViewHooks*>(self)->OnDragDataReceived(data);
                   }),
                   this);
  g_signal_connect(view, "drag-drop",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self) {
                     return static_cast<WebViewHooks*>(self)->OnDragDrop();
                   }),
                   this);
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self) {
                     return static_cast<WebViewHooks*>(self)->OnDecidePolicy(decision, type);
                   }),
                   this);
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult*, gpointer self) {
                     return static_cast<WebViewHooks*>(self)->OnContextMenu(menu);
                   }),
                   this);
}

// Native code's questions come as prompts that carry the private token; everything else is
// the page's own alert, confirm or prompt.
gboolean WebViewHooks::OnScriptDialog(WebKitScriptDialog* dialog) {
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  std::string message = webkit_script_dialog_get_message(dialog);
  GtkWindow* owner = GTK_WINDOW(window_.window);
  // Answered at once (automatic answers) the dialog is only filled in; answered later it is
  // kept alive until then and closed.
  struct State {
    WebKitScriptDialog* dialog;
    bool inHandler = true;
  };
  // The added reference keeps the dialog alive after the handler has returned. The first answer
  // releases it and sets the pointer to null, which makes a second answer do nothing.
  auto state = std::make_shared<State>(State{webkit_script_dialog_ref(dialog)});
  auto answerPrompt = [state](const std::string& text) {
    WebKitScriptDialog* d = state->dialog;
    if (!d) return;
    webkit_script_dialog_prompt_set_text(d, text.c_str());
    // Inside the handler the return value TRUE already ends the dialog, so it is closed explicitly
    // only when the answer comes later.
    if (!state->inHandler) webkit_script_dialog_close(d);
    webkit_script_dialog_unref(d);
    state->dialog = nullptr;
  };
  // Ends a dialog with yes or no: a core prompt gets "1" or "0", a page's confirm gets its result,
  // and the other types are only released.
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
  // Marks the end of the handler on every return path. From then on, an answer also has to close
  // the dialog.
  struct Leave {
    std::shared_ptr<State> state;
    ~Leave() { state->inHandler = false; }
  } leave{state};
  // The prompt reads token, kind, newline, text: after the token, "confirm:101\nSave?" gives the
  // kind "confirm:101" and the text "Save?". Without a newline the text is empty.
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT &&
      message.compare(0, start_.dialogToken.size(), start_.dialogToken) == 0) {
    std::string rest = message.substr(start_.dialogToken.size());
    size_t newline = rest.find('\n');
    std::string kind = rest.substr(0, newline);
    std::string text = newline == std::string::npos ? std::string() : rest.substr(newline + 1);
    std::string answer;
    // Window requests are tried first, as they are answered at once and need no dialog.
    if (frame_.AnswerWindowRequest(kind, text, answer)) {
      answerPrompt(answer);
      return TRUE;
    }
    bool confirm = kind.compare(0, 7, "confirm") == 0;
    Log("Dialog: " + kind + " from the core");
    std::vector<std::string> fields;
    // Splits the text at newlines and keeps empty fields: "a\n" gives "a" and "", and an empty
    // text gives one empty field.
    for (size_t start = 0; start <= text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      fields.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    // Padded or cut to five, so that fields[0] to fields[4] can be read below however many were
    // sent.
    fields.resize(5);
    if (kind == "browse-folder") {
      ShowFolderChooser(owner, fields[0], fields[1], fields[2], answerPrompt);
      return TRUE;
    }
    if (kind == "page-setup") {
      // Field 0 goes to the dialog separately; the other four are joined again as the setup to
      // begin with.
      std::string kept = fields[1] + "\n" + fields[2] + "\n" + fields[3] + "\n" + fields[4];
      ShowPageSetup(owner, fields[0], kept, answerPrompt);
      return TRUE;
    }
    if (kind.compare(0, 13, "browse-files:") == 0) {
      // The prefix is 13 characters long, so "browse-files:2" gives mode 2; a kind that ends at
      // the colon gives 0.
      int mode = atoi(kind.c_str() + 13);
      ShowFileChooser(owner, mode, fields[0], fields[1], fields[2], fields[3], fields[4],
                      answerPrompt);
      return TRUE;
    }
    // "confirm:" then the speech, warning and default-to-No flags.
    MessageLook look = confirm ? ConfirmLook(kind.size() > 9 && kind[9] == '1',
                                             kind.size() > 10 && kind[10] == '1')
                               : AlertLook(text);
    // The flags follow the 8 characters of "confirm:", at positions 8, 9 and 10. "confirm:101" is
    // spoken, has no warning and defaults to No; a flag that is not there counts as off.
    if (confirm && kind.size() > 8 && kind[8] == '1') {
      ShowSpokenConfirm(owner, look.caption, text, look.defaultNo,
                        [finish](bool yes) { finish(yes, true); });
      return TRUE;
    }
    bool spoken = kind == "alert-spoken";
    if (spoken) SpeakDialogPrompt(SpokenAlertPrompt(text));
    ShowMessage(owner,
                confirm                           ? DialogKind::kConfirm
                : look.icon == DialogIcon::kError ? DialogKind::kError
                                                  : DialogKind::kAlert,
                look.caption, text, [finish, spoken](bool yes) {
                  // The prompt may still be speaking when the alert is answered, so it is stopped
                  // first.
                  if (spoken) StopDialogSpeech();
                  finish(yes, true);
                });
    return TRUE;
  }
  // From here on the dialogs are the page's own. Their answers go back as a dialog result and not
  // as "1" or "0".
  switch (type) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      ShowMessage(
          owner,
          AlertLook(message).icon == DialogIcon::kError ? DialogKind::kError : DialogKind::kAlert,
          "Alert", message, [finish](bool) { finish(true, false); });
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      ShowMessage(owner, DialogKind::kConfirm, ConfirmLook(false, false).caption, message,
                  [finish](bool yes) { finish(yes, false); });
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      // A page cannot hold the program's view (or its closing) on itself.
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      // finish() sets a result only for the plain confirm type. The answer was set directly above,
      // and this call just releases the reference.
      finish(true, false);
      return TRUE;
    default:
      // The pages' own prompts are not offered.
      finish(false, false);
      return TRUE;
  }
}

// Only a finished load counts. Each newly loaded page is told the orientation, since it cannot
// know what an earlier page was told.
void WebViewHooks::OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  frame_.NotifyOrientation();
  const char* uri = webkit_web_view_get_uri(view);
  // PDFs printed while no program ran wait in the printed folder (the print queue cannot start
  // the program in the user's session on this platform); the page listens by now.
  if (!hooks_.waitingPrintsSent && uri && IsTrustedStartPageUri(uri, start_.htmlFolder)) {
    // Set before the work, so that later loads of the start page do not hand over the same PDFs
    // again.
    hooks_.waitingPrintsSent = true;
    if (int cleared = ClearPrintLeftovers(TMRVU_GetPrintedFolder()))
      Log("Print jobs that ended half-way left " + std::to_string(cleared) + " file(s); removed");
    // Built after the leftovers were removed, so it lists what remains. The link takes the same
    // way as a command line.
    std::string waiting = WaitingPrintsLink(TMRVU_GetPrintedFolder());
    if (!waiting.empty()) {
      Log("Printed PDFs waiting: " + waiting);
      link_.HandleCommandLine(waiting);
    }
  }
  // Run() marks the scenario as started, so Waiting() is false for later loads and the script runs
  // once.
  if (scenarios_.Waiting() && uri && IsTrustedStartPageUri(uri, start_.htmlFolder)) {
    scenarios_.Run();
  }
}

void WebViewHooks::OnWebProcessTerminated(WebKitWebProcessTerminationReason reason) {
  bool crashed = reason == WEBKIT_WEB_PROCESS_CRASHED;
  Log(std::string("Web view: the web process ended (") + (crashed ? "crashed" : "other") + ")");
  link_.OnWebProcessEnded(crashed);
}

// Turns a wheel turn with Ctrl into the page's zoom event instead of scrolling.
gboolean WebViewHooks::OnScroll(GdkEventScroll* event) {
  // Without Ctrl the event goes on to WebKit and scrolls as usual. With Ctrl, TRUE stops it there.
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  int delta = 0;
  // One wheel step is 120, positive upwards. Smooth scrolling counts downwards as positive, hence
  // the minus: a delta_y of -0.5 gives 60. Sideways steps leave the delta at 0.
  if (event->direction == GDK_SCROLL_UP) delta = 120;
  if (event->direction == GDK_SCROLL_DOWN) delta = -120;
  if (event->direction == GDK_SCROLL_SMOOTH) delta = static_cast<int>(-event->delta_y * 120);
  link_.SendToPage(msg::Zoom{delta, static_cast<int>(event->x), static_cast<int>(event->y)});
  return TRUE;
}

// Dropped files reach the page as its event (folders give the files beneath them); WebKit
// still delivers the drop to the page's own handlers.
void WebViewHooks::OnDragDataReceived(GtkSelectionData* data) {
  hooks_.draggedPaths.clear();
  gchar** uris = data ? gtk_selection_data_get_uris(data) : nullptr;
  if (!uris) return;
  std::vector<std::string> paths;
  for (gchar** uri = uris; *uri; ++uri) {
    // Gives null for an address that is not a local file, such as a web link, and that entry is
    // left out; g_free accepts the null.
    gchar* file = g_filename_from_uri(*uri, nullptr, nullptr);
    if (file) paths.push_back(file);
    g_free(file);
  }
  g_strfreev(uris);
  hooks_.draggedPaths = paths;
}

// Uses up the paths that the data handler stored, so one drop is reported once. FALSE in both
// cases lets WebKit continue with its own drop handling.
gboolean WebViewHooks::OnDragDrop() {
  std::vector<std::string> paths = ExpandDroppedPaths(hooks_.draggedPaths);
  hooks_.draggedPaths.clear();
  if (paths.empty()) return FALSE;
  link_.SendToPage(msg::DragFiles{paths});
  return FALSE;
}

// A dropped file is not loaded in place of the program's page.
gboolean WebViewHooks::OnDecidePolicy(WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type) {
  // FALSE leaves the decision to WebKit's default. Only navigation actions are looked at, not new
  // windows or responses.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  // Clicked links, forms, reloads and history steps have types of their own and pass here.
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_OTHER) {
    return FALSE;
  }
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // Other schemes and the program's own start page pass; any other file: address is ignored, so
  // the present page stays.
  if (!uri || strncmp(uri, "file:", 5) != 0 || IsTrustedStartPageUri(uri, start_.htmlFolder)) {
    return FALSE;
  }
  Log(std::string("Web view: not loading ") + uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void WebViewHooks::ShowNativeAbout() {
  Log("Main frame: showing the About box");
  ShowAboutDialog(GTK_WINDOW(window_.window), start_.title, start_.title, kLegalNotice,
                  [this] { link_.OnClose(1, 0); });
}

// When no reply can be read, a default AboutReply stands in for it. If `shown` is not set, the
// native box appears.
void WebViewHooks::OnAboutReply(GObject* source, GAsyncResult* result) {
  if (PageReply<msg::AboutReply>(source, result).value_or(msg::AboutReply{}).shown) {
    Log("Main frame: the page showed its own About view");
    return;
  }
  ShowNativeAbout();
}

// The page has its say first, unless Ctrl and Shift are held: then the native box shows.
void WebViewHooks::OnAboutCommand() {
  GdkModifierType state = GdkModifierType(0);
  // Without a current event the state is 0, which counts as no key held.
  gtk_get_current_event_state(&state);
  const GdkModifierType both = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  // Both keys are needed; Ctrl or Shift alone does not pass the comparison. The native box also
  // shows when there is no started core or no view to ask.
  if ((state & both) == both || !link_.CoreStarted() || !window_.view) {
    ShowNativeAbout();
    return;
  }
  link_.SendToPage(
      msg::About{},
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        static_cast<WebViewHooks*>(self)->OnAboutReply(source, result);
      },
      this);
}

// The action is created on the first call and reused for every menu. It stays bound to the object
// of that first call, which must therefore remain alive while a menu can be used.
GAction* WebViewHooks::AboutAction() {
  static GSimpleAction* action = [this] {
    GSimpleAction* a = g_simple_action_new("about", nullptr);
    g_signal_connect(a, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                       static_cast<WebViewHooks*>(self)->OnAboutCommand();
                     }),
                     this);
    return a;
  }();
  return G_ACTION(action);
}

// The window's menu ends with the About command.
void WebViewHooks::AppendAboutItem(WebKitContextMenu* menu) {
  // A separator is added only below existing items, so an emptied menu does not begin with one.
  if (webkit_context_menu_get_n_items(menu) > 0) {
    webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
  }
  webkit_context_menu_append(menu, webkit_context_menu_item_new_from_gaction(
                                       AboutAction(), AboutTitle(start_.title).c_str(), nullptr));
}

// Without the web inspector installed, pages get their context menu without reload and
// inspect entries.
gboolean WebViewHooks::OnContextMenu(WebKitContextMenu* menu) {
  // With the inspector available the menu keeps all its entries. FALSE lets WebKit show the menu
  // as it has been changed here.
  if (TMRVP_HasWebInspectorFolder()) {
    AppendAboutItem(menu);
    return FALSE;
  }
  // One kind per item, separators included, so that an index in this list equals the item's
  // position in the menu.
  std::vector<MenuItemKind> kinds;
  GList* items = webkit_context_menu_get_items(menu);
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    if (webkit_context_menu_item_is_separator(item)) {
      kinds.push_back(MenuItemKind::kSeparator);
      continue;
    }
    WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
    kinds.push_back(action == WEBKIT_CONTEXT_MENU_ACTION_RELOAD            ? MenuItemKind::kReload
                    : action == WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT ? MenuItemKind::kInspect
                                                                           : MenuItemKind::kOther);
  }
  MenuTrim trim = TrimContextMenu(kinds);
  if (!trim.show) {
    // Emptied and not suppressed: the About item added below is then the only entry.
    webkit_context_menu_remove_all(menu);
  } else {
    for (size_t position : trim.remove) {
      // Positions are looked up in the menu as earlier removals left it: once item 1 is gone, the
      // former item 3 stands at 2. The order of trim.remove must allow for this.
      WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, position);
      if (item) webkit_context_menu_remove(menu, item);
    }
  }
  AppendAboutItem(menu);
  return FALSE;
}

}  // namespace lumo::shell
