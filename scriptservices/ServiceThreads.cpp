/*
 * Small helpers shared by the script services: callback logging, one-time style setup of the
 * script bridge, and wrapping of plain values as script variants.
 */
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

void JSLogCallingBack(const char* procedure, const ReturnCode& result) {
  TM_LOG("GLUE", TMUtil::kLogInfo, "%s: Calling back JS", procedure);
  TM_LOG("GLUE", TMUtil::kLogInfo, "returnCode=%s", result.what());
}

void JSInstallServiceConverters() {
  JSInstallPageObjectConverters();
  JSInstallSearchObjectMethods();
  JSProduct::Install();
  JSLendOffer::Install();
  // Static because its address is handed on and must stay valid after this function returns;
  // repeated calls pass the same object.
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
