// The web-process side of LumoStudy: it owns the page's script context, so the bridge and
// the core live here and this process's main thread is the program's UI thread.
#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/EarlyLog.h"
#include "platform/IndexerStatus.h"
#include "platform/Colours.h"
#include "platform/CrashHandler.h"
#include "platform/LogPlaces.h"
#include "platform/Settings.h"
#include "platform/SystemInfo.h"
#include "platform/AppDataLayout.h"
#include "platform/ClientServices.h"
#include "platform/Platform.h"
#include "library/RemoteConfig.h"
#include "scriptbridge/JSBridgeHost.h"
#include "scriptbridge/JSMainLoop.h"
#include "scriptbridge/JSPageCalls.h"
#include "scriptbridge/JSRootObjects.h"
#include "scriptbridge/ScaffoldCallbacks.h"
#include "shell/client/ClientLibraryHooks.h"
#include "shell/client/ShellClientServices.h"
#include "shell/client/UpgradeHooks.h"
#include "shell/core/FolderWatcher.h"
#include "shell/core/ShellMessages.h"
#include "shell/core/ShellPaths.h"
#include "shell/core/Startup.h"
#include "shell/extension/ExtensionProvider.h"
#include "shell/extension/PageContext.h"
#include "shell/extension/ShellBridgeHost.h"
#include "scriptbridge/JSServiceObjects.h"
#include "scriptbridge/ReaderProvider.h"
#include "scriptservices/JSCirrolink.h"
#include "scriptservices/JSFileSystem.h"
#include "scriptservices/JSPrint.h"
#include "scriptbridge/JSReader.h"
#include "shell/core/ProviderLogic.h"
#include "shell/core/ReaderPrintSource.h"
#include "shell/core/SpellChecker.h"
#include "scriptservices/JSReturnCodes.h"
#include "scriptservices/ServiceThreads.h"
#include "shell/extension/BookWindow.h"
#include "shell/extension/ReaderElementBinding.h"
#include "shell/extension/PictureRequests.h"

