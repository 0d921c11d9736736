/*
 * Exercises the ui, platform, network and localKV objects from script and checks both the answers
 * and what reaches the native side. Window effects are read back from the recording provider,
 * opened links from a replaced launcher, HTTP bodies from a loopback server and stored values from
 * the client library. Calls with a callback answer null at once and deliver their result later, so
 * those tests pump until the calls array has grown.
 */
#include <gtest/gtest.h>

#include "cloud/Client.h"
#include "cloud/CurlProxy.h"
#include "cloudops/ClientWrappers.h"
#include "cloudops/SettingsWrappers.h"
#include "foundation/Config.h"
#include "platform/Platform.h"
#include "platform/SystemInfo.h"
#include "scriptbridge/JSBinding.h"
#include "scriptservices/JSNetwork.h"
#include "scriptservices/JSUi.h"
#include "scriptservices/ServiceThreads.h"
#include "scriptservices/tests/objects/ServiceFixture.h"
#include "cloudsim/LoopbackHttpServer.h"
#include "testsupport/LoopbackClient.h"
#include "testsupport/TempDir.h"

namespace lumo::test {
using namespace lumo::cloudsim;
namespace {

class ServiceObjects : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // A class name differs from its global: LocalKV, for one, appears on the page as localKV.
    for (const char* name : {"Ui", "LocalKV", "Network", "Platform"}) {
      JSObjectRef object = JSObjectMake(ctx_, JSServiceClass(name), nullptr);
      SetGlobal(JSPropertyNameOf(name), object);
    }
  }
};

TEST_F(ServiceObjects, UiGoesThroughTheProvider) {
  // Any script value is accepted as a flag by its truthiness, so 1, 0 and 'yes' work like true and
  // false.
  Eval("ui.fullScreen = 1;");
  EXPECT_TRUE(recorder_.fullScreen);
  EXPECT_TRUE(EvalBool("ui.fullScreen"));
  Eval("ui.fullScreen = 0;");
  EXPECT_FALSE(EvalBool("ui.fullScreen"));
  // Writing this property changes nothing the page can read back.
  Eval("ui.osFullscreen = true;");
  EXPECT_FALSE(EvalBool("ui.osFullscreen"));
  Eval("ui.tabToLinks = 'yes';");
  EXPECT_TRUE(recorder_.tabToLinks);
  // The write is ignored: the page still reads 1, the recorder's preset orientation.
  Eval("ui.screenOrientation = 0;");
  EXPECT_EQ(EvalNumber("ui.screenOrientation"), 1);

  // An empty text shows no box, so the first recorded event is the alert after this one.
  Eval("ui.alert('');");
  Eval("ui.alert('Disk error', true);");
  recorder_.dialogAnswer = false;
  EXPECT_FALSE(EvalBool("ui.confirm('Delete?')"));
  // The preset answer is false anyway; the proof that no dialog was shown is that Events holds a
  // single confirm.
  EXPECT_FALSE(EvalBool("ui.confirm()"));
  EXPECT_TRUE(EvalBool("ui.setFrameTitle('Book')"));
  EXPECT_FALSE(EvalBool("ui.setFrameTitle('')"));
  // The blur with three numbers is dropped whole, and only the one with all four edges is
  // recorded.
  Eval("ui.onEditFocus(10, 20, 110, 40); ui.onEditBlur(10, 20, 110); ui.onEditBlur(1, 2, 3, 4);");
  EXPECT_EQ(Events(),
            "alert:Disk error|own / confirm:Delete?|box / title:Book / focus:10,20,110,40 / "
            "blur:1,2,3,4");
}

TEST_F(ServiceObjects, FrameColorsAreLowerCasedHexMaps) {
  // Keys are lower-cased before they reach the provider, and values are read as hex with or
  // without the 0x prefix, so '0x00ff00' gives 0x00ff00.
  EXPECT_TRUE(
      EvalBool("ui.setFrameColors({OuterMostFrameColor: 'ff0000', captionTextColor: '0x00ff00'},"
               " {framehighlightcolor: '123456'})"));
  EXPECT_EQ(recorder_.lastActive.size(), 2u);
  EXPECT_EQ(recorder_.lastActive["outermostframecolor"], 0xff0000u);
  EXPECT_EQ(recorder_.lastActive["captiontextcolor"], 0x00ff00u);
  EXPECT_EQ(recorder_.lastInactive["framehighlightcolor"], 0x123456u);
  // Without a window the provider answers false, and that answer is passed on to the page.
  recorder_.hasWindow = false;
  EXPECT_FALSE(EvalBool("ui.setFrameColors({}, {})"));
  EXPECT_FALSE(EvalBool("ui.setFrameColors({})"));
}

TEST_F(ServiceObjects, PlatformFacts) {
  EXPECT_EQ(EvalText("platform.safariVersion"), "5");
  EXPECT_FALSE(EvalBool("platform.runningFromDmg"));
  EXPECT_EQ(EvalText("platform.dmgPath"), "");
  EXPECT_EQ(EvalText("platform.appLaunchPath"), TMRVP_GetAppLaunchPath());
}

