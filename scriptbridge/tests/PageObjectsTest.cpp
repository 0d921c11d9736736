/*
 * Exercises the helpers that page objects are built from: class creation, argument checks, the
 * native pointer behind an object, error answers, worker threads and queued callbacks. A small
 * Probe class serves the argument tests: its take method passes its arguments through JSObjectCall
 * and counts the accepted calls in the fixture's Probe. The thread tests count destroyed thread
 * data through Watched and check when a callback's registration ends. Queued calls are drained or
 * pumped before a test reads what the page recorded.
 */
#include "scriptbridge/PageObjects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "scriptbridge/tests/JSBridgeFixture.h"

namespace lumo::test {
namespace {

struct Probe {
  int calls = 0;
};

// Take declares its arguments under these ids and reads them back by the same ids, so both uses
// have to agree.
constexpr int32_t kCount = 1;
constexpr int32_t kName = 2;
constexpr int32_t kLabel = 3;

// Declared ahead because Take and Calls check objects against the class, while the class
// definition needs both functions.
JSClassRef ProbeClass();

// take(count, name[, label]): "count|name|label", or "refused" with the page's code.
JSValueRef Take(JSContextRef c, JSObjectRef, JSObjectRef self, size_t argc, const JSValueRef argv[],
                JSValueRef* ex) {
  // The 2 is the number of arguments the page must give. The label may be left out or fail to
  // convert, and is then "none".
  JSObjectCall<Probe> call(c, self, ProbeClass(), argc, argv, ex, 2,
                           {JSArg(kCount, kJSArgInt), JSArg(kName, kJSArgNonEmptyText),
                            JSArg(kLabel, kJSArgText, JSValueVariant(std::string("none")))});
  // This check comes before self() is used, since a call on an object of another class has no
  // Probe to count in.
  if (!call.ok()) return JSAnswer(c, JS_REFUSED());
  ++call.self()->calls;
  return JSMakeStringValue(
      c, std::to_string(call.integer(kCount)) + "|" + call.text(kName) + "|" + call.text(kLabel));
}

JSValueRef Calls(JSContextRef c, JSObjectRef self, JSStringRef, JSValueRef*) {
  // An object that is not a Probe, or has no native pointer, answers -1 instead of a count.
  Probe* probe = JSPrivateOf<Probe>(c, self, ProbeClass());
  return JSValueMakeNumber(c, probe ? probe->calls : -1);
}

JSClassRef ProbeClass() {
  // Made once, so the class that objects are created with is the very one that Take and Calls
  // compare against.
  static JSClassRef made = JSMakePageClass({
      .name = "Probe",
      .methods = {{"take", Take}},
      .properties = {{"calls", Calls, nullptr, kJSPropertyAttributeReadOnly}},
  });
  return made;
}

class PageObjectsTest : public JSBridgeFixture {
 protected:
  void SetUp() override {
    JSBridgeFixture::SetUp();
    // The script object holds a bare pointer to the fixture's member. GoogleTest builds a new
    // fixture for each test, so the count starts at 0 every time.
    SetGlobal("probe", JSObjectMake(ctx_, ProbeClass(), &probe_));
    SetGlobal("stranger", JSObjectMake(ctx_, JSGetClass("Stranger"), nullptr));
  }
  Probe probe_;
};

TEST_F(PageObjectsTest, ArgumentsOfTheWrongKindAreRefusedWithTheHandlersLine) {
  struct Case {
    const char* call;
    const char* answer;
  };
  const Case cases[] = {
      {"probe.take(3, 'a')", "3|a|none"},
      {"probe.take(3, 'a', 'b')", "3|a|b"},
      {"probe.take('3', 'a', {toString: null, valueOf: null})", "3|a|none"},  // optional falls back
      {"probe.take(3)", "refused"},                                           // too few
      {"probe.take('many', 'a')", "refused"},                                 // not a number
      {"probe.take(3, '')", "refused"},                                       // empty text
      {"probe.take.call(stranger, 3, 'a')", "refused"},                       // not a Probe
  };
  for (const Case& c : cases) {
    Eval(std::string("var answer = ") + c.call + ";");
    // An accepted call answers with a string and a refused one with an object that carries a code,
    // so the type tells them apart.
    std::string answer = EvalText("typeof answer === 'string' ? answer : 'refused:' + answer.code");
    if (std::string(c.answer) == "refused") {
      EXPECT_EQ(answer,
                "refused:" + ReturnCode(kReturnCode_IllegalArgumentException).GetCodeString())
          << c.call;
    } else {
      EXPECT_EQ(answer, c.answer) << c.call;
    }
  }
  // Three of the seven calls were accepted, and the refused ones left the count alone.
  EXPECT_EQ(EvalNumber("probe.calls"), 3);
  Eval("probe.calls = 10;");  // read-only: the assignment is ignored
  EXPECT_EQ(EvalNumber("probe.calls"), 3);
  EXPECT_EQ(EvalText("Object.prototype.toString.call(probe)"), "[object Probe]");

  // JS_REFUSED records the place where it is written, with the bare file name. The last check
  // counts back with __LINE__ - 3, so nothing may be inserted between this line and that one.
  ReturnCode refused = JS_REFUSED();
  EXPECT_EQ(refused.GetCode(), kReturnCode_IllegalArgumentException);
  EXPECT_EQ(refused.GetFile(), "PageObjectsTest.cpp");
  EXPECT_EQ(refused.GetLine(), __LINE__ - 3);
}

TEST_F(PageObjectsTest, CallbacksArePresentValuesNotNecessarilyFunctions) {
  EXPECT_FALSE(JSIsCallback(ctx_, nullptr));
  EXPECT_FALSE(JSIsCallback(ctx_, JSValueMakeNull(ctx_)));
  EXPECT_FALSE(JSIsCallback(ctx_, JSValueMakeUndefined(ctx_)));
  EXPECT_TRUE(JSIsCallback(ctx_, Eval("(function() {})")));
  // Just null and undefined count as absent; a number passes here although it cannot be called.
  EXPECT_TRUE(JSIsCallback(ctx_, JSValueMakeNumber(ctx_, 5)));
  EXPECT_TRUE(JSValueIsNull(ctx_, JSAnswer(ctx_, ReturnCode(kReturnCode_OK))));
}

// Thread data that says when it is gone.
struct Watched : BeginThreadParam {
  Watched(JSValueRef callback, JSContextRef context, std::atomic<int>& gone)
      : BeginThreadParam(callback, context), gone_(gone) {}
  // The base destructor is virtual, so this counts even when the data is deleted through a
  // BeginThreadParam pointer. The counter lives outside the object and has to outlive it.
  ~Watched() override { ++gone_; }
  std::atomic<int>& gone_;
};

TEST_F(PageObjectsTest, AWorkerThatDoesNotStartFreesItsDataAtOnce) {
  // Static, so that the lambda below can use it without a capture. It keeps its value when the
  // test is repeated, hence the reset.
  static std::atomic<int> starts{0};
  starts = 0;
  std::atomic<int> gone{0};
  JSValueRef callback = Recorder();

  // The exclusive name is held: the guard's code is the answer, nothing is started.
  ReturnCode held(kReturnCode_PendingOperationException, ".\\AutoRunningExclusiveThreadsList", 7);
  JSSetThreadStarter([](std::function<void()>) {
    ++starts;
    return false;
  });
  // The failing guard code ends the call before the starter is asked, so starts stays 0. The data
  // is still destroyed and the callback unregistered, because ownership passed in with the
  // unique_ptr.
  ReturnCode answer =
      BeginThread(std::make_unique<Watched>(callback, ctx_, gone), nullptr, "HeldThread", held);
  EXPECT_EQ(answer.GetCode(), kReturnCode_PendingOperationException);
  EXPECT_EQ(starts.load(), 0);
  EXPECT_EQ(gone.load(), 1);
  EXPECT_FALSE(IsRegisteredJSFunction(callback));

  // No thread can be made: 1009 from BeginThread itself, the data freed, its callback released.
  callback = Recorder();
  // With no guard the starter runs once and returns false. The count of destroyed data reaches 2
  // because it includes the first attempt.
  answer = BeginThread(std::make_unique<Watched>(callback, ctx_, gone), nullptr, "NeverThread");
  EXPECT_EQ(answer.GetCode(), kReturnCode_GenericErrorException);
  EXPECT_EQ(answer.GetFile(), "BeginThread");
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(gone.load(), 2);
  EXPECT_FALSE(IsRegisteredJSFunction(callback));

  EXPECT_EQ(BeginThread(nullptr, nullptr, "NoDataThread").GetCode(),
            kReturnCode_GenericErrorException);
}

TEST_F(PageObjectsTest, AStartedWorkerOwnsItsDataUntilTheProcedureHasReturned) {
  static std::atomic<int> gone{0};
  // The -1 tells a procedure that did not run from one that ran and found nothing destroyed.
  static std::atomic<int> goneDuringProcedure{-1};
  gone = 0;
  JSValueRef callback = Recorder();
  ReturnCode answer = BeginThread(
      std::make_unique<Watched>(callback, ctx_, gone),
      [](BeginThreadParam* data) {
        goneDuringProcedure = gone.load();
        QueueJSCall("Probe.take callback", data->callback, {JSValueVariant(data->threadName)});
        return ReturnCode(kReturnCode_OK);
      },
      "TakeThread");
  EXPECT_EQ(answer.GetCode(), kReturnCode_OK);
  // The worker destroys its data after the procedure has returned, so gone is settled once the
  // thread is joined.
  JoinThreads();
  EXPECT_EQ(goneDuringProcedure.load(), 0);
  EXPECT_EQ(gone.load(), 1);
  PumpUntil([&] { return EvalNumber("calls.length") == 1; });
  // Inside a test Calls() is the fixture's method, which hides the property getter of the same
  // name above.
  EXPECT_EQ(Calls(), "record:TakeThread");
  EXPECT_FALSE(IsRegisteredJSFunction(callback));  // default options: released after the call
}

TEST_F(PageObjectsTest, CallbackOptionsAreHonoured) {
  JSValueRef callback = Recorder();
  RegisterJSFunction(callback, ctx_, "");
  // Keyed: a newer report replaces a waiting one unless once; final ends the key.
  QueueJSCall("", callback, {JSValueVariant("p1")}, {.key = 9});
  QueueJSCall("", callback, {JSValueVariant("p2")}, {.key = 9});
  QueueJSCall("", callback, {JSValueVariant("o1")}, {.key = 9, .once = true});
  // p2 took the place of the waiting p1, while the once call stands beside it, so two calls are
  // left. Each drain below delivers one of them, in order.
  EXPECT_EQ(JSPendingCallCount(), 2u);
  DrainPendingJSCall();
  DrainPendingJSCall();
  EXPECT_EQ(Calls(), "record:p2 / record:o1");
  QueueJSCall("", callback, {JSValueVariant("done")},
              {.key = 9, .final = true, .keepFunction = true});
  EXPECT_EQ(JSPendingCallCount(), 1u);  // replaced the waiting progress
  DrainPendingJSCall();
  EXPECT_EQ(JSPendingCallCount(), 0u);
  EXPECT_EQ(Calls(), "record:p2 / record:o1 / record:done");
  EXPECT_TRUE(IsRegisteredJSFunction(callback));  // keepFunction

  // Unkeyed, posted at once: keepFunction keeps it, the default releases it.
  QueueJSCall("", callback, {JSValueVariant("kept")}, {.keepFunction = true});
  // Three calls are already recorded, so the fourth entry is this one and the fifth is the one
  // after it.
  PumpUntil([&] { return EvalNumber("calls.length") == 4; });
  EXPECT_TRUE(IsRegisteredJSFunction(callback));
  QueueJSCall("", callback, {JSValueVariant("last")});
  PumpUntil([&] { return EvalNumber("calls.length") == 5; });
  EXPECT_FALSE(IsRegisteredJSFunction(callback));
}

}  // namespace
}  // namespace lumo::test
