// The UI process's native dialogs, all without nested main loops: each shows itself and calls
// its answer function when the user has answered. With LUMO_DIALOG_AUTOANSWER set to "yes" or
// "no" (unattended runs and the window tests) every dialog answers at once without showing.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace lumo::shell {

using DialogAnswer = std::function<void(bool yes)>;

enum class DialogKind { kAlert, kConfirm, kError, kYesNo };

void ShowMessage(GtkWindow* owner, DialogKind kind, const std::string& title,
                 const std::string& text, DialogAnswer answer);
// File and folder choosers. The answer is "1" and the chosen paths, one a line, or "0".
using ChooserAnswer = std::function<void(const std::string& answer)>;
void ShowFolderChooser(GtkWindow* owner, const std::string& initialFolder, const std::string& title,
                       const std::string& prompt, ChooserAnswer answer);
// mode 0 open one, 1 open several, 2 save (asks before overwriting).
void ShowFileChooser(GtkWindow* owner, int mode, const std::string& title,
                     const std::string& initialFolder, const std::string& filter,
                     const std::string& defaultExtension, const std::string& fileName,
                     ChooserAnswer answer);

// GTK's page set-up for that printer, starting from the kept choice (PageSetupText form, empty:
// the defaults). The answer is "1\n" and the chosen set-up's text, or "0".
void ShowPageSetup(GtkWindow* owner, const std::string& printer, const std::string& kept,
                   ChooserAnswer answer);

// The licence agreement: the text, the title in the caption and in the prompt.
void ShowAgreement(const std::string& title, const std::string& text, DialogAnswer answer);

}  // namespace lumo::shell
