#include "shell/ui/CoreLink.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstring>
#include <memory>
#include <vector>

#include "foundation/ReturnCode.h"
#include "platform/CrashHandler.h"
#include "platform/Platform.h"
#include "port/System.h"
#include "shell/core/CommandLine.h"
#include "shell/core/ShellMessages.h"
#include "shell/ui/DesktopLook.h"
#include "shell/ui/Dialogs.h"
#include "shell/ui/MainWindow.h"
#include "shell/ui/PictureLoads.h"
#include "shell/ui/UpdateUi.h"

namespace lumo::shell {

struct CoreLink::ChannelCall {
  CoreLink* link;
  uint32_t code;
  std::string bytes;
  bool close;
};

CoreLink::CoreLink(const StartSettings& start, CoreState& core, const WindowState& window,
                   MainWindow& frame)
    : start_(start), core_(core), window_(window), frame_(frame) {}

void CoreLink::SendToPage(const char* name, GVariant* parameters, GAsyncReadyCallback callback,
                          gpointer data) {
  if (!window_.view) return;
  webkit_web_view_send_message_to_page(window_.view, webkit_user_message_new(name, parameters),
                                       nullptr, callback, data);
}

void CoreLink::Quit() {
  if (core_.loop && g_main_loop_is_running(core_.loop)) g_main_loop_quit(core_.loop);
}

// The core shuts down in the web process; the loop ends when it answers or after a bound.
void CoreLink::BeginShutdown() {
  if (core_.closing) return;
  core_.closing = true;
  Log("Main frame: closing");
  frame_.SaveAndHide();
  if (!core_.coreStarted) {
    Quit();
    return;
  }
  SendToPage(msg::kShutdown, nullptr,
             +[](GObject* source, GAsyncResult* result, gpointer self) {
               WebKitUserMessage* reply =
                   webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
               if (reply) g_object_unref(reply);
               Log("Shutdown: the core has stopped");
               static_cast<CoreLink*>(self)->Quit();
             },
             this);
  g_timeout_add_seconds(
      10,
      +[](gpointer self) -> gboolean {
        Log("Shutdown: no answer from the core in time");
        static_cast<CoreLink*>(self)->Quit();
        return G_SOURCE_REMOVE;
      },
      this);
}

void CoreLink::OnAppCloseReply(GObject* source, GAsyncResult* result, bool restart) {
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
  core_.restartRequested = restart;
  BeginShutdown();
}

void CoreLink::OnClose(int wParam, int lParam) {
  if (core_.closing) return;
  if (!core_.coreStarted || !window_.view) {
    BeginShutdown();
    return;
  }
  bool askPage = wParam == 0 && lParam == 0 && !core_.closeAsked;
  if (askPage) core_.closeAsked = true;
  // Which handler takes the answer says whether a restart was asked: nothing waits on the heap
  // for a page that may never answer.
  GAsyncReadyCallback onReply = +[](GObject* source, GAsyncResult* result, gpointer self) {
    static_cast<CoreLink*>(self)->OnAppCloseReply(source, result, false);
  };
  if (lParam != 0) {
    onReply = +[](GObject* source, GAsyncResult* result, gpointer self) {
      static_cast<CoreLink*>(self)->OnAppCloseReply(source, result, true);
    };
  }
  SendToPage(msg::kAppClose, g_variant_new("(b)", askPage), onReply, this);
}

void CoreLink::WatchSignals() {
  auto onTerminate = +[](gpointer self) -> gboolean {
    Log("Main frame: asked to close by a signal");
    static_cast<CoreLink*>(self)->OnClose(1, 0);
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, onTerminate, this);
  g_unix_signal_add(SIGINT, onTerminate, this);
}

void CoreLink::HandleCommandLine(const std::string& commandLine) {
  if (commandLine.empty()) return;
  std::string text = ProtocolTextFromCommandLine(commandLine);
  // The page refuses it and says so; the log says what came.
  if (text.find_first_of(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
                                     "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f")) !=
      std::string::npos)
    Log("A link holds control characters and is refused (" + std::to_string(text.size()) + " bytes)");
  SendToPage(msg::kProtocol, g_variant_new("(s)", text.c_str()));
}

