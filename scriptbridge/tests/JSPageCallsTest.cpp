/*
 * Checks how native code calls functions in a page: directly, through a list of pending calls, and
 * as named events. A call finds its function either by registration or by a global name passed as
 * label, and the tests pin down which wins and when a registration ends. Workers started with
 * BeginThread queue their results, and the calls run later on the UI thread when the main loop is
 * pumped or DrainPendingJSCall is called. Queued calls with a key wait in a shared list where
 * progress is replaced and repeated, while final and once records are delivered a single time. The
 * page side is a set of recorder functions that append to the global calls array, which Calls()
 * reads back as text joined by " / ".
 */
#include "scriptbridge/JSPageCalls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "port/Clock.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSMainLoop.h"
#include "scriptbridge/JSThreads.h"
#include "scriptbridge/tests/JSBridgeFixture.h"
#include "testsupport/FakeClock.h"

namespace lumo::test {
namespace {

class JSPageCallsTest : public JSBridgeFixture {};

TEST_F(JSPageCallsTest, AnswersBecomeText) {
  struct Case {
    const char* body;
    const char* answer;
  };
  // Numbers come back with six significant digits, so 1/3 is "0.333333". An object and a thrown
  // error both give empty text, so a caller cannot tell them apart by the answer.
  const Case cases[] = {{"return 3", "3"},
                        {"return 2.5", "2.5"},
                        {"return 1/3", "0.333333"},
                        {"return false", "false"},
                        {"return 'x'", "x"},
                        {"return {}", ""},
                        {"throw new Error('no')", ""}};
  for (const Case& c : cases) {
    JSValueRef f = Eval(std::string("(function() { ") + c.body + "; })");
    // The label is empty, so the function has to be registered: an unregistered function without a
    // label is not called at all.
    RegisterJSFunction(f, ctx_, "");
    EXPECT_EQ(RunJSFunction(ctx_, "", f, {}), c.answer) << c.body;
    UnregisterJSFunction(ctx_, f);
  }
  // Without a context there is nothing to look the label up in, and the answer is empty text
  // rather than a crash.
  EXPECT_EQ(RunJSFunction(nullptr, "record", nullptr, {}), "");
}

TEST_F(JSPageCallsTest, CalleeChoice) {
  Recorder("byName");
  JSValueRef released = Recorder("released");
  Eval("var notFunction = 5;");
  // A function no longer registered: nothing without a label, the global by label otherwise.
  RunJSFunction(ctx_, "", released, {JSValueVariant("a")});
  // The released function is unregistered, so the label decides and "b" lands in byName.
  RunJSFunction(ctx_, "byName", released, {JSValueVariant("b")});
  RunJSFunction(ctx_, "byName", nullptr, {JSValueVariant("c")});
  // A global that is not a function, and a name that does not exist, are both passed over without
  // a record or a failure.
  RunJSFunction(ctx_, "notFunction", nullptr, {});
  RunJSFunction(ctx_, "missing", nullptr, {});
  RegisterJSFunction(released, ctx_, "");
  // Registration beats the label: "d" goes to released although byName is a callable global.
  RunJSFunction(ctx_, "byName", released, {JSValueVariant("d")});
  EXPECT_EQ(Calls(), "byName:b / byName:c / released:d");
}

TEST_F(JSPageCallsTest, WorkerResultReachesTheCallbackOnTheUiThread) {
  JSValueRef callback = Recorder();
  // Static, because the thread body below captures nothing and can still reach variables with
  // static storage.
  static std::thread::id uiThread;
  uiThread = std::this_thread::get_id();
  static std::thread::id workerThread;
  static bool listedWhileRunning;
  // BeginThread registers the callback itself. The test never calls RegisterJSFunction, yet finds
  // the callback registered before the main loop is pumped.
  ReturnCode started = BeginThread(
      std::make_unique<BeginThreadParam>(callback, ctx_),
      [](BeginThreadParam* data) {
        workerThread = std::this_thread::get_id();
        auto names = JSRunningThreadNames();
        listedWhileRunning = std::find(names.begin(), names.end(), "TestThread") != names.end();
        // Queued without options, so this counts as the one call the callback gets. The OK return
        // code reaches the page as null, hence "record:null,done".
        QueueJSCall("Test.run callback", data->callback,
                    {JSValueVariant(ReturnCode(kReturnCode_OK)), JSValueVariant("done")});
        return ReturnCode(kReturnCode_OK);
      },
      "TestThread");
  EXPECT_FALSE(started.IsError());
  EXPECT_TRUE(IsRegisteredJSFunction(callback));
  PumpUntil([&] { return EvalNumber("calls.length") == 1; });
  EXPECT_EQ(Calls(), "record:null,done");
  // The statics are read after the call has arrived. The worker wrote both before it queued the
  // call, so they are settled by now.
  EXPECT_NE(workerThread, uiThread);
  EXPECT_TRUE(listedWhileRunning);
  EXPECT_FALSE(IsRegisteredJSFunction(callback));  // released after its one call
}

TEST_F(JSPageCallsTest, RealThreadsDeliverToo) {
  // With no starter set, BeginThread falls back to its own way of starting a thread. The test does
  // not join that thread and waits for the call to arrive instead.
  JSSetThreadStarter(nullptr);
  JSValueRef callback = Recorder();
  ReturnCode started = BeginThread(
      std::make_unique<BeginThreadParam>(callback, ctx_),
      [](BeginThreadParam* data) {
        QueueJSCall("", data->callback, {JSValueVariant("from a thread")});
        return ReturnCode(kReturnCode_OK);
      },
      "DetachedThread");
  EXPECT_FALSE(started.IsError());
  PumpUntil([&] { return EvalNumber("calls.length") == 1; });
  EXPECT_EQ(Calls(), "record:from a thread");
}

TEST_F(JSPageCallsTest, ProgressCoalescesByKey) {
  JSValueRef callback = Recorder();
  RegisterJSFunction(callback, ctx_, "");
  // Calls with the same key share one record: p2 takes the place of p1, and key 8 adds a second
  // record, so two are pending.
  QueueJSCall("", callback, {JSValueVariant("p1")}, {.key = 7});
  QueueJSCall("", callback, {JSValueVariant("p2")}, {.key = 7});
  QueueJSCall("", callback, {JSValueVariant("other")}, {.key = 8});
  EXPECT_EQ(JSPendingCallCount(), 2u);
  DrainPendingJSCall();
  DrainPendingJSCall();
  DrainPendingJSCall();  // key 7 again: a progress record stays until replaced
  EXPECT_EQ(Calls(), "record:p2 / record:other / record:p2");
  EXPECT_EQ(JSPendingCallCount(), 2u);

  // Each final call replaces the progress waiting under its key, so two drains are enough to empty
  // the list.
  QueueJSCall("", callback, {JSValueVariant("final")}, {.key = 7, .final = true});
  QueueJSCall("", callback, {JSValueVariant("final8")}, {.key = 8, .final = true});
  Eval("calls = []");
  DrainPendingJSCall();                            // key 8 is first by now: every key gets its turn
  EXPECT_FALSE(IsRegisteredJSFunction(callback));  // a final call releases the callback
  // Both keys share this callback and the first final call released it. With an empty label the
  // second final call would be dropped unless the callback is registered again.
  RegisterJSFunction(callback, ctx_, "");
  DrainPendingJSCall();
  EXPECT_EQ(Calls(), "record:final8 / record:final");
  EXPECT_EQ(JSPendingCallCount(), 0u);
  EXPECT_FALSE(IsRegisteredJSFunction(callback));
}

TEST_F(JSPageCallsTest, RegisteredCallbacksSurviveCollection) {
  // No page variable refers to this closure, so it relies on its registration to outlive the
  // collection. The captured tag in the recorded text shows that its scope survived too.
  JSValueRef callback = Eval("(function() { var tag = 'kept'; return function(a) {"
                             " calls.push(tag + ':' + a); }; })()");
  RegisterJSFunction(callback, ctx_, "");
  QueueJSCall("", callback, {JSValueVariant("after gc")}, {.key = 6, .final = true});
  JSGarbageCollect(ctx_);
  DrainPendingJSCall();
  EXPECT_EQ(Calls(), "kept:after gc");
}

TEST_F(JSPageCallsTest, OnceRecordsNeverReplaceOneAnother) {
  JSValueRef callback = Recorder();
  RegisterJSFunction(callback, ctx_, "");
  QueueJSCall("", callback, {JSValueVariant("progress")}, {.key = 3});
  // The same key does not matter for once records: both are added behind the progress record,
  // which makes three.
  QueueJSCall("", callback, {JSValueVariant("once1")}, {.key = 3, .once = true});
  QueueJSCall("", callback, {JSValueVariant("once2")}, {.key = 3, .once = true});
  EXPECT_EQ(JSPendingCallCount(), 3u);
  // A drain delivers one record. The progress goes first and moves to the back, then the two once
  // records are delivered and removed.
  for (int i = 0; i < 3; ++i) DrainPendingJSCall();
  EXPECT_EQ(Calls(), "record:progress / record:once1 / record:once2");
  EXPECT_EQ(JSPendingCallCount(), 1u);  // the progress record waits again
}

TEST_F(JSPageCallsTest, ProgressOfAnEndedWorkerIsDeliveredOnceAndReleased) {
  JSValueRef callback = Recorder();
  ReturnCode started = BeginThread(
      std::make_unique<BeginThreadParam>(callback, ctx_),
      [](BeginThreadParam* data) {
        QueueJSCall("", data->callback, {JSValueVariant("50%")}, {.key = 11});
        return ReturnCode(kReturnCode_OK);  // ends without its final call
      },
      "DyingThread");
  // The worker must have ended before the first drain. Its progress record is then treated as the
  // last one: the first drain delivers it, frees it and releases the callback, and the second
  // finds nothing.
  JoinThreads();
  EXPECT_EQ(JSPendingCallCount(), 1u);
  DrainPendingJSCall();
  DrainPendingJSCall();
  EXPECT_EQ(Calls(), "record:50%");
  EXPECT_EQ(JSPendingCallCount(), 0u);
  EXPECT_FALSE(IsRegisteredJSFunction(callback));
}

TEST_F(JSPageCallsTest, ReleasedCallbackWithoutLabelIsNotCalled) {
  JSValueRef callback = Recorder();
  RegisterJSFunction(callback, ctx_, "");
  QueueJSCall("", callback, {JSValueVariant("late")}, {.key = 5, .final = true});
  // Clearing the listeners also drops callbacks registered without a name. The queued record
  // remains, but with no label to fall back on the drain discards it uncalled.
  ClearJSEventListeners(ctx_);
  DrainPendingJSCall();
  EXPECT_EQ(Calls(), "");
  EXPECT_EQ(JSPendingCallCount(), 0u);
}

TEST_F(JSPageCallsTest, UnpostableCallsAreFreed) {
  JSValueRef callback = Recorder();
  // The two calls fail for different reasons: the first has a provider without a window to post
  // to, the second has no provider at all.
  provider_.hasWindow = false;
  QueueJSCall("x", callback, {JSValueVariant("lost")});
  TMRVP_SetPlatformProvider(nullptr);
  QueueJSCall("x", callback, {JSValueVariant("lost")});
  PumpReady();
  EXPECT_EQ(Calls(), "");  // and the leak checker finds no record left behind
}

TEST_F(JSPageCallsTest, NoContextLeavesTheListAlone) {
  JSValueRef callback = Recorder();
  RegisterJSFunction(callback, ctx_, "");
  QueueJSCall("", callback, {JSValueVariant("a")}, {.key = 4, .final = true});
  // A drain asks the host for the current context. While there is none it must keep the record,
  // even a final one, or the callback would miss its result across a page change.
  host_.context = nullptr;
  DrainPendingJSCall();
  EXPECT_EQ(JSPendingCallCount(), 1u);
  host_.context = ctx_;
  DrainPendingJSCall();
  EXPECT_EQ(Calls(), "record:a");
}

TEST_F(JSPageCallsTest, PumpDrainsEveryIntervalOfTheClock) {
  FakeClock clock(FakeClock::Mode::kManual);
  JSPendingCallPump pump;
  pump.Start(main_, clock);
  JSValueRef callback = Recorder();
  RegisterJSFunction(callback, ctx_, "");
  QueueJSCall("", callback, {JSValueVariant("tick")}, {.key = 2});
  // The interval is 500 ms: nothing happens at 499, and one more millisecond triggers the drain.
  // PumpReady has to follow each step, since the drain runs on the main loop and not inside
  // Advance.
  clock.Advance(std::chrono::milliseconds(499));
  PumpReady();
  EXPECT_EQ(Calls(), "");
  clock.Advance(std::chrono::milliseconds(1));
  PumpReady();
  EXPECT_EQ(Calls(), "record:tick");
  // The progress record under key 2 was put back after its first delivery, so the next interval
  // delivers it again.
  clock.Advance(std::chrono::milliseconds(500));
  PumpReady();
  EXPECT_EQ(Calls(), "record:tick / record:tick");
  pump.Stop();
}

TEST_F(JSPageCallsTest, HeldEventsReachTheListenerWhenItRegisters) {
  JSValueVariantList first{JSValueVariant(int32_t{1}), JSValueVariant("a")};
  JSValueVariantList second{JSValueVariant(int32_t{2}), JSValueVariant("b")};
  JSValueVariantList other{JSValueVariant("x")};
  // The last argument asks for the event to be held when no listener exists. One event is kept for
  // each name, so second replaces first under onIndexerStatus.
  FireJSEvent(ctx_, &first, "", "onIndexerStatus", true);
  FireJSEvent(ctx_, &second, "", "onIndexerStatus", true);
  FireJSEvent(ctx_, &other, "", "onThumbnailStatus", true);
  FireJSEvent(ctx_, &other, "", "onZoom", false);  // not held
  JSValueVariantList protocol{JSValueVariant("tmbook"), JSValueVariant("import?x")};
  // A held protocol event goes to a place of its own: DeliverPendingJSEvent does not hand it out,
  // and GetJSProtocolHold returns its two texts.
  FireJSEvent(ctx_, &protocol, "", "onProtocol", true);

  // Delivery follows the order of this loop and not the order of firing, so the thumbnail event is
  // recorded ahead of the indexer event.
  for (const char* name : {"onThumbnailStatus", "onIndexerStatus", "onZoom", "onProtocol"}) {
    RegisterJSFunction(Recorder(), ctx_, name);
    DeliverPendingJSEvent(name, ctx_);
  }
  EXPECT_EQ(Calls(), "record:x / record:2,b");
  DeliverPendingJSEvent("onIndexerStatus", ctx_);  // delivered once only
  EXPECT_EQ(Calls(), "record:x / record:2,b");
  std::string prefix, body;
  GetJSProtocolHold(prefix, body);
  EXPECT_EQ(prefix + "|" + body, "tmbook|import?x");
}

TEST_F(JSPageCallsTest, ListenerRegistry) {
  JSValueRef callback = Recorder("callback");
  JSValueRef listener = Recorder("listener");
  RegisterJSFunction(callback, ctx_, "");
  RegisterJSFunction(listener, ctx_, "onZoom");
  // An empty name marks a plain callback, so looking up the empty name finds no listener although
  // callback is registered.
  EXPECT_EQ(FindEventListener(""), nullptr);
  EXPECT_EQ(FindEventListener("onZoom"), listener);
  UnregisterJSEventListener(ctx_, "onZoom");
  EXPECT_EQ(FindEventListener("onZoom"), nullptr);
  EXPECT_TRUE(IsRegisteredJSFunction(callback));

  RegisterJSFunction(listener, ctx_, "onAbout");
  std::thread worker([] { QueueJSEvent("onAbout", {JSValueVariant("queued")}); });
  worker.join();
  PumpUntil([&] { return EvalNumber("calls.length") == 1; });
  EXPECT_EQ(Calls(), "listener:queued");
  EXPECT_TRUE(IsRegisteredJSFunction(listener));  // listeners stay after their calls
}

TEST_F(JSPageCallsTest, FailedThreadStartReleasesTheCallback) {
  // A starter that returns false means no thread was started, so the null thread body is never
  // run. BeginThread has to undo its own registration, or the callback would stay protected with
  // nobody left to release it.
  JSSetThreadStarter([](std::function<void()>) { return false; });
  JSValueRef callback = Recorder();
  ReturnCode started =
      BeginThread(std::make_unique<BeginThreadParam>(callback, ctx_), nullptr, "NeverThread");
  EXPECT_EQ(started.GetCode(), kReturnCode_GenericErrorException);
  EXPECT_FALSE(IsRegisteredJSFunction(callback));
}

TEST_F(JSPageCallsTest, PrintProgressIsDeliveredOncePerPageInOrder) {
  JSSetVariantConverter(kJSVariantProgress, [](JSContextRef c, const JSValueVariant& v) {
    return JSMakeStringValue(c, std::to_string(v.progress.status) + "/" +
                                    std::to_string(v.progress.partial) + "/" +
                                    std::to_string(v.progress.total));
  });
  JSValueRef callback = Recorder();
  // A print takes its key from the counter every progress-reporting operation shares.
  const int32_t before = TMRVU_NextProgressKey();
  TMRVWKG_PrintData job(callback, ctx_);
  TMRVWKG_PrintData other(nullptr, ctx_);
  // Creating a print takes one key, with or without a callback: job gets before + 1, other before
  // + 2, and the next request before + 3.
  EXPECT_EQ(job.progressKey, before + 1);
  EXPECT_EQ(other.progressKey, before + 2);
  EXPECT_EQ(TMRVU_NextProgressKey(), before + 3);
  job.pages = {4, 5, 6};
  // The argument is the index into pages, and partial is that index plus one. The three records
  // share the job's key but do not replace each other. Status is 2 while pages remain and 5 on the
  // last one.
  JSPrintProgress_Post(job, ReturnCode(kReturnCode_OK), 0, false);
  JSPrintProgress_Post(job, ReturnCode(kReturnCode_OK), 1, false);
  JSPrintProgress_Post(job, ReturnCode(kReturnCode_OK), 2, true);
  // One drain more than there are records, to show that none of them is repeated.
  for (int i = 0; i < 4; ++i) DrainPendingJSCall();
  EXPECT_EQ(Calls(), "record:null,2/1/3 / record:null,2/2/3 / record:null,5/3/3");
  EXPECT_FALSE(IsRegisteredJSFunction(callback));
  // The converter is set without a context or fixture, so it would stay in place for later tests
  // if it were not removed here.
  JSSetVariantConverter(kJSVariantProgress, nullptr);
}

}  // namespace
}  // namespace lumo::test
