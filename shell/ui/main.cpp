// LumoStudy's UI process: start-up order and single instance; the rooms beside this file hold
// the main window, the web view's hooks, the link to the core and the test scenarios.
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/Config.h"
#include "foundation/EarlyLog.h"
#include "platform/AppDataLayout.h"
#include "platform/CrashHandler.h"
#include "platform/MessageChannel.h"
#include "platform/Platform.h"
#include "platform/SystemInfo.h"
#include "port/System.h"
#include "shell/core/CommandLine.h"
#include "shell/core/InstallRecords.h"
#include "shell/core/ShellPaths.h"
#include "shell/core/SingleInstance.h"
#include "shell/ui/AppState.h"
#include "shell/ui/CoreLink.h"
#include "shell/ui/Dialogs.h"
#include "shell/ui/MainWindow.h"
#include "shell/ui/TestScenarios.h"
#include "shell/ui/UpdateUi.h"
#include "shell/ui/WebViewHooks.h"

namespace lumo::shell {

int Main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // The rooms get their parts of this; main alone holds it whole.
  AppState state;
  std::string exe = lumo::port::ExecutablePath();
  state.start.programFolder = TMRVP_GetFolderOfPath(exe);
  state.start.htmlFolder = state.start.programFolder + "HTML/";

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
  TMRVU_SetConfigHtmlFolder(state.start.htmlFolder);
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
  state.scenario.path = scenario.path;
  // A relative file of a link names one in the folder the link was opened from, not in the
  // web process's folder, where the import would look for it.
  if (gchar* here = g_get_current_dir()) {
    for (std::string& argument : arguments) argument = WithAbsoluteFiles(argument, here);
    g_free(here);
  }
  std::string commandLine = JoinCommandLine(arguments);
  // The rooms, each with its part of the state; the channel's calls reach the link from here on.
  MainWindow frame(state.start, state.window);
  CoreLink link(state.start, state.core, state.window, frame);
  TestScenarios scenarios(state.scenario, state.window, link);
  WebViewHooks hooks(state.start, state.hooks, state.window, link, frame, scenarios);
  TMRVP::ChannelEndpoint endpoint;
  InstanceResult instance = CheckSingleInstance(
      endpoint, config.uniqueEventAndClassName, commandLine,
      [&link](const TMRVP::ChannelMessage& message) { return link.OnChannelMessage(message); },
      lumo::SystemClock());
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
  if (!WriteInstallRecords(state.start.programFolder, TMRVU_GetPrintedFolder()))
    Log("Install records could not be written");
  if (!RegisterLinkHandler(state.start.programFolder))
    Log("The tmbook: link handler could not be registered");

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
  state.start.title = config.appTitle.empty() ? "Tallmark Pagewell" : config.appTitle;
  state.start.startPage = StartPageFromArguments(arguments);
  state.core.pendingCommandLine = commandLine;
  state.start.dialogToken = MakeDialogToken();
  state.core.loop = g_main_loop_new(nullptr, FALSE);
  // This process's own clipboard writes (the About box's log copy).
  TMRVP_SetClipboardWriter([](const std::string& text) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1);
    return true;
  });
  link.WatchSignals();

  frame.CreateViewHidden(link, hooks);
  link.StartCore();
  g_main_loop_run(state.core.loop);
  Log("Main loop ended");

  endpoint.Close();
  SaveFrameColours();
  FinishUpdatesAtExit();
  frame.Destroy();
  g_main_loop_unref(state.core.loop);
  state.core.loop = nullptr;
  int result = state.core.startFailed ? 1 : state.core.coreStarted ? state.core.exitCode : 0;
  if (state.core.restartRequested) RestartProgram();
  Log("Exit with " + std::to_string(result));
  return result;
}

}  // namespace lumo::shell

int main(int argc, char** argv) { return lumo::shell::Main(argc, argv); }
