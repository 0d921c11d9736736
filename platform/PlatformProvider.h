// The interface through which code that must not know the shell's windows (the script bridge,
// the services, the book reader, worker threads) reaches the user interface. The main program
// and the indexer each install one implementation, derived from PlatformProviderStub.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

struct PrinterName {
  std::string name;
  bool isDefault = false;
};

// Lower-cased colour name -> 0xRRGGBB.
using TMRVP_ColorMap = std::map<std::string, uint32_t>;

using TMRVP_UiFunction = void (*)(void* context);
using TMRVP_TimerHandle = void*;

class TMRVP_IPlatformProvider {
 public:
  virtual ~TMRVP_IPlatformProvider() = default;

  virtual void ThreadEnter() = 0;
  virtual void ThreadLeave() = 0;
  virtual bool BrowseForFolder(const std::string& initialFolder, const std::string& title,
                               const std::string& prompt, std::string& path) = 0;
  virtual bool BrowseForFiles(int mode, const std::string& title, const std::string& initialFolder,
                              const std::string& filter, const std::string& defaultExtension,
                              const std::string& fileName, std::list<std::string>& paths) = 0;
  virtual void GetPrinters(std::vector<PrinterName>& printers) = 0;
  virtual std::string ShowPrinterSetup(const std::string& printerName) = 0;
  virtual bool IsTouchScreen() = 0;
  virtual int GetScreenOrientation() = 0;
  virtual bool SetFrameTitle(const std::string& title) = 0;
  virtual bool SetFrameColors(const TMRVP_ColorMap& active, const TMRVP_ColorMap& inactive) = 0;
  virtual void Restart() = 0;
  virtual void Close(int exitCode, std::function<void()> finalAction) = 0;
  virtual void CheckForUpdates() = 0;
  virtual void SetFullScreen(bool on) = 0;
  virtual bool IsFullScreen() = 0;
  virtual void SetOsFullScreen(bool on) = 0;
  virtual bool IsOsFullScreen() = 0;
  virtual void SetNotificationCount(int count) = 0;
  virtual void SetTabToLinks(bool on) = 0;
  virtual bool GetTabToLinks() = 0;
  virtual void Alert(const std::string& text, bool accessible) = 0;
  virtual bool Confirm(const std::string& text, bool accessible, bool warning, bool defaultNo) = 0;
  virtual void OnEditFocus(int left, int top, int right, int bottom) = 0;
  virtual void OnEditBlur(int left, int top, int right, int bottom) = 0;
  // Runs function(context) once on the UI thread after the delay. False when nothing could be
  // posted (no main window): the function will never run, so the caller still owns context.
  virtual bool RunOnUiThread(uint64_t delayMs, TMRVP_UiFunction function, void* context) = 0;
  virtual TMRVP_TimerHandle StartUiTimer(uint64_t delayMs, TMRVP_UiFunction function, void* context,
                                         bool repeat) = 0;
  virtual void StopUiTimer(TMRVP_TimerHandle timer) = 0;
  virtual bool IsContinuousScrolling() = 0;
  virtual void ReportIndexerStatus(int status, const std::string& ean) = 0;
};

// Every operation does nothing and answers the neutral value.
class PlatformProviderStub : public TMRVP_IPlatformProvider {
 public:
  void ThreadEnter() override {}
  void ThreadLeave() override {}
  bool BrowseForFolder(const std::string&, const std::string&, const std::string&,
                       std::string&) override {
    return false;
  }
  bool BrowseForFiles(int, const std::string&, const std::string&, const std::string&,
                      const std::string&, const std::string&, std::list<std::string>&) override {
    return false;
  }
  void GetPrinters(std::vector<PrinterName>&) override {}
  std::string ShowPrinterSetup(const std::string&) override { return {}; }
  bool IsTouchScreen() override { return false; }
  int GetScreenOrientation() override { return 1; }
  bool SetFrameTitle(const std::string&) override { return false; }
  bool SetFrameColors(const TMRVP_ColorMap&, const TMRVP_ColorMap&) override { return false; }
  void Restart() override {}
  void Close(int, std::function<void()>) override {}
  void CheckForUpdates() override {}
  void SetFullScreen(bool) override {}
  bool IsFullScreen() override { return false; }
  void SetOsFullScreen(bool) override {}
  bool IsOsFullScreen() override { return false; }
  void SetNotificationCount(int) override {}
  void SetTabToLinks(bool) override {}
  bool GetTabToLinks() override { return false; }
  void Alert(const std::string&, bool) override {}
  bool Confirm(const std::string&, bool, bool, bool) override { return false; }
  void OnEditFocus(int, int, int, int) override {}
  void OnEditBlur(int, int, int, int) override {}
  bool RunOnUiThread(uint64_t, TMRVP_UiFunction, void*) override { return false; }
  TMRVP_TimerHandle StartUiTimer(uint64_t, TMRVP_UiFunction, void*, bool) override {
    return nullptr;
  }
  void StopUiTimer(TMRVP_TimerHandle) override {}
  bool IsContinuousScrolling() override { return false; }
  void ReportIndexerStatus(int, const std::string&) override {}
};

// The process-wide provider: set at start-up, null before and after.
TMRVP_IPlatformProvider* TMRVP_GetPlatformProvider();
void TMRVP_SetPlatformProvider(TMRVP_IPlatformProvider* provider);
