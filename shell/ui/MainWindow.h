// The main frame window with its web view: created hidden, shown once the core has started,
// kept fitted to the screen's orientation, and answering the core's window requests.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "shell/ui/AppState.h"

namespace lumo::shell {

class CoreLink;
class WebViewHooks;

// The primary monitor's work area.
GdkRectangle WorkArea();

class MainWindow {
 public:
  // The window owns `window`.
  MainWindow(const StartSettings& start, WindowState& window);

  // The context, the view and the frame, all hidden; the link and the hooks watch them.
  void CreateViewHidden(CoreLink& link, WebViewHooks& hooks);
  // Shows the frame and loads the start page; false when it was shown before.
  bool Show();
  void BringToFront();
  // Keeps the placement of this orientation and hides the frame.
  void SaveAndHide();
  void Destroy();

  // Tells the page the screen's orientation.
  void NotifyOrientation();
  void ShowEditCaret(int x, int y, bool shown);
  // The core's window requests that answer whether they took effect: "1" or "0"; false when
  // `kind` is none of them.
  bool AnswerWindowRequest(const std::string& kind, const std::string& text, std::string& answer);

 private:
  void ApplyMinimumSize();
  void OnMonitorsChanged();
  void OnWindowState(GdkEventWindowState* event);
  void SetUpSpelling(WebKitWebContext* context);

  const StartSettings& start_;
  WindowState& window_;
  CoreLink* link_ = nullptr;
};

}  // namespace lumo::shell
