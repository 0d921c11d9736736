/*
 * Carries account and payment operations to the services and reports each outcome as a ReturnCode,
 * where 1000 is success. Most functions check registration and arguments, some sign in again, and
 * then Exchange sends the form, checks the answer for a service error and parses it. Answers from
 * endpoint 10 are checked with School and those from endpoint 0 with Engine. Details kept on the
 * device are changed only after the server has accepted the request. No state is held here between
 * calls; it lives in Device and DeviceService.
 */
#include "legacyclient/services/AccountService.h"

#include <cstdio>

#include "legacyclient/services/Logger.h"
#include "legacyclient/services/TextHelpers.h"
#include "legacyclient/store/Device.h"
#include "legacyclient/sync/Parser.h"

namespace TMClient_1_0 {
namespace AccountService {

namespace {
constexpr const char kSource[] = "AccountService";

// Passes null for the three outputs because only the resulting code is wanted here.
ReturnCode School(const std::string& answer) {
  return MapMentovaServiceAnswer(answer, nullptr, nullptr, nullptr);
}
ReturnCode Engine(const std::string& answer) { return MapEngineResponseError(answer); }

// Callers pass the Exchange call as code and the string it fills as answer. Exchange has finished
// before this body runs and answer is a reference, so the log line shows the received text and not
// the empty string it began as.
ReturnCode Logged(const char* action, ReturnCode code, const std::string& answer) {
  if (code != 1000) {
    LogEvent(kLogError, "CLIENTAPI", action, kSource, __LINE__, "error %s - %s",
             ReturnCodeName(code).c_str(), answer.c_str());
  }
  return code;
}

// Send, check, then parse; the first code other than 1000 ends it.
template <typename Check, typename Parse>
ReturnCode Exchange(bool post, int endpoint, const ParameterMap& form, Check check, Parse parse,
                    std::string& answer) {
  // The check comes before the parse, so a caller's output record is touched only once the send
  // and the check have both given 1000.
  ReturnCode rc = post ? sendPost(endpoint, form, answer) : sendGet(endpoint, form, answer);
  if (rc == 1000) rc = check(answer);
  if (rc == 1000) rc = parse(answer);
  return rc;
}

// Fills the parse step when the code alone matters, and the check step in redeemAccessCode, where
// the parser supplies the code.
ReturnCode NoParse(const std::string&) { return 1000; }
}  // namespace

ReturnCode getAccountInfo(LegacyAccountRecord& account) {
  if (!IsRegistered()) return 1004;
  std::string answer;
  return Logged(
      "getAccountInfo",
      Exchange(
          true, 10, {{"operation", "getcustomerinfo"}}, School,
          [&](const std::string& a) { return Parser::parseCustomerInfo(a, account); }, answer),
      answer);
}

// The record type needs its full name here, since the helper function School above hides it inside
// this namespace.
ReturnCode getSchoolsInfo(std::vector<TMClient_1_0::School>& schools) {
  std::string answer;
  return Logged(
      "getSchoolsInfo",
      Exchange(
          true, 10, {{"operation", "getschools"}}, School,
          [&](const std::string& a) { return Parser::parseSchoolsInfo(a, schools); }, answer),
      answer);
}

// Has no registration check: createAccount sends a question's number and refuses a registered
// device, so the questions must be obtainable before registration.
ReturnCode getSecurityQuestions(std::vector<NumberedStringPair>& questions) {
  std::string answer;
  return Logged(
      "getSecurityQuestions",
      Exchange(
          true, 0, {{"schema", "1"}, {"stage", "getHintQuestions"}, {"outformat", "5"}}, Engine,
          [&](const std::string& a) { return Parser::parseSecurityQuestions(a, questions); },
          answer),
      answer);
}

// Sends the id, then reads the account back and stores the school code and name the server
// reports, not the id passed in. If that second request fails, the server already has the new
// school while the device keeps its old values, and the caller gets the second request's code.
ReturnCode setSchoolCode(const std::string& schoolId) {
  if (!IsRegistered()) return 1004;
  if (schoolId.empty()) return 1007;
  std::string answer;
  const ReturnCode rc =
      Logged("setSchoolCode",
             Exchange(true, 10, {{"operation", "setschool"}, {"schoolID", schoolId}}, School,
                      NoParse, answer),
             answer);
  if (rc != 1000) return rc;
  LegacyAccountRecord refreshed;
  const ReturnCode refresh = getAccountInfo(refreshed);
  if (refresh != 1000) return refresh;
  const bool stored = Device::setSchoolCode(refreshed.schoolCode()) &&
                      Device::setSchoolName(refreshed.schoolName());
  Device::commit();
  return stored ? 1000 : 1008;
}

ReturnCode createAccount(const LegacyAccountRecord& a) {
  if (IsRegistered()) return 1003;
  // The question's second text is the user's answer, sent below as accSecurityA. School and device
  // id are optional and not checked here.
  if (a.email().empty() || a.password().empty() || a.firstName().empty() || a.lastName().empty() ||
      a.securityQuestion().secondText().empty()) {
    return 1007;
  }
  // The form has two fields each for the e-mail and the password. The caller gives each value
  // once, so both fields get the same one.
  const ParameterMap form{{"schema", "1"},
                          {"stage", "deviceCreateAccount"},
                          {"UIAction", "deviceCreateAccount"},
                          {"outformat", "5"},
                          {"emailAddress", a.email()},
                          {"accNewEmailRetype", a.email()},
                          {"accFirstName", a.firstName()},
                          {"accLastName", a.lastName()},
                          {"acctPassword", a.password()},
                          {"accConfirmPassword", a.password()},
                          {"accSecurityQ", std::to_string(a.securityQuestion().getNumber())},
                          {"accSecurityA", a.securityQuestion().secondText()}};
  std::string answer;
  ReturnCode rc = Exchange(true, 0, form, Engine, NoParse, answer);
  if (rc == 1000) {
    bool stored = Device::setEmail(a.email()) && Device::setPassword(a.password()) &&
                  Device::setFirstName(a.firstName()) && Device::setLastName(a.lastName()) &&
                  Device::setSchoolCode(a.schoolCode()) && Device::setSchoolName(a.schoolName());
    // The old value of stored stands last in the chain, so the device id and name are attempted
    // even after an earlier failure, and that failure still counts: false before gives false
    // after.
    if (!a.deviceId().empty())
      stored = Device::setDeviceId(a.deviceId()) && Device::setDeviceName(a.deviceName()) && stored;
    Device::commit();
    rc = stored ? 1000 : 1008;
    if (rc == 1000) {
      LogEvent(kLogInfo, "CLIENTAPI", "AccountService::createAccount", kSource, __LINE__,
               "successfully created TM account %s", a.email().c_str());
      // setSchoolCode answers 1004 on an unregistered device, so it follows the storing of the
      // account details. Its code becomes the result, which means an account that was created and
      // stored can still return a school error.
      if (!a.schoolCode().empty()) rc = setSchoolCode(a.schoolCode());
    }
  }
  if (rc != 1000) {
    LogEvent(kLogError, "CLIENTAPI", "createAccount", kSource, __LINE__, "error: %s - %s",
             ReturnCodeName(rc).c_str(), answer.c_str());
  }
  return rc;
}

ReturnCode changePassword(const std::string& currentPassword, const std::string& newPassword) {
  if (!IsRegistered()) return 1004;
  const std::string email = GetAccountEmail();
  // Signing in with the typed password proves it before anything changes; a wrong one ends the
  // call with the sign-in's code.
  const ReturnCode signedIn = DeviceService::authenticateWithServer(email, currentPassword);
  if (signedIn != 1000) return signedIn;
  std::string answer;
  const ReturnCode rc =
      Logged("changePassword",
             Exchange(true, 10, {{"operation", "changepassword"}, {"password", newPassword}},
                      School, NoParse, answer),
             answer);
  if (rc != 1000) return rc;
  // Reached only after the server took the new password, so an error from here means the server
  // has changed and the device's login has not been brought in line.
  return DeviceService::updateCredentials(email, newPassword);
}

ReturnCode changeEmail(const std::string& newEmail) {
  if (!IsRegistered()) return 1004;
  const std::string email = GetAccountEmail();
  const ReturnCode signedIn = DeviceService::authenticate();
  if (signedIn != 1000) return signedIn;
  // The same address counts as success without a change request. The sign-in has already run, so a
  // failed login is still reported, and an address differing only in letter case is still sent.
  if (newEmail == email) return 1000;
  std::string answer;
  const ReturnCode rc =
      Logged("changeEmail",
             Exchange(true, 10, {{"operation", "emailupdate"}, {"newemail", newEmail}}, School,
                      NoParse, answer),
             answer);
  if (rc != 1000) return rc;
  // Only the address changed, so the stored password goes with it.
  return DeviceService::updateCredentials(newEmail, Device::getPassword());
}

// The one request here that goes to endpoint 11. Its check step lets any answer through, as the
// parser both extracts the ean and returns the code.
ReturnCode redeemAccessCode(const std::string& code, std::string& ean) {
  if (!IsRegistered()) return 1004;
  const ReturnCode signedIn = DeviceService::authenticate();
  if (signedIn != 1000) return signedIn;
  std::string answer;
  return Logged(
      "redeemAccessCode",
      Exchange(
          false, 11, {{"accessCode", code}}, NoParse,
          [&](const std::string& a) { return Parser::parseRedeemAccessCodeResponse(a, ean); },
          answer),
      answer);
}

ReturnCode addNewCreditCard(const CreditCard& card) {
  if (!IsRegistered()) return 1004;
  // Months run from 1 to 12 and the year must be at least 1. The date isn't compared with today,
  // so a past expiry passes this check.
  if (card.getNumber().empty() || card.getSecurityCode().empty() || card.getExpiryMonth() < 1 ||
      card.getExpiryMonth() > 12 || card.getExpiryYear() < 1) {
    return 1007;
  }
  ParameterMap form{{"schema", "1"},
                    {"UIAction", "addNewCreditCardDevice"},
                    {"stage", "addNewCreditCardDevice"},
                    {"outformat", "5"},
                    {"ccType", CreditCardTypeCode(card.getType())},
                    {"ccNumber", card.getNumber()},
                    {"ccExpireMonth", std::to_string(card.getExpiryMonth())},
                    {"ccExpireYear", std::to_string(card.getExpiryYear())},
                    {"ccSecurityCode", card.getSecurityCode()}};
  std::string answer;
  return Exchange(true, 0, form, Engine, NoParse, answer);
}

ReturnCode addNewBillingAddress(const BillingAddress& a) {
  if (!IsRegistered()) return 1004;
  // Company, second address line, postal code and phone may be empty and are still sent as empty
  // fields.
  if (a.getFirstName().empty() || a.getLastName().empty() || a.getAddress1().empty() ||
      a.getCity().empty() || a.getState().empty() || a.getCountry().empty()) {
    return 1007;
  }
  const ParameterMap form{{"schema", "1"},
                          {"UIAction", "addNewBillingAddressDevice"},
                          {"stage", "addNewBillingAddressDevice"},
                          {"outformat", "5"},
                          {"accFirstName", a.getFirstName()},
                          {"accLastName", a.getLastName()},
                          {"adCO", a.getCompanyName()},
                          {"adLine1", a.getAddress1()},
                          {"adLine2", a.getAddress2()},
                          {"adCity", a.getCity()},
                          {"adState", a.getState()},
                          {"adZip", a.getPostalCode()},
                          {"adCountry", a.getCountry()},
                          {"adPhone", a.getPhone()},
                          {"validateAddress", "on"}};
  std::string answer;
  return Exchange(true, 0, form, Engine, NoParse, answer);
}

ReturnCode getPaymentInformation(PaymentMethod& payment) {
  if (!IsRegistered()) return 1004;
  const ReturnCode signedIn = DeviceService::authenticate();
  if (signedIn != 1000) return signedIn;
  std::string answer;
  // Sent as a GET; payment is filled only when the Engine check finds no error.
  return Exchange(
      false, 0, {{"schema", "1"}, {"outformat", "5"}, {"stage", "defaultPaymentMethod"}}, Engine,
      [&](const std::string& a) { return Parser::parsePaymentInformation(a, payment); }, answer);
}

ReturnCode setDefaultCreditCard(const PaymentMethod& payment) {
  if (!IsRegistered()) return 1004;
  const ReturnCode signedIn = DeviceService::authenticate();
  if (signedIn != 1000) return signedIn;
  CreditCard card;
  payment.getCreditCard(card);
  BillingAddress address;
  payment.getBillingAddress(address);
  char expiry[32];
  // Pads the month to two digits and the year to four, so month 3 of 2027 gives 03/2027. Two ints
  // of at most 11 characters, the slash and the terminator take 24 bytes, which fits the buffer.
  std::snprintf(expiry, sizeof expiry, "%02d/%04d", card.getExpiryMonth(), card.getExpiryYear());
  const ParameterMap form{{"operation", "setdefaultcreditcard"},
                          {"NumberPlain", card.getNumber()},
                          {"Code", CreditCardTypeCode(card.getType())},
                          {"ExpiryMMYYYY", expiry},
                          {"FirstName", address.getFirstName()},
                          {"LastName", address.getLastName()},
                          {"AddressLine1", address.getAddress1()},
                          {"AddressLine2", address.getAddress2()},
                          {"AddressLine3", ""},
                          {"City", address.getCity()},
                          {"State", address.getState()},
                          {"Zip", address.getPostalCode()},
                          {"CountryNum", address.getCountry()}};
  std::string answer;
  const ReturnCode rc = Exchange(true, 10, form, School, NoParse, answer);
  // A 2165 turns into 2167 when the address sent was empty, so the caller can tell a missing
  // address apart. With an address present 2165 stays, and other codes pass through.
  return (rc == 2165 && address.isEmpty()) ? 2167 : rc;
}

// Only the id is taken from payment; the new date comes from the arguments, so an expiry held in
// payment is ignored.
ReturnCode updateCreditCardExpiry(const PaymentMethod& payment, int month, int year) {
  if (!IsRegistered()) return 1004;
  const ParameterMap form{{"schema", "1"},
                          {"UIAction", "updateDeviceCCExpDate"},
                          {"stage", "updateDeviceCCExpDate"},
                          {"ccNumPid", Int64ToString(payment.getId())},
                          {"outformat", "5"},
                          {"ccExpireMonth", std::to_string(month)},
                          {"ccExpireYear", std::to_string(year)}};
  std::string answer;
  return Exchange(true, 0, form, Engine, NoParse, answer);
}

ReturnCode createAccountIfRequested(const LegacyAccountRecord& account) {
  if (!account.createAccount()) return 1007;
  // Checked before registration, so a registered device with an empty e-mail gets 1007 here, where
  // createAccount alone would give 1003. The remaining required fields are checked in
  // createAccount.
  if (account.email().empty() || account.password().empty()) return 1007;
  if (IsRegistered()) return 1003;
  return createAccount(account);
}

}  // namespace AccountService
}  // namespace TMClient_1_0