void CoreLink::ShowMainWindow() {
  if (!frame_.Show()) return;
  if (!core_.pendingCommandLine.empty()) {
    HandleCommandLine(core_.pendingCommandLine);
    core_.pendingCommandLine.clear();
  }
}

void CoreLink::RunAgreementGate() {
  std::string path = start_.programFolder + "eula.txt";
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
  ShowAgreement(start_.title, text, [this](bool accepted) {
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

void CoreLink::OnCoreStarted(int code, bool agreementAccepted) {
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
    if (text.empty()) text = core_.startFailure;
    // The core did not come up: there is nothing to shut down, and whoever started us learns it.
    core_.startFailed = true;
    if (text.empty()) {
      Quit();
    } else {
      Log("Start failed: " + text);
      ShowMessage(nullptr, DialogKind::kError, start_.title, text, [this](bool) { Quit(); });
    }
    return;
  }
  core_.coreStarted = true;
  Log("Core started");
  if (agreementAccepted) {
    ShowMainWindow();
  } else {
    RunAgreementGate();
  }
}

// A condition the core started past: the user learns of it, and the program runs on.
void CoreLink::OnStartNotice(int code) {
  Log("Start notice (" + ReturnCode(code).GetCodeString() + ")");
  if (code != kReturnCode_PendingOperationException) return;
  ShowMessage(nullptr, DialogKind::kError, start_.title,
              "You have unsynchronized data from the previous version that could not be sent to the "
              "Tallmark servers. It is kept, and sending it is tried again the next time the "
              "application starts.",
              nullptr);
}

gboolean CoreLink::OnContextMessage(WebKitUserMessage* message) {
  std::string name = webkit_user_message_get_name(message);
  GVariant* p = webkit_user_message_get_parameters(message);
  auto is = [p](const char* type) { return p && g_variant_is_of_type(p, G_VARIANT_TYPE(type)); };
  if (OnPictureWantedMessage(name, p)) return TRUE;
  if (name == msg::kCoreStarted && is("(ib)")) {
    gint32 code = 0;
    gboolean accepted = FALSE;
    g_variant_get(p, "(ib)", &code, &accepted);
    if (!core_.coreStarted) OnCoreStarted(code, accepted);
  } else if (name == msg::kStartFailure && is("(s)")) {
    const char* why = nullptr;
    g_variant_get(p, "(&s)", &why);
    core_.startFailure = why ? why : "";
  } else if (name == msg::kStartNotice && is("(i)")) {
    gint32 code = 0;
    g_variant_get(p, "(i)", &code);
    OnStartNotice(code);
  } else if (name == msg::kClose && is("(i)")) {
    g_variant_get(p, "(i)", &core_.exitCode);
    OnClose(1, 0);
  } else if (name == msg::kRestart) {
    OnClose(1, 1);
  } else if (name == msg::kSetFullScreen && is("(b)")) {
    gboolean on = FALSE;
    g_variant_get(p, "(b)", &on);
    if (on) {
      gtk_window_fullscreen(GTK_WINDOW(window_.window));
    } else {
      gtk_window_unfullscreen(GTK_WINDOW(window_.window));
    }
  } else if (name == msg::kNotificationCount && is("(i)")) {
    gint32 count = 0;
    g_variant_get(p, "(i)", &count);
    gtk_window_set_urgency_hint(GTK_WINDOW(window_.window), FALSE);
    if (count != 0) frame_.BringToFront();
  } else if (name == msg::kEditCaret && is("(iib)")) {
    gint32 x = 0, y = 0;
    gboolean shown = FALSE;
    g_variant_get(p, "(iib)", &x, &y, &shown);
    frame_.ShowEditCaret(x, y, shown);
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
    CheckForUpdatesNow(GTK_WINDOW(window_.window), start_.title, [this] { OnClose(1, 0); });
  } else if (name == msg::kGenerationStarted && is("(s)")) {
    const char* uri = nullptr;
    g_variant_get(p, "(&s)", &uri);
    Log(std::string("Web view: trusted page ") + uri);
  } else {
    return FALSE;
  }
  return TRUE;
}

void CoreLink::OnInitializeExtensions(WebKitWebContext* context) {
  std::string folder = start_.programFolder + "webext/";
  webkit_web_context_set_web_extensions_directory(context, folder.c_str());
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", msg::kInitProgramFolder,
                        g_variant_new_string(start_.programFolder.c_str()));
  g_variant_builder_add(&builder, "{sv}", msg::kInitHtmlFolder,
                        g_variant_new_string(start_.htmlFolder.c_str()));
  g_variant_builder_add(&builder, "{sv}", msg::kInitDialogToken,
                        g_variant_new_string(start_.dialogToken.c_str()));
  AddDesktopLook(&builder, ReadDesktopLook());
  webkit_web_context_set_web_extensions_initialization_user_data(context,
                                                                 g_variant_builder_end(&builder));
}

void CoreLink::WatchContext(WebKitWebContext* context) {
  g_signal_connect(context, "initialize-web-extensions",
                   G_CALLBACK(+[](WebKitWebContext* c, gpointer self) {
                     static_cast<CoreLink*>(self)->OnInitializeExtensions(c);
                   }),
                   this);
  g_signal_connect(context, "user-message-received",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitUserMessage* message, gpointer self) {
                     return static_cast<CoreLink*>(self)->OnContextMessage(message);
                   }),
                   this);
}

