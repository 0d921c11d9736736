/*
 * Swaps the platform's windows, dialogs and printers for a recorder and prepares the page the
 * service tests run in. Recorder methods append a text to one event list and answer from preset
 * fields, so a test sets the fields, runs script and compares the list that Events joins. SetUp
 * installs the recorder and converters before a test exposes its service objects. TearDown undoes
 * the private home after the base fixture has finished.
 */
#include "scriptservices/tests/objects/ServiceFixture.h"

#include <cstdlib>

#include "platform/AppDataLayout.h"
#include "platform/Platform.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSPageCalls.h"
#include "scriptbridge/JSValueVariant.h"
#include "scriptservices/ServiceThreads.h"

namespace lumo::test {

bool RecordingProvider::BrowseForFolder(const std::string& initialFolder, const std::string& title,
                                        const std::string& prompt, std::string& path) {
  events.push_back("folder:" + initialFolder + "|" + title + "|" + prompt);
  // An empty preset plays the cancelled dialog: the request is still recorded, path stays
  // untouched and the answer is false.
  if (chosenFolder.empty()) return false;
  path = chosenFolder;
  return true;
}

bool RecordingProvider::BrowseForFiles(int mode, const std::string& title,
                                       const std::string& initialFolder, const std::string& filter,
                                       const std::string& defaultExtension,
                                       const std::string& fileName, std::list<std::string>& paths) {
  events.push_back("files:" + std::to_string(mode) + "|" + title + "|" + initialFolder + "|" +
                   filter + "|" + defaultExtension + "|" + fileName);
  if (chosenFiles.empty()) return false;
  paths = chosenFiles;
  return true;
}

std::string RecordingProvider::ShowPrinterSetup(const std::string& name) {
  for (const auto& p : printers) {
    // Only a name found in the preset list leaves an event, though the name is returned either
    // way.
    if (p.name == name) events.push_back("printerSetup:" + name);
  }
  return name;
}

bool RecordingProvider::SetFrameTitle(const std::string& title) {
  events.push_back("title:" + title);
  return hasWindow;
}

bool RecordingProvider::SetFrameColors(const TMRVP_ColorMap& active,
                                       const TMRVP_ColorMap& inactive) {
  lastActive = active;
  lastInactive = inactive;
  events.push_back("colors");
  // The colors are stored and recorded even when hasWindow is false, so the answer alone tells the
  // two cases apart.
  return hasWindow;
}

// The callback is dropped without being called; only the exit code is kept.
void RecordingProvider::Close(int code, std::function<void()>) {
  events.push_back("close:" + std::to_string(code));
}

void RecordingProvider::SetNotificationCount(int count) {
  events.push_back("notify:" + std::to_string(count));
}

void RecordingProvider::Alert(const std::string& text, bool own) {
  events.push_back("alert:" + text + (own ? "|own" : "|box"));
}

bool RecordingProvider::Confirm(const std::string& text, bool own, bool warning, bool defaultNo) {
  events.push_back("confirm:" + text + (own ? "|own" : "|box") + (warning ? "|warn" : "") +
                   (defaultNo ? "|no" : ""));
  return dialogAnswer;
}

void RecordingProvider::OnEditFocus(int l, int t, int r, int b) {
  events.push_back("focus:" + std::to_string(l) + "," + std::to_string(t) + "," +
                   std::to_string(r) + "," + std::to_string(b));
}

void RecordingProvider::OnEditBlur(int l, int t, int r, int b) {
  events.push_back("blur:" + std::to_string(l) + "," + std::to_string(t) + "," + std::to_string(r) +
                   "," + std::to_string(b));
}

void ServiceFixture::SetUp() {
  JSBridgeFixture::SetUp();
  recorder_.main = main_;
  TMRVP_SetPlatformProvider(&recorder_);
  JSInstallServiceConverters();
}

void ServiceFixture::UsePrivateHome() {
  privateHome_.emplace(home_);
  // The remembered folders predate the switch of home, so they must be forgotten for later
  // look-ups to land in the private one.
  TMRVU_ForgetRememberedLayout();
}

void ServiceFixture::DeliverAllKeyed() {
  // Joining first means the workers have queued all they will before the drain starts. The bound
  // of 10000 ends the loop even if delivered calls keep adding new ones.
  JoinThreads();
  PumpReady();
  for (int i = 0; i < 10000 && JSPendingCallCount() > 0; ++i) DrainPendingJSCall();
  PumpReady();
}

void ServiceFixture::ExposeService(const std::string& className) {
  JSObjectRef object = JSObjectMake(ctx_, JSServiceClass(className), nullptr);
  SetGlobal(JSPropertyNameOf(className), object);
}

void ServiceFixture::TearDown() {
  // The base is torn down while the private home still exists; the home itself goes last.
  JSBridgeFixture::TearDown();
  TMRVU_ForgetRememberedLayout();
  privateHome_.reset();
}

std::string ServiceFixture::Events() {
  std::string text;
  for (const auto& e : recorder_.events) text += (text.empty() ? "" : " / ") + e;
  return text;
}

}  // namespace lumo::test
