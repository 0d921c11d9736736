// The UI process's state, cut along the rooms that own it. main fills in the start and hands
// each room its own part and the parts it reads; no room reaches for another's.
#pragma once

#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "foundation/EarlyLog.h"

namespace lumo::shell {

// What main works out before the window exists; read by every room.
struct StartSettings {
  std::string programFolder;
  std::string htmlFolder;
  std::string title;
  std::string startPage = "index.htm";
  std::string dialogToken;
};

// The main window's: the frame, its web view and the view's context.
struct WindowState {
  WebKitWebContext* context = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* window = nullptr;
  bool windowShown = false;
  bool fullScreen = false;
  int lastLandscape = -1;
};

// The core link's: the start, the close protocol and the shutdown hand-shake.
struct CoreState {
  GMainLoop* loop = nullptr;
  std::string pendingCommandLine;
  std::string startFailure;  // why the core did not start, when it said
  bool startFailed = false;
  bool coreStarted = false;
  bool closeAsked = false;
  bool closing = false;
  bool restartRequested = false;
  int exitCode = 0;
};

// The web view hooks': what the page's loads and drags leave behind.
struct ViewHookState {
  bool waitingPrintsSent = false;
  // The data arrives while the drag moves over the view; the event goes out on the drop.
  std::vector<std::string> draggedPaths;
};

// The test scenarios'.
struct ScenarioState {
  std::string path;  // "/scenario <file>": run once the start page has loaded
  bool started = false;
};

struct AppState {
  StartSettings start;
  WindowState window;
  CoreState core;
  ViewHookState hooks;
  ScenarioState scenario;
};

inline void Log(const std::string& text) { TMRVU_LogMessage("%s", text.c_str()); }

}  // namespace lumo::shell