// An empty document makes the web process (and the core in it) start without showing anything.
void CoreLink::StartCore() {
  SetRemoteConfigRefresher([this] { SendToPage(msg::kRefreshRemoteConfig, nullptr); });
  Log("Web view: created hidden; starting the web process");
  webkit_web_view_load_html(window_.view, "", "about:blank");
}

void CoreLink::OnWebProcessEnded(bool crashed) {
  // The core lived there: nothing can go on without it. A crash is offered the restart.
  core_.coreStarted = false;
  if (!crashed || core_.closing) {
    BeginShutdown();
    return;
  }
  ShowMessage(GTK_WINDOW(window_.window), DialogKind::kYesNo, "Tallmark Notification",
              TMRVP::CrashApologyText(), [this](bool yes) {
                core_.restartRequested = yes;
                BeginShutdown();
              });
}

void CoreLink::OnChannelCall(const ChannelCall& call) {
  if (call.close) {
    // Another program asks as the user would: the page has its say.
    OnClose(0, 0);
    return;
  }
  std::string text(call.bytes.c_str());  // up to the terminating zero
  if (call.code == TMRVP::kCommandLineCode) {
    // A link may be long (many files): the log keeps its beginning.
    Log("Windows tmbook protocol command-line: " +
        (text.size() > 2000 ? text.substr(0, 2000) + "... (" + std::to_string(text.size()) + " bytes)" : text));
    frame_.BringToFront();
    if (window_.windowShown) {
      HandleCommandLine(text);
    } else if (!text.empty()) {
      core_.pendingCommandLine = text;
    }
  } else {
    // What follows the EAN's terminator (the words of a book that could not be written) goes
    // along as text of its own.
    std::string rest;
    if (call.bytes.size() > text.size() + 1) rest = call.bytes.c_str() + text.size() + 1;
    if (!g_utf8_validate(text.c_str(), -1, nullptr)) text.clear();
    if (!g_utf8_validate(rest.c_str(), -1, nullptr)) rest.clear();
    SendToPage(msg::kIndexerStatus, g_variant_new("(uss)", call.code, text.c_str(), rest.c_str()));
  }
}

int32_t CoreLink::OnChannelMessage(const TMRVP::ChannelMessage& message) {
  auto* call = new ChannelCall{this, message.code, message.bytes,
                               message.kind == TMRVP::ChannelMessageKind::kClose};
  g_idle_add(
      +[](gpointer data) -> gboolean {
        std::unique_ptr<ChannelCall> call(static_cast<ChannelCall*>(data));
        call->link->OnChannelCall(*call);
        return G_SOURCE_REMOVE;
      },
      call);
  return 0;
}

void RestartProgram() {
  std::string exe = lumo::port::ExecutablePath();
  Log("Restarting " + exe);
  lumo::port::SpawnProgram(exe, {exe});
}

}  // namespace lumo::shell
