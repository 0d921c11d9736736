// The page side of the account answers: payment data and cards, schools, questions.
#include <algorithm>
#include <list>
#include <vector>

#include "scriptbridge/JSAccountObjects.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSConversions.h"
#include "scriptservices/AccountRecords.h"
#include "scriptservices/JSAccount.h"

namespace {

std::list<MapTextRecord> ToRecords(const std::vector<std::map<std::string, std::string>>& rows) {
  std::list<MapTextRecord> out;
  for (const auto& row : rows) out.push_back(MapTextRecord{row, {}});
  return out;
}

class PaymentDataRecord : public JSPageRecord {
 public:
  explicit PaymentDataRecord(JSPaymentData data) : data_(std::move(data)) {}
  JSValueRef ToPageValue(JSContextRef context) const override {
    JSObjectRef object = JSMakeObject(context, JSGetClass("PaymentData"), nullptr, false);
    if (!object) return JSValueMakeNull(context);
    JSValueProtect(context, object);
    JSSetProperty(context, object, "ccTypes", JSMakeCreditCardTypeArray(context, ToRecords(data_.cardTypes)), kJSAttrNone);
    JSSetProperty(context, object, "stateTypes", JSMakeStateTypeArray(context, ToRecords(data_.states)), kJSAttrNone);
    JSSetProperty(context, object, "countryTypes", JSMakeCountryTypeArray(context, ToRecords(data_.countries)), kJSAttrNone);
    JSValueUnprotect(context, object);
    return object;
  }

 private:
  JSPaymentData data_;
};

class CreditCardsRecord : public JSPageRecord {
 public:
  explicit CreditCardsRecord(JSCreditCards cards) : cards_(std::move(cards)) {}
  JSValueRef ToPageValue(JSContextRef context) const override {
    std::vector<JSValueRef> cards;
    const size_t count = std::min(cards_.cards.size(), cards_.addresses.size());
    for (size_t i = 0; i < count; ++i) {
      JSObjectRef card = JSMakeObject(context, JSGetClass("CreditCard"), nullptr, true);
      if (!card) continue;
      cards.push_back(card);
      JSObjectRef payment = PaymentTypeToJSObject(context, MapTextRecord{cards_.cards[i], {}}, false);
      JSSetProperty(context, card, "paymentType", payment, kJSAttrNone);
      JSObjectRef address = AddressToJSObject(context, MapTextRecord{cards_.addresses[i], {}}, false);
      JSSetProperty(context, card, "address", address, kJSAttrNone);
    }
    // The array takes over the protection.
    JSObjectRef array = JSMakeValueArray(context, cards);
    return array ? static_cast<JSValueRef>(array) : JSValueMakeNull(context);
  }

 private:
  JSCreditCards cards_;
};

}  // namespace

// Read here rather than through the bridge's account record: that record and the cloud
// wrappers' one share a global name, and one program must not build both.
void JSObjectToAccountRequest(JSContextRef context, JSObjectRef object, AccountRequest& out) {
  out = AccountRequest();
  if (!context || !object) return;
  auto property = [&](const char* name) -> JSValueRef {
    JSStringRef key = JSStringCreateWithUTF8CString(name);
    JSValueRef value = JSObjectGetProperty(context, object, key, nullptr);
    JSStringRelease(key);
    return value;
  };
  auto text = [&](const char* name) -> std::string {
    JSValueRef value = property(name);
    if (!value || JSValueIsUndefined(context, value) || JSValueIsNull(context, value)) return {};
    return JSValueToStdString(context, value);
  };
  auto number = [&](const char* name) -> int32_t {
    JSValueRef value = property(name);
    int32_t n = 0;
    if (value && JSValueIsNumber(context, value)) JSNumberToInt32(JSValueToNumber(context, value, nullptr), n);
    return n;
  };
  auto flag = [&](const char* name) -> bool {
    JSValueRef value = property(name);
    return value && JSValueIsBoolean(context, value) && JSValueToBoolean(context, value);
  };
  out.email = text("email");
  out.password = text("password");
  out.firstName = text("firstName");
  out.lastName = text("lastName");
  out.securityQuestionId = number("securityQuestionId");
  out.securityQuestionAnswer = text("securityQuestionAnswer");
  out.schoolCode = number("schoolCode");
  out.countryCode = text("countryCode");
  out.createTmAccount = flag("createTmAccount");
  out.assignSchoolCode = flag("assignSchoolCode");
}

JSValueVariant JSPaymentDataVariant(JSPaymentData data) {
  JSValueVariant v;
  v.tag = kJSVariantPaymentData;
  v.paymentData = std::make_shared<PaymentDataRecord>(std::move(data));
  return v;
}

JSValueVariant JSCreditCardsVariant(JSCreditCards cards) {
  JSValueVariant v;
  v.tag = kJSVariantPaymentCards;
  v.paymentCards = std::make_shared<CreditCardsRecord>(std::move(cards));
  return v;
}

JSValueVariant JSSchoolsVariant(const std::vector<std::map<std::string, std::string>>& schools) {
  JSValueVariant v;
  v.tag = kJSVariantSchools;
  v.schools = schools;
  return v;
}

JSValueVariant JSSecurityQuestionsVariant(const std::vector<std::map<std::string, std::string>>& q) {
  JSValueVariant v;
  v.tag = kJSVariantSecurityQuestions;
  v.securityQuestions = q;
  return v;
}
