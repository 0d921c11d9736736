// The bridge's host in the web process: the page's main frame, the script services' classes, the
// platform's voice for the page's speech object, the machine's figures for the analytics record
// and the inspector folder.
#pragma once

#include <functional>

#include "scriptbridge/JSBridgeHost.h"

namespace lumo::shell {

class ShellBridgeHost : public JSBridgeHost {
 public:
  // mainFrame answers the trusted page's context, null while none is loaded.
  explicit ShellBridgeHost(std::function<JSGlobalContextRef()> mainFrame);

  JSGlobalContextRef GetMainFrameGlobalContext() override;
  bool HasWebInspectorFolder() override;
  JSObjectRef MakeCirrolinkObject(JSContextRef context) override;
  JSObjectRef MakeReturnCodesObject(JSContextRef context) override;
  JSClassRef GetServiceClass(const std::string& name) override;

  std::string GetNetworkAdapters() override;
  int32_t GetCpuMhz() override;
  int32_t CountLibraryFolderFiles() override;
  uint32_t MeasureDownloadSpeed() override;
  int32_t CountIndexFiles() override;
  int32_t CountSideloadedFiles() override;
  int32_t GetRamSizeMb() override;
  bool GetFileSystemSizeMb(int32_t& freeMb, int32_t& sizeMb) override;

  JSVoiceHandle CreateVoice() override;
  void ReleaseVoice(JSVoiceHandle voice) override;
  bool IsSpeechAvailable() override;
  int32_t GetSpeakingState(JSVoiceHandle voice) override;
  void ResumeVoice(JSVoiceHandle voice) override;
  void PauseSpeaking(JSVoiceHandle voice) override;
  void SpeakText(JSVoiceHandle voice, const std::string& text, uint32_t flags) override;
  void StopSpeaking(JSVoiceHandle voice) override;
  void OpenSpeechControlPanel() override;

  // Makes this the bridge's host and lets the page's voice reach the page: the end of a say
  // calls its callback, a spoken prompt drops it.
  void Install();
  void Uninstall();

 private:
  std::function<JSGlobalContextRef()> mainFrame_;
};

}  // namespace lumo::shell
