/*
 * Carries the program's platform requests out of the web process. Requests that need an answer are
 * packed into newline-separated text, sent with AskUi under a kind string, and the reply is read
 * back from text, where "1" in first place means yes. Requests without an answer go out as typed
 * messages through SendToUi. Work and timers for the UI thread run on this process's default main
 * context instead. The closing action is the one piece of state kept here: Close stores it under
 * the lock and RunFinalAction later takes it out.
 */
#include "shell/extension/ExtensionProvider.h"

#include <glib.h>

#include <memory>

#include "platform/Platform.h"
#include "scriptbridge/JSMainLoop.h"
#include "scriptbridge/JSPageCalls.h"
#include "shell/core/ProviderLogic.h"
#include "shell/core/ShellMessages.h"
#include "shell/core/UiThreadTimer.h"
#include "shell/core/PrinterSetups.h"
#include "shell/extension/PageContext.h"

namespace lumo::shell {

namespace {

// Dialog texts travel as lines; a line break inside a text would start the next field.
std::string Field(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// Keeps empty lines, so positions stay meaningful: "1\n/a\n" gives "1", "/a" and an empty last
// entry, and an empty text gives one empty entry. The result therefore has at least one element,
// and callers may read the first after checking the size.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string DocumentsIfEmpty(const std::string& folder) {
  return folder.empty() ? TMRVP_GetDocumentsFolder() : folder;
}

}  // namespace

bool ExtensionProvider::BrowseForFolder(const std::string& initialFolder, const std::string& title,
                                        const std::string& prompt, std::string& path) {
  // The folder comes first here but second in BrowseForFiles; the receiver tells fields apart by
  // position alone.
  std::string answer = AskUi("browse-folder", Field(DocumentsIfEmpty(initialFolder)) + "\n" +
                                                  Field(title) + "\n" + Field(prompt));
  std::vector<std::string> lines = Lines(answer);
  // path is written only on success; the check for an empty line also protects the back() call
  // below.
  if (lines.size() < 2 || lines[0] != "1" || lines[1].empty()) return false;
  path = lines[1];
  if (path.back() != '/') path += '/';
  return true;
}

bool ExtensionProvider::BrowseForFiles(int mode, const std::string& title,
                                       const std::string& initialFolder, const std::string& filter,
                                       const std::string& defaultExtension,
                                       const std::string& fileName, std::list<std::string>& paths) {
  // Any mode other than 0 and 1 is sent as 2, so 7 gives "browse-files:2".
  std::string kind = "browse-files:" + std::to_string(mode == 0 || mode == 1 ? mode : 2);
  std::string answer =
      AskUi(kind, Field(title) + "\n" + Field(DocumentsIfEmpty(initialFolder)) + "\n" +
                      Field(filter) + "\n" + Field(defaultExtension) + "\n" + Field(fileName));
  std::vector<std::string> lines = Lines(answer);
  if (lines.size() < 2 || lines[0] != "1") return false;
  bool any = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    // An answer ending in a line break yields an empty last entry, which is no path. Paths are
    // appended to whatever the caller's list already holds.
    if (lines[i].empty()) continue;
    paths.push_back(lines[i]);
    any = true;
  }
  return any;
}

void ExtensionProvider::GetPrinters(std::vector<PrinterName>& printers) {
  PrinterCache::Instance().GetPrinters(printers);
}

std::string ExtensionProvider::ShowPrinterSetup(const std::string& printerName) {
  return ShowPrinterSetupThrough(
      printerName, [](const std::string& request) { return AskUi("page-setup", request); });
}

// The UI process answers whether its main window took the title or the colours.
bool ExtensionProvider::SetFrameTitle(const std::string& title) {
  return AskUi("frame-title", Field(title)) == "1";
}

bool ExtensionProvider::SetFrameColors(const TMRVP_ColorMap& active,
                                       const TMRVP_ColorMap& inactive) {
  std::string lines;
  // Values travel as decimal numbers, one per line, in the order FrameColourValues gives them.
  for (uint32_t c : FrameColourValues(active, inactive)) {
    if (!lines.empty()) lines += '\n';
    lines += std::to_string(c);
  }
  return AskUi("frame-colors", lines) == "1";
}

void ExtensionProvider::SetTabToLinks(bool on) { AskUi("tabs-to-links", on ? "1" : "0"); }

bool ExtensionProvider::GetTabToLinks() { return AskUi("tabs-to-links", "") == "1"; }

