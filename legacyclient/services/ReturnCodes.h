// Return codes of the legacy client library, their names, and the tables that turn the older
// web services' error answers into codes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace TMClient_1_0 {

// A plain signed 32-bit number: 1000 is success.
using ReturnCode = int32_t;

enum : ReturnCode {
  kReturnCode_1_0_OK = 1000,
  kReturnCode_1_0_ConnectionException = 1001,
  kReturnCode_1_0_BadCredentialsException = 1002,
  kReturnCode_1_0_AlreadyRegisteredException = 1003,
  kReturnCode_1_0_NotRegisteredException = 1004,
  kReturnCode_1_0_NotFoundException = 1005,
  kReturnCode_1_0_WebserviceException = 1006,
  kReturnCode_1_0_IllegalArgumentException = 1007,
  kReturnCode_1_0_DataStoreException = 1008,
  kReturnCode_1_0_GenericErrorException = 1009,
  kReturnCode_1_0_InvalidLockerOperationException = 1010,
  kReturnCode_1_0_PendingOperationException = 1011,
  kReturnCode_1_0_XMLParserException = 1012,
  kReturnCode_1_0_FilesExistsException = 1013,
  kReturnCode_1_0_HTTP3xxClientErrorException = 1014,
  kReturnCode_1_0_HTTP4xxClientErrorException = 1015,
  kReturnCode_1_0_HTTP5xxServerErrorException = 1016,
  kReturnCode_1_0_NetworkException = 1017,
  kReturnCode_1_0_FileTypeNotSupported = 1018,
  kReturnCode_1_0_HTTP6xxServerErrorException = 1019,
  kReturnCode_1_0_GenericErrorExceptionPleaseRetry = 1020,
  kReturnCode_1_0_DownloadCanceled = 1021,
  kReturnCode_1_0_DeviceNameClientVersionCombinationNotRegistered = 1022,
  kReturnCode_1_0_CancelPassword = 1023,
  kReturnCode_1_0_PasswordRequired = 1023,
  kReturnCode_1_0_CancelCreditCard = 1024,
  kReturnCode_1_0_NoHTTPCookies = 1025,
  kReturnCode_1_0_UserCancel = 1026,
  kReturnCode_1_0_NetworkTimeoutException = 1027,
  kReturnCode_1_0_MiniZipException = 1028,
  kReturnCode_1_0_InvalidPassword = 1029,
  kReturnCode_1_0_HTTPRangeNotSupported = 1030,
  kReturnCode_1_0_CorruptedDatabase = 1031,
  kReturnCode_1_0_AuthenticationDateOrCertificateDateError = 1033,
  kReturnCode_1_0_DuplicateExists = 1034,
  kReturnCode_1_0_ErrorCopyingFile = 1035,
};

// "name (number)"; codes outside the table give "***UNKNOWN ReturnCode_1_0*** (number)".
std::string ReturnCodeName(ReturnCode code);

// Download-asset answers: both texts read as leading decimal integers.
ReturnCode MapDownloadAssetError(const std::string& detailCode, const std::string& resultCode);

// Access-code redemption: empty is success, otherwise the decimal error number.
ReturnCode MapRedeemAccessCodeError(const std::string& errorCode);

// Engine answers, by the error code text the engine-response parser found (empty = success).
ReturnCode MapEngineErrorCode(const std::string& errorCode);

// Community answers, by the parsed error code and success flag.
ReturnCode MapLendProductErrorCode(const std::string& code, bool success);
ReturnCode MapTellAFriendErrorCode(const std::string& code, bool success);
ReturnCode MapDecideLendErrorCode(const std::string& code, bool success);
ReturnCode MapViewLendErrorCode(const std::string& code, bool success);
ReturnCode MapReturnLendErrorCode(const std::string& code, bool success);
ReturnCode MapAddSampleErrorCode(const std::string& code, bool success);
ReturnCode MapCommunityPortalErrorCode(const std::string& code, bool success);

// Digital-education answers, by the parsed success flag and status list. On success the three
// result values go to the outputs that are given.
struct MentovaResult {
  std::string text1;
  int32_t number = 0;
  std::string text2;
};
ReturnCode MapMentovaStatuses(bool success, const std::vector<int32_t>& statuses,
                              const MentovaResult& values, std::string* out1, int32_t* out2,
                              std::string* out3);

// The same maps over whole answer texts, parsed with the response parsers.
ReturnCode MapEngineResponseError(std::string answer);
ReturnCode MapLendProductError(const std::string& answer);
ReturnCode MapTellAFriendError(const std::string& answer);
ReturnCode MapDecideLendError(const std::string& answer);
ReturnCode MapReturnLendError(const std::string& answer);
ReturnCode MapViewLendError(const std::string& answer);
ReturnCode MapAddSampleError(const std::string& answer);
ReturnCode MapCommunityPortalError(const std::string& answer);
// Outputs on success: link id, exists, tiny URL (each only when given).
ReturnCode MapMentovaServiceAnswer(const std::string& answer, std::string* linkId, int32_t* exists,
                                   std::string* tinyUrl);
ReturnCode MapDownloadAssetAnswer(std::string answer, std::string& message);
ReturnCode ClassifyDownloadAnswer(const std::string& answer);
// The download-asset service's namespace URI, a setting of the deployment.
void SetDownloadAssetNamespace(const std::string& uri);
std::string GetDownloadAssetNamespace();

// The service endpoints, index 0 to 13: URL and the host name of that URL.
constexpr int kServiceEndpointCount = 14;
ReturnCode SetServiceEndpoint(int index, const std::string& url, const std::string& host);
ReturnCode GetServiceEndpoint(int index, std::string& url, std::string& host);

// The deployment's hosts and schemes; paths are fixed. Entries 2, 3, 5 and 8 share a host, and
// so do 4 and 12, 6 and 7, 10 and 13.
struct ServiceEndpointSettings {
  std::string accountHost = "services.legacy.invalid";       // 0
  std::string syncHost = "sync.legacy.invalid";              // 1
  std::string communityHost = "community.legacy.invalid";    // 2, 3, 5, 8
  std::string deliveryHost = "delivery.legacy.invalid";      // 4, 12
  std::string curatedHost = "curated.legacy.invalid";        // 6, 7
  std::string storeLocatorHost = "stores.legacy.invalid";    // 9
  std::string educationHost = "education.legacy.invalid";    // 10, 13
  std::string accessCodeHost = "accesscode.legacy.invalid";  // 11
  // Empty keeps the entry's own scheme; a test deployment may use "http" throughout.
  std::string schemeOverride;
};
// Fills all 14 entries from the settings.
void ApplyServiceEndpointSettings(const ServiceEndpointSettings& settings);

}  // namespace TMClient_1_0
