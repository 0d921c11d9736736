// Device registration, sign-in, account creation, sign-out and schools.
#include "cloudops/Account.h"

#include <random>
#include <utility>

#include "cloud/CloudCommands.h"
#include "cloud/WireMessage.h"
#include "cloud/external/accounts/Account.pb.h"
#include "cloud/external/accounts/Device.pb.h"
#include "cloud/external/accounts/LumoStudy.pb.h"
#include "cloudops/AccountInternal.h"
#include "cloudops/AccountRecords.h"
#include "store/UidGenerator.h"
#include "foundation/ByteCrypto.h"

namespace TMClient {

using account_detail::Failure;
using TMUtil::kLogDebug;
using TMUtil::kLogError;
using TMUtil::kLogInfo;
using TMUtil::kLogSucc;
using TMUtil::kLogWarn;

namespace {

// Registers the device with the cloud service, signs accounts in and out, creates accounts, and
// lists or sets schools. The request methods share one pattern: build a protobuf message, often
// from a snapshot of the local user record, pass it to Send, check the reply and store or return
// the results. Order matters: device registration fills in the deviceRand, deviceHash and uniqueId
// that sign-in and account creation send along, and those two yield the accountAuthToken that
// unregistering needs. Tokens are stored after the reply has passed its checks, so a call that
// fails does not store a new one.
constexpr const char* kBuildNumber = "0.1";

// Stores the given items of the record, leaving every other item as it is now.
void StoreItems(std::initializer_list<std::pair<const char*, std::string>> items) {
  Account::UpdateLocalUserInfo([&](PropertyMap& info) {
    for (const auto& [name, value] : items) info[name] = value;
    return true;
  });
}

std::string Item(const PropertyMap& info, const char* name) { return info[name]; }

}  // namespace

// Looks the command up for its version and quiet flag, sends the serialised request and leaves the
// raw reply bytes to the caller to parse. A command without a table entry goes out as version 1
// and quiet, whatever the caller passed. The null test has to come before row->quiet is read.
ReturnCode Account::Send(const char* command, const google::protobuf::Message& request,
                         std::string& reply, bool quiet) {
  const CloudCommand* row = FindCloudCommand(command);
  CallbackBase callback;
  return Client::GetInstance()->SendToCloud(command, row ? row->version : 1,
                                            SerializeWireMessage(request), reply,
                                            quiet || !row || row->quiet, false, callback);
}

// Both ends of the range are included, so the result is 1 to 9998 and never 0. It is drawn when
// the record has no deviceRand, and a newly built device id string contains it, so the device hash
// depends on it too.
int Account::NewDeviceRand() {
  std::random_device source;
  return std::uniform_int_distribution<int>(1, 9998)(source);
}

// The second MD5 runs over the 16 raw bytes of the first digest, not over a hex text of it. The
// Base64 form is what gets stored as hashPrivateKey and what DeviceHashOf decodes.
std::string Account::HashKeyOf(const std::string& passPhrase) {
  TMUtil::Md5CryptoBytes md5;
  TMUtil::Bytes once, twice;
  md5.encode(TMUtil::Bytes(passPhrase.begin(), passPhrase.end()), once);
  md5.encode(once, twice);
  return TMUtil::Base64JavaCryptoBytes().encode(twice);
}

// Encrypts the device id string with AES under the decoded hash key and returns the result as
// Base64. An empty string means failure: the key did not decode to 16 bytes, or AES refused the
// key or the text.
std::string Account::DeviceHashOf(const std::string& deviceIdString, const std::string& hashKey) {
  const TMUtil::Bytes key = TMUtil::Base64JavaCryptoBytes().decode(hashKey);
  TMUtil::AesCryptoBytes aes;
  // An MD5 digest is 16 bytes, which is also the key length of AES-128, so the output of HashKeyOf
  // fits without padding or cutting.
  if (key.size() != 16 || !aes.setKey(key)) return {};
  TMUtil::Bytes out;
  if (!aes.encode(TMUtil::Bytes(deviceIdString.begin(), deviceIdString.end()), out)) return {};
  return TMUtil::Base64JavaCryptoBytes().encode(out);
}

// --- device ---

ReturnCode Account::RegisterDevice() {
  if (IsDeviceRegistered()) {
    ACCOUNT_LOG(kLogInfo, "RegisterDevice",
                "attempted to register device, but was already registered");
    return ReturnCode(kReturnCode_OK);
  }
  UpdateLocalUserInfo([](PropertyMap& now) {
    now["softwareVersion"] = std::as_const(now)["appVersion"];
    return true;
  });
  return Cloud_EndpointRegister();
}

// Fills in the identity items the record lacks, then exchanges them for a device id and token. A
// newly built identity and hash are stored before the registration request goes out, so a retry
// after a failed send presents the same device and, with a hash on record, needs no new pass
// phrase.
ReturnCode Account::Cloud_EndpointRegister() {
  PropertyMap info;
  ReadLocalInfo(info);
  const int32_t deviceType = Records::DeviceType(info);
  const std::string modelId = Item(info, "modelId");
  std::string serial = Item(info, "serialNumber");
  std::string rand = Item(info, "deviceRand");
  std::string uniqueId = Item(info, "uniqueId");
  std::string idString = Item(info, "deviceIdString");

  if (modelId.empty()) {
    ACCOUNT_LOG(kLogError, "Cloud_EndpointRegister", "model parameter empty");
    return Failure(kReturnCode_IllegalArgumentException, TM_RC_HERE);
  }
  if (serial.empty()) {
    ACCOUNT_LOG(kLogWarn, "Cloud_EndpointRegister", "no serialnumber found - generating new one");
    serial = UidGenerator::Generate();
  }
  if (rand.empty()) {
    ACCOUNT_LOG(kLogWarn, "Cloud_EndpointRegister", "generating device random number");
    rand = std::to_string(NewDeviceRand());
  }
  // A stored id string is used unchanged, because a stored device hash was computed from it and
  // would not match a rebuilt one.
  if (idString.empty()) {
    ACCOUNT_LOG(kLogWarn, "Cloud_EndpointRegister", "creating deviceid string");
    if (deviceType == 1) {
      uniqueId = "Windows-LSTC-" + serial;
    } else if (deviceType == 2) {
      uniqueId = "Mac-LSTC-" + serial;
    } else {
      ACCOUNT_LOG(kLogError, "Cloud_EndpointRegister", "invalid deviceType (%d) found", deviceType);
      return Failure(kReturnCode_IllegalArgumentException, TM_RC_HERE);
    }
    // With device type 1, serial ABC, model M1 and random number 42, uniqueId is Windows-LSTC-ABC
    // and the id string is Windows-LSTC-ABC|M1|42.
    idString = uniqueId + "|" + modelId + "|" + rand;
    // This has to happen before Cloud_GetPassPhrase, which gets no identity arguments and reads
    // uniqueId from the record again.
    StoreItems({{"serialNumber", serial},
                {"deviceRand", rand},
                {"uniqueId", uniqueId},
                {"deviceIdString", idString}});
  }

  std::string deviceHash = Item(info, "deviceHash");
  std::string passPhrase, hashKey;
  if (deviceHash.empty()) {
    ACCOUNT_LOG(kLogWarn, "Cloud_EndpointRegister", "creating device hash");
    ReturnCode rc = Cloud_GetPassPhrase(passPhrase);
    if (rc.IsError()) {
      ACCOUNT_LOG(kLogError, "Cloud_EndpointRegister", "can't get passphrase");
      return rc;
    }
    hashKey = HashKeyOf(passPhrase);
    deviceHash = DeviceHashOf(idString, hashKey);
  }
  // From here the device counts as unregistered until the service gives a new token.
  UpdateLocalUserInfo([&](PropertyMap& now) {
    // A non-empty pass phrase means that it was fetched in this call. The key is derived from the
    // phrase and the hash from the key, so the three are replaced together; updating one alone
    // would leave a record whose parts do not match.
    if (!passPhrase.empty()) {
      now["passPhrase"] = passPhrase;
      now["hashPrivateKey"] = hashKey;
      now["deviceHash"] = deviceHash;
    }
    now["deviceAuthToken"].clear();
    return true;
  });

  device::DeviceAuthRequestV1 request;
  request.set_devicerand(rand);
  request.set_devicehash(deviceHash);
  commons::DeviceV1* device = request.mutable_device();
  device->set_buildnumber(kBuildNumber);
  device->set_endpointtype("native services clientapi");
  device->set_model(modelId);
  // The service gets the prefixed uniqueId as serial number, not the serialNumber item. Sign-in
  // and account creation send the same value, so the three places have to change together.
  device->set_serialnum(uniqueId);
  const std::string appVersion = Item(info, "appVersion");
  device->set_softwareversion(appVersion.empty() ? kBuildNumber : appVersion);
  ACCOUNT_LOG(kLogDebug, "Cloud_EndpointRegister",
              "sending EndpointRegister request to server, DeviceAuthRequestV1:\n%s",
              MaskedTextForm(request).c_str());

  std::string bytes;
  ReturnCode rc = Send("EndpointRegister", request, bytes);
  if (rc.IsError()) {
    ACCOUNT_LOG(kLogError, "Cloud_EndpointRegister",
                "problems sending EndpointRegister to the server");
    return rc;
  }
  if (bytes.empty()) {
    ACCOUNT_LOG(kLogError, "Cloud_EndpointRegister",
                "didn't get a usable EndpointRegister response from the Cloud");
    return Failure(kReturnCode_IllegalArgumentException, TM_RC_HERE);
  }
  device::DeviceAuthResponseV1 reply;
  ParseWireMessage(bytes, &reply);
  ACCOUNT_LOG(kLogDebug, "Cloud_EndpointRegister", "received DeviceAuthResponseV1:\n%s",
              MaskedTextForm(reply).c_str());
  // Holds the text for the first gap found, or null when the reply is complete. The tests go from
  // the outer message to the nested token, and a device id of 0 is refused even when the field is
  // present.
  const char* missing = nullptr;
  if (!reply.has_deviceid() || reply.deviceid() == 0) {
    missing = "EndpointRegister response contained no deviceid";
  } else if (!reply.has_devicetoken()) {
    missing = "EndpointRegister response contained no devicetoken";
  } else if (!reply.devicetoken().has_token()) {
    missing = "EndpointRegister response contained no devicetoken.token";
  }
  if (missing) {
    ACCOUNT_LOG(kLogError, "Cloud_EndpointRegister", "%s", missing);
    return Failure(kReturnCode_NotFoundException, TM_RC_HERE, missing);
  }
  // Id and token are written in one update and only now, so a refused reply leaves the token empty
  // and the device unregistered.
  StoreItems({{"deviceAuthToken", reply.devicetoken().token()},
              {"deviceId", std::to_string(reply.deviceid())}});
  ACCOUNT_LOG(kLogSucc, "Cloud_EndpointRegister", "successfully registered endpoint!");
  return ReturnCode(kReturnCode_OK);
}

// Reads uniqueId and modelId from the record, so both must have been stored before the call.
// passPhrase is written on success only; after an error it still holds what the caller had in it.
ReturnCode Account::Cloud_GetPassPhrase(std::string& passPhrase) {
  PropertyMap info;
  ReadLocalInfo(info);
  device::EndpointGetPassPhraseRequestV1 request;
  request.set_uniqueid(Item(info, "uniqueId"));
  request.set_modelid(Item(info, "modelId"));
  ACCOUNT_LOG(
      kLogDebug, "Cloud_GetPassPhrase",
      "sending EndpointGetPassPhrase request to server, EndpointGetPassPhraseRequestV1:\n%s",
      MaskedTextForm(request).c_str());
  std::string bytes;
  ReturnCode rc = Send("EndpointGetPassPhrase", request, bytes);
  if (rc.IsError()) {
    ACCOUNT_LOG(kLogError, "Cloud_GetPassPhrase",
                "problems sending EndpointGetPassPhrase to the server");
    return rc;
  }
  if (bytes.empty()) {
    ACCOUNT_LOG(kLogError, "Cloud_GetPassPhrase",
                "didn't get a usable EndpointGetPassPhrase response from the Cloud");
    return Failure(kReturnCode_IllegalArgumentException, TM_RC_HERE);
  }
  device::EndpointGetPassPhraseResponseV1 reply;
  ParseWireMessage(bytes, &reply);
  ACCOUNT_LOG(kLogDebug, "Cloud_GetPassPhrase", "received EndpointGetPassPhraseResponseV1:\n%s",
              MaskedTextForm(reply).c_str());
  if (!reply.has_passphrase() || reply.passphrase().empty()) {
    ACCOUNT_LOG(kLogError, "Cloud_GetPassPhrase",
                "EndpointGetPassPhrase response contained no passphrase");
    return Failure(kReturnCode_NotFoundException, TM_RC_HERE);
  }
  passPhrase = reply.passphrase();
  return ReturnCode(kReturnCode_OK);
}

// --- account ---

ReturnCode Account::SignIn(const std::string& email, const std::string& password) {
  if (email.empty()) ACCOUNT_LOG(kLogError, "SignIn", "Missing username! Please specify.");
  if (password.empty()) ACCOUNT_LOG(kLogError, "SignIn", "Missing password! Please specify.");
  if (email.empty() || password.empty())
    return Failure(kReturnCode_IllegalArgumentException, TM_RC_HERE);
  return Cloud_RegisterAccount(email, password);
}

ReturnCode Account::Cloud_RegisterAccount(const std::string& email, const std::string& password) {
  if (!IsDeviceRegistered()) {
    ACCOUNT_LOG(
        kLogError, "Cloud_RegisterAccount",
        "attempted to register account, but device was not registered yet; register device first");
    return Failure(kReturnCode_AlreadyRegisteredException, TM_RC_HERE);
  }
  // This test comes before the arguments are looked at: for a signed-in account the call succeeds
  // without sending or storing anything, whatever email and password were passed. That is why
  // SignInWithPassword has to clear the token first.
  if (IsSignedIn()) {
    ACCOUNT_LOG(kLogInfo, "Cloud_RegisterAccount",
                "attempted to register account, but was already registered");
    return ReturnCode(kReturnCode_OK);
  }
  if (email.empty()) ACCOUNT_LOG(kLogError, "Cloud_RegisterAccount", "no email param specified");
  if (password.empty())
    ACCOUNT_LOG(kLogError, "Cloud_RegisterAccount", "no password param specified");
  if (email.empty() || password.empty()) {
    return Failure(kReturnCode_IllegalArgumentException, TM_RC_HERE, "sanity-checking arguments");
  }
  // The credentials must be in the record before the next call, which has no parameters. They stay
  // there when the service refuses them, so a later SignInWithStoredCredentials would try them
  // again.
  StoreItems({{"email", email}, {"password", password}});
  return Cloud_RegisterDeviceAccount();
}

ReturnCode Account::Cloud_RegisterDeviceAccount() {
  PropertyMap info;
  ReadLocalInfo(info);
  // Signed out from here until the service gives a new token.
  StoreItems({{"accountAuthToken", ""}});

  account::RegisterAccountDeviceRequestV1 request;
  request.set_password(Item(info, "password"));
  // The user random number and hash are the device's own, put into the record by device
  // registration, so this request depends on that having run.
  request.set_userrand(Item(info, "deviceRand"));
  request.set_userhash(Item(info, "deviceHash"));
  request.mutable_account()->set_email(Item(info, "email"));
  request.mutable_device()->set_serialnum(Item(info, "uniqueId"));
  request.mutable_device()->set_model(Item(info, "modelId"));

  std::string bytes;
  ReturnCode rc = Send("EndpointRegisterAccount", request, bytes);
  if (rc.IsError()) {
    ACCOUNT_LOG(kLogError, "Cloud_RegisterDeviceAccount",
                "problems sending EndpointRegisterAccount to the server");
    return rc;
  }
  if (bytes.empty()) {
    ACCOUNT_LOG(kLogError, "Cloud_RegisterDeviceAccount",
                "didn't get a usable EndpointRegisterAccount response from the Cloud");
    return Failure(kReturnCode_IllegalArgumentException, TM_RC_HERE);
  }
  account::RegisterAccountDeviceResponseV1 reply;
  ParseWireMessage(bytes, &reply);
  ACCOUNT_LOG(kLogSucc, "Cloud_RegisterDeviceAccount",
              "received RegisterAccountDeviceResponseV1:\n%s", MaskedTextForm(reply).c_str());
  if (!reply.has_account()) {
    ACCOUNT_LOG(kLogError, "Cloud_RegisterDeviceAccount",
                "EndpointRegisterAccount response contained no account");
    return Failure(kReturnCode_NotFoundException, TM_RC_HERE);
  }
  // A token without its text would leave the account signed out while reporting success.
  if (!reply.has_accounttoken() || reply.accounttoken().token().empty()) {
    ACCOUNT_LOG(kLogError, "Cloud_RegisterDeviceAccount",
                "EndpointRegisterAccount response contained no accountToken");
    return Failure(kReturnCode_NotFoundException, TM_RC_HERE);
  }
  const commons::AccountV1& account = reply.account();
  StoreItems({{"cloudAccountId", std::to_string(account.accountid())},
              {"cloudCustId", account.custid()},
              {"firstName", account.firstname()},
              {"lastName", account.lastname()},
              {"accountAuthToken", reply.accounttoken().token()}});
  return ReturnCode(kReturnCode_OK);
}

// Checks a password with the service for the email on record. The email is read and the token
// cleared in one update; without the clearing, Cloud_RegisterAccount would report success for a
// signed-in account without asking the service. A failed attempt leaves the account signed out.
ReturnCode Account::SignInWithPassword(const std::string& password) {
  std::string email;
  UpdateLocalUserInfo([&](PropertyMap& info) {
    email = std::as_const(info)["email"];
    info["accountAuthToken"].clear();
    return true;
  });
  return SignIn(email, password);
}

// Unlike SignInWithPassword this keeps the current token, so when already signed in on a
// registered device it reports success and sends nothing. After ClearLocalAccountInfo the email
// and password are empty and SignIn refuses them.
ReturnCode Account::SignInWithStoredCredentials() {
  PropertyMap info;
  ReadLocalInfo(info);
  return SignIn(Item(info, "email"), Item(info, "password"));
}

// Validates in two rounds, so the return code tells the cause: IllegalArgument for an empty
// argument, NotFound for a device item missing from the record. Within a round each gap is logged
// before the call fails.
ReturnCode Account::CreateAccount(const std::string& email, const std::string& firstName,
                                  const std::string& lastName, const std::string& password,
                                  int securityQuestionId, const std::string& securityAnswer) {
  bool missing = false;
  const std::pair<const std::string*, const char*> arguments[] = {
      {&email, "can't find email"},
      {&firstName, "can't find firstname"},
      {&lastName, "can't find lastname"},
      {&password, "can't find password"},
      {&securityAnswer, "can't find securityAnswer"}};
  for (const auto& [value, text] : arguments) {
    if (value->empty()) {
      ACCOUNT_LOG(kLogError, "CreateAccount", "%s", text);
      missing = true;
    }
  }
  if (missing) return Failure(kReturnCode_IllegalArgumentException, TM_RC_HERE);

  PropertyMap info;
  ReadLocalInfo(info);
  const std::string rand = Item(info, "deviceRand"), hash = Item(info, "deviceHash");
  const std::string uniqueId = Item(info, "uniqueId"), modelId = Item(info, "modelId");
  const std::pair<const std::string*, const char*> deviceItems[] = {
      {&rand, "can't find userRand"},
      {&hash, "can't find userHash"},
      {&uniqueId, "can't find deviceSerialNumber"},
      {&modelId, "can't find model"}};
  for (const auto& [value, text] : deviceItems) {
    if (value->empty()) {
      ACCOUNT_LOG(kLogError, "CreateAccount", "%s", text);
      missing = true;
    }
  }
  if (missing) return Failure(kReturnCode_NotFoundException, TM_RC_HERE);

  // Stored before the request is sent, so the new email, names and password stay in the record
  // even when the service refuses the account.
  StoreItems(
      {{"email", email}, {"firstName", firstName}, {"lastName", lastName}, {"password", password}});

  account::CreateAccountRequestV1 request;
  request.set_password(password);
  request.set_userrand(rand);
  request.set_userhash(hash);
  request.set_securityanswer(securityAnswer);
  request.set_securityquestionid(securityQuestionId);
  request.mutable_account()->set_email(email);
  request.mutable_account()->set_firstname(firstName);
  request.mutable_account()->set_lastname(lastName);
  request.mutable_device()->set_serialnum(uniqueId);
  request.mutable_device()->set_model(modelId);
  request.mutable_device()->set_buildnumber(kBuildNumber);

  std::string bytes;
  ReturnCode rc = Send("EndpointCreateAccount", request, bytes);
  if (rc.IsError()) {
    ACCOUNT_LOG(kLogError, "CreateAccount", "problems sending EndpointCreateAccount to the server");
    return rc;
  }
  if (bytes.empty()) {
    ACCOUNT_LOG(kLogError, "CreateAccount",
                "didn't get a usable EndpointCreateAccount response from the Cloud");
    return Failure(kReturnCode_IllegalArgumentException, TM_RC_HERE);
  }
  account::CreateAccountResponseV1 reply;
  ParseWireMessage(bytes, &reply);
  ACCOUNT_LOG(kLogSucc, "CreateAccount", "received CreateAccountResponseV1:\n%s",
              MaskedTextForm(reply).c_str());
  if (!reply.has_account()) {
    ACCOUNT_LOG(kLogError, "CreateAccount", "EndpointCreateAccount response contained no account");
    return Failure(kReturnCode_NotFoundException, TM_RC_HERE);
  }
  if (!reply.has_accounttoken() || reply.accounttoken().token().empty()) {
    ACCOUNT_LOG(kLogError, "CreateAccount",
                "EndpointCreateAccount response contained no accountToken");
    return Failure(kReturnCode_NotFoundException, TM_RC_HERE);
  }
  // The token signs the new account in at once, with no separate SignIn. Names and email are not
  // taken from the reply because they were stored from the arguments above.
  StoreItems({{"cloudAccountId", std::to_string(reply.account().accountid())},
              {"cloudCustId", reply.account().custid()},
              {"accountAuthToken", reply.accounttoken().token()}});
  return ReturnCode(kReturnCode_OK);
}

// Tells the service only: the local record keeps its tokens and account items, and
// ClearLocalAccountInfo is the separate step that removes the account items.
ReturnCode Account::Cloud_UnRegisterDeviceAccount() {
  PropertyMap info;
  ReadLocalInfo(info);
  const bool noAccount = Item(info, "accountAuthToken").empty();
  const bool noDevice = Item(info, "deviceAuthToken").empty();
  if (noAccount)
    ACCOUNT_LOG(kLogError, "Cloud_UnRegisterDeviceAccount", "can't find accountAuthToken");
  if (noDevice)
    ACCOUNT_LOG(kLogError, "Cloud_UnRegisterDeviceAccount", "can't find deviceAuthToken");
  if (noAccount || noDevice) {
    return Failure(kReturnCode_NotFoundException, TM_RC_HERE,
                   "getting cached data for RegisterDeviceAccount");
  }
  account::UnRegisterAccountDeviceRequestV1 request;
  ACCOUNT_LOG(
      kLogDebug, "Cloud_UnRegisterDeviceAccount",
      "sending UnRegisterAccountDevice request to server, UnRegisterAccountDeviceRequestV1:\n%s",
      MaskedTextForm(request).c_str());
  std::string bytes;
  ReturnCode rc = Send("UnRegisterAccountDevice", request, bytes);
  if (rc.IsError()) {
    ACCOUNT_LOG(kLogError, "Cloud_UnRegisterDeviceAccount",
                "problems sending UnRegisterAccountDevice to the server");
    return rc;
  }
  // Unlike in the other methods, an empty reply is no error. Parsing zero bytes then simply yields
  // a reply with no field set.
  if (bytes.empty()) {
    ACCOUNT_LOG(kLogDebug, "Cloud_UnRegisterDeviceAccount",
                "UnRegisterAccountDeviceResponseV1 empty, but that's expected");
  }
  account::UnRegisterAccountDeviceResponseV1 reply;
  ParseWireMessage(bytes, &reply);
  ACCOUNT_LOG(kLogDebug, "Cloud_UnRegisterDeviceAccount",
              "received UnRegisterAccountDeviceResponseV1:\n%s", MaskedTextForm(reply).c_str());
  return ReturnCode(kReturnCode_OK);
}

// Works on the record alone and sends nothing. Device items such as deviceAuthToken, deviceHash
// and uniqueId are not in the list, so the device stays registered and another account can sign in
// on it.
ReturnCode Account::ClearLocalAccountInfo() {
  UpdateLocalUserInfo([](PropertyMap& info) {
    for (const char* name :
         {"accountAuthToken", "cloudAccountId", "countryCode", "email", "firstName", "lastName",
          "password", "schoolCode", "schoolName", "stateCode"}) {
      info[name].clear();
    }
    return true;
  });
  return ReturnCode(kReturnCode_OK);
}

// --- schools ---

ReturnCode Account::GetSchools(PropertyMapList& schools) {
  // Entries are appended to the caller's list after the checks have passed, so a failure leaves
  // the list untouched and a success keeps the entries it already had.
  account::GetSchoolsRequestV1 request;
  ACCOUNT_LOG(kLogDebug, "GetSchools",
              "sending GetSchoolsRequest to server, GetSchoolsRequestV1:\n%s",
              MaskedTextForm(request).c_str());
  std::string bytes;
  ReturnCode rc = Send("GetSchools", request, bytes);
  if (rc.IsError()) {
    ACCOUNT_LOG(kLogError, "GetSchools", "Failed to send GetSchools to the server");
    return rc;
  }
  if (bytes.empty()) {
    ACCOUNT_LOG(kLogError, "GetSchools", "Did not receive a valid response from GetSchools!");
    return Failure(kReturnCode_IllegalArgumentException, TM_RC_HERE);
  }
  account::GetSchoolsResponseV1 reply;
  ParseWireMessage(bytes, &reply);
  // A reply without schools is treated as a failure, so a caller that gets OK has at least one
  // entry.
  if (reply.schools_size() == 0) {
    ACCOUNT_LOG(kLogError, "GetSchools", "GetSchools response contained no data!");
    return Failure(kReturnCode_NotFoundException, TM_RC_HERE);
  }
  for (const account::SchoolTypeV1& school : reply.schools()) {
    PropertyMap entry;
    entry["id"] = std::to_string(school.id());
    entry["name"] = school.name();
    entry["state"] = school.state();
    entry["country"] = school.country();
    schools.push_back(std::move(entry));
  }
  return ReturnCode(kReturnCode_OK);
}

// The choice goes to the service; the schoolCode and schoolName items of the local record are not
// updated here.
ReturnCode Account::SetSchool(int schoolId) {
  account::SetSchoolRequestV1 request;
  request.set_schoolid(schoolId);
  ACCOUNT_LOG(kLogDebug, "SetSchool", "Sending SetSchoolRequest to server, SetSchoolRequestV1:\n%s",
              MaskedTextForm(request).c_str());
  std::string bytes;
  ReturnCode rc = Send("SetSchool", request, bytes);
  if (rc.IsError()) {
    ACCOUNT_LOG(kLogError, "SetSchool", "Failed to send SetSchools to the server");
    return rc;
  }
  // A reply without bytes is an error here, in contrast to Cloud_UnRegisterDeviceAccount, so a
  // successful reply must have at least one field set.
  if (bytes.empty()) {
    ACCOUNT_LOG(
        kLogError, "SetSchool",
        "Did not receieve a valid response from SetSchools! Did you provide the correct School ID?");
    return Failure(kReturnCode_IllegalArgumentException, TM_RC_HERE);
  }
  account::SetSchoolResponseV1 reply;
  ParseWireMessage(bytes, &reply);
  ACCOUNT_LOG(kLogDebug, "SetSchool", "received SetSchoolsResponseV1:\n%s",
              MaskedTextForm(reply).c_str());
  return ReturnCode(kReturnCode_OK);
}

}  // namespace TMClient
