/*
 * Builds the page objects for schools, security questions and payment records, and reads the
 * page's account object into a JSAccountInfo. Tables drive the reading and the school and question
 * objects: a row pairs a page property with a lambda that stores or fetches its value. Payment
 * records have no table; their pairs are copied under their own names. Arrays come from handing
 * the single-object converter to JSMakeArrayOf, so an element is built just like a lone object.
 */
#include "scriptbridge/JSAccountObjects.h"

#include <cstdlib>

#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSConversions.h"
#include "scriptbridge/JSPageObjectTable.h"

namespace {

// Uses find because the record is const and operator[] would insert. A missing field and an empty
// one look the same to the caller.
std::string Field(const JSPropertyRecord& record, const char* name) {
  auto it = record.find(name);
  return it == record.end() ? std::string() : it->second;
}

// Text that does not start with a number gives 0, so a record without an id shows up on the page
// as 0. Trailing text is dropped: "12a" gives 12.
int32_t Decimal(const std::string& text) { return std::atoi(text.c_str()); }

// A present null or undefined is no value: reading it as text would give "null" or "undefined"
// (a password "null").
JSValueRef PresentValue(JSContextRef context, JSObjectRef object, const char* name) {
  JSValueRef value = JSGetPropertyIfPresent(name, context, object);
  // Folds null and undefined into nullptr, so the three readers below need just one test for a
  // missing value.
  return JSValueIsNullOrUndefined(context, value) ? nullptr : value;
}

std::string TextProperty(JSContextRef context, JSObjectRef object, const char* name) {
  JSValueRef value = PresentValue(context, object, name);
  // Unlike the number and flag readers, this one takes a present value of another type and
  // converts it: the number 5 is stored as "5".
  return value ? JSValueToStdString(context, value) : std::string();
}

int32_t NumberProperty(JSContextRef context, JSObjectRef object, const char* name) {
  JSValueRef value = PresentValue(context, object, name);
  int32_t number = 0;
  // The type test comes first, so the string "12" is not converted and the result stays 0. A real
  // number converts without running page code, hence no exception slot.
  if (value && JSValueIsNumber(context, value))
    JSNumberToInt32(JSValueToNumber(context, value, nullptr), number);
  return number;
}

bool FlagProperty(JSContextRef context, JSObjectRef object, const char* name) {
  JSValueRef value = PresentValue(context, object, name);
  // Only true booleans count. Without the type test the string "false" would be read as true,
  // since non-empty strings are truthy.
  return value && JSValueIsBoolean(context, value) && JSValueToBoolean(context, value);
}

// The account object's fields, in the order they are read.
struct AccountRow {
  const char* name;
  // Selects which of the three readers fills the value for this row.
  enum Kind { kText, kNumber, kFlag } kind;
  // All rows share one signature so they fit in one table; a row uses the argument of its kind and
  // ignores the other two. Being a plain function pointer, it accepts only lambdas that capture
  // nothing.
  void (*store)(JSAccountInfo& info, const std::string& text, int32_t number, bool flag);
};

// The names are those of the page and must match it exactly. Some differ from the fields they
// fill: "createTmAccount" sets createAccount, "securityQuestionAnswer" sets securityAnswer.
const AccountRow kAccountRows[] = {
    {"email", AccountRow::kText,
     [](JSAccountInfo& a, const std::string& t, int32_t, bool) { a.setEmail(t); }},
    {"password", AccountRow::kText,
     [](JSAccountInfo& a, const std::string& t, int32_t, bool) { a.setPassword(t); }},
    {"firstName", AccountRow::kText,
     [](JSAccountInfo& a, const std::string& t, int32_t, bool) { a.setFirstName(t); }},
    {"lastName", AccountRow::kText,
     [](JSAccountInfo& a, const std::string& t, int32_t, bool) { a.setLastName(t); }},
    {"securityQuestionId", AccountRow::kNumber,
     [](JSAccountInfo& a, const std::string&, int32_t n, bool) { a.securityQuestionId = n; }},
    {"securityQuestionAnswer", AccountRow::kText,
     [](JSAccountInfo& a, const std::string& t, int32_t, bool) { a.setSecurityAnswer(t); }},
    {"schoolCode", AccountRow::kNumber,
     [](JSAccountInfo& a, const std::string&, int32_t n, bool) { a.schoolCode = n; }},
    {"countryCode", AccountRow::kText,
     [](JSAccountInfo& a, const std::string& t, int32_t, bool) { a.setCountryCode(t); }},
    {"createTmAccount", AccountRow::kFlag,
     [](JSAccountInfo& a, const std::string&, int32_t, bool f) { a.createAccount = f; }},
    {"assignSchoolCode", AccountRow::kFlag,
     [](JSAccountInfo& a, const std::string&, int32_t, bool f) { a.assignSchoolCode = f; }},
};

// Page names differ from the record's keys: "code" comes from "id", "stateCode" from "state" and
// "countryCode" from "country". The getters hide that mapping.
const JSPropertyRow<JSPropertyRecord> kSchoolRows[] = {
    {"code", kJSAttrReadOnly,
     [](JSContextRef c, const JSPropertyRecord& r) {
       // The record holds the id as text while the page gets a number: "42" becomes 42.
       return JSPageValueOf(c, Decimal(GetSchoolId(r)));
     }},
    {"name", kJSAttrReadOnly,
     [](JSContextRef c, const JSPropertyRecord& r) { return JSPageValueOf(c, GetSchoolName(r)); }},
    {"stateCode", kJSAttrReadOnly,
     [](JSContextRef c, const JSPropertyRecord& r) { return JSPageValueOf(c, GetSchoolState(r)); }},
    {"countryCode", kJSAttrReadOnly,
     [](JSContextRef c, const JSPropertyRecord& r) {
       return JSPageValueOf(c, GetSchoolCountry(r));
     }},
};

const JSPropertyRow<JSPropertyRecord> kQuestionRows[] = {
    {"id", kJSAttrReadOnly,
     [](JSContextRef c, const JSPropertyRecord& r) {
       // Numeric like the school code, so the page can hand the id back as securityQuestionId,
       // which is accepted only as a number.
       return JSPageValueOf(c, Decimal(GetSecurityQuestionId(r)));
     }},
    {"question", kJSAttrReadOnly,
     [](JSContextRef c, const JSPropertyRecord& r) {
       return JSPageValueOf(c, GetSecurityQuestionText(r));
     }},
};

// Shared by the five payment and address converters, which differ only in class name and
// protection. With protect set, the object stays alive until a matching JSValueUnprotect. The
// record's own text is not copied to the page.
JSObjectRef MapTextObject(JSContextRef context, const char* className, const MapTextRecord& record,
                          bool protect) {
  if (!context) return nullptr;
  JSObjectRef object = JSMakeObject(context, JSGetClass(className), nullptr, protect);
  if (!object) return nullptr;
  // The pairs become ordinary writable properties, set in key order because the record is a
  // std::map. An empty record gives an object without added properties.
  for (const auto& [name, value] : record.values)
    JSSetStringProperty(context, object, name, value, kJSAttrNone);
  return object;
}

}  // namespace

