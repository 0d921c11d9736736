/*
 * Checks how native application events reach page listeners and what the native side gets back. A
 * test registers a script function under an event name, calls the native function for that event
 * and reads what the page recorded through Calls. Without a listener the events part ways: a
 * protocol line is held until it is fetched, the latest indexer status waits for a delivery, and
 * dropped files are discarded. The synchronize event comes from a worker thread and is pumped
 * before the result is read.
 */
#include "scriptbridge/ScaffoldCallbacks.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/IndexerStatus.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSPageCalls.h"
#include "scriptbridge/tests/JSBridgeFixture.h"

namespace lumo::test {
namespace {

class ScaffoldCallbacksTest : public JSBridgeFixture {
 protected:
  void Listen(const std::string& event, const std::string& body) {
    // The function declares no parameters, so a body reads its event data from arguments[0].
    RegisterJSFunction(Eval("(function() { " + body + " })"), ctx_, event);
  }
};

TEST_F(ScaffoldCallbacksTest, ProtocolLinesSplitAtTheFirstColon) {
  RegisterJSFunction(Recorder(), ctx_, "onProtocol");
  TMRVWKG_OnProtocol("tmbook:print?file=C:\\books\\a.pdf");
  TMRVWKG_OnProtocol("no colon here");
  TMRVWKG_OnProtocol("tmbook:import?x=1");
  EXPECT_EQ(Calls(),
            "record:tmbook,print?file=C:\\books\\a.pdf / record:, / record:tmbook,import?x=1");
}

TEST_F(ScaffoldCallbacksTest, ProtocolWithoutListenerIsKeptForTheStartPage) {
  TMRVWKG_OnProtocol("tmbook:import?id=7");
  RegisterJSFunction(Recorder(), ctx_, "onProtocol");
  DeliverPendingJSEvent("onProtocol", ctx_);
  // A listener that comes late is not given the held line by the delivery; the line is fetched
  // through GetJSProtocolHold.
  EXPECT_EQ(Calls(), "");
  std::string prefix, body;
  GetJSProtocolHold(prefix, body);
  EXPECT_EQ(prefix + "|" + body, "tmbook|import?id=7");
}

TEST_F(ScaffoldCallbacksTest, IndexerStatuses) {
  DispatchIndexerStatus(3, "111");
  DispatchIndexerStatus(6, "222");  // ended unfinished: reported as finished
  DispatchIndexerStatus(9, "333");
  DispatchIndexerStatus(8, "444");
  RegisterJSFunction(Recorder("indexer"), ctx_, "onIndexerStatus");
  DeliverPendingJSEvent("onIndexerStatus", ctx_);
  RegisterJSFunction(Recorder("thumbs"), ctx_, "onThumbnailStatus");
  DeliverPendingJSEvent("onThumbnailStatus", ctx_);
  DispatchIndexerStatus(1, "");
  DispatchIndexerStatus(10, "x");
  // Status 6 replaced the waiting 3 and was reported as 2, and 8 was the one left for the
  // thumbnail listener. With listeners in place, 1 arrives at once and 10 reaches neither.
  EXPECT_EQ(Calls(), "indexer:2,222 / thumbs:8,444 / indexer:1,");
}

// A book whose files could not be written: the page hears why, in the words the indexer sent.
TEST_F(ScaffoldCallbacksTest, ABookNotWrittenReachesThePageWithItsReason) {
  const std::string ean = "9780000000001";
  TMRVU_ResetIndexerCurrentEan();
  // The message is the book's number, a zero byte, the reason and another zero byte. The zero
  // bytes are added as one-character strings because a zero inside a literal would end it.
  TMRVU_ProcessIndexerStatus(11, ean + std::string(1, '\0') +
                                     "The disk is full: there is no room left in /d/." +
                                     std::string(1, '\0'));
  EXPECT_EQ(TMRVU_IndexerProblem(ean), "The disk is full: there is no room left in /d/.");
  RegisterJSFunction(Recorder("indexer"), ctx_, "onIndexerStatus");
  DispatchIndexerStatus(11, ean);
  EXPECT_EQ(Calls(), "indexer:11," + ean + ",The disk is full: there is no room left in /d/.");
  // A later status 4 for the same book clears the stored reason.
  TMRVU_ProcessIndexerStatus(4, ean);
  EXPECT_EQ(TMRVU_IndexerProblem(ean), "");
}

TEST_F(ScaffoldCallbacksTest, AppCloseAndAbout) {
  EXPECT_TRUE(TMRVWKG_OnAppClose());
  EXPECT_FALSE(TMRVWKG_OnAbout());
  struct Case {
    const char* body;
    bool closes;
  };
  // A listener keeps the application open by answering false or the text 'false'. Other answers, 0
  // and undefined among them, and a thrown error let it close.
  const Case cases[] = {{"return false;", false},
                        {"return 'false';", false},
                        {"return 0;", true},
                        {"throw 1;", true},
                        {"", true}};
  for (const Case& c : cases) {
    Listen("onAppClose", c.body);
    EXPECT_EQ(TMRVWKG_OnAppClose(), c.closes) << c.body;
    // Removed in each round, so that the next case is answered by its own listener alone.
    UnregisterJSEventListener(ctx_, "onAppClose");
  }
  Listen("onAbout", "calls.push('about');");
  EXPECT_TRUE(TMRVWKG_OnAbout());
  EXPECT_EQ(Calls(), "about");
}

TEST_F(ScaffoldCallbacksTest, ZoomOrientationAndFiles) {
  Listen("onZoom", "var z = arguments[0]; z.delta = z.delta * 2;"
                   " calls.push(Object.prototype.toString.call(z) + z.delta + ',' + z.mouseX +"
                   " ',' + z.mouseY);");
  TMRVWKG_OnZoom(-120, 10, 20);
  RegisterJSFunction(Recorder("orientation"), ctx_, "onOrientationChange");
  TMRVWKG_OnOrientationChange(1);
  Listen("onDragFiles", "calls.push('drag:' + Array.isArray(arguments[0]) + arguments[0]);");
  TMRVWKG_OnDragFiles({});
  TMRVWKG_OnDragFiles({"/a b.epub", "/c.pdf"});
  TMRVWKG_OnDropBox({"/d.pdf"});  // no listener: dropped
  // The listener doubles delta, which shows that the page can write to the object: -120 becomes
  // -240. The empty file list caused no call, so there is a single drag entry.
  EXPECT_EQ(Calls(), "[object ZoomInfo]-240,10,20 / orientation:1 / drag:true/a b.epub,/c.pdf");
}

TEST_F(ScaffoldCallbacksTest, ThrowingExceptionListenerIsNotReportedAgain) {
  // This listener throws as well; reporting that error to itself would call it again without end.
  Listen("onCallbackException", "calls.push('saw ' + arguments[0]); throw 'again';");
  Listen("onOrientationChange", "throw 'first';");
  TMRVWKG_OnOrientationChange(0);
  EXPECT_EQ(Calls(), "saw first");
  // The second round shows that the guard against repeated reports is lifted after the first.
  TMRVWKG_OnOrientationChange(0);
  EXPECT_EQ(Calls(), "saw first / saw first");
}

TEST_F(ScaffoldCallbacksTest, SynchronizeCompleteIsQueuedFromAnyThread) {
  JSSetVariantConverter(kJSVariantSyncDelta, [](JSContextRef c, const JSValueVariant& v) {
    std::string text;
    for (const auto& category : v.syncDelta)
      text += category.first + "=" + std::to_string(category.second.size());
    return JSMakeStringValue(c, text);
  });
  RegisterJSFunction(Recorder(), ctx_, "onSynchronizeComplete");
  std::thread worker([] {
    TMRVWKG_OnSynchronizeComplete({});
    TMRVWKG_OnSynchronizeComplete({{"books", {"1", "2"}}});
  });
  worker.join();
  PumpUntil([&] { return EvalNumber("calls.length") == 1; });
  // The empty change set was sent first and must cause no call; this further pump gives an
  // unwanted one the chance to appear before the check.
  PumpReady();
  EXPECT_EQ(Calls(), "record:books=2");
  JSSetVariantConverter(kJSVariantSyncDelta, nullptr);
}

}  // namespace
}  // namespace lumo::test
