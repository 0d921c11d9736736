/*
 * Gives the page its cloud-service object and carries out the calls made on it. Synchronize and
 * GetUTCTime go through StartWorker, which hands the page's callback to a thread; the immediate
 * answer tells whether the thread started, and the outcome arrives later through QueueJSCall. The
 * other page methods do their work on the calling thread. A synchronisation reports progress and
 * completion through SynchronizeCallback, whose lock and finished_ flag let it end with one final
 * call. MakeObject assembles the object from makers kept in a locked table, so a replacement maker
 * has to be set before the object is built.
 */
#include "scriptservices/JSCirrolink.h"

#include <cinttypes>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>

#include "cloudops/AnalyticsWrappers.h"
#include "cloudops/ProductWrappers.h"
#include "cloudops/SyncWrappers.h"
#include "foundation/Log.h"
#include "platform/AppDataLayout.h"
#include "library/LibraryChanges.h"
#include "library/LibraryUpgrades.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSConversions.h"
#include "scriptbridge/JSLibraryObjects.h"
#include "scriptbridge/JSPageCalls.h"
#include "scriptbridge/PageObjects.h"
#include "scriptbridge/ScaffoldCallbacks.h"
#include "scriptservices/ExclusiveThreads.h"
#include "store/SQLiteDatabase.h"
#include "scriptservices/JSAccount.h"
#include "scriptservices/JSApp.h"
#include "scriptservices/JSLists.h"
#include "scriptservices/JSProducts.h"
#include "scriptservices/ServiceThreads.h"