std::string GetSchoolId(const JSPropertyRecord& s) { return Field(s, "id"); }
std::string GetSchoolName(const JSPropertyRecord& s) { return Field(s, "name"); }
std::string GetSchoolState(const JSPropertyRecord& s) { return Field(s, "state"); }
std::string GetSchoolCountry(const JSPropertyRecord& s) { return Field(s, "country"); }
std::string GetSecurityQuestionId(const JSPropertyRecord& q) { return Field(q, "id"); }
std::string GetSecurityQuestionText(const JSPropertyRecord& q) { return Field(q, "question"); }

// Overwrites every field of out, whatever it held before: a property that is missing on the page
// sets its field to empty, 0 or false.
bool JSObjectToAccountInfo(JSContextRef context, JSObjectRef object, JSAccountInfo& out) {
  for (const AccountRow& row : kAccountRows) {
    // Fresh for each row, so a value read for one property cannot reach the next.
    std::string text;
    int32_t number = 0;
    bool flag = false;
    // Without a context or object the reads are skipped but the rows still store, which leaves out
    // fully cleared.
    if (context && object) {
      if (row.kind == AccountRow::kText) text = TextProperty(context, object, row.name);
      if (row.kind == AccountRow::kNumber) number = NumberProperty(context, object, row.name);
      if (row.kind == AccountRow::kFlag) flag = FlagProperty(context, object, row.name);
    }
    row.store(out, text, number, flag);
  }
  return true;
}

JSValueRef SchoolToJSObject(JSContextRef context, const JSPropertyRecord& school) {
  return JSValueOrNull(context, JSMakeRowObject(context, "School", true, school, kSchoolRows));
}

JSValueRef SecurityQuestionToJSObject(JSContextRef context, const JSPropertyRecord& question) {
  return JSValueOrNull(context,
                       JSMakeRowObject(context, "SecurityQuestion", true, question, kQuestionRows));
}

JSObjectRef SchoolsToJSArray(JSContextRef context, const std::vector<JSPropertyRecord>& schools) {
  // The converter is passed as a function, so its signature must stay context plus record.
  return JSMakeArrayOf(context, schools, SchoolToJSObject);
}

JSObjectRef SecurityQuestionsToJSArray(JSContextRef context,
                                       const std::vector<JSPropertyRecord>& questions) {
  return JSMakeArrayOf(context, questions, SecurityQuestionToJSObject);
}

// Fixes protect to true, because a converter used for array elements has no parameter for it.
JSValueRef CreditCardTypeToJSObject(JSContextRef context, const MapTextRecord& record) {
  return JSValueOrNull(context, MapTextObject(context, "CCType", record, true));
}
JSValueRef StateTypeToJSObject(JSContextRef context, const MapTextRecord& record) {
  return JSValueOrNull(context, MapTextObject(context, "StateType", record, true));
}
JSValueRef CountryTypeToJSObject(JSContextRef context, const MapTextRecord& record) {
  return JSValueOrNull(context, MapTextObject(context, "CountryType", record, true));
}
// Not used for arrays here, so the caller chooses the protection, and a failure stays a null
// reference instead of going through JSValueOrNull.
JSObjectRef PaymentTypeToJSObject(JSContextRef context, const MapTextRecord& record, bool protect) {
  return MapTextObject(context, "PaymentType", record, protect);
}
JSObjectRef AddressToJSObject(JSContextRef context, const MapTextRecord& record, bool protect) {
  return MapTextObject(context, "Address", record, protect);
}

JSObjectRef JSMakeCreditCardTypeArray(JSContextRef context,
                                      const std::list<MapTextRecord>& records) {
  return JSMakeArrayOf(context, records, CreditCardTypeToJSObject);
}
JSObjectRef JSMakeStateTypeArray(JSContextRef context, const std::list<MapTextRecord>& records) {
  return JSMakeArrayOf(context, records, StateTypeToJSObject);
}
JSObjectRef JSMakeCountryTypeArray(JSContextRef context, const std::list<MapTextRecord>& records) {
  return JSMakeArrayOf(context, records, CountryTypeToJSObject);
}
