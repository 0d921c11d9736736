/*
 * Links the UI process to the core running in WebKit's web process, and carries the program from
 * start to exit. Messages from the web process arrive at the context signal and go through one
 * dispatch table filled at construction; messages to it leave through SendToPage. A started core
 * leads to the agreement gate or straight to the window, and a command line that came too early
 * waits in CoreState until the window is shown. Closing runs from OnClose through the page's
 * answer to BeginShutdown, which ends the main loop. CoreState's flags decide which of these steps
 * still apply, so the order in which they are set matters.
 */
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

// One message from another program, kept on the heap between OnChannelMessage and the idle
// callback. The bytes stay whole, zeros included, because a second text may follow the first
// terminator.
struct CoreLink::ChannelCall {
  CoreLink* link;
  uint32_t code;
  std::string bytes;
  bool close;
};

CoreLink::CoreLink(const StartSettings& start, CoreState& core, const WindowState& window,
                   MainWindow& frame)
    : start_(start), core_(core), window_(window), frame_(frame) {
  // The handlers are in place before WatchContext connects the signal, so even the first message
  // finds its handler. They capture this, so the object must outlive the dispatching.
  ListenToCore();
}

// Without a view the message is dropped and the callback never runs, so whoever depends on an
// answer needs another way on: OnClose checks the view first, BeginShutdown has its timer.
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
  // Set before anything else, and not reset here, so a second signal, close request or late reply
  // cannot start the shutdown again.
  core_.closing = true;
  Log("Main frame: closing");
  frame_.SaveAndHide();
  // With no core running nobody would answer the message, and the user would wait out the whole
  // bound. This covers a start still under way as well as a web process that has ended.
  if (!core_.coreStarted) {
    Quit();
    return;
  }
  SendToPage(
      msg::Shutdown{},
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        PageReply<msg::ShutdownReply>(source, result);
        Log("Shutdown: the core has stopped");
        static_cast<CoreLink*>(self)->Quit();
      },
      this);
  // The timer is not cancelled when the answer comes first. Whichever comes first ends the loop,
  // and Quit does nothing once the loop has stopped running.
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
  // No answer, or one of another form, lets the window close.
  bool allowed =
      PageReply<msg::AppCloseReply>(source, result).value_or(msg::AppCloseReply{}).allowed;
  if (!allowed) {
    Log("Main frame: the page keeps the window open");
    return;
  }
  // Stored only after the page has agreed, so a refused restart leaves no mark on a later plain
  // close.
  core_.restartRequested = restart;
  BeginShutdown();
}

// The two numbers tell who asks: (0, 0) is a user's close, on which the page may be asked, (1, 0)
// a close by signal, core or update, and (1, 1) a restart. All of them wait for the page's reply
// once the core runs; without core or view the shutdown begins at once.
void CoreLink::OnClose(int wParam, int lParam) {
  if (core_.closing) return;
  if (!core_.coreStarted || !window_.view) {
    BeginShutdown();
    return;
  }
  // The page is told to ask only once. The first (0, 0) sends AppClose with true; if the page
  // refuses, closeAsked stays set and the next (0, 0) sends false.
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
  SendToPage(msg::AppClose{askPage}, onReply, this);
}

// GLib runs these handlers from the main loop and not inside the signal itself, so they may log
// and send messages. The source stays installed, so a signal after a refused close asks again.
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
  if (text.find_first_of(
          std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
                      "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f")) !=
      std::string::npos)
    Log("A link holds control characters and is refused (" + std::to_string(text.size()) +
        " bytes)");
  SendToPage(msg::Protocol{text});
}

// If the frame does not show, the pending command line stays for a later call. Once sent it is
// cleared, so that it is not delivered twice.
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
    // Cuts the text at the first zero byte, if the file holds one. An unreadable file leaves the
    // text empty, and the user is still asked.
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
    SendToPage(msg::AgreementAccepted{});
    ShowMainWindow();
  });
}

// On failure the text is chosen by code first, then from what the core reported. A StartFailure
// message must therefore arrive before CoreStarted to be shown. With no text at all the program
// quits silently.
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
  // Set before the gate opens: declining the agreement calls BeginShutdown, which does the
  // hand-shake with the core only when this flag is true.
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
  ShowMessage(
      nullptr, DialogKind::kError, start_.title,
      "You have unsynchronized data from the previous version that could not be sent to the "
      "Tallmark servers. It is kept, and sending it is tried again the next time the "
      "application starts.",
      nullptr);
}

gboolean CoreLink::OnContextMessage(WebKitUserMessage* message) {
  msg::Outcome outcome = messages_.Dispatch(webkit_user_message_get_name(message),
                                            webkit_user_message_get_parameters(message));
  // TRUE tells WebKit the message was dealt with; any other outcome leaves it to the default
  // handling.
  return outcome == msg::Outcome::kHandled;
}

