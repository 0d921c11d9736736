// The platform provider of the main program, on the web-process side: work for the UI thread
// goes to this process's main context; window requests travel to the UI process as messages,
// and questions to the user through the private prompt channel.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "platform/PlatformProvider.h"

namespace lumo::shell {

class ExtensionProvider : public PlatformProviderStub {
 public:
  bool BrowseForFolder(const std::string& initialFolder, const std::string& title,
                       const std::string& prompt, std::string& path) override;
  bool BrowseForFiles(int mode, const std::string& title, const std::string& initialFolder,
                      const std::string& filter, const std::string& defaultExtension,
                      const std::string& fileName, std::list<std::string>& paths) override;
  void GetPrinters(std::vector<PrinterName>& printers) override;
  std::string ShowPrinterSetup(const std::string& printerName) override;
  bool IsTouchScreen() override { return touchScreen_.load(); }
  int GetScreenOrientation() override { return landscape_.load() ? 1 : 0; }
  bool SetFrameTitle(const std::string& title) override;
  bool SetFrameColors(const TMRVP_ColorMap& active, const TMRVP_ColorMap& inactive) override;
  void Restart() override;
  void Close(int exitCode, std::function<void()> finalAction) override;
  void CheckForUpdates() override;
  void SetFullScreen(bool on) override;
  bool IsFullScreen() override { return fullScreen_.load(); }
  void SetNotificationCount(int count) override;
  void SetTabToLinks(bool on) override;
  bool GetTabToLinks() override;
  void OnEditFocus(int left, int top, int right, int bottom) override;
  void OnEditBlur(int left, int top, int right, int bottom) override;
  void Alert(const std::string& text, bool accessible) override;
  bool Confirm(const std::string& text, bool accessible, bool warning, bool defaultNo) override;
  bool RunOnUiThread(uint64_t delayMs, TMRVP_UiFunction function, void* context) override;
  TMRVP_TimerHandle StartUiTimer(uint64_t delayMs, TMRVP_UiFunction function, void* context,
                                 bool repeat) override;
  void StopUiTimer(TMRVP_TimerHandle timer) override;

  void MirrorOrientation(int landscape) { landscape_ = landscape != 0; }
  void MirrorFullScreen(bool on) { fullScreen_ = on; }
  void MirrorTouchScreen(bool on) { touchScreen_ = on; }
  bool HasFinalAction();
  // Runs the final action of the last Close once; UI thread, before the core stops.
  void RunFinalAction();

 private:
  std::atomic<bool> landscape_{true};
  std::atomic<bool> fullScreen_{false};
  std::atomic<bool> touchScreen_{false};
  std::mutex lock_;
  std::function<void()> finalAction_;
};

}  // namespace lumo::shell
