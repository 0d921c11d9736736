// The main window's place, size and caption kept between runs: one placement for landscape
// screens and one for portrait ones, fitted into the work area when restored. The core's
// key-value store lives in the web process; this process keeps the same names in the user's
// settings file.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace lumo::shell {

// Caption: the stored "captionText", else defaultCaption. Placement: the stored one of this
// orientation; false when none was stored (the caller sizes and centres the window).
bool RestoreMainWindow(GtkWindow* window, const std::string& defaultCaption, bool landscape);
// Follows the window's normal (neither maximised nor full-screen) place and size.
void TrackMainWindow(GtkWindow* window);
// The page's title for the caption; kept at exit.
void SetCaptionText(GtkWindow* window, const std::string& text);
// Stores the placement of that orientation and the caption.
void SaveMainWindow(GtkWindow* window, bool landscape);
// A turned screen: the old orientation's placement is stored, the new one's restored; false
// when the new one has none.
bool SwitchOrientation(GtkWindow* window, bool oldLandscape, bool newLandscape);

}  // namespace lumo::shell
