// Page forms of the account screens: the account-creation object read from the page, schools and
// security questions of the cloud's answers, and the payment master data and addresses.
// UI thread only.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "scriptbridge/JSValueVariant.h"

// What the page gives to create an account.
struct JSAccountInfo {
  std::string email;
  std::string password;
  std::string firstName;
  std::string lastName;
  int32_t securityQuestionId = 0;
  std::string securityAnswer;
  int32_t schoolCode = 0;
  std::string countryCode;
  bool createAccount = false;
  bool assignSchoolCode = false;

  void setEmail(const std::string& v) { email = v; }
  void setPassword(const std::string& v) { password = v; }
  void setFirstName(const std::string& v) { firstName = v; }
  void setLastName(const std::string& v) { lastName = v; }
  void setSecurityAnswer(const std::string& v) { securityAnswer = v; }
  void setCountryCode(const std::string& v) { countryCode = v; }
};

// Name -> text pairs of one payment-answer record (card type, state, country, payment type,
// address), plus a text of the record's own.
struct MapTextRecord {
  std::map<std::string, std::string> values;
  std::string text;
};

// Always true; absent, null and undefined properties (and values of the wrong type for the
// numbers and flags) keep their defaults.
bool JSObjectToAccountInfo(JSContextRef context, JSObjectRef object, JSAccountInfo& out);

JSValueRef SchoolToJSObject(JSContextRef context, const JSPropertyRecord& school);
JSValueRef SecurityQuestionToJSObject(JSContextRef context, const JSPropertyRecord& question);
JSObjectRef SchoolsToJSArray(JSContextRef context, const std::vector<JSPropertyRecord>& schools);
JSObjectRef SecurityQuestionsToJSArray(JSContextRef context,
                                       const std::vector<JSPropertyRecord>& questions);

JSValueRef CreditCardTypeToJSObject(JSContextRef context, const MapTextRecord& record);
JSValueRef StateTypeToJSObject(JSContextRef context, const MapTextRecord& record);
JSValueRef CountryTypeToJSObject(JSContextRef context, const MapTextRecord& record);
// No value (null reference) when the object cannot be made.
JSObjectRef PaymentTypeToJSObject(JSContextRef context, const MapTextRecord& record, bool protect);
JSObjectRef AddressToJSObject(JSContextRef context, const MapTextRecord& record, bool protect);
JSObjectRef JSMakeCreditCardTypeArray(JSContextRef context,
                                      const std::list<MapTextRecord>& records);
JSObjectRef JSMakeStateTypeArray(JSContextRef context, const std::list<MapTextRecord>& records);
JSObjectRef JSMakeCountryTypeArray(JSContextRef context, const std::list<MapTextRecord>& records);

// The page's fields of the cloud's records.
std::string GetSchoolId(const JSPropertyRecord& school);
std::string GetSchoolName(const JSPropertyRecord& school);
std::string GetSchoolState(const JSPropertyRecord& school);
std::string GetSchoolCountry(const JSPropertyRecord& school);
std::string GetSecurityQuestionId(const JSPropertyRecord& question);
std::string GetSecurityQuestionText(const JSPropertyRecord& question);
