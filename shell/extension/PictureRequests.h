// The page's picture requests: copies of pictures from the content and cover hosts are served
// from the "CachedImages" folder, and "thumb://" and "snap://" sources become the reader's files.
#pragma once

#include <webkit2/webkit-web-extension.h>

#include <string>

namespace lumo::shell {

// Watches every request the page sends.
void WatchPictureRequests(WebKitWebPage* page);

// The UI's answer with a wanted picture's bytes; false when the message is another one.
bool OnPictureMessage(const std::string& name, GVariant* parameters);

}  // namespace lumo::shell
