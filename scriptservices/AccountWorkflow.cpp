// The account-creation workflow: sign in to an existing account or create one, assign its
// school, refresh the local user information and prepare (or undo) a first sign-in.
#include "cloud/Analytics.h"
#include "cloudops/AccountWrappers.h"
#include "cloudops/AnalyticsWrappers.h"
#include "foundation/Log.h"
#include "platform/Settings.h"
#include "port/Text.h"
#include "library/ReaderUtils.h"
#include "scriptservices/ExclusiveThreads.h"
#include "scriptservices/JSAccount.h"

namespace {

constexpr const char* kWorkflowSource = ".\\CreateAccount";

// The log line and the analytics error record of a failed step.
void Report(const char* action, const char* format, const ReturnCode& rc) {
  std::string message = format;
  // The format must contain "%s": without it find returns npos and replace throws. Only the first
  // one is filled in.
  message.replace(message.find("%s"), 2, rc.Describe());
  // The finished message goes in as an argument, not as the format, so a percent sign in the error
  // description is printed as it is.
  TMClient::LogAndReportError("GLUE", TMUtil::kLogError, "GLUE", action, __FILE__, __LINE__,
                              "TMRVU_CreateAccount", "%s", message.c_str());
}

ReturnCode SchoolNotSet() {
  ReturnCode rc(kWebserviceError_SchoolNotSet, kWorkflowSource, __LINE__);
  TM_LOG("GLUE", TMUtil::kLogInfo, "Will return %s", rc.Describe().c_str());
  return rc;
}

// A page that names an account while another one is signed in must name that one: its e-mail
// (in any letter case) and its password.
ReturnCode CheckSignedInCredentials(const AccountRequest& request) {
  PropertyMap info;
  ReturnCode rc = TMRVCL_GetSignedInUserInfo(info);
  if (rc.IsError()) return rc;
  // An empty e-mail or password counts as not given and is not compared; with both empty, the
  // result of reading the user information stands.
  if (!request.email.empty() && TMRVU_ComparePathsNoCase(request.email, info.Get("email")) != 0) {
    TM_LOG("GLUE", TMUtil::kLogError,
           "TMRVU_CreateAccount: the given e-mail is not the signed-in account's");
    return ReturnCode(kReturnCode_IllegalArgumentException, kWorkflowSource, __LINE__);
  }
  if (!request.password.empty()) return TMRVCL_VerifyAccount(request.password);
  return rc;
}

}  // namespace

ReturnCode AuthenticateWithServerUsingRegisteredAccount() {
  PropertyMap info;
  ReturnCode rc = TMRVCL_GetSignedInUserInfo(info);
  if (rc.IsError()) return rc;
  return TMRVCL_SignIn({info.Get("email"), info.Get("password")});
}

