// The account client: registers this installation as a device of the cloud service, signs
// accounts in and out, and runs the profile, school and payment exchanges. Its only persistent
// state is the local user and device information, one flat record of named texts in the store;
// the secret items of that record live only in the encrypted settings store.
//
// Every exchange is one TMClient::Client::SendToCloud call on the caller's thread. The client
// reaches the account client through AccountService (local information, re-authentication);
// the application installs Account::Shared() there before Client::Initialize.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/Client.h"
#include "foundation/ReturnCode.h"

namespace google::protobuf {
class Message;
}

namespace TMClient {

using PropertyMapList = std::vector<PropertyMap>;

class Account : public AccountService {
 public:
  // The items of the local information, in the order they are read and written.
  struct LocalItem {
    const char* name;
    bool secret;
  };
  static const std::vector<LocalItem>& LocalItems();
  // Plain key of the store that tells the secret items are kept encrypted (absent: an earlier
  // installation's plain rows, read as they are until the next write moves them).
  static constexpr const char* kSecretsEncryptedKey = "localUserSecretsEncrypted";

  // The process-wide account client.
  static Account& Shared();

  // --- local user and device information ---
  // Always 1000; every item is set, an item never stored (or unreadable) as the empty text.
  ReturnCode GetLocalUserInfo(PropertyMap& info) override;
  // Always 1000; every item from the entry of that name (missing entries store the empty text).
  ReturnCode SetLocalUserInfo(const PropertyMap& info) override;
  // Reads the record, lets change edit it and stores it, all under the Librarian lock, so a
  // concurrent writer can neither be overwritten by nor overwrite this change.
  // change answers whether to store the edited record.
  static ReturnCode UpdateLocalUserInfo(const std::function<bool(PropertyMap&)>& change);
  // 1004 without a stored e-mail; else empties e-mail, password, device id and device name.
  ReturnCode ClearLocalCredentials();

  // --- device registration, sign-in, sign-out, schools ---
  ReturnCode RegisterDevice();
  ReturnCode Cloud_EndpointRegister();
  ReturnCode Cloud_GetPassPhrase(std::string& passPhrase);
  ReturnCode SignIn(const std::string& email, const std::string& password);
  ReturnCode Cloud_RegisterAccount(const std::string& email, const std::string& password);
  ReturnCode Cloud_RegisterDeviceAccount() override;
  ReturnCode SignInWithPassword(const std::string& password);
  ReturnCode SignInWithStoredCredentials();
  ReturnCode CreateAccount(const std::string& email, const std::string& firstName,
                           const std::string& lastName, const std::string& password,
                           int securityQuestionId, const std::string& securityAnswer);
  ReturnCode Cloud_UnRegisterDeviceAccount();
  ReturnCode ClearLocalAccountInfo();
  bool IsDeviceRegistered();
  bool IsSignedIn();
  ReturnCode GetSchools(PropertyMapList& schools);
  ReturnCode SetSchool(int schoolId);

  // --- profile ---
  ReturnCode Cloud_IsEmailAvailable(const std::string& email, bool& available);
  ReturnCode VerifyAccount(const std::string& password, bool& valid);
  ReturnCode UpdatePassword(const std::string& newPassword);
  ReturnCode UpdateEmail(const std::string& newEmail);
  ReturnCode GetSecurityQuestions(PropertyMapList& questions);
  // A refused code is an error (1009); the EAN output is written only for a redeemed code.
  ReturnCode RedeemAccessCode(const std::string& accessCode, std::string& ean);

  // --- payment data (nothing of it is stored locally) ---
  ReturnCode GetAccountCreditCards(PropertyMapList& cards, PropertyMapList& addresses,
                                   bool showAll);
  ReturnCode AddCreditCard(const PropertyMap& card, const PropertyMap& address);
  ReturnCode UpdateCreditCard(const PropertyMap& card, const PropertyMap& address);
  ReturnCode GetBillingAddresses(PropertyMapList& addresses);
  ReturnCode UpdateBillingAddress(const PropertyMap& address, bool& status);
  ReturnCode GetCCMasterData(PropertyMapList& cardTypes, PropertyMapList& states,
                             PropertyMapList& countries);

  // A device random number: 1 to 9998, from the system's random source.
  static int NewDeviceRand();
  // Base64 of MD5(MD5(pass phrase)): the 16-byte hash key.
  static std::string HashKeyOf(const std::string& passPhrase);
  // Base64 of the device id string encrypted (AES-128-ECB, PKCS#7) under the hash key; empty
  // when the key is not a Base64 text of 16 bytes.
  static std::string DeviceHashOf(const std::string& deviceIdString, const std::string& hashKey);

 private:
  static void ReadLocalInfo(PropertyMap& info);
  static void WriteLocalInfo(const PropertyMap& info);
  // One exchange under its command's row of the command table (version and quiet mark);
  // quiet also keeps an exchange out of the envelope log that the table would log.
  static ReturnCode Send(const char* command, const google::protobuf::Message& request,
                         std::string& reply, bool quiet = false);

  // The password the service last confirmed (VerifyAccount).
  std::mutex verifiedLock_;
  std::string verifiedPassword_;
};

}  // namespace TMClient
