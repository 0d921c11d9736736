/*
 * Covers the path of a service call from script to a worker thread and back, and the named guards
 * that let one operation of a kind run at a time. The thread data owns both the guard and the
 * callback; BeginThread either hands it to the worker or drops it, which gives the name and the
 * callback back. The worker only queues its answer, and the page hears it when the test pumps the
 * UI thread. The last test reads the return code table as script sees it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "scriptbridge/JSPageCalls.h"
#include "scriptservices/ExclusiveThreads.h"
#include "scriptservices/JSReturnCodes.h"
#include "scriptservices/ServiceThreads.h"
#include "scriptservices/tests/objects/ServiceFixture.h"

namespace lumo::test {
namespace {

TEST(ExclusiveThreadsList, SecondHolderRefusedUntilFirstGivesBack) {
  // Held by pointer so that the test can end this guard's life while the others are still in
  // scope.
  auto first = std::make_unique<AutoRunningExclusiveThreadsList>("Test::op");
  EXPECT_EQ(first->GetReturnCode().GetCode(), kReturnCode_OK);
  {
    AutoRunningExclusiveThreadsList second("Test::op");
    EXPECT_EQ(second.GetReturnCode().GetCode(), kReturnCode_PendingOperationException);
    // A refused guard has nothing to give back, so Release answers false.
    EXPECT_FALSE(second.Release());
  }
  // The refused guard left the holder's name alone.
  EXPECT_TRUE(IsExclusiveThreadRunning("Test::op"));
  // Case matters.
  AutoRunningExclusiveThreadsList other("test::op");
  EXPECT_EQ(other.GetReturnCode().GetCode(), kReturnCode_OK);
  first.reset();
  EXPECT_FALSE(IsExclusiveThreadRunning("Test::op"));
  AutoRunningExclusiveThreadsList third("Test::op");
  EXPECT_EQ(third.GetReturnCode().GetCode(), kReturnCode_OK);
}

TEST(ExclusiveThreadsList, EarlyReleaseDoesNotTouchTheNextHolder) {
  auto early = std::make_unique<AutoRunningExclusiveThreadsList>("Test::early");
  EXPECT_TRUE(early->Release());
  AutoRunningExclusiveThreadsList next("Test::early");
  ASSERT_EQ(next.GetReturnCode().GetCode(), kReturnCode_OK);
  // This guard gave its name back earlier, so its destructor must leave the list alone; otherwise
  // it would strike out the entry that now belongs to next.
  early.reset();
  EXPECT_TRUE(IsExclusiveThreadRunning("Test::early"));
}

TEST(ExclusiveThreadsList, EmptyNameIsRefusedAndNeverListed) {
  AutoRunningExclusiveThreadsList guard("");
  EXPECT_EQ(guard.GetReturnCode().GetCode(), kReturnCode_IllegalArgumentException);
  EXPECT_FALSE(IsExclusiveThreadRunning(""));
}

TEST(ExclusiveThreadsList, RacingTakersGetTheNameOnce) {
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start and each thread writes its own slot, so
  // no lock is needed. The guards also live until clear() below: if a winner died inside its
  // thread, a later thread could take the name and count as a second winner.
  std::vector<std::unique_ptr<AutoRunningExclusiveThreadsList>> guards(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      guards[i] = std::make_unique<AutoRunningExclusiveThreadsList>("Test::race");
      if (guards[i]->GetReturnCode().IsCode(kReturnCode_OK)) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  guards.clear();
  EXPECT_FALSE(IsExclusiveThreadRunning("Test::race"));
}

TEST(ProgressKey, KeysAreDistinctAndRising) {
  int32_t a = TMRVU_NextProgressKey();
  int32_t b = TMRVU_NextProgressKey();
  // Keys start no lower than 1234, and the next one is exactly one higher, as nothing else takes a
  // key in between.
  EXPECT_GE(a, 1234);
  EXPECT_EQ(b, a + 1);
}

class TestThreadData : public BeginThreadParam {
 public:
  TestThreadData(JSValueRef cb, JSContextRef ctx, const std::string& name)
      : BeginThreadParam(cb, ctx), guard(name) {}
  // As a member, the guard lives as long as the thread data, so the name is freed when that data
  // is destroyed, on whichever path that happens.
  AutoRunningExclusiveThreadsList guard;
};

std::atomic<std::thread::id> g_workerId;

ReturnCode EchoThreadProc(BeginThreadParam* param) {
  ReturnCode result(kReturnCode_GenericErrorException, TM_RC_HERE);
  if (!param) return result;
  // Stored before the call is queued, so the test can read it once the callback has arrived.
  g_workerId = std::this_thread::get_id();
  result = ReturnCode(kReturnCode_OK);
  JSLogCallingBack("EchoThreadProc", result);
  // The worker does not run script itself; it queues the call for the UI thread. An OK code
  // reaches the page as null, which gives 'null:done'.
  QueueJSCall("Test.echo callback", param->callback,
              {JSValueVariant(result), JSValueVariant(std::string("done"))});
  return result;
}

class WorkerThreads : public ServiceFixture {};

TEST_F(WorkerThreads, CallbackArrivesOnTheUiThreadAndNameIsGivenBack) {
  Eval("var uiCalls = 0; function cb(rc, text) { calls.push(String(rc) + ':' + text); }");
  JSValueRef cb = Eval("cb");
  auto data = std::make_unique<TestThreadData>(cb, ctx_, "Test::echo");
  // The code is copied out first because the order of arguments in a call is not fixed: data could
  // be moved from before data->guard is read.
  const ReturnCode guard = data->guard.GetReturnCode();
  ReturnCode answer = BeginThread(std::move(data), EchoThreadProc, "EchoThread", guard);
  EXPECT_EQ(answer.GetCode(), kReturnCode_OK);
  PumpUntil([&] { return Calls() != ""; });
  // The callback can arrive while the worker is still finishing, so the join comes before the
  // checks on the name and the callback.
  JoinThreads();
  EXPECT_EQ(Calls(), "null:done");
  EXPECT_NE(g_workerId.load(), std::this_thread::get_id());
  EXPECT_FALSE(IsExclusiveThreadRunning("Test::echo"));
  EXPECT_FALSE(IsRegisteredJSFunction(cb));
}

TEST_F(WorkerThreads, HeldNameAnswers1011ReleasesTheCallbackAndNeverCallsIt) {
  AutoRunningExclusiveThreadsList holder("Test::busy");
  JSValueRef cb = Recorder();
  auto data = std::make_unique<TestThreadData>(cb, ctx_, "Test::busy");
  EXPECT_TRUE(IsRegisteredJSFunction(cb));
  // The name is already taken by holder, so this is the pending operation code, and BeginThread
  // returns it without starting a thread.
  const ReturnCode guard = data->guard.GetReturnCode();
  ReturnCode answer = BeginThread(std::move(data), EchoThreadProc, "EchoThread", guard);
  EXPECT_EQ(answer.GetCode(), kReturnCode_PendingOperationException);
  EXPECT_FALSE(IsRegisteredJSFunction(cb));
  JoinThreads();
  PumpReady();
  EXPECT_EQ(Calls(), "");
  // Dropping the refused data must not free a name that belongs to holder.
  EXPECT_TRUE(IsExclusiveThreadRunning("Test::busy"));
}

TEST_F(WorkerThreads, NoThreadAnswers1009AndGivesNameAndCallbackBack) {
  // A starter that answers false plays a system that cannot create a thread.
  JSSetThreadStarter([](std::function<void()>) { return false; });
  JSValueRef cb = Recorder();
  auto data = std::make_unique<TestThreadData>(cb, ctx_, "Test::nothread");
  const ReturnCode guard = data->guard.GetReturnCode();
  ReturnCode answer = BeginThread(std::move(data), EchoThreadProc, "EchoThread", guard);
  // The normal starter is put back before the checks.
  JSSetThreadStarter(StartJoinable);
  EXPECT_EQ(answer.GetCode(), kReturnCode_GenericErrorException);
  EXPECT_FALSE(IsRegisteredJSFunction(cb));
  // A retry can take the name at once.
  EXPECT_FALSE(IsExclusiveThreadRunning("Test::nothread"));
}

TEST_F(WorkerThreads, ReturnCodesTableOnThePage) {
  SetGlobal("codes", JSReturnCodes::MakeObject(ctx_));
  EXPECT_EQ(JSReturnCodes::GetPropertyName(), "returnCodes");
  EXPECT_EQ(EvalNumber("Object.keys(codes).length"), 47);
  EXPECT_EQ(EvalNumber("codes.kReturnCode_OK"), 1000);
  EXPECT_EQ(EvalNumber("codes.kReturnCode_PendingOperationException"), 1011);
  EXPECT_EQ(EvalNumber("codes.kWebserviceError_AdobeDocumentOpenError"), 2160);
  EXPECT_EQ(EvalNumber("codes.kCloudError_GENERIC_ERROR"), 3000);
  // These three numbers are absent from the table, so script has no name for them.
  EXPECT_FALSE(EvalBool("Object.keys(codes).some(k => [1002, 1010, 1035].includes(codes[k]))"));
  // The entries are read-only: after the assignment the page still reads 1000.
  Eval("codes.kReturnCode_OK = 5;");
  EXPECT_EQ(EvalNumber("codes.kReturnCode_OK"), 1000);
  // Keys keep the order of the table, so the position is checked as well as the value.
  EXPECT_EQ(EvalText("Object.keys(codes)[9]"), "kReturnCode_PendingOperationException");
  JSValueUnprotect(ctx_, EvalObject("codes"));
}

}  // namespace
}  // namespace lumo::test
