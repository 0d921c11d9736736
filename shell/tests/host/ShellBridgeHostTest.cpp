/*
 * Runs page script against an installed shell bridge host and checks what comes back through the
 * script's callbacks. The fixture gives each test a private home, a fixed signed-in user and a
 * global `scaffold` taken from `getApis()`, so the tests drive everything by evaluating script.
 * Results arrive asynchronously: a test has to pump or deliver queued work before it reads
 * `calls`. Process-wide settings such as the client services and the service endpoints are put
 * back in TearDown.
 */
#include "shell/extension/ShellBridgeHost.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/AppDataLayout.h"
#include "platform/ClientServices.h"
#include "platform/Platform.h"
#include "platform/Speech.h"
#include "platform/SystemInfo.h"
#include "port/SpeechEngine.h"
#include "scriptbridge/JSPageCalls.h"
#include "scriptbridge/JSRootObjects.h"
#include "scriptservices/tests/objects/ServiceFixture.h"
#include "cloudsim/LoopbackHttpServer.h"

namespace lumo::test {
namespace {

// The signed-in user whose library folders the counts look at.
struct SignedIn : TMRVU_ClientServices {
  ReturnCode ReadLocalUserEmail(std::string& email) override {
    email = "reader@example.org";
    return ReturnCode(kReturnCode_OK);
  }
};

class ShellBridgeHostTest : public ServiceFixture {
 protected:
  static void SetUpTestSuite() {
    lumo::port::SpeechEngine::Configure(lumo::port::SpeechEngine::Output::kRetrieval);
  }
  void SetUp() override {
    ServiceFixture::SetUp();
    UsePrivateHome();
    TMRVU_SetClientServices(&user_);
    TMRVU_ForgetUserLibraryFolder();
    host_.Install();
    JSMarkTrustedContext(ctx_, true);
    getApis(ctx_);
    Eval("var scaffold = getApis().scaffold;");
  }
  void TearDown() override {
    // Root objects go first and the queue is pumped while the host is still installed and the
    // context alive, so work queued by the release does not run after either is gone.
    JSReleaseRootObjects(ctx_);
    PumpReady();
    host_.Uninstall();
    TMRVU_ForgetUserLibraryFolder();
    // The registered pointer refers to a member of this fixture, so it must be cleared before the
    // fixture is destroyed.
    TMRVU_SetClientServices(nullptr);
    TMRVP_SetServiceEndpoints({});
    ServiceFixture::TearDown();
  }
  static void Touch(const std::string& path) {
    // Callers join folder and file name directly, so the folder must end in a slash: "/lib/a.epub"
    // creates "/lib". The temporary stream closes at the end of its statement, so the one-byte
    // file is on disk on return.
    TMRVP_CreateDirectoryTree(path.substr(0, path.rfind('/')));
    std::ofstream(path) << "x";
  }
  SignedIn user_;
  // The lambda reads `ctx_` at each call, since the host is constructed before SetUp runs.
  lumo::shell::ShellBridgeHost host_{[this] { return ctx_; }};
};

TEST_F(ShellBridgeHostTest, ThePagesSayIsSpokenByThePlatformVoiceAndCallsBackOnce) {
  if (!TMRVP_IsSpeechAvailable()) GTEST_SKIP() << "no speech engine here";
  Recorder("spoken");
  Eval("var c = scaffold.chatterbox;");
  EXPECT_TRUE(EvalBool("c.supported"));
  EXPECT_EQ(EvalNumber("c.state"), 3);  // nothing queued yet
  Eval("c.say(spoken, 'one two');");
  PumpUntil([&] { return EvalNumber("calls.length") == 1; });
  EXPECT_EQ(Calls(), "spoken:");
  EXPECT_EQ(EvalNumber("c.state"), 2);

  // A dialog's prompt cuts the page's speech off: its callback never runs.
  Recorder("cut");
  Eval("c.say(cut, 'a rather longer text that is still being spoken');");
  TMRVP_Voice* dialog = TMRVP_CreateVoice(nullptr);
  TMRVP_SpeakPrompt(dialog, "<speak>Sure?</speak>");
  TMRVP_ReleaseVoice(dialog);
  // The prompt alone has already dropped the callback's registration, before `stop()` is called.
  EXPECT_FALSE(IsRegisteredJSFunction(EvalObject("cut")));
  Eval("c.stop();");
  PumpReady();
  EXPECT_EQ(Calls(), "spoken:");
}

TEST_F(ShellBridgeHostTest, AnalyticsCountTheLibraryTheIndexAndTheSideloadedFiles) {
  const std::string object = "/PResources/download/quillo2/sc/tm/pc/LumoStudy.exe";
  // The handler holds `object` by reference, so the string is declared first and outlives the
  // server.
  cloudsim::LoopbackHttpServer images([&](const cloudsim::HttpRequest& r) {
    return r.path == object ? cloudsim::HttpResponse::Text(200, std::string(64 * 1024, 'x'))
                            : cloudsim::HttpResponse::Text(404, "missing");
  });
  TMRVP_SetServiceEndpoints({"", "127.0.0.1", images.port()});
  std::string library = TMRVU_GetUserLibraryFolder();
  ASSERT_FALSE(library.empty());
  Touch(library + "a.epub");
  Touch(library + "b.pdf");
  Touch(library + "notes.txt");  // no library file
  Touch(TMRVU_GetSideloadedFolder() + "c.pdf");
  Touch(TMRVU_GetIndicesFolder() + "9780000000001.tmx");
  Touch(TMRVU_GetIndicesFolder() + "9780000000002.tmx");
  Touch(TMRVU_GetIndicesFolder() + "9780000000003.tmx");

  Eval("function record(rc, data) { calls.push(JSON.stringify(data)); }");
  EXPECT_TRUE(EvalBool("scaffold.getAnalyticsData(record) === null"));
  DeliverAllKeyed();
  // Must stop here on failure, because the next line parses `calls[0]`.
  ASSERT_EQ(EvalNumber("calls.length"), 1) << Calls();
  Eval("var d = JSON.parse(calls[0]);");
  EXPECT_EQ(EvalNumber("d.downloadedFileCount"), 2);
  EXPECT_EQ(EvalNumber("d.sideloadedFileCount"), 1);
  EXPECT_EQ(EvalNumber("d.indexFileCount"), 3);
  EXPECT_GT(EvalNumber("d.downloadSpeedInKbitsPerSec"), 0);
  EXPECT_EQ(images.RequestCount(), 1u);
  EXPECT_GT(EvalNumber("d.ramSizeInMBytes"), 0);
  EXPECT_GT(EvalNumber("d.fileSystemSizeInMBytes"), 0);
  EXPECT_TRUE(EvalBool("d.fileSystemFreeSizeInMBytes >= 0 && "
                       "d.fileSystemFreeSizeInMBytes <= d.fileSystemSizeInMBytes"));
  EXPECT_NE(EvalText("d.activeNetworkAdapterProperties"), "");
  // Without an inspector folder beside the program the root object is handed out once.
  EXPECT_EQ(EvalText("String(getApis())"), "null");
}

}  // namespace
}  // namespace lumo::test