// Only a touch screen's keyboard needs to know where the edit field is.
void ExtensionProvider::OnEditFocus(int left, int top, int, int bottom) {
  if (!IsTouchScreen()) return;
  // The point lies 4 units in from the left edge, at half height: top 100 and bottom 120 give 110.
  SendToUi(msg::EditCaret{left + 4, top + (bottom - top) / 2, true});
}

void ExtensionProvider::OnEditBlur(int, int, int, int) {
  if (!IsTouchScreen()) return;
  SendToUi(msg::EditCaret{0, 0, false});
}

void ExtensionProvider::Restart() { SendToUi(msg::Restart{}); }

void ExtensionProvider::Close(int exitCode, std::function<void()> finalAction) {
  {
    // The action is stored before the message goes out, so it is in place however soon the closing
    // starts. A second Close replaces the action of the first.
    std::lock_guard<std::mutex> g(lock_);
    finalAction_ = std::move(finalAction);
  }
  SendToUi(msg::Close{exitCode});
}

void ExtensionProvider::CheckForUpdates() { SendToUi(msg::CheckForUpdates{}); }

void ExtensionProvider::SetFullScreen(bool on) { SendToUi(msg::SetFullScreen{on}); }

void ExtensionProvider::SetNotificationCount(int count) { SendToUi(msg::NotificationCount{count}); }

void ExtensionProvider::Alert(const std::string& text, bool accessible) {
  AskUi(accessible ? "alert-spoken" : "alert", text);
}

bool ExtensionProvider::Confirm(const std::string& text, bool accessible, bool warning,
                                bool defaultNo) {
  // Three flags follow the colon in fixed order: accessible, warning, defaultNo. An accessible
  // question that defaults to no, without warning, is "confirm:101".
  std::string kind = "confirm:";
  kind += accessible ? '1' : '0';
  kind += warning ? '1' : '0';
  kind += defaultNo ? '1' : '0';
  return AskUi(kind, text) == "1";
}

namespace {

// A page call posted for one generation never reaches the next one: its function belongs to
// the old document's context.
struct PostedWork {
  TMRVP_UiFunction function;
  void* context;
  uint64_t generation;
};

void RunPostedWork(void* data) {
  // Owns the work from here on, so it is freed on both ways out.
  std::unique_ptr<PostedWork> work(static_cast<PostedWork*>(data));
  // Only page calls are tied to a generation; other functions run even after the page has changed.
  // The dropped call's record is deleted here because the function that would receive it is not
  // run.
  if (work->function == &PostJSCallOnUIThread && work->generation != CurrentGenerationNumber()) {
    delete static_cast<JSCallRecord*>(work->context);
    return;
  }
  work->function(work->context);
}

}  // namespace

bool ExtensionProvider::RunOnUiThread(uint64_t delayMs, TMRVP_UiFunction function, void* context) {
  if (!function) return false;
  // The generation is taken when posting, not when running, which is what lets RunPostedWork
  // notice a page change during the delay.
  auto* work = new PostedWork{function, context, CurrentGenerationNumber()};
  if (JSPostToMainContext(g_main_context_default(), delayMs, RunPostedWork, work)) return true;
  // Only the wrapper is freed on failure; context stays with the caller.
  delete work;
  return false;
}

TMRVP_TimerHandle ExtensionProvider::StartUiTimer(uint64_t delayMs, TMRVP_UiFunction function,
                                                  void* context, bool repeat) {
  auto* timer = new UiThreadTimer(g_main_context_default(), kTimerKindRepeating);
  // The delay is passed as low and high 32-bit halves: 5000000000 ms becomes 705032704 and 1.
  timer->Start(static_cast<uint32_t>(delayMs), static_cast<uint32_t>(delayMs >> 32), repeat,
               reinterpret_cast<uintptr_t>(function), reinterpret_cast<uintptr_t>(context));
  return timer;
}

// Takes a handle from StartUiTimer, or null, which is ignored. The timer is deleted here, so a
// handle must not be used again afterwards.
void ExtensionProvider::StopUiTimer(TMRVP_TimerHandle handle) {
  auto* timer = static_cast<UiThreadTimer*>(handle);
  if (!timer) return;
  timer->Stop();
  timer->Destroy();
  delete timer;
}

bool ExtensionProvider::HasFinalAction() {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<bool>(finalAction_);
}

void ExtensionProvider::RunFinalAction() {
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Swapping leaves the member empty, so a second call does nothing. The action runs after the
    // lock is released, since it may itself call Close or HasFinalAction, which take the same
    // non-recursive mutex.
    action.swap(finalAction_);
  }
  if (action) action();
}

}  // namespace lumo::shell
