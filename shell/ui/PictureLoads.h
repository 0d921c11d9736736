// The UI process's part of the picture cache: WebKit gives a loaded resource's bytes only here,
// so the bytes of the pictures the web process asks for are handed back to it to keep.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace lumo::shell {

// Watches the view's resource loads.
void WatchPictureLoads(WebKitWebView* view);

// The web process wants a URL's bytes; false when the message is another one.
bool OnPictureWantedMessage(const std::string& name, GVariant* parameters);

}  // namespace lumo::shell
