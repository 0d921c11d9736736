// What the bridge needs of the program around it: the main frame's context, the trusted frames,
// and the services that other subsystems provide. Every operation of the default host answers
// the neutral failure, so the bridge works (and refuses politely) before those services exist.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <cstdint>
#include <string>

// A text-to-speech voice of the platform; opaque to the bridge.
using JSVoiceHandle = void*;

class JSBridgeHost {
 public:
  virtual ~JSBridgeHost() = default;

  // The global context of the web view's main frame; null before the web view exists.
  virtual JSGlobalContextRef GetMainFrameGlobalContext() { return nullptr; }
  virtual bool HasWebInspectorFolder() { return false; }

  // Objects under the root object that the script services make; null until they exist.
  virtual JSObjectRef MakeCirrolinkObject(JSContextRef) { return nullptr; }
  virtual JSObjectRef MakeReturnCodesObject(JSContextRef) { return nullptr; }
  // The script class of a service under Scaffold ("App", "FileSystem", ...); null until it exists.
  virtual JSClassRef GetServiceClass(const std::string&) { return nullptr; }

  // Figures for the analytics record; -1 or 0 where nothing can be measured.
  virtual std::string GetNetworkAdapters() { return {}; }
  virtual int32_t GetCpuMhz() { return -1; }
  virtual int32_t CountLibraryFolderFiles() { return 0; }
  virtual uint32_t MeasureDownloadSpeed() { return 0; }
  virtual int32_t CountIndexFiles() { return 0; }
  virtual int32_t CountSideloadedFiles() { return 0; }
  virtual int32_t GetRamSizeMb() { return -1; }
  // Free and total size of the library's file system in MB; false when unreadable.
  virtual bool GetFileSystemSizeMb(int32_t&, int32_t&) { return false; }

  // Speech. A null voice means speech is unavailable.
  virtual JSVoiceHandle CreateVoice() { return nullptr; }
  // Switches off the voice's notifications and releases it.
  virtual void ReleaseVoice(JSVoiceHandle) {}
  virtual bool IsSpeechAvailable() { return false; }
  // 1 speaking, 2 done, 3 paused, 0 otherwise.
  virtual int32_t GetSpeakingState(JSVoiceHandle) { return 0; }
  virtual void ResumeVoice(JSVoiceHandle) {}
  virtual void PauseSpeaking(JSVoiceHandle) {}
  virtual void SpeakText(JSVoiceHandle, const std::string&, uint32_t) {}
  // Clears the reading-aloud state, resumes the voice and purges what is queued.
  virtual void StopSpeaking(JSVoiceHandle) {}
  virtual void OpenSpeechControlPanel() {}
};

// The process-wide host; a default one (every answer neutral) until the program sets its own.
JSBridgeHost& JSGetBridgeHost();
void JSSetBridgeHost(JSBridgeHost* host);

// Frames the host trusts with the native interface (the main frame of the program's own start
// page). Only their contexts get getApis and the root object. A marked context is retained
// until the host unmarks it, which it does when the frame closes.
void JSMarkTrustedContext(JSContextRef context, bool trusted);
bool JSIsTrustedContext(JSContextRef context);