namespace {

constexpr const char* kCirrolinkSource = ".\\JSCirrolink";
// These two values reach the page as the progress status and have to match DOWNLOADING and
// COMPLETED in the PROGRESS_STATUS table that MakeObject builds.
constexpr int32_t kStatusDownloading = 1;
constexpr int32_t kStatusCompleted = 5;

// Guards the map behind Makers(), which takes no lock itself; a caller holds this one for as long
// as it uses the map or an iterator into it.
std::mutex g_makersLock;
// As a local static the map is filled on first use, so SetSubObjectMaker also works during another
// source's static initialisation, and the two defaults are in place before it overwrites one.
std::map<std::string, JSCirrolink::SubObjectMaker>& Makers() {
  static std::map<std::string, JSCirrolink::SubObjectMaker> makers = {
      {"lists", &JSLists::MakeObject}, {"products", &JSProducts::MakeObject}};
  return makers;
}

// The guard claims its name while the object is built, which StartWorker does on the calling
// thread; the worker just reads the outcome from GetReturnCode().
class GetUTCTimeThreadData : public BeginThreadParam {
 public:
  GetUTCTimeThreadData(JSValueRef callback, JSContextRef context)
      : BeginThreadParam(callback, context), guard("Cirrolink::GetUTCTime") {}
  AutoRunningExclusiveThreadsList guard;
};

// A kind whose id list is empty still gets an entry, because out[kind] creates it. The
// hasLocalChanges flag is not carried over.
SyncDelta ToPageDelta(const TMInternal::SyncDelta& delta) {
  SyncDelta out;
  for (const auto& [kind, ids] : delta.changes) out[kind].insert(ids.begin(), ids.end());
  return out;
}

ReturnCode SynchronizeThreadProc(BeginThreadParam* param) {
  ReturnCode result(kReturnCode_GenericErrorException, kCirrolinkSource, __LINE__);
  auto* data = static_cast<JSCirrolink::SynchronizeThreadData*>(param);
  if (!data) return result;
  // The name was claimed when the data was built, so this thread starts by reading the result of
  // that claim.
  result = data->guard.GetReturnCode();
  JSCirrolink::SynchronizeCallback callback(data);
  if (!result.IsCode(kReturnCode_OK)) {
    TM_LOG(
        "GLUE", TMUtil::kLogError,
        "DoTheSynchronize:: Wkg_AddToExclusiveThreadsList ( LockerService::synchronize )  returned %s",
        ReturnCodeToConstantName(result.GetCode()));
    // Someone else's sync or upgrade runs: none of the completion work is ours to do.
    callback.Complete(result, false);
    return result;
  }
  TM_LOG("GLUE", TMUtil::kLogSucc, "sync>>");
  result = TMRVCL_Synchronize(&callback);
  TM_LOG("GLUE", TMUtil::kLogSucc, "sync<<");
  // A sync abandoned at client shutdown still ends the page's call.
  callback.Complete(result, false);
  return result;
}

// A refused name and a failed request both still queue the callback, so the page gets an answer
// whenever this thread has its data. After a refusal the time stays 0.
ReturnCode GetUTCTimeThreadProc(BeginThreadParam* param) {
  ReturnCode result(kReturnCode_GenericErrorException, kCirrolinkSource, __LINE__);
  auto* data = static_cast<GetUTCTimeThreadData*>(param);
  if (!data) return result;
  int64_t milliseconds = 0;
  result = data->guard.GetReturnCode();
  if (!result.IsCode(kReturnCode_OK)) {
    TM_LOG(
        "GLUE", TMUtil::kLogError,
        "DoTheGetUTCTime:: Wkg_AddToExclusiveThreadsList ( LockerService::GetUTCTime )  returned %s",
        ReturnCodeToConstantName(result.GetCode()));
  } else {
    std::string text;
    result = TMRVCL_GetUTCTime(milliseconds, text);
  }
  JSValueVariant time;
  // Milliseconds become whole seconds and the remainder is dropped: 1700000000999 gives
  // 1700000000. Zero and negative values give 0, which also keeps the unsigned cast from turning a
  // negative into a huge number.
  time.tag = kJSVariantTime;
  time.timeValue =
      milliseconds > 0 ? static_cast<int64_t>(static_cast<uint64_t>(milliseconds) / 1000) : 0;
  JSLogCallingBack("GetUTCTimeThreadProc", result);
  QueueJSCall("Cirrolink.getUTCTime callback", data->callback, {JSValueVariant(result), time});
  return result;
}

// The number in JSArg is the key by which call.value() finds the argument again, so both 12s must
// change together. `answer` starts as a refusal and is returned as such when the arguments do not
// fit. Data is built here, before the thread exists, so whatever its constructor claims is settled
// by then.
template <typename Data>
JSValueRef StartWorker(JSContextRef ctx, size_t argc, const JSValueRef argv[],
                       JSValueRef* exception, JSThreadProcedure procedure, const char* threadName) {
  ReturnCode answer = JSRefused(kCirrolinkSource, __LINE__);
  JSCall call(ctx, argc, argv, exception, 1, {JSArg(12, kJSArgValue)});
  if (!call.ok()) return JSAnswer(ctx, answer);
  // The worker starts even when the name is held: it reports 1011 through the callback.
  answer = BeginThread(std::make_unique<Data>(call.value(12), ctx), procedure, threadName);
  return JSAnswer(ctx, answer);
}

JSValueRef Synchronize(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                       const JSValueRef argv[], JSValueRef* exception) {
  return StartWorker<JSCirrolink::SynchronizeThreadData>(
      ctx, argc, argv, exception, SynchronizeThreadProc, "SynchronizeThread");
}

JSValueRef GetUTCTime(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                      const JSValueRef argv[], JSValueRef* exception) {
  return StartWorker<GetUTCTimeThreadData>(ctx, argc, argv, exception, GetUTCTimeThreadProc,
                                           "GetUTCTimeThread");
}

// Works on the calling thread, so the page waits for the lookup. Each product is built from its
// EAN alone; null means that the array could not be made.
JSValueRef GetLendOffers(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[],
                         JSValueRef*) {
  std::vector<std::string> eans;
  TMRVCL_GetLendOffers(eans);
  std::list<TMClient::Product> products;
  for (const auto& ean : eans) products.emplace_back(ean);
  JSObjectRef array = JSMakeProductEntryArray(ctx, products);
  return array ? static_cast<JSValueRef>(array) : JSValueMakeNull(ctx);
}

JSValueRef HasLocalUnsyncedChanges(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t,
                                   const JSValueRef[], JSValueRef*) {
  TMInternal::SyncDelta delta;
  TMRVCL_GetLocalChanges(delta);
  return JSValueMakeBoolean(ctx, delta.hasLocalChanges);
}

JSValueRef RegisterEventListener(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                 const JSValueRef argv[], JSValueRef* exception) {
  JSCall call(ctx, argc, argv, exception, 2,
              {JSArg(54, kJSArgNonEmptyText), JSArg(42, kJSArgValue)});
  if (call.ok()) {
    // The listener is registered before the pending event is delivered, since an event that
    // arrived earlier needs a function to go to; in the other order a page that registers late
    // would miss it.
    RegisterJSFunction(call.value(42), ctx, call.text(54));
    DeliverPendingJSEvent(call.text(54), ctx);
  }
  return JSValueMakeNull(ctx);
}

}  // namespace

// The key is drawn whether or not the guard obtains the name, because the final call that reports
// a refusal is queued under it too.
JSCirrolink::SynchronizeThreadData::SynchronizeThreadData(JSValueRef callback, JSContextRef context)
    : BeginThreadParam(callback, context),
      progressKey(TMRVU_NextProgressKey()),
      guard(kExclusiveSyncOrUpgrade) {}

// The finished_ test and the queueing share one lock, so no progress call can be queued behind the
// final one. The total is kept in lastTotal_ because DownloadingComplete brings no size of its
// own.
bool JSCirrolink::SynchronizeCallback::DownloadingProgress(int64_t total, int64_t done) {
  std::printf("TMRV_SynchronizeCallback::DownloadingProgress (%" PRId64 " of %" PRId64 ")\n", done,
              total);
  std::lock_guard<std::mutex> hold(lock_);
  if (finished_) return false;
  lastTotal_ = total;
  ProgressData progress{kStatusDownloading, total, done, {}};
  QueueJSCall("", data_->callback,
              {JSValueVariant(ReturnCode(kReturnCode_OK)), JSValueVariant(progress)},
              {.key = data_->progressKey});
  return false;
}

