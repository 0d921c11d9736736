// The page's picture requests: copies of pictures from the content and cover hosts are served
// from the "CachedImages" folder, and "thumb://" and "snap://" sources become the reader's files.
#pragma once

#include <webkit2/webkit-web-extension.h>

#include "shell/core/ShellMessages.h"

namespace lumo::shell {

// Watches every request the page sends.
void WatchPictureRequests(WebKitWebPage* page);

// The UI's answer with a wanted picture's bytes.
void OnPictureData(const msg::PictureData& message);

}  // namespace lumo::shell
