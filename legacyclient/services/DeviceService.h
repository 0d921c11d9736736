// Registration, sign-in with its session cookie, and the account values of the legacy library.
#pragma once

#include <string>

#include "legacyclient/services/LegacyAccountRecord.h"
#include "legacyclient/services/Proxy.h"
#include "legacyclient/services/ReturnCodes.h"

namespace TMClient_1_0 {

namespace AccountService {
// Posts a form to an endpoint with "service", "devID" and "deviceinfo" added; 1004 without a
// transport.
ReturnCode sendPost(int endpoint, ParameterMap form, std::string& answer);
ReturnCode sendGet(int endpoint, ParameterMap form, std::string& answer);
}  // namespace AccountService

bool IsRegistered();

namespace DeviceService {
ReturnCode authenticateWithServer(std::string email, std::string password);
ReturnCode authenticate();
// Signs in with new credentials and stores them only when they open the same account.
ReturnCode updateCredentials(const std::string& email, const std::string& password);
ReturnCode registerDevice(const std::string& email, const std::string& password,
                          const std::string& deviceId, const std::string& deviceName);
ReturnCode getUtc(int64_t& utc);
ReturnCode createTinyUrl(const std::string& longUrl, std::string& shortUrl);
}  // namespace DeviceService

ReturnCode VerifyAccountPassword(const std::string& password);
ReturnCode GetAccountInfo(LegacyAccountRecord& record);
ReturnCode SaveAccountInfo(const LegacyAccountRecord& record);
ReturnCode SetDeviceIdentity(const std::string& deviceId, const std::string& deviceName);
std::string GetAccountEmail();
ReturnCode SignOut();
ReturnCode ClearSessionCookies();

}  // namespace TMClient_1_0
