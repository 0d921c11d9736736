// What the web view asks of the UI process and what it tells it: the page's dialogs and the
// core's questions, finished loads, the web process's end, zoom wheels, dropped files,
// navigation the program's page must not make, and the context menu with the About command.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "shell/ui/AppState.h"

namespace lumo::shell {

class CoreLink;
class MainWindow;
class TestScenarios;

// The private token native code's prompts carry, unguessable by pages.
std::string MakeDialogToken();

class WebViewHooks {
 public:
  // The hooks own `hooks`; they read the frame of `window`.
  WebViewHooks(const StartSettings& start, ViewHookState& hooks, const WindowState& window,
               CoreLink& link, MainWindow& frame, TestScenarios& scenarios);

  void WatchView(WebKitWebView* view);

 private:
  gboolean OnScriptDialog(WebKitScriptDialog* dialog);
  void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event);
  void OnWebProcessTerminated(WebKitWebProcessTerminationReason reason);
  gboolean OnScroll(GdkEventScroll* event);
  void OnDragDataReceived(GtkSelectionData* data);
  gboolean OnDragDrop();
  gboolean OnDecidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void ShowNativeAbout();
  void OnAboutReply(GObject* source, GAsyncResult* result);
  void OnAboutCommand();
  GAction* AboutAction();
  void AppendAboutItem(WebKitContextMenu* menu);
  gboolean OnContextMenu(WebKitContextMenu* menu);

  const StartSettings& start_;
  ViewHookState& hooks_;
  const WindowState& window_;
  CoreLink& link_;
  MainWindow& frame_;
  TestScenarios& scenarios_;
};

}  // namespace lumo::shell
