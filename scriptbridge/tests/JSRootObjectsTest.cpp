/*
 * Checks the root object a trusted page obtains through getApis, and the scaffold and chatterbox
 * objects beneath it. A context must be marked trusted before getApis installs the function, and
 * JSReleaseRootObjects makes a new installation possible. Requests made by script go through a
 * pretend host whose counters and text log show what was asked of it, and answers return to page
 * callbacks that are released after use.
 */
#include "scriptbridge/JSRootObjects.h"

#include <gtest/gtest.h>

#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSConversions.h"
#include "scriptbridge/JSPageCalls.h"
#include "scriptbridge/tests/JSBridgeFixture.h"

namespace lumo::test {
namespace {

// A host with a pretend voice that records what it was asked to do.
class SpeechHost : public TestHost {
 public:
  JSVoiceHandle CreateVoice() override {
    // Counts attempts, including those that return no voice.
    ++voicesMade;
    // The address serves merely as a handle that is not null; nothing reads the int behind it.
    return canSpeak ? &voice : nullptr;
  }
  void ReleaseVoice(JSVoiceHandle) override { ++voicesReleased; }
  bool IsSpeechAvailable() override { return canSpeak; }
  int32_t GetSpeakingState(JSVoiceHandle) override { return 1; }
  void SpeakText(JSVoiceHandle, const std::string& text, uint32_t) override {
    // Calls are logged in order with a separator, so a single text comparison checks both their
    // content and their sequence.
    spoken += text + ";";
  }
  void StopSpeaking(JSVoiceHandle) override { spoken += "stop;"; }
  int32_t GetCpuMhz() override { return 2400; }

