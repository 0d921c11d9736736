/*
 * Answers the script bridge's questions by passing them to platform, library and script service
 * functions. It keeps no state but the function that finds the main frame's context. Install makes
 * the object reachable from the bridge and from the speech hooks, both of which hold a bare
 * pointer to it, so Uninstall has to run before the object is destroyed.
 */
#include "shell/extension/ShellBridgeHost.h"

#include "platform/AppDataLayout.h"
#include "platform/Speech.h"
#include "platform/SystemInfo.h"
#include "scriptbridge/JSRootObjects.h"
#include "scriptservices/JSCirrolink.h"
#include "scriptservices/JSReturnCodes.h"
#include "scriptservices/ServiceThreads.h"

namespace lumo::shell {

namespace {
// The cast is unchecked, so a handle must be one that came from CreateVoice.
TMRVP_Voice* Voice(JSVoiceHandle handle) { return static_cast<TMRVP_Voice*>(handle); }
}  // namespace

ShellBridgeHost::ShellBridgeHost(std::function<JSGlobalContextRef()> mainFrame)
    : mainFrame_(std::move(mainFrame)) {}

// Asked anew on each call rather than stored, because the context changes with the page. Null when
// no function was given or no page is loaded.
JSGlobalContextRef ShellBridgeHost::GetMainFrameGlobalContext() {
  return mainFrame_ ? mainFrame_() : nullptr;
}
bool ShellBridgeHost::HasWebInspectorFolder() { return TMRVP_HasWebInspectorFolder(); }
JSObjectRef ShellBridgeHost::MakeCirrolinkObject(JSContextRef context) {
  return JSCirrolink::MakeObject(context);
}
JSObjectRef ShellBridgeHost::MakeReturnCodesObject(JSContextRef context) {
  return JSReturnCodes::MakeObject(context);
}
JSClassRef ShellBridgeHost::GetServiceClass(const std::string& name) {
  return JSServiceClass(name);
}

std::string ShellBridgeHost::GetNetworkAdapters() { return TMRVP_GetNetworkAdapters(); }
int32_t ShellBridgeHost::GetCpuMhz() { return TMRVP_GetCpuMhz(); }
int32_t ShellBridgeHost::CountLibraryFolderFiles() { return TMRVU_CountLibraryFolderFiles(); }
uint32_t ShellBridgeHost::MeasureDownloadSpeed() { return TMRVP_MeasureDownloadSpeed(); }
int32_t ShellBridgeHost::CountIndexFiles() { return TMRVU_CountIndexFiles(); }
int32_t ShellBridgeHost::CountSideloadedFiles() { return TMRVU_CountSideloadedFiles(); }
int32_t ShellBridgeHost::GetRamSizeMb() { return TMRVP_GetTotalMemoryMb(); }
// Both outputs are written even on failure, so use them only when the result is true. A free
// figure of 5000 with a size of -1 gives false.
bool ShellBridgeHost::GetFileSystemSizeMb(int32_t& freeMb, int32_t& sizeMb) {
  freeMb = TMRVP_GetDiskFreeMb();
  sizeMb = TMRVP_GetDiskSizeMb();
  return freeMb >= 0 && sizeMb >= 0;
}

JSVoiceHandle ShellBridgeHost::CreateVoice() { return TMRVP_CreateVoice(nullptr); }
void ShellBridgeHost::ReleaseVoice(JSVoiceHandle voice) { TMRVP_ReleaseVoice(Voice(voice)); }
bool ShellBridgeHost::IsSpeechAvailable() { return TMRVP_IsSpeechAvailable(); }
int32_t ShellBridgeHost::GetSpeakingState(JSVoiceHandle voice) {
  return TMRVP_GetSpeakingState(Voice(voice));
}
void ShellBridgeHost::ResumeVoice(JSVoiceHandle voice) { TMRVP_ResumeSpeaking(Voice(voice)); }
void ShellBridgeHost::PauseSpeaking(JSVoiceHandle voice) { TMRVP_PauseSpeaking(Voice(voice)); }
void ShellBridgeHost::SpeakText(JSVoiceHandle voice, const std::string& text, uint32_t flags) {
  TMRVP_SpeakText(Voice(voice), text, flags);
}
void ShellBridgeHost::StopSpeaking(JSVoiceHandle voice) { TMRVP_StopSpeaking(Voice(voice)); }
void ShellBridgeHost::OpenSpeechControlPanel() { TMRVP_OpenSpeechControlPanel(); }

void ShellBridgeHost::Install() {
  JSSetBridgeHost(this);
  // Speech ends on the UI thread: the page's context then is the one that said it, if any.
  TMRVP_SetPageSpeechHooks(
      [this] {
        // The page may have gone while the voice was still speaking; then there is no one to call
        // back.
        if (JSGlobalContextRef context = GetMainFrameGlobalContext()) CallSpeechCallback(context);
      },
      [this] { DropSpeechCallback(GetMainFrameGlobalContext()); });
}

// The speech hooks capture this object, so they are cleared along with the host pointer.
void ShellBridgeHost::Uninstall() {
  TMRVP_SetPageSpeechHooks(nullptr, nullptr);
  JSSetBridgeHost(nullptr);
}

}  // namespace lumo::shell
