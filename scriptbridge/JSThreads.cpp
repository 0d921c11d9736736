#include "scriptbridge/JSThreads.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/PlatformProvider.h"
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

std::atomic<JSThreadStarter> g_starter{StartStdThread};

std::mutex g_runningLock;
std::vector<std::string> g_running;

std::mutex g_jobLock;
int32_t g_nextJob = 1;

void ThreadBody(BeginThreadParam* data, JSThreadProcedure procedure) {
  TMRVP_IPlatformProvider* provider = TMRVP_GetPlatformProvider();
  if (provider) provider->ThreadEnter();
  JSSetCurrentWorkerToken(std::make_shared<int>(0));
  std::string name = data->threadName;
  {
    std::lock_guard<std::mutex> lock(g_runningLock);
    g_running.push_back(name);
  }
  if (procedure) procedure(data);
  delete data;
  {
    std::lock_guard<std::mutex> lock(g_runningLock);
    auto it = std::find(g_running.begin(), g_running.end(), name);
    if (it != g_running.end()) g_running.erase(it);
  }
  // From here on a keyed record this thread left behind counts as orphaned.
  JSSetCurrentWorkerToken(nullptr);
  if (provider) provider->ThreadLeave();
}

}  // namespace

BeginThreadParam::BeginThreadParam(JSValueRef cb, JSContextRef ctx) : callback(cb), context(ctx) {
  if (callback) RegisterJSFunction(callback, context, std::string());
}

void BeginThread(ReturnCode& result, BeginThreadParam* data, JSThreadProcedure procedure,
                 const std::string& threadName) {
  if (!data) {
    result = ReturnCode(kReturnCode_GenericErrorException, TM_RC_HERE);
    return;
  }
  data->threadName = threadName;
  if (g_starter.load()([data, procedure] { ThreadBody(data, procedure); })) {
    result = ReturnCode(kReturnCode_OK);
    return;
  }
  // No thread will ever call back: the callback must not stay protected.
  if (data->callback) UnregisterJSFunction(data->context, data->callback);
  delete data;
  result = ReturnCode(kReturnCode_GenericErrorException, TM_RC_HERE);
}

void JSSetThreadStarter(JSThreadStarter starter) {
  g_starter.store(starter ? starter : StartStdThread);
}

std::vector<std::string> JSRunningThreadNames() {
  std::lock_guard<std::mutex> lock(g_runningLock);
  return g_running;
}

TMRVWKG_PrintData::TMRVWKG_PrintData(JSValueRef cb, JSContextRef ctx) : BeginThreadParam(cb, ctx) {
  std::lock_guard<std::mutex> lock(g_jobLock);
  jobNumber = g_nextJob++;
}

void JSPrintProgress_Post(const TMRVWKG_PrintData& data, const ReturnCode& result,
                          int32_t currentPage, bool done) {
  ProgressData progress;
  progress.status = done ? 5 : 2;
  progress.total = static_cast<int64_t>(data.pages.size());
  progress.partial = currentPage + 1;
  if (done && data.sheets >= 0) progress.sheets = data.sheets;
  QueueJSCall(std::string(), data.callback, {JSValueVariant(result), JSValueVariant(progress)},
              data.jobNumber, done, true, false);
}