// Runs as a chain on one result: each step starts only while the code is still OK, so the first
// failure is what the caller gets. The sign-out decision and the analytics calls at the end run in
// either case.
ReturnCode TMRVU_CreateAccount(const AccountRequest& request, PropertyMap& userInfo) {
  TM_LOG("GLUE", TMUtil::kLogInfo, "%s", "TMRVU_CreateAccount: enter");
  AutoRunningExclusiveThreadsList guard("TMRV_Utils_TMRVU_CreateAccount");
  ReturnCode result = guard.GetReturnCode();
  TM_LOG("GLUE", TMUtil::kLogInfo, "getCreateTmAccount = %d", request.createTmAccount ? 1 : 0);
  TM_LOG("GLUE", TMUtil::kLogInfo, "getAssignSchoolCode = %d", request.assignSchoolCode ? 1 : 0);
  TM_LOG("GLUE", TMUtil::kLogInfo, "getSchoolCode = %d", request.schoolCode);
  bool wasSignedIn = false;
  if (result.IsCode(kReturnCode_OK)) {
    wasSignedIn = TMRVCL_IsSignedIn();
    if (wasSignedIn) {
      // The stored credentials are tried again even when the request is to create an account; a
      // failure here stops both branches below.
      result = AuthenticateWithServerUsingRegisteredAccount();
      if (result.IsError())
        Report("TMRVU_CreateAccount", "AuthenticateWithServerUsingRegisteredAccount returned %s",
               result);
    }
  }
  if (!request.createTmAccount && result.IsCode(kReturnCode_OK)) {
    if (!wasSignedIn) {
      result = TMRVCL_SignIn({request.email, request.password});
      if (result.IsError())
        Report("TMRVU_CreateAccount", "TMRVCL_RegisterAccount returned %s", result);
    } else {
      // No second sign-in for a user who is already signed in; the request is only checked against
      // that account.
      result = CheckSignedInCredentials(request);
    }
    if (result.IsCode(kReturnCode_OK)) {
      result = TMRVCL_SaveAccountInfo(userInfo);
      if (result.IsError()) Report("TMRVU_CreateAccount", "getAccountInfo returned %s", result);
    }
    if (result.IsCode(kReturnCode_OK)) {
      const int32_t school = TMRVU_LeadingInt(userInfo.Get("schoolCode"));
      TM_LOG("GLUE", TMUtil::kLogInfo, "accountRetrieved.getSchoolCode = %d", school);
      // Fails only when no school is known from either side: account 0 and request 0 is refused,
      // while account 0 and request 42 goes on and gets 42 assigned below.
      if (school == 0 && request.schoolCode == 0 && request.assignSchoolCode)
        result = SchoolNotSet();
    }
  }
  if (request.createTmAccount && result.IsCode(kReturnCode_OK)) {
    // An account without its school would be made and then undone: refuse it first.
    if (request.assignSchoolCode && request.schoolCode == 0) {
      result = SchoolNotSet();
    } else {
      AccountInfo info(request.email, request.password, request.firstName, request.lastName,
                       request.securityQuestionId, request.securityQuestionAnswer,
                       request.schoolCode, true);
      result = TMRVCL_CreateAccount(info);
      if (result.IsError()) Report("TMRVCL_CreateAccount", "createAccountEx returned %s", result);
    }
  }
  if (request.assignSchoolCode && result.IsCode(kReturnCode_OK)) {
    // The sign-in branch has passed userInfo through TMRVCL_SaveAccountInfo by now; the creation
    // branch has not touched it, so there this reads what the caller passed in.
    const int32_t accountSchool = TMRVU_LeadingInt(userInfo.Get("schoolCode"));
    // With account school 100, a request for 200 sets the code, a request for 100 makes no call,
    // and a request for 0 keeps 100.
    if (request.schoolCode != 0 && request.schoolCode != accountSchool) {
      result = TMRVCL_SetSchoolCode(request.schoolCode);
      if (result.IsError())
        Report("TMRVCL_SetSchoolCode", "TMRVCL_SetSchoolCode returned %s", result);
    } else if (request.schoolCode == 0 && accountSchool == 0) {
      result = SchoolNotSet();
    }
  }
  // Comes after the school assignment, so that the refresh runs once the account has its final
  // school.
  if (result.IsCode(kReturnCode_OK)) TMRVU_UpdateLocalUserInfo();
  // Asked again because the steps above may have signed a user in; compared with wasSignedIn, it
  // tells whether this call did so.
  const bool signedInNow = TMRVCL_IsSignedIn();
  // Undoes a sign-in made by this call, for example when the sign-in worked but no school was set;
  // a user signed in beforehand stays. If the guard's code was not OK, wasSignedIn was never read
  // and is still false, so the exemption for a pending operation keeps an existing user from being
  // signed out.
  if (!result.IsCode(kReturnCode_OK) && !result.IsCode(kReturnCode_PendingOperationException) &&
      signedInNow && !wasSignedIn) {
    TMRVCL_SignOut();
  }
  if (result.IsCode(kReturnCode_OK) && signedInNow && !wasSignedIn) TMRVU_PrepareSignedInUser();
  // Must follow the sign-out and the preparation above, so that the identity is set from the final
  // sign-in state.
  TMRVCL_SetAnalyticsIdentity();
  TMRVCL_DispatchAnalytics();
  TM_LOG("GLUE", TMUtil::kLogInfo, "%s", "TMRVU_CreateAccount: exit");
  // Everything that touches the account belongs above this line, while the guard is still held.
  guard.Release();
  return result;
}
