// The UI process's side of the frame colours and the updater: the header bar's style from the
// stored colours, the page's manual update check with its offer dialog, and the setup started
// at exit.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lumo::shell {

// Reads the stored colours and styles the window's header bar with them.
void InitFrameColours(GtkWidget* window);
// The page's new colours (fourteen values, 0x1000000 or more: unchanged).
void SetFrameColours(const std::vector<uint32_t>& values);
// Writes changed colours back to the store.
void SaveFrameColours();

// The manual check the page asks for; closeProgram ends the program after an accepted offer.
void CheckForUpdatesNow(GtkWindow* owner, const std::string& appTitle,
                        std::function<void()> closeProgram);
// Every 5 seconds, a check when one is due (unless updates are turned off here).
void StartAutomaticUpdateChecks(GtkWindow* window, const std::string& appTitle,
                                std::function<void()> closeProgram);
// The web process's running worker threads, as it last reported them; the offer waits for
// them as for this process's own.
void SetWebProcessRunningThreads(size_t count);
// How an update check has the remote configuration refreshed (the core fetches it); called on
// the UI thread.
void SetRemoteConfigRefresher(std::function<void()> refresh);
// After the main loop: stops the updater's threads and starts an accepted, verified setup.
void FinishUpdatesAtExit();

// The spoken dialogs' prompt (speech markup) on the dialogs' shared voice, and its end.
void SpeakDialogPrompt(const std::string& markup);
void StopDialogSpeech();
// The spoken confirmation: the prompt, then the name of each button as it gains the focus.
void ShowSpokenConfirm(GtkWindow* owner, const std::string& caption, const std::string& text,
                       bool defaultNo, std::function<void(bool yes)> answer);

// The About box: version text, "Copy log info to clipboard", and "Check for Updates" unless
// updates are turned off on this computer.
void ShowAboutDialog(GtkWindow* owner, const std::string& appTitle, const std::string& description,
                     const std::string& legalNotice, std::function<void()> closeProgram);

}  // namespace lumo::shell