namespace lumo::shell {
namespace {

WebKitWebExtension* g_extension = nullptr;
std::string g_programFolder;
std::string g_htmlFolder;
std::string g_dialogToken;
ExtensionProvider* g_provider = nullptr;

// One generation per trusted main-frame document.
struct Generation {
  JSGlobalContextRef context = nullptr;
  JSObjectRef prompt = nullptr;  // the page's own prompt, taken before any page script ran
};
Generation g_generation;
uint64_t g_generationNumber = 0;
// Delivers one pending keyed page call per tick while a trusted page is loaded.
JSPendingCallPump* g_pump = nullptr;
FolderWatcher* g_dropBoxWatcher = nullptr;

// The drop-box watcher reports on its own thread; the page hears of it on the UI thread.
void DeliverDropBox(void* data) {
  std::unique_ptr<std::string> folder(static_cast<std::string*>(data));
  if (!g_generation.context) return;
  std::list<std::string> files;
  TMRVP_ListFiles(*folder, std::string(), std::string(), files, true, true, false, false);
  TMRVWKG_OnDropBox(std::vector<std::string>(files.begin(), files.end()));
}

void StartDropBoxWatcher() {
  std::string folder = TMRVU_GetDropboxFolder();
  if (folder.empty()) return;
  g_dropBoxWatcher = new FolderWatcher();
  g_dropBoxWatcher->Start(0, folder, [](int32_t, const std::string& changed) {
    auto* copy = new std::string(changed);
    if (!JSPostToMainContext(g_main_context_default(), 0, DeliverDropBox, copy)) delete copy;
  });
}

// The page's print objects print real book pages through a print-mode reader of their own.
std::thread* g_printerListing = nullptr;

void InstallBookPrinting() {
  InstallCupsPrinterList();
  // The first listing asks CUPS; it is done here, off the page's thread.
  g_printerListing = new std::thread([] {
    std::vector<PrinterName> printers;
    PrinterCache::Instance().GetPrinters(printers);
  });
  // The Print object and the Reader object print through the same job.
  auto print = [](const TMRVWKG_PrintData& data, const std::function<void(int32_t)>& pagePrinted) {
    BookPrintOrder order;
    order.ean = data.ean;
    order.filePath = data.filePath;
    order.printer = data.printerName;
    order.pageRange = data.pageRangeText;
    order.pages.assign(data.pages.begin(), data.pages.end());
    // The page names a file only as the user chose it in the save chooser.
    if (!data.outputPath.empty()) {
      if (!JSFileSystem::ChosenForSaving(data.outputPath))
        return ReturnCode(kReturnCode_IllegalArgumentException, __FILE__, __LINE__);
      order.outputFile = data.outputPath;
    }
    order.sheets = &data.sheets;
    order.screenStart = data.screenStart;
    order.screenEnd = data.screenEnd;
    order.screenLayout = {data.screenWidth, data.screenHeight, data.screenFontSize,
                          data.screenMargin};
    order.noteAuthors = data.noteAuthors;
    order.progress = [&pagePrinted](size_t index) { pagePrinted(static_cast<int32_t>(index)); };
    return PrintBookPages(order);
  };
  JSPrint::SetPrintJob(print);
  JSSetPrintDocumentPages(print);
}

void StopBookPrinting() {
  JSPrint::SetPrintJob({});
  JSSetPrintDocumentPages({});
  if (g_printerListing) g_printerListing->join();
  delete g_printerListing;
  g_printerListing = nullptr;
}

// WebKit's spelling (Enchant, in the UI process) and the learned words of the settings share
// Enchant's personal word list: at start the stored words go in, at the end the page's go out.
void SyncLearnedWords() {
  SettingsLearnedWords store;
  SyncLearnedWordsWithEnchant(EnchantConfigFolder(), store);
}

// The page's reader elements and their book windows, one binding per generation.
ReaderBookWindowFactory g_bookWindowFactory;
ReaderElementBinding* g_readerElements = nullptr;

void BindReaderElements(JSGlobalContextRef context) {
  if (!g_readerElements) g_readerElements = new ReaderElementBinding(g_bookWindowFactory);
  g_readerElements->Install(context);
}

// Nothing of a page that has gone may draw into it or call it.
void ReleaseReaderElements() {
  if (g_readerElements) g_readerElements->ReleaseAll();
}

void StopReaderElements() {
  ReleaseReaderElements();
  delete g_readerElements;
  g_readerElements = nullptr;
  DeleteClosedBookWindows();
}

// The one use of the deprecated getter: WebKitGTK 4.1 offers the C context only through it.
JSGlobalContextRef FrameContext(WebKitFrame* frame, WebKitScriptWorld* world) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return webkit_frame_get_javascript_context_for_script_world(frame, world);
#pragma GCC diagnostic pop
}

void EndGeneration() {
  JSGlobalContextRef context = g_generation.context;
  if (!context) return;
  if (g_pump) g_pump->Stop();
  JSDiscardPendingJSState();
  ClearJSEventListeners(context);
  JSReleaseRootObjects(context);
  if (g_generation.prompt) JSValueUnprotect(context, g_generation.prompt);
  g_generation = Generation{};
  // Without a generation, closing books tells the old page nothing.
  ReleaseReaderElements();
  ++g_generationNumber;
  JSMarkTrustedContext(context, false);
}

void StartGeneration(JSGlobalContextRef context, const std::string& uri) {
  JSMarkTrustedContext(context, true);
  g_generation.context = context;
  ++g_generationNumber;
  JSObjectRef global = JSContextGetGlobalObject(context);
  JSStringRef name = JSStringCreateWithUTF8CString("prompt");
  JSValueRef prompt = JSObjectGetProperty(context, global, name, nullptr);
  JSStringRelease(name);
  if (prompt && JSValueIsObject(context, prompt)) {
    g_generation.prompt = JSValueToObject(context, prompt, nullptr);
    JSValueProtect(context, g_generation.prompt);
  }
  getApis(context);
  BindReaderElements(context);
  if (!g_pump) g_pump = new JSPendingCallPump();
  g_pump->Start(g_main_context_default(), lumo::SystemClock());
  TMRVU_LogMessage("Web extension: getApis offered to %s", uri.c_str());
  SendToUi(msg::GenerationStarted{uri});
}

void OnWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                           gpointer) {
  // Subframes never get the native interface.
  if (!webkit_frame_is_main_frame(frame)) return;
  EndGeneration();
  const char* frameUri = webkit_frame_get_uri(frame);
  std::string uri = frameUri ? frameUri : (webkit_web_page_get_uri(page) ?: "");
  if (!IsCoreRunning() || !IsTrustedStartPageUri(uri, g_htmlFolder)) {
    TMRVU_LogMessage("Web extension: no getApis for %s", uri.c_str());
    return;
  }
  StartGeneration(FrameContext(frame, world), uri);
}

