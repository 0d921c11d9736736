// Profile operations: e-mail availability, password check and change, e-mail change, security
// questions and access codes.
#include <utility>

#include "cloud/WireMessage.h"
#include "cloud/external/accounts/Account.pb.h"
#include "cloud/external/accounts/LumoStudy.pb.h"
#include "cloudops/Account.h"
#include "cloudops/AccountInternal.h"

namespace TMClient {

using account_detail::Failure;
using TMUtil::kLogDebug;
using TMUtil::kLogError;
using TMUtil::kLogSucc;

// Writes available only on the OK path; after an error the caller's variable keeps its old value
// and must not be read as an answer.
ReturnCode Account::Cloud_IsEmailAvailable(const std::string& email, bool& available) {
  // Answers the same code as a reply without data further down; only the info text tells the two
  // apart.
  if (email.empty()) {
    ACCOUNT_LOG(kLogError, "Cloud_IsEmailAvailable", "empty string specified for email param");
    return Failure(kReturnCode_NotFoundException, TM_RC_HERE,
                   "caller passed in empty string for email param");
  }
  account::IsEmailAvailableRequestV1 request;
  request.set_email(email);
  ACCOUNT_LOG(kLogDebug, "Cloud_IsEmailAvailable",
              "sending IsEmailAvailable request to server, IsEmailAvailableRequestV1:\n%s",
              MaskedTextForm(request).c_str());
  std::string bytes;
  ReturnCode rc = Send("IsEmailAvailable", request, bytes);
  if (rc.IsError()) {
    ACCOUNT_LOG(kLogError, "Cloud_IsEmailAvailable",
                "problems sending IsEmailAvailable to the server");
    return rc;
  }
  if (bytes.empty()) {
    ACCOUNT_LOG(kLogError, "Cloud_IsEmailAvailable",
                "didn't get a usable IsEmailAvailable response from the Cloud");
    return Failure(kReturnCode_IllegalArgumentException, TM_RC_HERE);
  }
  account::IsEmailAvailableResponseV1 reply;
  ParseWireMessage(bytes, &reply);
  // Presence is tested before the value, since an unset field would read as its default and pass
  // for a real answer about the address.
  if (!reply.has_isavailable()) {
    ACCOUNT_LOG(kLogError, "Cloud_IsEmailAvailable", "IsEmailAvailable response contained no data");
    return Failure(kReturnCode_NotFoundException, TM_RC_HERE);
  }
  ACCOUNT_LOG(kLogSucc, "Cloud_IsEmailAvailable", "received IsEmailAvailableResponseV1:\n%s",
              MaskedTextForm(reply).c_str());
  // The field is a number, not a flag: exactly 1 means available, and 0, 2 or any other value
  // means it is not.
  available = reply.isavailable() == 1;
  return ReturnCode(kReturnCode_OK);
}

// Asks the service whether the password is right and, if so, keeps it in the local record. A wrong
// password is not an error: the result is OK with valid false. Errors mean that no verdict was
// obtained, and valid is then left unchanged.
ReturnCode Account::VerifyAccount(const std::string& password, bool& valid) {
  if (password.empty()) {
    ACCOUNT_LOG(kLogError, "VerifyAccount", "empty string specified for password param");
    return Failure(kReturnCode_IllegalArgumentException, TM_RC_HERE,
                   "caller passed in empty string for password param");
  }
  account::VerifyAccountRequestV1 request;
  request.set_password(password);
  std::string bytes;
  ReturnCode rc = Send("VerifyAccount", request, bytes);
  if (rc.IsError()) {
    ACCOUNT_LOG(kLogError, "VerifyAccount", "problems sending VerifyAccount to the server");
    return rc;
  }
  if (bytes.empty()) {
    ACCOUNT_LOG(kLogError, "VerifyAccount",
                "didn't get a usable VerifyAccount response from the Cloud");
    return Failure(kReturnCode_IllegalArgumentException, TM_RC_HERE);
  }
  account::VerifyAccountResponseV1 reply;
  ParseWireMessage(bytes, &reply);
  ACCOUNT_LOG(kLogDebug, "VerifyAccount", "received VerifyAccountResponseV1:\n%s",
              MaskedTextForm(reply).c_str());
  // Keeps a reply without a verdict apart from a refusal, which would otherwise look the same to
  // the caller.
  if (!reply.has_valid()) {
    ACCOUNT_LOG(kLogError, "VerifyAccount", "VerifyAccount response contained no data");
    return Failure(kReturnCode_NotFoundException, TM_RC_HERE);
  }
  valid = reply.valid();
  // A refused password changes neither the local record nor the remembered one.
  if (valid) {
    // Test and store as one step: overlapping checks store a confirmed password once.
    std::lock_guard<std::mutex> hold(verifiedLock_);
    // verifiedPassword_ starts empty and an empty password was refused above, so the first
    // confirmed one is always stored. After that, confirming the same password again skips the
    // write, which would rewrite every item of the record; confirming a different one stores it.
    if (password != verifiedPassword_) {
      // This takes the Librarian lock while verifiedLock_ is held. Code that already holds the
      // Librarian lock must not call VerifyAccount, or two threads could wait for each other. The
      // password is a secret item, so it goes to the encrypted settings store, or is dropped if it
      // can't be encrypted.
      UpdateLocalUserInfo([&](PropertyMap& info) {
        info["password"] = password;
        return true;
      });
      // Set only after the update, still under the lock, so a thread that finds its password here
      // knows that the write has already been made.
      verifiedPassword_ = password;
    }
  }
  return ReturnCode(kReturnCode_OK);
}

// Sends only the new password; the request has no field filled for the old one. A caller that
// wants the user to confirm the current password first has to call VerifyAccount itself.
ReturnCode Account::UpdatePassword(const std::string& newPassword) {
  if (newPassword.empty()) {
    ACCOUNT_LOG(kLogError, "UpdatePassword", "Please specify the new password.");
    return Failure(kReturnCode_IllegalArgumentException, TM_RC_HERE);
  }
  account::UpdatePasswordRequestV1 request;
  request.set_newpassword(newPassword);
  ACCOUNT_LOG(kLogDebug, "UpdatePassword",
              "sending UpdatePassword request to server, UpdatePasswordRequestV1:\n%s",
              MaskedTextForm(request).c_str());
  std::string bytes;
  ReturnCode rc = Send("UpdatePassword", request, bytes);
  if (rc.IsError()) {
    ACCOUNT_LOG(kLogError, "UpdatePassword", "Failed to send UpdatePassword to the server!");
    return rc;
  }
  if (bytes.empty()) {
    ACCOUNT_LOG(kLogError, "UpdatePassword",
                "Did not receive a valid response from Update Password");
    return Failure(kReturnCode_NotFoundException, TM_RC_HERE);
  }
  account::UpdatePasswordResponseV1 reply;
  ParseWireMessage(bytes, &reply);
  ACCOUNT_LOG(kLogDebug, "UpdatePassword", "received UpdatePasswordResponseV1:\n%s",
              MaskedTextForm(reply).c_str());
  // Stricter than the card changes, where any status above 0 will do: only 1 is success here. A
  // status of 2, 0 or none at all gives the generic error.
  if (reply.has_status() && reply.status() == 1) return ReturnCode(kReturnCode_OK);
  ACCOUNT_LOG(kLogError, "UpdatePassword", "Failed to updated password!");
  return Failure(kReturnCode_GenericErrorException, TM_RC_HERE);
}

// The service comes first and the local record follows, so a failed exchange or an empty reply
// leaves the stored e-mail as it was.
ReturnCode Account::UpdateEmail(const std::string& newEmail) {
  if (newEmail.empty()) {
    ACCOUNT_LOG(kLogError, "UpdateEmail", "Please specify the new email.");
    return Failure(kReturnCode_IllegalArgumentException, TM_RC_HERE);
  }
  account::UpdateEmailRequestV1 request;
  request.set_newemail(newEmail);
  ACCOUNT_LOG(kLogDebug, "UpdateEmail",
              "sending UpdateEmail request to server, UpdateEmailRequestV1:\n%s",
              MaskedTextForm(request).c_str());
  std::string bytes;
  ReturnCode rc = Send("UpdateEmail", request, bytes);
  if (rc.IsError()) {
    ACCOUNT_LOG(kLogError, "UpdateEmail", "Failed to send UpdateEmail to the server!");
    return rc;
  }
  if (bytes.empty()) {
    ACCOUNT_LOG(kLogError, "UpdateEmail", "Did not receive a valid response from UpdateEmail");
    return Failure(kReturnCode_NotFoundException, TM_RC_HERE);
  }
  account::UpdateEmailResponseV1 reply;
  ParseWireMessage(bytes, &reply);
  ACCOUNT_LOG(kLogDebug, "UpdateEmail", "received UpdateEmailResponseV1:\n%s",
              MaskedTextForm(reply).c_str());
  // Reading, comparing and writing happen under one Librarian lock, so changes other threads make
  // to the record are not lost. A GetLocalUserInfo followed by SetLocalUserInfo would leave a gap
  // between the two.
  UpdateLocalUserInfo([&](PropertyMap& info) {
    // Returning false skips the write when the address is already stored. The comparison is exact,
    // so a difference in letter case alone counts as a change. The const view makes this a pure
    // lookup that can't alter the record.
    if (std::as_const(info)["email"] == newEmail) return false;
    info["email"] = newEmail;
    return true;
  });
  return ReturnCode(kReturnCode_OK);
}

// Appends to the caller's list without clearing it. The request carries no parameters.
ReturnCode Account::GetSecurityQuestions(PropertyMapList& questions) {
  account::SecurityQuestionRequestV1 request;
  ACCOUNT_LOG(kLogDebug, "GetSecurityQuestions",
              "sending GetSecurityQuestion request to server, SecurityQuestionRequestV1:\n%s",
              MaskedTextForm(request).c_str());
  std::string bytes;
  ReturnCode rc = Send("GetSecurityQuestion", request, bytes);
  if (rc.IsError()) {
    ACCOUNT_LOG(kLogError, "GetSecurityQuestions",
                "problems sending GetSecurityQuestion request to the server");
    return rc;
  }
  if (bytes.empty()) {
    ACCOUNT_LOG(kLogError, "GetSecurityQuestions",
                "didn't get a usable GetSecurityQuestion response from the Cloud");
    return Failure(kReturnCode_IllegalArgumentException, TM_RC_HERE);
  }
  account::SecurityQuestionResponseV1 reply;
  ParseWireMessage(bytes, &reply);
  // An empty list is an error, so after OK the caller can rely on at least one question having
  // been added.
  if (reply.question_size() == 0) {
    ACCOUNT_LOG(kLogError, "GetSecurityQuestions",
                "GetSecurityQuestion response contained no data");
    return Failure(kReturnCode_NotFoundException, TM_RC_HERE);
  }
  for (const account::SecurityQuestionV1& question : reply.question()) {
    PropertyMap entry;
    // Records hold texts, so an id of 3 becomes "3"; CreateAccount takes the question id as an
    // int, and the caller has to convert it back.
    entry["id"] = std::to_string(question.id());
    entry["question"] = question.question();
    questions.push_back(std::move(entry));
  }
  return ReturnCode(kReturnCode_OK);
}

// The error code tells the stages apart in part: an empty code and an empty reply both give the
// illegal-argument code, while a refusal gives the generic error with an info text. A failed
// exchange passes on the code that Send returned.
ReturnCode Account::RedeemAccessCode(const std::string& accessCode, std::string& ean) {
  if (accessCode.empty()) {
    ACCOUNT_LOG(kLogError, "RedeemAccessCode", "Access Code is empty! Please specify one.");
    return Failure(kReturnCode_IllegalArgumentException, TM_RC_HERE);
  }
  account::RedeemAccessCodeRequestV1 request;
  request.set_accesscode(accessCode);
  ACCOUNT_LOG(kLogDebug, "RedeemAccessCode",
              "sending RedeemAccessCode request to server, RedeemAccessCodeRequestV1:\n%s",
              MaskedTextForm(request).c_str());
  std::string bytes;
  ReturnCode rc = Send("RedeemAccessCode", request, bytes);
  if (rc.IsError()) {
    ACCOUNT_LOG(kLogError, "RedeemAccessCode",
                "Failed to send RedeemAccessCode request to the server!");
    return rc;
  }
  if (bytes.empty()) {
    ACCOUNT_LOG(kLogError, "RedeemAccessCode",
                "Did not receive a valid response from RedeemAccessCode");
    return Failure(kReturnCode_IllegalArgumentException, TM_RC_HERE);
  }
  account::RedeemAccessCodeResponseV1 reply;
  ParseWireMessage(bytes, &reply);
  ACCOUNT_LOG(kLogDebug, "RedeemAccessCode", "received RedeemAccessCodeResponseV1:\n%s",
              MaskedTextForm(reply).c_str());
  // Tested before ean is read, so a product number that might come with a refusal never reaches
  // the caller.
  if (!reply.isredeem()) {
    ACCOUNT_LOG(kLogError, "RedeemAccessCode", "Failed to redeem!");
    // A refused code is a failure of its own, not a success without a product.
    return Failure(kReturnCode_GenericErrorException, TM_RC_HERE, "access code not redeemed");
  }
  ean = reply.ean();
  return ReturnCode(kReturnCode_OK);
}

}  // namespace TMClient
