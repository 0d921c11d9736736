#include "scriptservices/ServiceThreads.h"

#include "foundation/Log.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSConversions.h"
#include "scriptbridge/JSPageCalls.h"
#include "scriptbridge/JSServiceObjects.h"
#include "scriptservices/JSLendOffer.h"
#include "scriptservices/JSProduct.h"
#include "scriptservices/JSSearchObjects.h"
#include "scriptservices/StoreAnnotationSource.h"

void JSDiscardThreadData(BeginThreadParam* data) {
  if (!data) return;
  if (data->callback) UnregisterJSFunction(data->context, data->callback);
  delete data;
}

ReturnCode JSStartServiceThread(BeginThreadParam* data, const ReturnCode& guardCode,
                                JSThreadProcedure procedure, const std::string& threadName) {
  if (guardCode.IsError()) {
    JSDiscardThreadData(data);
    return guardCode;
  }
  ReturnCode answer(kReturnCode_GenericErrorException, ".\\BeginThread", __LINE__);
  BeginThread(answer, data, procedure, threadName);
  return answer;
}

JSValueRef JSAnswerCode(JSContextRef context, const ReturnCode& answer) {
  return ReturnCodeToJSObject(context, answer);
}

void JSLogCallingBack(const char* procedure, const ReturnCode& result) {
  TM_LOG("GLUE", TMUtil::kLogInfo, "%s: Calling back JS", procedure);
  TM_LOG("GLUE", TMUtil::kLogInfo, "returnCode=%s", result.what());
}

void JSInstallServiceConverters() {
  JSInstallPageObjectConverters();
  JSInstallSearchObjectMethods();
  JSProduct::Install();
  JSLendOffer::Install();
  static StoreAnnotationSource store;
  JSSetSearchAnnotationSource(&store);
}

JSValueVariant JSDefaultBool(bool value) {
  JSValueVariant v;
  v.SetBool(value);
  return v;
}

JSValueVariant JSDefaultInt(int32_t value) { return JSValueVariant(value); }

JSValueVariant JSDefaultText(const std::string& value) { return JSValueVariant(value); }
