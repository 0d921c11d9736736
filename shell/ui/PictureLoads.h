// The UI process's part of the picture cache: WebKit gives a loaded resource's bytes only here,
// so the bytes of the pictures the web process asks for are handed back to it to keep.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/core/ShellMessages.h"

namespace lumo::shell {

// Watches the view's resource loads.
void WatchPictureLoads(WebKitWebView* view);

// The web process wants a URL's bytes.
void OnPictureWanted(const msg::PictureWanted& message);

}  // namespace lumo::shell