void CoreLink::ListenToCore() {
  messages_.On<msg::PictureWanted>(OnPictureWanted);
  messages_.On<msg::CoreStarted>([this](const msg::CoreStarted& m) {
    // A repeated CoreStarted is ignored while the core runs, so the gate and the window are not
    // gone through twice.
    if (!core_.coreStarted) OnCoreStarted(m.code, m.accepted);
  });
  messages_.On<msg::StartFailure>(
      [this](const msg::StartFailure& m) { core_.startFailure = m.why; });
  messages_.On<msg::StartNotice>([this](const msg::StartNotice& m) { OnStartNotice(m.code); });
  messages_.On<msg::Close>([this](const msg::Close& m) {
    // Kept before the close is asked for, because the loop may end without another word from the
    // core.
    core_.exitCode = m.exitCode;
    OnClose(1, 0);
  });
  messages_.On<msg::Restart>([this](const msg::Restart&) { OnClose(1, 1); });
  messages_.On<msg::SetFullScreen>([this](const msg::SetFullScreen& m) {
    if (m.on) {
      gtk_window_fullscreen(GTK_WINDOW(window_.window));
    } else {
      gtk_window_unfullscreen(GTK_WINDOW(window_.window));
    }
  });
  messages_.On<msg::NotificationCount>([this](const msg::NotificationCount& m) {
    gtk_window_set_urgency_hint(GTK_WINDOW(window_.window), FALSE);
    if (m.count != 0) frame_.BringToFront();
  });
  messages_.On<msg::EditCaret>(
      [this](const msg::EditCaret& m) { frame_.ShowEditCaret(m.x, m.y, m.shown); });
  messages_.On<msg::SetColors>([](const msg::SetColors& m) { SetFrameColours(m.colours); });
  messages_.On<msg::RunningThreads>(
      [](const msg::RunningThreads& m) { SetWebProcessRunningThreads(m.count); });
  messages_.On<msg::CheckForUpdates>([this](const msg::CheckForUpdates&) {
    CheckForUpdatesNow(GTK_WINDOW(window_.window), start_.title, [this] { OnClose(1, 0); });
  });
  messages_.On<msg::GenerationStarted>(
      [](const msg::GenerationStarted& m) { Log("Web view: trusted page " + m.uri); });
}

// WebKit emits the signal behind this when it is about to start a web process, the last moment to
// set the folder and the start data. The desktop look is read here so that each new process gets
// the current one.
void CoreLink::OnInitializeExtensions(WebKitWebContext* context) {
  std::string folder = start_.programFolder + "webext/";
  webkit_web_context_set_web_extensions_directory(context, folder.c_str());
  msg::InitData data;
  data.programFolder = start_.programFolder;
  data.htmlFolder = start_.htmlFolder;
  data.dialogToken = start_.dialogToken;
  AddDesktopLook(data, ReadDesktopLook());
  webkit_web_context_set_web_extensions_initialization_user_data(context, msg::Encode(data));
}

// Must run before StartCore: its load starts the web process, which would otherwise come up
// without the extension folder and its data.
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
  SetRemoteConfigRefresher([this] { SendToPage(msg::RefreshRemoteConfig{}); });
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
        (text.size() > 2000
             ? text.substr(0, 2000) + "... (" + std::to_string(text.size()) + " bytes)"
             : text));
    frame_.BringToFront();
    if (window_.windowShown) {
      HandleCommandLine(text);
    } else if (!text.empty()) {
      // Only the latest text is kept: a second link that arrives before the window is shown
      // replaces the first.
      core_.pendingCommandLine = text;
    }
  } else {
    // What follows the EAN's terminator (the words of a book that could not be written) goes
    // along as text of its own.
    std::string rest;
    // For the eight bytes "978", zero, "word", text has size 3; 8 is more than 4, so rest starts
    // at offset 4 and reads "word". With nothing after the zero the size is 4 and rest stays
    // empty.
    if (call.bytes.size() > text.size() + 1) rest = call.bytes.c_str() + text.size() + 1;
    // GVariant strings must be valid UTF-8. Each part is checked by itself, so a broken rest does
    // not cost the text before it.
    if (!g_utf8_validate(text.c_str(), -1, nullptr)) text.clear();
    if (!g_utf8_validate(rest.c_str(), -1, nullptr)) rest.clear();
    SendToPage(msg::IndexerStatus{call.code, text, rest});
  }
}

// Copies the message and leaves the work to the main loop, since windows and web view belong to
// that thread. The 0 goes back before anything is handled, so it says nothing about the outcome.
// The link must still exist when the idle callback runs.
int32_t CoreLink::OnChannelMessage(const TMRVP::ChannelMessage& message) {
  auto* call = new ChannelCall{this, message.code, message.bytes,
                               message.kind == TMRVP::ChannelMessageKind::kClose};
  g_idle_add(
      +[](gpointer data) -> gboolean {
        // Takes ownership back, so the call is freed however OnChannelCall returns.
        std::unique_ptr<ChannelCall> call(static_cast<ChannelCall*>(data));
        call->link->OnChannelCall(*call);
        return G_SOURCE_REMOVE;
      },
      call);
  return 0;
}

// CoreLink only records the wish in restartRequested and does not call this itself. The new
// program gets nothing but its own path, so a command line given to the old one is not carried
// over.
void RestartProgram() {
  std::string exe = lumo::port::ExecutablePath();
  Log("Restarting " + exe);
  lumo::port::SpawnProgram(exe, {exe});
}

}  // namespace lumo::shell
