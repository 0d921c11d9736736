// `Apis.cirrolink.account`: the signed-in user's values, refreshed lazily after an account
// operation, and the twelve asynchronous account methods.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "foundation/ReturnCode.h"
#include "store/FieldAccessors.h"

// What the page hands to createAccount (the bridge's record, copied for the worker).
struct AccountRequest {
  std::string email;
  std::string password;
  std::string firstName;
  std::string lastName;
  int32_t securityQuestionId = 0;
  std::string securityQuestionAnswer;
  int32_t schoolCode = 0;
  std::string countryCode;
  bool createTmAccount = false;
  bool assignSchoolCode = false;
};

struct JSAccountInfo;
// The worker's copy of the account record the bridge read from the page.
AccountRequest AccountRequestOf(const JSAccountInfo& info);

class JSAccount {
 public:
  static JSClassRef GetCachedClass();
  static std::string GetClassName() { return "Account"; }
  // Protected for the process; null without a context.
  static JSObjectRef MakeObject(JSContextRef context);
  static void UpdateStaticInfoValues(JSObjectRef object, JSContextRef context);
  // Set by workers after an operation that may change the user's values, cleared by the
  // refresh on the UI thread.
  static std::atomic<bool> AccountInfoChanged;
};

// Leading decimal digits of a stored number; 0 when there are none.
int32_t TMRVU_LeadingInt(const std::string& text);

// Signs in to the page's account or creates it, assigns the school and prepares a new user.
ReturnCode TMRVU_CreateAccount(const AccountRequest& request, PropertyMap& userInfo);
ReturnCode AuthenticateWithServerUsingRegisteredAccount();