// The scheme is matched without regard to case, and a bare 'http:' with nothing after it does not
// count as a link.
TEST(NetworkUrls, OnlyWebLinksAndTheSourceIdAppended) {
  struct Case {
    const char* url;
    bool web;
  } cases[] = {{"http://example.org/", true}, {"HTTPS://example.org/a?b=1", true},
               {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
               {"mailto:a@b.c", false},       {"http:", false},
               {"ftp://example.org/", false}, {"/usr/bin/env", false}};
  for (const auto& c : cases) EXPECT_EQ(JSNetwork::IsWebUrl(c.url), c.web) << c.url;
  // The separator depends on the address: one that already has a query gets '&', one without gets
  // '?'. An empty id leaves the address as it was.
  EXPECT_EQ(JSNetwork::WithSourceId("https://a.b/p?x=1", "P1"), "https://a.b/p?x=1&SourceID=P1");
  EXPECT_EQ(JSNetwork::WithSourceId("https://a.b/p", "P1"), "https://a.b/p?SourceID=P1");
  EXPECT_EQ(JSNetwork::WithSourceId("https://a.b/p", ""), "https://a.b/p");
}

TEST_F(ServiceObjects, OpenBrowserAppendsTheSourceIdAndRefusesOtherSchemes) {
  std::vector<std::string> opened;
  // The launcher is replaced so that no real browser starts, and it keeps each address for the
  // checks below.
  TMRVP_SetUriLauncher([&](const std::string& uri) {
    opened.push_back(uri);
    return true;
  });
  const std::string id = TMRVU_Config().sourceID;
  // With an empty id nothing would be appended, and the comparison with opened[0] would fail for
  // the wrong reason.
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(EvalBool("network.openBrowserWithUrl('https://shop.example/item?id=7')"));
  // Passing false as the second argument switches the appending off.
  EXPECT_TRUE(EvalBool("network.openBrowserWithUrl('https://shop.example/item', false)"));
  EXPECT_FALSE(EvalBool("network.openBrowserWithUrl('file:///etc/passwd')"));
  EXPECT_FALSE(EvalBool("network.openBrowserWithUrl('javascript:alert(1)')"));
  EXPECT_FALSE(EvalBool("network.openBrowserWithUrl('')"));
  // The launcher refers to the local vector, so it is removed before an ASSERT below can leave the
  // test early.
  TMRVP_SetUriLauncher({});
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], "https://shop.example/item?id=7&SourceID=" + id);
  EXPECT_EQ(opened[1], "https://shop.example/item");
}

TEST_F(ServiceObjects, HttpGetCallsBackWithTheBodyAndRefusesFileUrls) {
  LoopbackHttpServer server(
      [](const HttpRequest&) { return HttpResponse::Text(200, "hello page"); });
  Eval("function got(rc, body) { calls.push(String(rc) + '|' + body); }");
  EXPECT_TRUE(EvalBool("network.httpGet(got, '" + server.Url("/x") + "') === null"));
  PumpUntil([&] { return EvalNumber("calls.length") == 1; });
  // Success passes a null code, which String() turns into 'null'.
  EXPECT_EQ(Calls(), "null|hello page");
  // No client library in this process: the page still hears back.
  Eval("calls = [];");
  // The refusal does not show in the direct answer: the call returns null and the callback gets an
  // error object with an empty body, hence the text from '[object' to '|'.
  EXPECT_TRUE(EvalBool("network.httpGet(got, 'file:///etc/passwd') === null"));
  PumpUntil([&] { return EvalNumber("calls.length") == 1; });
  EXPECT_TRUE(EvalBool("calls[0].startsWith('[object') && calls[0].endsWith('|')"));
  // A missing address is an argument error, answered directly with 1007 instead of through the
  // callback.
  EXPECT_EQ(EvalNumber("network.httpGet(got).legacyErrorCode"), 1007);
}

TEST_F(ServiceObjects, CanConnectWhileOfflineCallsBackWith1017) {
  // With no service endpoints set, the check cannot reach anything; the call is still accepted and
  // 1017 arrives in the callback.
  TMRVP_SetServiceEndpoints({});
  Eval("function done(rc) { calls.push(rc === null ? 'ok' : rc.legacyErrorCode); }");
  EXPECT_TRUE(EvalBool("network.canConnectToTm(done) === null"));
  PumpUntil([&] { return EvalNumber("calls.length") == 1; });
  EXPECT_EQ(Calls(), "1017");
}

TEST_F(ServiceObjects, LocalKVRoundTripUnderThePrefixedName) {
  TempDir dir;
  // The values live in the client library, so this test needs a client of its own, kept in a
  // temporary folder.
  TMClient::ClientInitParams params = LoopbackClientParams(dir.path(), &SharedCurlProxy());
  ReturnCode rc = TMRVCL_InitializeClient(params);
  ASSERT_EQ(rc.Code(), kReturnCode_OK) << rc.Describe();

  EXPECT_TRUE(EvalBool("localKV.setValue('JSON.tabs', '[1,2]')"));
  EXPECT_EQ(EvalText("localKV.getValue('JSON.tabs')"), "[1,2]");
  // Page keys are stored under 'js_data/@/', so script cannot read or overwrite a native value of
  // the same name; the bare key stays unset.
  EXPECT_EQ(TMRVCL_GetValueOr("js_data/@/JSON.tabs", "none"), "[1,2]");
  EXPECT_EQ(TMRVCL_GetValueOr("JSON.tabs", "none"), "none");
  EXPECT_EQ(EvalText("localKV.getValue('never', 'dflt')"), "dflt");
  // A key never set gives the default, or an empty text when none is passed, while an empty key
  // gives null.
  EXPECT_EQ(EvalText("localKV.getValue('never')"), "");
  EXPECT_FALSE(EvalBool("localKV.setValue('onlyKey')"));
  EXPECT_TRUE(EvalBool("localKV.getValue('') === null"));
  Eval("localKV.removeValue('JSON.tabs');");
  EXPECT_EQ(EvalText("localKV.getValue('JSON.tabs', 'gone')"), "gone");
  TMRVCL_ShutdownClient(false);
}

}  // namespace
}  // namespace lumo::test
