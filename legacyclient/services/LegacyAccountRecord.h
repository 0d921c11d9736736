// One customer account as the older library kept it in memory.
#pragma once

#include <string>

#include "legacyclient/store/NumberedStringPair.h"

// Carries one account's values between callers and the functions that load or save them. Setters
// store what they are given without checking it, and nothing reaches the device's stored values
// until SaveAccountInfo is called with the record.
class LegacyAccountRecord {
 public:
  // The string getters return references into the record, so they follow later setter calls and
  // must not outlive it.
  const std::string& email() const { return email_; }
  const std::string& password() const { return password_; }
  const std::string& firstName() const { return firstName_; }
  const std::string& lastName() const { return lastName_; }
  const TMClient_1_0::NumberedStringPair& securityQuestion() const { return securityQuestion_; }
  const std::string& schoolCode() const { return schoolCode_; }
  const std::string& schoolName() const { return schoolName_; }
  const std::string& countryCode() const { return countryCode_; }
  const std::string& stateCode() const { return stateCode_; }
  const std::string& linkId() const { return linkId_; }
  bool createAccount() const { return createAccount_; }
  const std::string& deviceId() const { return deviceId_; }
  const std::string& deviceName() const { return deviceName_; }

  // Setters take their argument by value and move it in, so a temporary is not copied.
  void setEmail(std::string v) { email_ = std::move(v); }
  void setPassword(std::string v) { password_ = std::move(v); }
  void setFirstName(std::string v) { firstName_ = std::move(v); }
  void setLastName(std::string v) { lastName_ = std::move(v); }
  void setSecurityQuestion(TMClient_1_0::NumberedStringPair v) { securityQuestion_ = std::move(v); }
  void setSchoolCode(std::string v) { schoolCode_ = std::move(v); }
  void setSchoolName(std::string v) { schoolName_ = std::move(v); }
  void setCountryCode(std::string v) { countryCode_ = std::move(v); }
  void setStateCode(std::string v) { stateCode_ = std::move(v); }
  void setLinkId(std::string v) { linkId_ = std::move(v); }
  void setCreateAccount(bool v) { createAccount_ = v; }
  void setDeviceId(std::string v) { deviceId_ = std::move(v); }
  void setDeviceName(std::string v) { deviceName_ = std::move(v); }

 private:
  std::string email_;
  std::string password_;
  std::string firstName_;
  std::string lastName_;
  TMClient_1_0::NumberedStringPair securityQuestion_;
  std::string schoolCode_;
  std::string schoolName_;
  std::string countryCode_;
  std::string stateCode_;
  // updateCredentials compares this with the stored link id to tell whether new credentials open
  // the same account.
  std::string linkId_;
  bool createAccount_ = false;
  // When empty, SaveAccountInfo leaves both the stored device id and the stored device name alone.
  std::string deviceId_;
  std::string deviceName_;
};
