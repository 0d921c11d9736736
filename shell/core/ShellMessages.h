// Names of the user messages between the UI process and the web-process extension, and of the
// extension's initialization data. Parameters are given as GVariant type strings.
#pragma once

namespace lumo::shell::msg {

// Extension -> UI (to the web context).
constexpr const char* kCoreStarted = "core-started";        // (ib) code, agreement accepted
constexpr const char* kClose = "close";                     // (i) exit code
constexpr const char* kRestart = "restart";                 // ()
constexpr const char* kSetFullScreen = "set-fullscreen";    // (b)
constexpr const char* kSetColors = "set-colors";            // (au) 14 colours
constexpr const char* kNotificationCount = "notification-count";  // (i)
constexpr const char* kCheckForUpdates = "check-updates";   // ()
constexpr const char* kGenerationStarted = "generation";    // (s) uri of a trusted page
constexpr const char* kEditCaret = "edit-caret";            // (iib) x, y, shown
constexpr const char* kStartNotice = "start-notice";        // (i) code the start went on past
constexpr const char* kStartFailure = "start-failure";      // (s) why the core did not start, in words
constexpr const char* kPictureWanted = "picture-wanted";    // (s) url whose bytes the cache wants
constexpr const char* kRunningThreads = "running-threads";  // (u) worker threads now running

// UI -> extension (to the page).
constexpr const char* kAppClose = "app-close";              // () -> (b) may close
constexpr const char* kShutdown = "shutdown";               // () -> (b) done
constexpr const char* kProtocol = "protocol";               // (s)
constexpr const char* kIndexerStatus = "indexer-status";    // (uss): code, EAN, words
constexpr const char* kOrientation = "orientation";         // (i) 1 landscape
constexpr const char* kFullScreenState = "fullscreen-state";  // (b)
constexpr const char* kAgreementAccepted = "eula-accepted";  // ()
constexpr const char* kDragFiles = "drag-files";            // (as)
constexpr const char* kZoom = "zoom";                       // (iii)
constexpr const char* kPictureData = "picture-data";        // (say) url, its loaded bytes
constexpr const char* kAbout = "about";                     // () -> (b) the page showed its own
constexpr const char* kRefreshRemoteConfig = "refresh-remote-config";  // ()

// Keys of the initialization data (a{sv}).
constexpr const char* kInitProgramFolder = "program-folder";
constexpr const char* kInitHtmlFolder = "html-folder";
constexpr const char* kInitDialogToken = "dialog-token";
// The desktop's look and feel as the UI process sees it.
constexpr const char* kInitHighlightColour = "highlight-colour";  // u 0x00BBGGRR
constexpr const char* kInitDoubleClickTime = "double-click-time";  // i milliseconds
constexpr const char* kInitTouchScreen = "touch-screen";           // b

}  // namespace lumo::shell::msg
