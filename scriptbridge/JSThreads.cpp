/*
 * Starts detached worker threads for page calls and settles who frees their data: the worker once
 * it has started, BeginThread's failure paths otherwise. It also numbers progress records and
 * posts the progress of print jobs.
 */
#include "scriptbridge/JSThreads.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/PlatformProvider.h"
#include "platform/Settings.h"
#include "scriptbridge/JSPageCalls.h"
#include "scriptbridge/JSValueVariant.h"

namespace {

bool StartStdThread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Atomic because it may be replaced while another thread starts work. A starter must return true
// exactly when the body will run, since that decides who deletes the data.
std::atomic<JSThreadStarter> g_starter{StartStdThread};

std::mutex g_keyLock;
int32_t g_nextKey = 1234;

void ThreadBody(BeginThreadParam* data, JSThreadProcedure procedure) {
  TMRVP_IPlatformProvider* provider = TMRVP_GetPlatformProvider();
  if (provider) provider->ThreadEnter();
  JSSetCurrentWorkerToken(std::make_shared<int>(0));
  {
    // The close check and the shutdown wait see this worker until its data is gone.
    TMRVU_RunningThreadGuard running(data->threadName);
    if (procedure) procedure(data);
    delete data;
  }
  // From here on a keyed record this thread left behind counts as orphaned.
  JSSetCurrentWorkerToken(nullptr);
  if (provider) provider->ThreadLeave();
}

}  // namespace

BeginThreadParam::BeginThreadParam(JSValueRef cb, JSContextRef ctx) : callback(cb), context(ctx) {
  if (callback) RegisterJSFunction(callback, context, std::string());
}

ReturnCode BeginThread(std::unique_ptr<BeginThreadParam> data, JSThreadProcedure procedure,
                       const std::string& threadName, const ReturnCode& guard) {
  const ReturnCode notStarted(kReturnCode_GenericErrorException, ".\\BeginThread", __LINE__);
  if (guard.IsError()) {
    JSDiscardThreadData(std::move(data));
    return guard;
  }
  if (!data) return notStarted;
  data->threadName = threadName;
  // A std::function must be copyable and cannot capture a unique_ptr, so the worker gets a raw
  // pointer while this function keeps ownership until the start succeeds.
  BeginThreadParam* running = data.get();
  if (g_starter.load()([running, procedure] { ThreadBody(running, procedure); })) {
    data.release();  // the worker's now, and perhaps already gone
    return ReturnCode(kReturnCode_OK);
  }
  JSDiscardThreadData(std::move(data));
  return notStarted;
}

// Undoes the registration made by the BeginThreadParam constructor; destroying the data alone
// would leave the callback registered.
void JSDiscardThreadData(std::unique_ptr<BeginThreadParam> data) {
  if (data && data->callback) UnregisterJSFunction(data->context, data->callback);
}

void JSSetThreadStarter(JSThreadStarter starter) {
  g_starter.store(starter ? starter : StartStdThread);
}

std::vector<std::string> JSRunningThreadNames() { return TMRVU_RunningThreadsList::Names(); }

int32_t TMRVU_NextProgressKey() {
  std::lock_guard<std::mutex> lock(g_keyLock);
  return g_nextKey++;
}

TMRVWKG_PrintData::TMRVWKG_PrintData(JSValueRef cb, JSContextRef ctx)
    : BeginThreadParam(cb, ctx), progressKey(TMRVU_NextProgressKey()) {}

// currentPage counts from zero: page 0 of 10 is reported as partial 1, total 10. Posts of one job
// share the key drawn in its constructor. The sheet count is filled in on the last post, if known.
void JSPrintProgress_Post(const TMRVWKG_PrintData& data, const ReturnCode& result,
                          int32_t currentPage, bool done) {
  ProgressData progress;
  progress.status = done ? 5 : 2;
  progress.total = static_cast<int64_t>(data.pages.size());
  progress.partial = currentPage + 1;
  if (done && data.sheets >= 0) progress.sheets = data.sheets;
  QueueJSCall(std::string(), data.callback, {JSValueVariant(result), JSValueVariant(progress)},
              {.key = data.progressKey, .final = done, .once = true});
}
