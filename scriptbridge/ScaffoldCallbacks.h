// Things that happen outside the page, told to the page's listeners by event name.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <cstdint>
#include <string>
#include <vector>

#include "scriptbridge/JSValueVariant.h"

// UI thread.
void TMRVWKG_OnZoom(int32_t delta, int32_t mouseX, int32_t mouseY);
// False when the page's listener answers "false": the application stays open.
bool TMRVWKG_OnAppClose();
// True when a listener took the About command.
bool TMRVWKG_OnAbout();
void TMRVWKG_OnOrientationChange(int32_t orientation);
void TMRVWKG_OnDragFiles(const std::vector<std::string>& paths);
void TMRVWKG_OnDropBox(const std::vector<std::string>& paths);
void TMRVWKG_FireTextArrayEvent(const std::vector<std::string>& paths, const std::string& name);
void TMRVWKG_OnProtocol(const std::string& commandLine);
void TMRVWKG_OnIndexerStatus(int32_t status, const std::string& ean);
void TMRVWKG_OnThumbnailStatus(int32_t status, const std::string& ean);
void DispatchIndexerStatus(int32_t code, const std::string& ean);
// An exception thrown by a page function that native code called. One thrown by the
// "onCallbackException" listener itself is not reported again.
void TMRVWKG_OnCallbackException(JSValueRef exception);
// Any thread.
void TMRVWKG_OnSynchronizeComplete(const SyncDelta& delta);
