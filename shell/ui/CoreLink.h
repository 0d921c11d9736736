// The UI process's link to the core in the web process: the core's start and the agreement
// gate, the messages both ways, the close protocol and the shutdown hand-shake, the calls
// other programs make over the message channel and the links they bring.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/MessageChannel.h"
#include "shell/core/ShellMessages.h"
#include "shell/ui/AppState.h"

namespace lumo::shell {

class MainWindow;

class CoreLink {
 public:
  // The link owns `core`; it reads the view of `window` and shows and hides `frame`.
  CoreLink(const StartSettings& start, CoreState& core, const WindowState& window,
           MainWindow& frame);

  // A message that is answered hears back through `callback` (see PageReply).
  template <typename Message>
  void SendToPage(const Message& message, GAsyncReadyCallback callback = nullptr,
                  gpointer data = nullptr) {
    SendToPage(Message::kName, msg::Encode(message), callback, data);
  }
  // The page's messages and the extension's start-up data come through the view's context.
  void WatchContext(WebKitWebContext* context);
  // The core starts when WebKit starts the web process.
  void StartCore();
  // SIGTERM and SIGINT close the program as a programmatic close would.
  void WatchSignals();

  // (0, 0) from the user asks the page once; programmatic closes (1, x) skip that question.
  void OnClose(int wParam, int lParam);
  void BeginShutdown();
  void HandleCommandLine(const std::string& commandLine);
  // The web process ended: the core with it.
  void OnWebProcessEnded(bool crashed);

  // From another thread: the call is taken up on the main loop.
  int32_t OnChannelMessage(const TMRVP::ChannelMessage& message);

  bool CoreStarted() const { return core_.coreStarted; }
  bool Closing() const { return core_.closing; }
  void SetExitCode(int code) { core_.exitCode = code; }

 private:
  struct ChannelCall;

  void SendToPage(const char* name, GVariant* parameters, GAsyncReadyCallback callback,
                  gpointer data);
  void Quit();
  void ShowMainWindow();
  void RunAgreementGate();
  void OnCoreStarted(int code, bool agreementAccepted);
  void OnStartNotice(int code);
  gboolean OnContextMessage(WebKitUserMessage* message);
  void ListenToCore();
  void OnInitializeExtensions(WebKitWebContext* context);
  void OnAppCloseReply(GObject* source, GAsyncResult* result, bool restart);
  void OnChannelCall(const ChannelCall& call);

  const StartSettings& start_;
  CoreState& core_;
  const WindowState& window_;
  MainWindow& frame_;
  msg::Table messages_;  // the web process's, to the context
};

// The page's answer to a message sent with a callback; nothing when none came or it had
// another form.
template <typename Reply>
std::optional<Reply> PageReply(GObject* source, GAsyncResult* result) {
  WebKitUserMessage* reply =
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  if (!reply) return std::nullopt;
  std::optional<Reply> answer = msg::Decode<Reply>(webkit_user_message_get_parameters(reply));
  g_object_unref(reply);
  return answer;
}

// Starts this program afresh, as the crash report and a restart ask.
void RestartProgram();

}  // namespace lumo::shell