// The UI process's update offer waits for this process's workers: it hears of each change,
// coalesced to the count when the main loop gets to it.
std::atomic<bool> g_threadCountQueued{false};

gboolean SendRunningThreads(gpointer) {
  g_threadCountQueued.store(false);
  auto count = static_cast<guint32>(TMRVU_RunningThreadsList::Count());
  SendToUi(msg::RunningThreads{count});
  return G_SOURCE_REMOVE;
}

void OnRunningThreadsChanged(size_t) {
  if (!g_threadCountQueued.exchange(true)) g_idle_add(SendRunningThreads, nullptr);
}

struct IndexerStatusNote {
  int code;
  std::string ean;
};

void DeliverIndexerStatus(void* data) {
  std::unique_ptr<IndexerStatusNote> note(static_cast<IndexerStatusNote*>(data));
  if (g_generation.context) ::DispatchIndexerStatus(note->code, note->ean);
}

// Behind the client library's services: the indexer's status reaches a loaded page. The
// channel's reports come on the UI thread; a worker's (a refresh that found no room) goes there.
ShellClientServices g_clientServices([](int code, const std::string& ean) {
  if (!g_main_context_is_owner(g_main_context_default())) {
    auto* note = new IndexerStatusNote{code, ean};
    if (!JSPostToMainContext(g_main_context_default(), 0, DeliverIndexerStatus, note)) delete note;
    return;
  }
  if (g_generation.context) ::DispatchIndexerStatus(code, ean);
});

ShellBridgeHost g_bridgeHost([] { return g_generation.context; });

void Reply(WebKitUserMessage* message, GVariant* parameters) {
  webkit_user_message_send_reply(
      message, webkit_user_message_new(webkit_user_message_get_name(message), parameters));
}

// The update check's refresh of the remote configuration: one download at a time, off the
// page's thread, ended before the client library stops.
std::thread* g_remoteConfigFetch = nullptr;

void JoinRemoteConfigFetch() {
  if (g_remoteConfigFetch) g_remoteConfigFetch->join();
  delete g_remoteConfigFetch;
  g_remoteConfigFetch = nullptr;
}

std::atomic<bool> g_remoteConfigFetching{false};

void RefreshRemoteConfig() {
  if (!IsCoreRunning() || g_remoteConfigFetching.exchange(true)) return;
  JoinRemoteConfigFetch();  // the last one has ended
  g_remoteConfigFetch = new std::thread([] {
    {
      TMRVU_RunningThreadGuard running("CacheRemoteConfigThread");
      CacheRemoteConfigXML();
    }
    g_remoteConfigFetching.store(false);
  });
}

void Shutdown() {
  JoinRemoteConfigFetch();
  EndGeneration();
  StopReaderElements();
  delete g_pump;
  g_pump = nullptr;
  delete g_dropBoxWatcher;  // waits for its thread
  g_dropBoxWatcher = nullptr;
  StopBookPrinting();
  if (!g_provider) return;
  if (IsCoreRunning()) SyncLearnedWords();
  g_provider->RunFinalAction();
  ShutdownExternalComponents(false, false);
  delete g_provider;
  g_provider = nullptr;
  TMRVU_LogMessage("Web extension: core shut down");
}