  int voice = 0;
  bool canSpeak = true;
  int voicesMade = 0;
  int voicesReleased = 0;
  std::string spoken;
};

class JSRootObjectsTest : public JSBridgeFixture {
 protected:
  void SetUp() override {
    JSBridgeFixture::SetUp();
    // This host replaces the one the base fixture set up, so it needs the context itself for calls
    // into the page to work.
    speech_.context = ctx_;
    JSSetBridgeHost(&speech_);
  }
  void TearDown() override {
    // Has to come before the base teardown, while the context the root objects belong to is still
    // there.
    JSReleaseRootObjects(ctx_);
    JSBridgeFixture::TearDown();
  }
  // The trusted mark must come first, since getApis installs nothing in an untrusted context. The
  // result is kept in a page variable because a second getApis() normally answers null.
  void InstallTrusted() {
    JSMarkTrustedContext(ctx_, true);
    getApis(ctx_);
    Eval("var apis = getApis();");
  }
  SpeechHost speech_;
};

TEST_F(JSRootObjectsTest, UntrustedContextsGetNothing) {
  getApis(ctx_);
  EXPECT_EQ(EvalText("typeof getApis"), "undefined");
  // Even a function carried over from elsewhere answers null in an untrusted context.
  SetGlobal("stolen", JSObjectMakeFunctionWithCallback(ctx_, nullptr, GetApisCallback));
  // Trust is checked again when the function is called, not just when it is installed.
  EXPECT_EQ(EvalText("String(stolen())"), "null");
}

TEST_F(JSRootObjectsTest, RootObjectIsHandedOutOnceWithoutTheInspectorFolder) {
  InstallTrusted();
  EXPECT_EQ(EvalText("Object.prototype.toString.call(apis)"), "[object Apis]");
  EXPECT_EQ(EvalText("String(getApis())"), "null");
  JSReleaseRootObjects(ctx_);

  // With the inspector on, the object is no longer limited to one handout: repeated calls return
  // the same object.
  speech_.inspector = true;
  getApis(ctx_);
  EXPECT_TRUE(EvalBool("var a = getApis(); a !== null && a === getApis() && a === getApis()"));
  EXPECT_EQ(EvalText("Object.keys(getApis()).join(',')"), "cirrolink,scaffold,returnCodes");
}

TEST_F(JSRootObjectsTest, ScaffoldConstants) {
  InstallTrusted();
  // The first operand is text, so the numbers are appended and not added: FINISHED gives 2 and
  // STARTED_EAN gives 7, hence "27".
  EXPECT_EQ(EvalText("var s = apis.scaffold; s.EVENTS.ZOOM + s.EVENTS.PROTOCOL +"
                     " s.INDEXER_STATUS.FINISHED + s.THUMBNAIL_STATUS.STARTED_EAN"),
            "onZoomonProtocol27");
  // The values are not consecutive: there is no 2, so code must not count through them.
  EXPECT_EQ(EvalText("Object.keys(s.PROGRESS_STATUS).map(function(k) {"
                     " return s.PROGRESS_STATUS[k]; }).join(',')"),
            "0,1,3,4,5");
  // The constants are read-only; the assignment is ignored and 3 is still read.
  EXPECT_EQ(EvalNumber("s.READING_STATE.PAUSED = 7; s.READING_STATE.PAUSED"), 3);
  EXPECT_EQ(EvalText("Object.prototype.toString.call(s.chatterbox)"), "[object Chatterbox]");
  EXPECT_EQ(EvalText("typeof s.app"), "undefined");  // the services come with their own build
}

TEST_F(JSRootObjectsTest, PageDatesAreRecognisedOnceInstalled) {
  InstallTrusted();
  int64_t ms = 0;
  EXPECT_TRUE(JSPageDateToMilliseconds(ctx_, Eval("new Date(1500)"), ms));
  EXPECT_EQ(ms, 1500);
  // An object that merely has a valueOf is not taken for a date, although script would convert it
  // to a number.
  EXPECT_FALSE(JSPageDateToMilliseconds(ctx_, Eval("({valueOf: function() { return 1; }})"), ms));
}

TEST_F(JSRootObjectsTest, AnalyticsAreDeliveredToTheCallback) {
  JSSetVariantConverter(kJSVariantAnalytics, [](JSContextRef c, const JSValueVariant& v) {
    return JSMakeStringValue(c, "cpu " + std::to_string(v.analytics.cpuMhz) + " disk " +
                                    std::to_string(v.analytics.fileSystemSizeMb));
  });
  InstallTrusted();
  // Called without a function, it returns an error object at once, as there is nobody to deliver
  // the data to.
  EXPECT_EQ(EvalText("var e = apis.scaffold.getAnalyticsData(); e.code + ' ' + e.fileName"),
            "CL1007 JsScaffold");
  Recorder();
  // Null means the request was accepted. The data itself follows later through the main loop.
  EXPECT_EQ(EvalText("String(apis.scaffold.getAnalyticsData(record))"), "null");
  PumpUntil([&] { return EvalNumber("calls.length") == 1; });
  EXPECT_EQ(Calls(), "record:null,cpu 2400 disk -1");
  EXPECT_FALSE(IsRegisteredJSFunction(EvalObject("record")));
  JSSetVariantConverter(kJSVariantAnalytics, nullptr);
}

TEST_F(JSRootObjectsTest, SayKeepsOnlyTheLatestCallback) {
  InstallTrusted();
  Recorder("first");
  Recorder("second");
  Eval("var c = apis.scaffold.chatterbox;");
  EXPECT_EQ(EvalText("[c.state, c.supported].join(',')"), "1,true");
  // The say with a null callback and empty text reaches the host as nothing. The second real say
  // replaces the first callback and releases it uncalled, while stop leaves the latest one
  // waiting.
  Eval("c.say(null, ''); c.say(first, 'one'); c.say(second, 'two'); c.stop();");
  EXPECT_EQ(speech_.spoken, "one;two;stop;");
  EXPECT_FALSE(IsRegisteredJSFunction(EvalObject("first")));
  CallSpeechCallback(ctx_);
  // The first call delivered and released the callback, so this one finds nothing to run.
  CallSpeechCallback(ctx_);
  EXPECT_EQ(Calls(), "second:");
  EXPECT_FALSE(IsRegisteredJSFunction(EvalObject("second")));
}

TEST_F(JSRootObjectsTest, WithoutSpeechChatterboxDoesNothing) {
  speech_.canSpeak = false;
  InstallTrusted();
  Recorder();
  // Without speech the state is 0 although the host would answer 1, so the host is not asked. The
  // trailing comma comes from pause() returning undefined, which join turns into empty text.
  EXPECT_EQ(EvalText("var c = apis.scaffold.chatterbox; c.say(record, 'x');"
                     " [c.state, c.supported, c.pause()].join(',')"),
            "0,false,");
  EXPECT_EQ(speech_.spoken, "");
  // An ignored say must not register its callback, as no speech would ever end and release it.
  EXPECT_FALSE(IsRegisteredJSFunction(EvalObject("record")));
}

}  // namespace
}  // namespace lumo::test
