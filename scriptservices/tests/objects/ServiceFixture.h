// The bridge fixture plus what the services need: their value converters and a platform
// provider that records every window, dialog and printer effect instead of showing it.
#pragma once

#include <optional>

#include <string>
#include <vector>

#include "scriptbridge/tests/JSBridgeFixture.h"
#include "testsupport/PrivateHome.h"
#include "testsupport/TempDir.h"

namespace lumo::test {

class RecordingProvider : public TestProvider {
 public:
  bool BrowseForFolder(const std::string& initialFolder, const std::string& title,
                       const std::string& prompt, std::string& path) override;
  bool BrowseForFiles(int mode, const std::string& title, const std::string& initialFolder,
                      const std::string& filter, const std::string& defaultExtension,
                      const std::string& fileName, std::list<std::string>& paths) override;
  void GetPrinters(std::vector<PrinterName>& out) override { out = printers; }
  std::string ShowPrinterSetup(const std::string& name) override;
  bool IsTouchScreen() override { return touch; }
  int GetScreenOrientation() override { return orientation; }
  bool SetFrameTitle(const std::string& title) override;
  bool SetFrameColors(const TMRVP_ColorMap& active, const TMRVP_ColorMap& inactive) override;
  void Restart() override { events.push_back("restart"); }
  void Close(int code, std::function<void()>) override;
  void CheckForUpdates() override { events.push_back("checkForUpdates"); }
  void SetFullScreen(bool on) override { fullScreen = on; }
  bool IsFullScreen() override { return fullScreen; }
  void SetNotificationCount(int count) override;
  void SetTabToLinks(bool on) override { tabToLinks = on; }
  bool GetTabToLinks() override { return tabToLinks; }
  void Alert(const std::string& text, bool own) override;
  bool Confirm(const std::string& text, bool own, bool warning, bool defaultNo) override;
  void OnEditFocus(int l, int t, int r, int b) override;
  void OnEditBlur(int l, int t, int r, int b) override;

  std::vector<std::string> events;
  std::vector<PrinterName> printers;
  std::list<std::string> chosenFiles;
  std::string chosenFolder;
  bool dialogAnswer = false;
  bool touch = false;
  int orientation = 1;
  bool fullScreen = false;
  bool tabToLinks = false;
  TMRVP_ColorMap lastActive, lastInactive;
};

class ServiceFixture : public JSBridgeFixture {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string Events();
  // A private home (data, config, cache, runtime folders) for tests that touch user folders.
  void UsePrivateHome();
  // Waits for the workers, then delivers every keyed (progress) call they left, in order.
  void DeliverAllKeyed();
  // Makes the service object of that class a global of the page under its property name.
  void ExposeService(const std::string& className);

  RecordingProvider recorder_;
  TempDir home_;
  std::optional<lumo::test::PrivateHome> privateHome_;
};

}  // namespace lumo::test
