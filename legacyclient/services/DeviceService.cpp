/*
 * Signs the device in to the account service and keeps the stored account values in step with it.
 * Requests pass through Send, which adds the device fields and looks up the endpoint; answers are
 * then mapped to numeric codes, with 1000 for success. A full sign-in also needs a session cookie
 * in the transport, and stored values change through Device setters followed by a commit. Being
 * registered depends on the stored device id, while registerDevice and SignOut look at the stored
 * email.
 */
#include "legacyclient/services/DeviceService.h"

#include "legacyclient/services/AccountService.h"
#include "legacyclient/services/ClientApi.h"
#include "legacyclient/services/Logger.h"
#include "legacyclient/store/Device.h"
#include "legacyclient/store/SyncItem.h"
#include "legacyclient/sync/Parser.h"

namespace TMClient_1_0 {

namespace {
constexpr const char kSource[] = "DeviceService";
// Five cookie names, each in two spellings because the underscore may appear percent-encoded as
// %5F. Finding one of the ten is enough for authenticateWithServer.
constexpr const char* kSessionCookies[] = {
    "pds%5Fsess", "pds_sess",          "pds%5Fvcart%5Fsess", "pds_vcart_sess", "pds%5Flife",
    "pds_life",   "pds%5Fprof%5Flife", "pds_prof_life",      "pds%5Fmerccart", "pds_merccart"};

// Shared by authenticateWithServer and VerifyAccountPassword, so both send the same sign-in
// fields.
ParameterMap SignInForm(const std::string& email, const std::string& password) {
  return {{"UIAction", "signin"},     {"stage", "signIn"}, {"emailAddress", email},
          {"acctPassword", password}, {"schema", "1"},     {"outFormat", "0"}};
}
}  // namespace

namespace {
// The common fields are assigned over anything the caller put under the same names. An empty
// device id or name is left out of the form rather than sent as an empty value.
ReturnCode Send(bool post, int endpoint, ParameterMap form, std::string& answer) {
  Proxy* proxy = GetProxy();
  if (!proxy) return 1004;
  form["service"] = "1";
  const std::string deviceId = Device::getDeviceId();
  if (!deviceId.empty()) form["devID"] = deviceId;
  const std::string deviceName = Device::getDeviceName();
  if (!deviceName.empty()) form["deviceinfo"] = deviceName;
  std::string url, host;
  GetServiceEndpoint(endpoint, url, host);
  return post ? proxy->post(url, host, form, answer) : proxy->get(url, host, form, answer);
}
}  // namespace

ReturnCode AccountService::sendPost(int endpoint, ParameterMap form, std::string& answer) {
  return Send(true, endpoint, std::move(form), answer);
}

ReturnCode AccountService::sendGet(int endpoint, ParameterMap form, std::string& answer) {
  return Send(false, endpoint, std::move(form), answer);
}

// Tests the device id alone: after SetDeviceIdentity this can be true with no email stored, and
// registerDevice, which tests the email, can still go ahead.
bool IsRegistered() { return !Device::getDeviceId().empty(); }

ReturnCode DeviceService::authenticateWithServer(std::string email, std::string password) {
  std::string answer;
  const ReturnCode posted = AccountService::sendPost(0, SignInForm(email, password), answer);
  // The parameter is taken by value, so zeroing it here leaves the caller's string untouched.
  password.assign(password.size(), '\0');
  bool success = false, signedIn = false;
  std::string errorId, errorText;
  ReturnCode code = posted;
  if (posted == 1000) {
    ParseEngineResponseFromStream(answer, success, signedIn, errorId, errorText);
    code = MapEngineResponseError(answer);
    // These three codes outrank the signed-in flag: with signedIn true and code 2003, control
    // drops to the failure path and the caller gets 2003.
    if (signedIn && code != 1002 && code != 2003 && code != 2009) {
      // A 1000 from sendPost means that Send found a transport, so the pointer is used without
      // another test.
      Proxy* proxy = GetProxy();
      std::string url, host;
      GetServiceEndpoint(0, url, host);
      for (const char* name : kSessionCookies) {
        if (!proxy->getCookie(url, name).empty()) return 1000;
      }
      // The answer said signed in, but no session cookie would go with a request to endpoint 0, so
      // later calls would lack the session.
      return 1025;
    }
  }
  LogEvent(kLogError, "CLIENTAPI", "authenticateWithServer", kSource, __LINE__,
           "login error: %s (%s); response: %s", errorId.c_str(), errorText.c_str(),
           answer.c_str());
  // Dropping the cookies keeps a failed attempt from leaving a session that later requests would
  // carry.
  if (Proxy* proxy = GetProxy()) proxy->clearCookies();
  // An answer that maps to 1000 without the signed-in flag still becomes 1002; other codes,
  // including transport failures, pass through unchanged.
  return code == 1000 ? 1002 : code;
}

ReturnCode DeviceService::authenticate() {
  if (!IsRegistered()) return 1004;
  return authenticateWithServer(Device::getEmail(), Device::getPassword());
}

ReturnCode DeviceService::updateCredentials(const std::string& email, const std::string& password) {
  if (!IsRegistered()) return 1004;
  // Must come before the sign-in: a cookie left from the previous session would satisfy the cookie
  // check in authenticateWithServer.
  ClearSessionCookies();
  const ReturnCode rc = authenticateWithServer(email, password);
  if (rc != 1000) return rc;
  LegacyAccountRecord account;
  if (AccountService::getAccountInfo(account) != 1000) return 1002;
  // Valid credentials of a different account are turned away here, before anything is stored, and
  // the session they opened is dropped.
  if (account.linkId() != Device::getLinkId()) {
    ClearSessionCookies();
    return 1002;
  }
  const bool stored = Device::setEmail(email) && Device::setPassword(password);
  Device::commit();
  return stored ? 1000 : 1008;  // a value the record refused is not reported as stored
}

ReturnCode DeviceService::registerDevice(const std::string& email, const std::string& password,
                                         const std::string& deviceId,
                                         const std::string& deviceName) {
  if (email.empty() || password.empty()) return 1007;
  // A stored email blocks a second registration until SignOut has wiped the record.
  if (!Device::getEmail().empty()) return 1003;
  const ReturnCode rc = authenticateWithServer(email, password);
  if (rc != 1000) return rc;
  const bool stored = Device::setEmail(email) && Device::setPassword(password) &&
                      Device::setDeviceId(deviceId) && Device::setDeviceName(deviceName);
  Device::commit();
  return stored ? 1000 : 1008;  // a value the record refused is not reported as stored
}

ReturnCode DeviceService::getUtc(int64_t& utc) {
  std::string answer;
  const ReturnCode rc = AccountService::sendPost(10, {{"operation", "getutc"}}, answer);
  if (rc != 1000) return rc;
  return Parser::parseGetUTCInfo(answer, utc);
}

ReturnCode DeviceService::createTinyUrl(const std::string& longUrl, std::string& shortUrl) {
  std::string answer;
  const ReturnCode rc =
      AccountService::sendPost(13, {{"operation", "createtinyurl"}, {"longurl", longUrl}}, answer);
  if (rc != 1000) return rc;
  return MapMentovaServiceAnswer(answer, nullptr, nullptr, &shortUrl);
}

// Judges the password by the mapped answer only; unlike authenticateWithServer, it neither looks
// for a session cookie nor clears cookies on failure.
ReturnCode VerifyAccountPassword(const std::string& password) {
  if (!IsRegistered()) return 1004;
  std::string answer;
  const ReturnCode rc =
      AccountService::sendPost(0, SignInForm(Device::getEmail(), password), answer);
  if (rc != 1000) return rc;
  return MapEngineResponseError(answer);
}

// Fills the record from stored values without a request; the security question and the
// create-account flag keep what the caller had in them.
ReturnCode GetAccountInfo(LegacyAccountRecord& r) {
  if (!IsRegistered()) return 1004;
  r.setEmail(Device::getEmail());
  r.setPassword(Device::getPassword());
  r.setFirstName(Device::getFirstName());
  r.setLastName(Device::getLastName());
  r.setSchoolCode(Device::getSchoolCode());
  r.setSchoolName(Device::getSchoolName());
  r.setCountryCode(Device::getCountryCode());
  r.setStateCode(Device::getStateCode());
  r.setLinkId(Device::getLinkId());
  r.setDeviceId(Device::getDeviceId());
  r.setDeviceName(Device::getDeviceName());
  return 1000;
}

// Email and password are not written here; they change through registerDevice and
// updateCredentials, which sign in first.
ReturnCode SaveAccountInfo(const LegacyAccountRecord& r) {
  if (!IsRegistered()) return 1004;
  bool stored = Device::setFirstName(r.firstName()) && Device::setLastName(r.lastName()) &&
                Device::setSchoolCode(r.schoolCode()) && Device::setSchoolName(r.schoolName()) &&
                Device::setCountryCode(r.countryCode()) && Device::setStateCode(r.stateCode()) &&
                Device::setLinkId(r.linkId());
  // A record without a device id keeps the stored identity. With stored last in the chain, the
  // pair is tried even after an earlier refusal, and that refusal still shows in the result.
  if (!r.deviceId().empty())
    stored = Device::setDeviceId(r.deviceId()) && Device::setDeviceName(r.deviceName()) && stored;
  Device::commit();
  return stored ? 1000 : 1008;  // a value the record refused is not reported as stored
}

ReturnCode SetDeviceIdentity(const std::string& deviceId, const std::string& deviceName) {
  if (!Device::getDeviceId().empty()) return 1003;
  const bool stored = Device::setDeviceId(deviceId) && Device::setDeviceName(deviceName);
  Device::commit();
  return stored ? 1000 : 1008;  // a value the record refused is not reported as stored
}

std::string GetAccountEmail() { return Device::getEmail(); }

// Works without a transport too: the cookies are then skipped, but the device record and the sync
// items are still removed.
ReturnCode SignOut() {
  if (Device::getEmail().empty()) return 1004;
  if (Proxy* proxy = GetProxy()) proxy->clearCookies();
  Device::wipe();
  SyncItem::removeAll();
  return 1000;
}

ReturnCode ClearSessionCookies() {
  Proxy* proxy = GetProxy();
  if (!proxy) return 1004;
  proxy->clearCookies();
  return 1000;
}

}  // namespace TMClient_1_0
