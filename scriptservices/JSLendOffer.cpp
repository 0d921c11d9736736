/*
 * Sends the page's acceptance or rejection of a lending offer to the service on a worker thread. A
 * page method looks up the product record behind the object's "product" property, checks the
 * callback argument and hands both to BeginThread in one data object. The thread procedure then
 * makes the service call through that record and queues the page's callback with the result. What
 * the method itself returns tells the page whether the work was started; the outcome of the answer
 * comes with the callback.
 */
#include "scriptservices/JSLendOffer.h"

#include "cloudops/AccountWrappers.h"
#include "foundation/Log.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSLibraryObjects.h"
#include "scriptbridge/JSPageCalls.h"
#include "scriptbridge/PageObjects.h"
#include "scriptbridge/ScaffoldCallbacks.h"
#include "scriptservices/ExclusiveThreads.h"
#include "scriptservices/JSProduct.h"
#include "scriptservices/ServiceThreads.h"

namespace {

constexpr const char* kLendOfferSource = ".\\JSLendOffer";
constexpr int32_t kArgCallback = 12;

// Both answers to one offer share a name, so a second accept (or a reject beside it) is refused
// instead of sending the service the same answer twice.
class LendOfferThreadData : public ProductExThreadData {
 public:
  // The name carries the book's EAN, so offers of different books do not block one another. A null
  // product falls back to an empty EAN and the bare name "LendOffer::".
  LendOfferThreadData(JSValueRef callback, JSContextRef context, ProductExRef product)
      : ProductExThreadData(callback, context, product),
        guard(JSLendOffer::ExclusiveName(product ? product->product.GetEan() : std::string())) {}
  // Being a member, it is built on the calling thread before the worker starts and destroyed
  // together with the thread data.
  AutoRunningExclusiveThreadsList guard;
};

ReturnCode AcceptThreadProc(BeginThreadParam* param) {
  ReturnCode result(kReturnCode_GenericErrorException, kLendOfferSource, __LINE__);
  auto* data = static_cast<LendOfferThreadData*>(param);
  if (!data) return result;
  if (data->record) {
    PropertyMapList cards, addresses;
    TMRVU_GetCreditCards(cards, addresses);
    std::string added;
    if (cards.empty()) {
      // The service lends only to an account with a payment card.
      result = ReturnCodeFromErrorId("AD1308", kLendOfferSource, __LINE__);
    } else {
      result = data->record->product.AcceptLendOffer(added);
    }
    // With no payment card the accept call is skipped and added stays empty, so no sync is
    // announced for that case.
    if (!added.empty()) {
      SyncDelta delta;
      delta["productAdded"].insert(added);
      TMRVWKG_OnSynchronizeComplete(delta);
    }
  }
  JSLogCallingBack("AcceptThreadProc", result);
  QueueJSCall("LendOffer.accept callback", data->callback, {JSValueVariant(result)});
  return result;
}

ReturnCode RejectThreadProc(BeginThreadParam* param) {
  ReturnCode result(kReturnCode_GenericErrorException, kLendOfferSource, __LINE__);
  auto* data = static_cast<LendOfferThreadData*>(param);
  if (!data) return result;
  if (data->record) result = data->record->product.RejectLendOffer();
  JSLogCallingBack("RejectThreadProc", result);
  QueueJSCall("LendOffer.reject callback", data->callback, {JSValueVariant(result)});
  return result;
}

// Works on any object whose "product" is a Product object, a LendOffer or not.
JSValueRef Start(JSContextRef context, JSObjectRef thisObject, size_t count,
                 const JSValueRef arguments[], JSValueRef* exception, JSThreadProcedure procedure,
                 const char* threadName) {
  ReturnCode answer = JSRefused(kLendOfferSource, __LINE__);
  // The record is looked up before the arguments are parsed: an object without a usable product
  // gets the refusal, and its arguments are not examined.
  ProductExRef record =
      JSProductRecord(context, JSGetObjectProperty(context, thisObject, "product"));
  if (record) {
    JSCall call(context, count, arguments, exception, 1, {JSArg(kArgCallback, kJSArgValue)});
    if (call.ok()) {
      auto data = std::make_unique<LendOfferThreadData>(call.value(kArgCallback), context, record);
      // Read before the call below, because function arguments are evaluated in no fixed order and
      // data could already have been moved from.
      const ReturnCode guard = data->guard.GetReturnCode();
      answer = BeginThread(std::move(data), procedure, threadName, guard);
    }
  }
  return JSAnswer(context, answer);
}

JSValueRef Accept(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t count,
                  const JSValueRef arguments[], JSValueRef* exception) {
  return Start(context, thisObject, count, arguments, exception, AcceptThreadProc, "AcceptThread");
}

JSValueRef Reject(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t count,
                  const JSValueRef arguments[], JSValueRef* exception) {
  return Start(context, thisObject, count, arguments, exception, RejectThreadProc, "RejectThread");
}

}  // namespace

JSClassRef JSLendOffer::GetClass() {
  static JSClassRef jsClass = JSMakePageClass({
      .name = "LendOffer",
      .methods = {{"accept", Accept}, {"reject", Reject}},
  });
  return jsClass;
}

void JSLendOffer::Install() { JSSetLendOfferClass(GetClass()); }