// The UI process's messages to the page.
msg::Table PageMessages() {
  msg::Table table;
  // Whatever came, the page is asked unless told not to, and the UI hears the answer.
  table.OnWithDefaults<msg::AppClose>([](const msg::AppClose& m) {
    bool allowed = m.askPage ? TMRVWKG_OnAppClose() : true;
    if (allowed)
      allowed = CheckForRunningThreadsOnShutdown(g_provider && g_provider->HasFinalAction());
    return msg::AppCloseReply{allowed};
  });
  table.On<msg::RefreshRemoteConfig>(
      [](const msg::RefreshRemoteConfig&) { RefreshRemoteConfig(); });
  table.On<msg::About>(
      [](const msg::About&) { return msg::AboutReply{g_generation.context && TMRVWKG_OnAbout()}; });
  table.On<msg::Shutdown>([](const msg::Shutdown&) {
    Shutdown();
    return msg::ShutdownReply{true};
  });
  table.OnWithDefaults<msg::Protocol>([](const msg::Protocol& m) { TMRVWKG_OnProtocol(m.text); });
  table.On<msg::IndexerStatus>([](const msg::IndexerStatus& m) {
    // The channel's form again: the EAN with its terminator, then any words with theirs.
    std::string bytes = m.ean;
    if (!m.words.empty()) bytes += std::string(1, '\0') + m.words + std::string(1, '\0');
    TMRVU_ProcessIndexerStatus(m.code, bytes);
  });
  table.On<msg::Orientation>([](const msg::Orientation& m) {
    if (g_provider) g_provider->MirrorOrientation(m.landscape);
    if (g_generation.context) TMRVWKG_OnOrientationChange(m.landscape);
  });
  table.On<msg::FullScreenState>([](const msg::FullScreenState& m) {
    if (g_provider) g_provider->MirrorFullScreen(m.on);
  });
  table.On<msg::AgreementAccepted>(
      [](const msg::AgreementAccepted&) { TMRVU_SetTypedSetting("EULAaccepted", 1); });
  table.On<msg::DragFiles>([](const msg::DragFiles& m) {
    if (!m.paths.empty()) TMRVWKG_OnDragFiles(m.paths);
  });
  table.On<msg::Zoom>([](const msg::Zoom& m) {
    if (g_generation.context) TMRVWKG_OnZoom(m.delta, m.x, m.y);
  });
  table.On<msg::PictureData>(OnPictureData);
  return table;
}

gboolean OnPageMessage(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
  static const msg::Table table = PageMessages();
  const char* name = webkit_user_message_get_name(message);
  TMRVU_LogMessage("Web extension: message %s", name);
  msg::Outcome outcome = table.Dispatch(name, webkit_user_message_get_parameters(message),
                                        [message](GVariant* reply) { Reply(message, reply); });
  return outcome == msg::Outcome::kHandled;
}

void OnPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(OnPageMessage), nullptr);
  WatchPictureRequests(page);
}

// The desktop's look as the UI process read it: the highlight colour of the reader's
// selections and highlights, the page's double-click interval, and whether there is a touch
// screen.
void ApplyDesktopLook(const msg::InitData& data, ExtensionProvider& provider) {
  if (data.highlightColour) {
    uint32_t bgr = *data.highlightColour;
    TMRVU_SetSystemHighlightSource([bgr] { return bgr; });
  }
  if (data.doubleClickTime) TMRVP_SetDoubleClickTime(*data.doubleClickTime);
  if (data.touchScreen) provider.MirrorTouchScreen(*data.touchScreen);
  TMRVU_LogMessage("Web extension: desktop highlight 0x%08x, double-click %d ms, touch %s",
                   TMRVU_GetHighlightColor(), TMRVP_GetDoubleClickTime(),
                   provider.IsTouchScreen() ? "yes" : "no");
}

}  // namespace

JSGlobalContextRef CurrentPageContext() { return g_generation.context; }

uint64_t CurrentGenerationNumber() { return g_generationNumber; }

void SendToUi(const char* name, GVariant* parameters) {
  if (!g_extension) {
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
    return;
  }
  webkit_web_extension_send_message_to_context(
      g_extension, webkit_user_message_new(name, parameters), nullptr, nullptr, nullptr);
}