bool JSCirrolink::SynchronizeCallback::DownloadingComplete(const ReturnCode& result) {
  std::printf("TMRV_SynchronizeCallback::DownloadingComplete (%s)\n", result.Describe().c_str());
  Complete(result, true);
  return true;
}

// The lock is held through all the steps, not just the flag test: the worker's own Complete waits
// here until the sync thread is through, so the callback on the worker's stack and its data
// outlive the steps. The mutex is not recursive, so nothing called from here may call back into
// this object.
void JSCirrolink::SynchronizeCallback::Complete(const ReturnCode& result, bool withSteps) {
  std::lock_guard<std::mutex> hold(lock_);
  if (finished_) return;
  finished_ = true;
  SyncDelta changes;
  // With another program holding the store each step would wait for it in turn, and hold the
  // page's answer for minutes; they run with the next sync.
  if (withSteps && TMInternal::IsStoreInUse(result)) withSteps = false;
  if (withSteps) {
    // Upgrades, analytics and pending deletions also run after a failed sync; just the change
    // report needs kReturnCode_OK, so after a failure `changes` stays empty.
    TMRVU_RunLibraryUpgrades(nullptr, nullptr, false);
    if (result.IsCode(kReturnCode_OK)) {
      TMInternal::SyncDelta delta;
      TMRVCL_GetLocalChanges(delta);
      // The page sees no book twice, upgrades as such, no pending offers, and the books the
      // program added or removed on its own since the last report; open copies of changed books
      // are let go of.
      TMRVU_NotifyLibraryChanges(delta);
      changes = ToPageDelta(delta);
    }
    TMRVCL_DispatchAnalytics();
    TMRVU_DeletePendingFiles();
  }
  // The name is held through the steps but given up before the final call is queued, so that a
  // page starting another synchronisation from its callback is not refused because of this one.
  data_->guard.Release();
  // A last reported total of 2048 ends as 2048 of 2048. A failed or abandoned sync, or one that
  // found the store in use, ends as 0 of 0 and skips TMRVWKG_OnSynchronizeComplete.
  const bool ok = withSteps && !result.IsError();
  if (ok) TMRVWKG_OnSynchronizeComplete(changes);
  ProgressData last{kStatusCompleted, ok ? lastTotal_ : 0, ok ? lastTotal_ : 0, {}};
  QueueJSCall("Cirrolink.synchronize final callback", data_->callback,
              {JSValueVariant(result), JSValueVariant(last)},
              {.key = data_->progressKey, .final = true});
}

JSClassRef JSCirrolink::GetClass() {
  static JSClassRef jsClass = JSMakePageClass({
      .name = "Cirrolink",
      .methods = {{"getLendOffers", GetLendOffers},
                  {"getUTCTime", GetUTCTime},
                  {"hasLocalUnsyncedChanges", HasLocalUnsyncedChanges},
                  {"synchronize", Synchronize},
                  {"registerEventListener", RegisterEventListener}},
  });
  return jsClass;
}

// Replaces an existing maker. MakeObject looks up just "products" and "lists", so an entry under
// another name has no effect there, and objects already built keep their sub-objects.
void JSCirrolink::SetSubObjectMaker(const std::string& property, SubObjectMaker maker) {
  std::lock_guard<std::mutex> hold(g_makersLock);
  Makers()[property] = maker;
}

JSObjectRef JSCirrolink::MakeObject(JSContextRef context) {
  if (!context) return nullptr;
  JSObjectRef object = JSMakeObject(context, GetClass(), nullptr, true);
  if (!object) return nullptr;
  JSSetProperty(context, object, JSPropertyNameOf(JSAccount::GetClassName()),
                JSAccount::MakeObject(context), kJSAttrReadOnly);
  JSSetProperty(context, object, JSAnalytics::GetPropertyName(), JSAnalytics::MakeObject(context),
                kJSAttrReadOnly);
  for (const char* name : {"products", "lists"}) {
    SubObjectMaker maker = nullptr;
    {
      // The pointer is copied under the lock and called after its release, so a maker may itself
      // call SetSubObjectMaker without a deadlock.
      std::lock_guard<std::mutex> hold(g_makersLock);
      auto found = Makers().find(name);
      if (found != Makers().end()) maker = found->second;
    }
    JSSetProperty(context, object, name, maker ? maker(context) : nullptr, kJSAttrReadOnly);
  }
  static const JSTextConstant events[] = {{"SYNCHRONIZE_COMPLETE", "onSynchronizeComplete"}};
  JSMakeConstantsObject("EVENTS", context, object, events, 1);
  // The 5 passed to JSSetConstants is the number of rows and must follow the table.
  static const JSNumericConstant statuses[] = {{"NONE", 0},
                                               {"DOWNLOADING", 1},
                                               {"UPGRADING_ANNOTATIONS", 3},
                                               {"CREATING_COVERS", 4},
                                               {"COMPLETED", 5}};
  JSSetConstants(5, context, object, "PROGRESS_STATUS", statuses);
  return object;
}
