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

// Keeps the rows as plain data and builds the page object only when ToPageValue is given a
// context. Each call makes a fresh object, so the record itself holds no script value that would
// need protecting.
class PaymentDataRecord : public JSPageRecord {
 public:
  explicit PaymentDataRecord(JSPaymentData data) : data_(std::move(data)) {}
  JSValueRef ToPageValue(JSContextRef context) const override {
    JSObjectRef object = JSMakeObject(context, JSGetClass("PaymentData"), nullptr, false);
    if (!object) return JSValueMakeNull(context);
    // Building the three arrays allocates in the same context, so a collection could run while the
    // object is half filled; the protection lasts until the last property is set.
    JSValueProtect(context, object);
    JSSetProperty(context, object, "ccTypes",
                  JSMakeCreditCardTypeArray(context, ToRecords(data_.cardTypes)), kJSAttrNone);
    JSSetProperty(context, object, "stateTypes",
                  JSMakeStateTypeArray(context, ToRecords(data_.states)), kJSAttrNone);
    JSSetProperty(context, object, "countryTypes",
                  JSMakeCountryTypeArray(context, ToRecords(data_.countries)), kJSAttrNone);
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
    // Rows pair up by index, so a row without a partner is dropped: 3 cards and 2 addresses give 2
    // entries.
    const size_t count = std::min(cards_.cards.size(), cards_.addresses.size());
    for (size_t i = 0; i < count; ++i) {
      // The true, unlike the false in PaymentDataRecord, covers protection: the cards wait in a
      // vector, whose heap storage the collector does not scan, until the array is made.
      JSObjectRef card = JSMakeObject(context, JSGetClass("CreditCard"), nullptr, true);
      // A failed card leaves no gap: if only row 1 of 3 fails, rows 0 and 2 take positions 0 and 1
      // in the vector.
      if (!card) continue;
      cards.push_back(card);
      JSObjectRef payment =
          PaymentTypeToJSObject(context, MapTextRecord{cards_.cards[i], {}}, false);
      // Attached before the address is built, so the protected card already keeps the payment
      // object reachable during that next allocation.
      JSSetProperty(context, card, "paymentType", payment, kJSAttrNone);
      JSObjectRef address =
          AddressToJSObject(context, MapTextRecord{cards_.addresses[i], {}}, false);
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

// Copies field by field, so a member added to AccountRequest keeps its default until it gets a
// line here.
AccountRequest AccountRequestOf(const JSAccountInfo& info) {
  AccountRequest out;
  out.email = info.email;
  out.password = info.password;
  out.firstName = info.firstName;
  out.lastName = info.lastName;
  out.securityQuestionId = info.securityQuestionId;
  out.securityQuestionAnswer = info.securityAnswer;
  out.schoolCode = info.schoolCode;
  out.countryCode = info.countryCode;
  out.createTmAccount = info.createAccount;
  out.assignSchoolCode = info.assignSchoolCode;
  return out;
}

JSValueVariant JSPaymentDataVariant(JSPaymentData data) {
  JSValueVariant v;
  v.tag = kJSVariantPaymentData;
  // The tag and the filled member must agree. Copies of the variant share this one record.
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

JSValueVariant JSSecurityQuestionsVariant(
    const std::vector<std::map<std::string, std::string>>& q) {
  JSValueVariant v;
  v.tag = kJSVariantSecurityQuestions;
  v.securityQuestions = q;
  return v;
}