std::string AskUi(const std::string& kind, const std::string& payload) {
  JSGlobalContextRef context = g_generation.context;
  if (!context || !g_generation.prompt || g_dialogToken.empty()) return {};
  std::string text = g_dialogToken + kind + "\n" + payload;
  JSStringRef message = JSStringCreateWithUTF8CString(text.c_str());
  JSValueRef argument = JSValueMakeString(context, message);
  JSStringRelease(message);
  JSValueRef exception = nullptr;
  JSValueRef answer =
      JSObjectCallAsFunction(context, g_generation.prompt, nullptr, 1, &argument, &exception);
  if (exception || !answer || !JSValueIsString(context, answer)) return {};
  JSStringRef reply = JSValueToStringCopy(context, answer, nullptr);
  size_t size = JSStringGetMaximumUTF8CStringSize(reply);
  std::string out(size, '\0');
  size_t written = JSStringGetUTF8CString(reply, out.data(), size);
  JSStringRelease(reply);
  out.resize(written > 0 ? written - 1 : 0);
  return out;
}

}  // namespace lumo::shell

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* userData) {
  using namespace lumo::shell;
  g_extension = extension;
  // Two processes must not share one early log file.
  std::string early = TMRVP_GetLogPlace(TMRVP_LogPlace::kWebProcessEarlyLog);
  if (!early.empty()) EarlyLog_Open(early);
  // The UI process apologises for this process's crash: no program of our own to start. The
  // script engine sets its fault handler up later and passes us the faults it does not mend; a
  // handler already in place (a sanitizer's) is asked only for faults in its own code.
  TMRVP::InstallCrashHandler("001", std::string(), early, true);
  msg::InitData data =
      msg::Decode<msg::InitData>(const_cast<GVariant*>(userData)).value_or(msg::InitData{});
  g_programFolder = data.programFolder;
  g_htmlFolder = data.htmlFolder;
  g_dialogToken = data.dialogToken;
  TMRVU_LogMessage("Web extension: starting the core (program folder %s)", g_programFolder.c_str());
  g_bridgeHost.Install();
  TMRVU_RunningThreadsList::SetObserver(OnRunningThreadsChanged);
  // The page forms of the services' values and records, and the page's Reader objects.
  JSInstallServiceConverters();
  JSInstallPageObjectConverters();
  JSInstallReaderProviderFactory();
  JSFileSystem::SetUnitTestLogWriter(
      [](const std::string& text) { return UnitTestLogWrite(text); });
  TMRVU_SetClientServices(&g_clientServices);
  // The platform layer's pump and clipboard are this process's main loop and the UI's clipboard.
  TMRVP_SetMessagePump([] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  });
  TMRVP_SetClipboardWriter([](const std::string& text) { return AskUi("clipboard", text) == "1"; });
  // The dictionaries, fonts, pages and the indexer lie beside the program, not beside WebKit's
  // web process.
  TMRVP_SetProgramFolder(g_programFolder);
  if (!g_programFolder.empty()) TMRVP_SetIndexerProgramPath(g_programFolder + "TmIndexerApp");
  InstallClientLibraryHooks();
  InstallUpgradeHooks();
  g_provider = new ExtensionProvider();
  ApplyDesktopLook(data, *g_provider);
  ReturnCode result = InitExternalComponents(false, g_provider, g_htmlFolder);
  TMRVU_LogMessage("Web extension: core started (%s)", result.GetCodeString().c_str());
  bool accepted = TMRVU_GetTypedSetting("EULAaccepted", 0) != 0;
  if (result.IsCode(kReturnCode_OK)) {
    TMRVP::ReportPendingCrashes();
    StartDropBoxWatcher();
    SyncLearnedWords();
  }
  InstallBookPrinting();
  if (!result.IsCode(kReturnCode_OK)) {
    std::string why = StartFailureText(result, TMRVU_GetDatabasePath());
    SendToUi(msg::StartFailure{why});
  }
  SendToUi(msg::CoreStarted{result.GetCode(), accepted});
  ReturnCode notice = StartNotice();
  if (result.IsCode(kReturnCode_OK) && !notice.IsCode(kReturnCode_OK)) {
    SendToUi(msg::StartNotice{notice.GetCode()});
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(OnPageCreated), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(OnWindowObjectCleared), nullptr);
}
