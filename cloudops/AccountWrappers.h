// The account and payment wrappers: sign-in, the local user, account changes, payment cards,
// schools and security questions.
// Each runs one operation on the caller's thread, reports a failure once (log line and analytics
// record on "GLUE") and hands the operation's code back unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "cloudops/Account.h"
#include "foundation/ReturnCode.h"

struct SignInCredentials {
  std::string email;
  std::string password;
};

class AccountInfo {
 public:
  AccountInfo() = default;
  AccountInfo(std::string email, std::string password, std::string firstName, std::string lastName,
              int32_t securityQuestionId, std::string securityAnswer, int32_t schoolId,
              bool createCloudAccount)
      : email_(std::move(email)),
        password_(std::move(password)),
        firstName_(std::move(firstName)),
        lastName_(std::move(lastName)),
        securityQuestionId_(securityQuestionId),
        securityAnswer_(std::move(securityAnswer)),
        schoolId_(schoolId),
        createCloudAccount_(createCloudAccount) {}

  std::string getEmail() const { return email_; }
  std::string getPassword() const { return password_; }
  std::string getFirstName() const { return firstName_; }
  std::string getLastName() const { return lastName_; }
  int32_t getSecurityQuestionId() const { return securityQuestionId_; }
  std::string getSecurityAnswer() const { return securityAnswer_; }
  int32_t getSchoolId() const { return schoolId_; }
  bool getCreateCloudAccount() const { return createCloudAccount_; }

 private:
  std::string email_;
  std::string password_;
  std::string firstName_;
  std::string lastName_;
  int32_t securityQuestionId_ = 0;
  std::string securityAnswer_;
  int32_t schoolId_ = 0;
  bool createCloudAccount_ = false;
};

using TMClient::PropertyMap;
using TMClient::PropertyMapList;

bool TMRVCL_IsSignedIn();
ReturnCode TMRVCL_GetSignedInUserInfo(PropertyMap& info);
// Already signed in: the password is checked (stored credentials, else the service) before
// the answer is success.
ReturnCode TMRVCL_SignIn(const SignInCredentials& credentials);
ReturnCode TMRVCL_SignOut();
ReturnCode TMRVCL_ReadLocalUserInfo(PropertyMap& info);
ReturnCode TMRVCL_SaveAccountInfo(PropertyMap& info);
ReturnCode TMRVCL_CreateAccount(const AccountInfo& info);
ReturnCode TMRVCL_SetSchoolCode(int32_t schoolId);
ReturnCode TMRVCL_ChangePassword(const std::string& newPassword);
ReturnCode TMRVCL_ChangeEmail(const std::string& newEmail);
ReturnCode TMRVCL_VerifyAccount(const std::string& password);
ReturnCode TMRVU_RedeemAccessCode(const std::string& accessCode, std::string& ean);
ReturnCode TMRVU_GetPaymentData(PropertyMapList& cardTypes, PropertyMapList& states,
                                PropertyMapList& countries);
ReturnCode TMRVU_GetCreditCards(PropertyMapList& cards, PropertyMapList& addresses);
ReturnCode TMRVU_UpdateCreditCard(const PropertyMap& card, const PropertyMap& address);
ReturnCode TMRVU_AddCreditCard(const PropertyMap& card, const PropertyMap& address);
ReturnCode TMRVCL_GetSchools(PropertyMapList& schools);
ReturnCode TMRVCL_GetSecurityQuestions(PropertyMapList& questions);
