/*
 * Turns the error codes of several services into the library's own return codes, names those codes
 * for log lines, and keeps the table of service addresses. The mapping functions keep no changing
 * state: each takes the service's code as text or number, looks it up and falls back to a general
 * error for an unknown value. What counts as success differs between them, from an empty code to a
 * zero or a separate flag. The address table is shared, is built from default settings on first
 * use and is read and changed under one mutex.
 */
#include "legacyclient/services/ReturnCodes.h"

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

namespace TMClient_1_0 {
namespace {

// One row of the name table; the name points to a string literal, so nothing has to be freed.
struct NamedCode {
  const char* name;
  ReturnCode code;
};

// In table order: the first row of a code gives its name (1023 stands twice).
constexpr NamedCode kCodeNames[] = {
    {"kReturnCode_1_0_OK", 1000},
    {"kReturnCode_1_0_ConnectionException", 1001},
    {"kReturnCode_1_0_BadCredentialsException", 1002},
    {"kReturnCode_1_0_AlreadyRegisteredException", 1003},
    {"kReturnCode_1_0_NotRegisteredException", 1004},
    {"kReturnCode_1_0_NotFoundException", 1005},
    {"kReturnCode_1_0_WebserviceException", 1006},
    {"kReturnCode_1_0_IllegalArgumentException", 1007},
    {"kReturnCode_1_0_DataStoreException", 1008},
    {"kReturnCode_1_0_GenericErrorException", 1009},
    {"kReturnCode_1_0_InvalidLockerOperationException", 1010},
    {"kReturnCode_1_0_PendingOperationException", 1011},
    {"kReturnCode_1_0_XMLParserException", 1012},
    {"kReturnCode_1_0_FilesExistsException", 1013},
    {"kReturnCode_1_0_HTTP3xxClientErrorException", 1014},
    {"kReturnCode_1_0_HTTP4xxClientErrorException", 1015},
    {"kReturnCode_1_0_HTTP5xxServerErrorException", 1016},
    {"kReturnCode_1_0_NetworkException", 1017},
    {"kReturnCode_1_0_FileTypeNotSupported", 1018},
    {"kReturnCode_1_0_HTTP6xxServerErrorException", 1019},
    {"kReturnCode_1_0_GenericErrorExceptionPleaseRetry", 1020},
    {"kReturnCode_1_0_DownloadCanceled", 1021},
    {"kReturnCode_1_0_DeviceNameClientVersionCombinationNotRegistered", 1022},
    {"kReturnCode_1_0_CancelPassword", 1023},
    {"kReturnCode_1_0_PasswordRequired", 1023},
    {"kReturnCode_1_0_CancelCreditCard", 1024},
    {"kReturnCode_1_0_NoHTTPCookies", 1025},
    {"kReturnCode_1_0_UserCancel", 1026},
    {"kReturnCode_1_0_NetworkTimeoutException", 1027},
    {"kReturnCode_1_0_MiniZipException", 1028},
    {"kReturnCode_1_0_InvalidPassword", 1029},
    {"kReturnCode_1_0_HTTPRangeNotSupported", 1030},
    {"kReturnCode_1_0_CorruptedDatabase", 1031},
    {"kReturnCode_1_0_AuthenticationDateOrCertificateDateError", 1033},
    {"kReturnCode_1_0_DuplicateExists", 1034},
    {"kReturnCode_1_0_ErrorCopyingFile", 1035},
    {"kWebserviceError_1_0_UNEXPECTED", 2000},
    {"kWebserviceError_1_0_SERVER_ERROR", 2001},
    {"kWebserviceError_1_0_SERVER_DATABASE_ERROR", 2002},
    {"kWebserviceError_1_0_NOT_AUTHENTICATED", 2003},
    {"kWebserviceError_1_0_NOT_REGISTERED", 2004},
    {"kWebserviceError_1_0_ACCOUNT_ISSUE_CALL_CUSTOMER_SERVICE", 2005},
    {"kWebserviceError_1_0_INVALID_PASSWORD", 2006},
    {"kWebserviceError_1_0_EMAIL_NOT_ON_RECORD", 2007},
    {"kWebserviceError_1_0_ACCOUNT_LOCKED", 2008},
    {"kWebserviceError_1_0_NEXT_FAILURE_WILL_LOCK_ACCOUNT", 2009},
    {"kWebserviceError_1_0_MISSING_SERIAL_NUMBER", 2010},
    {"kWebserviceError_1_0_INVALID_SERIAL_NUMBER_FORMAT", 2011},
    {"kWebserviceError_1_0_INVALID_SERIAL_NUMBER", 2012},
    {"kWebserviceError_1_0_MISSING_PUBLIC_KEY", 2013},
    {"kWebserviceError_1_0_DEVICE_ALREADY_REGISTERED", 2014},
    {"kWebserviceError_1_0_DEVICE_BLACKLISTED_CALL_CUSTOMER_SERVICE", 2015},
    {"kWebserviceError_1_0_DEVICE_REQUIRES_REGISTRATION", 2016},
    {"kWebserviceError_1_0_DEVICE_REQUIRES_KEY_REGENERATION", 2017},
    {"kWebserviceError_1_0_DEVICE_UNAUTHORIZED", 2018},
    {"kWebserviceError_1_0_PUBLIC_PRIVATE_KEY_MISMATCH", 2019},
    {"kWebserviceError_1_0_INVALID_EMAIL_FORMAT", 2020},
    {"kWebserviceError_1_0_ACCOUNT_EXISTS", 2021},
    {"kWebserviceError_1_0_INVALID_PASSWORD_LENGTH", 2022},
    {"kWebserviceError_1_0_INVALID_SECURITY_QUESTION_ID", 2023},
    {"kWebserviceError_1_0_INVALID_SECURITY_QUESTION_ANSWER_LENGTH", 2024},
    {"kWebserviceError_1_0_INVALID_FIRST_NAME_LENGTH", 2025},
    {"kWebserviceError_1_0_INVALID_LAST_NAME_LENGTH", 2026},
    {"kWebserviceError_1_0_INVALID_CREDIT_CARD_NUMBER_FORMAT", 2027},
    {"kWebserviceError_1_0_INVALID_CREDIT_CARD_NUMBER_FOR_TYPE", 2028},
    {"kWebserviceError_1_0_INVALID_EXPIRATION_DATE", 2029},
    {"kWebserviceError_1_0_INVALID_SECURITY_CODE", 2030},
    {"kWebserviceError_1_0_MISSING_ADDRESS_PRIMARY_LINE", 2031},
    {"kWebserviceError_1_0_INVALID_CITY_LENGTH", 2032},
    {"kWebserviceError_1_0_MISSING_STATE", 2033},
    {"kWebserviceError_1_0_MISSING_POSTAL_CODE", 2034},
    {"kWebserviceError_1_0_INVALID_POSTAL_CODE_FORMAT", 2035},
    {"kWebserviceError_1_0_INVALID_PHONE_NUMBER_LENGTH", 2036},
    {"kWebserviceError_1_0_FAILED_ADDRESS_VALIDATION", 2037},
    {"kWebserviceError_1_0_NO_DEFAULT_CREDIT_CARD", 2038},
    {"kWebserviceError_1_0_NO_DEFAULT_BILLING_ADDRESS", 2039},
    {"kWebserviceError_1_0_CREDIT_CARD_EXPIRED", 2040},
    {"kWebserviceError_1_0_INVALID_EAN", 2041},
    {"kWebserviceError_1_0_FRAUD_DETECTED", 2042},
    {"kWebserviceError_1_0_NOT_AVAILABLE_FOR_PURCHASE", 2043},
    {"kWebserviceError_1_0_ITEM_EXCEEDS_QUANTITY_LIMIT", 2044},
    {"kWebserviceError_1_0_ALREADY_PURCHASED", 2045},
    {"kWebserviceError_1_0_BILLING_ADDRESS_IS_INTERNATIONAL", 2046},
    {"kWebserviceError_1_0_INVALID_STORE", 2047},
    {"kWebserviceError_1_0_INVALID_EVENT", 2048},
    {"kWebserviceError_1_0_INVALID_PHONE_NUMBER_FORMAT", 2049},
    {"kWebserviceError_1_0_ITEM_ALREADY_ON_LIST", 2050},
    {"kWebserviceError_1_0_LIST_LIMIT_REACHED", 2051},
    {"kWebserviceError_1_0_ITEM_NOT_ON_LIST", 2052},
    {"kWebserviceError_1_0_FEATURE_ACCESS_SUSPENDED", 2053},
    {"kWebserviceError_1_0_CHUNK_NOT_IN_RANGE", 2054},
    {"kWebserviceError_1_0_EAN_NOT_STREAMABLE", 2055},
    {"kWebserviceError_1_0_EPUB_NOT_AVAILABLE", 2056},
    {"kWebserviceError_1_0_EPUB_PROCESSING_FAILED", 2057},
    {"kWebserviceError_1_0_INPUT_VALIDATION_ERROR", 2058},
    {"kWebserviceError_1_0_DUPLICATE_ITEM_EXISTS", 2059},
    {"kWebserviceError_1_0_INVALID_CURATED_CONTENT_ID", 2060},
    {"kWebserviceError_1_0_INVALID_FEED_URL", 2061},
    {"kWebserviceError_1_0_ALREADY_ADDED_SAMPLE", 2062},
    {"kWebserviceError_1_0_INVALID_LEND_INPUT", 2063},
    {"kWebserviceError_1_0_NOT_AVAILABLE_FOR_LOAN", 2064},
    {"kWebserviceError_1_0_NOT_PENDING", 2065},
    {"kWebserviceError_1_0_MAX_LOANS_REACHED", 2066},
    {"kWebserviceError_1_0_DUPLICATE_BORROWER_PURCHASED", 2067},
    {"kWebserviceError_1_0_DUPLICATE_BORROWER_BORROWED", 2068},
    {"kWebserviceError_1_0_RECIPIENT_EMAIL_BLOCKED", 2069},
    {"kWebserviceError_1_0_LEND_OFFER_EXPIRED", 2070},
    {"kWebserviceError_1_0_INVALID_RECIPIENT_EMAIL", 2071},
    {"kWebserviceError_1_0_INVALID_SENDER_EMAIL", 2072},
    {"kWebserviceError_1_0_INVALID_DELIVERY_REQUEST_FORMAT", 2073},
    {"kWebserviceError_1_0_INVALID_API_VERSION", 2074},
    {"kWebserviceError_1_0_INVALID_DELIVERY_ITEM", 2075},
    {"kWebserviceError_1_0_PREORDER", 2076},
    {"kWebserviceError_1_0_FORMAT_ERROR", 2077},
    {"kWebserviceError_1_0_PAYMENT_ISSUE_CALL_CUSTOMER_SERVICE", 2078},
    {"kWebserviceError_1_0_TITLE_BLOCKED", 2079},
    {"kWebserviceError_1_0_CREDIT_CARD_HASH_ISSUE", 2080},
    {"kWebserviceError_1_0_TECHNICAL_DIFFICULTIES_PLEASE_TRY_LATER", 2081},
    {"kWebserviceError_1_0_TITLE_CURRENTLY_NOT_SUPPORTED_FOR_THIS_DEVICE", 2082},
    {"kWebserviceError_1_0_NO_SYNC_AUTHENTICATION_RESPONSE", 2083},
    {"kWebserviceError_1_0_INVALID_FILENAME", 2084},
    {"kWebserviceError_1_0_MISSING_FILE_OFFSET", 2085},
    {"kWebserviceError_1_0_INVALID_CHUNK_LENGTH", 2086},
    {"kWebserviceError_1_0_CHUNK_LENGTH_TOO_LARGE", 2087},
    {"kWebserviceError_1_0_OFFSET_TOO_LARGE", 2088},
    {"kWebserviceError_1_0_BOOK_RETURNED_TO_OWNER", 2089},
    {"kWebserviceError_1_0_TECHNICAL_ISSUE_NETWORK", 2121},
    {"kWebserviceError_1_0_TECHNICAL_ISSUE_DATABASE", 2122},
    {"kWebserviceError_1_0_INVALID_ACCESSCODE", 2123},
    {"kWebserviceError_1_0_ACCESSCODE_ALREADY_USED", 2124},
    {"kWebserviceError_1_0_ACCESSCODE_DUPLICATED", 2125},
    {"kWebserviceError_1_0_ACCESSCODE_USED_BY_ANOTHER", 2126},
    {"kWebserviceError_1_0_CUSTOMERID_NOT_FOUND", 2127},
    {"kWebserviceError_1_0_ACCESSCODE_HAS_BEEN_RETURNED", 2128},
    {"kWebserviceError_1_0_ACCESSCODE_HAS_BEEN_REDEEMED_AND_RETURNED", 2129},
    {"kWebserviceError_1_0_ACCESSCODE_HAS_BEEN_VOIDED", 2130},
    {"kWebserviceError_1_0_INVALID_ACCESSCODE_ACCOUNT_LOCKOUT_WARNING", 2131},
    {"kWebserviceError_1_0_EDS_ERROR", 2132},
    {"kWebserviceError_1_0_EDS_DUPLICATE_ITEM_FOUND_IN_LOCKER", 2133},
    {"kWebserviceError_1_0_EDS_DUPLICATE_ITEM_FOUND_IN_LOCKER_DUPLICATESAMPLE", 2134},
    {"kWebserviceError_1_0_EDS_DUPLICATE_ITEM_FOUND_IN_LOCKER_DIGITALITEMEXISTSFORSAMPLE", 2135},
    {"kWebserviceError_1_0_ON_LOAN_AND_NOT_AVAILABLE", 2136},
    {"kWebserviceError_1_0_ebookFileTypeUpgrade", 2137},
    {"kWebserviceError_1_0_eBookFileTypeNotSupported", 2138},
    {"kWebserviceError_1_0_eDeliveryDownloadFileTypeNotFound", 2139},
    {"kWebserviceError_1_0_eBookFileTypeOverwriteException", 2140},
    {"kWebserviceError_1_0_googleEpubDownloadError", 2141},
    {"kWebserviceError_1_0_eBookInStoreDemoAccountException", 2142},
    {"kWebserviceError_1_0_eBookInStoreDemoAccountInvalidDevice", 2143},
    {"kWebserviceError_1_0_eBookDownloadFileTypeNotFound", 2144},
    {"kWebserviceError_1_0_eBookInstantPurchaseException", 2151},
    {"kWebserviceError_1_0_eBoookAkamaiURINotFound", 2154},
    {"kWebserviceError_1_0_ErrorUpdatingEmailAddress", 2162},
    {"kWebserviceError_1_0_ErrorUpdatingPassword", 2163},
    {"kWebserviceError_1_0_ErrorChangingSchool", 2164},
    {"kWebserviceError_1_0_ErrorSettingDefaultCreditCard", 2165},
    {"kWebserviceError_1_0_ErrorGettingDefaultCreditCard", 2166},
    {"kWebserviceError_1_0_EmptyBillingAddress", 2167},
    {"kWebserviceError_1_0_EmailAlreadyInUse", 2168},
};

// atoi skips leading blanks, reads a sign and digits and stops at the first other character. "1605
// x" gives 1605, while an empty or non-numeric text gives 0, which the callers treat in different
// ways.
int ReadLeadingInt(const std::string& text) { return std::atoi(text.c_str()); }

}  // namespace

// Searches from the top, so 1023 gives "kReturnCode_1_0_CancelPassword (1023)", the first of its
// two rows. A code without a row, such as 1032, still shows its number behind the unknown marker.
std::string ReturnCodeName(ReturnCode code) {
  for (const auto& row : kCodeNames) {
    if (row.code == code) return std::string(row.name) + " (" + std::to_string(code) + ")";
  }
  return "***UNKNOWN ReturnCode_1_0*** (" + std::to_string(code) + ")";
}

// The result code decides; the detail code matters only when the result is 1605. For example,
// detail "16522" gives 2138 with result "1605" but 2081 with result "1604".
ReturnCode MapDownloadAssetError(const std::string& detailCode, const std::string& resultCode) {
  const int detail = ReadLeadingInt(detailCode);
  switch (ReadLeadingInt(resultCode)) {
    // An empty or non-numeric result code also reads as 0 and so counts as success.
    case 0: return 1000;
    case 100:
    case 112: return 2073;
    case 111: return 2074;
    case 130: return 2075;
    case 1107:
    case 1607:
    // The sign is part of the code: "-1127" gives 2080, while "1127" falls through to 2001.
    case -1127:
    case -1131:
    case -1141:
    case -1177: return 2080;
    case 1603: return 2076;
    case 1604: return 2081;
    case 1605:
      // This result covers several causes, so the detail code picks the one to report. An unlisted
      // detail gives 2081, the same code as result 1604.
      switch (detail) {
        case 16521: return 2137;
        case 16522: return 2138;
        case 16523: return 2139;
        case 16524: return 2140;
        case 16525: return 2082;
        case 16526: return 2141;
        case 16527: return 2136;
        case 16528: return 2089;
        case 16529: return 2142;
        case 16530: return 2143;
        case 16531: return 2144;
        case 16541: return 2151;
        case 16544: return 2154;
        default: return 2081;
      }
    case 1606: return 2078;
    case 1608: return 2079;
    case 1609: return 2003;
    // A result code not listed above, unlike an unknown detail, is reported as a server error.
    default: return 2001;
  }
}

// Only an empty text means success here. "0" is not listed and gives 2000, in contrast to
// MapDownloadAssetError.
ReturnCode MapRedeemAccessCodeError(const std::string& errorCode) {
  if (errorCode.empty()) return 1000;
  switch (ReadLeadingInt(errorCode)) {
    case 810: return 2121;
    case 811: return 2122;
    case 850: return 2123;
    case 852: return 2124;
    case 853: return 2125;
    case 854: return 2126;
    case 857: return 2127;
    case 862: return 2128;
    case 863: return 2129;
    case 864: return 2130;
    case 898: return 2131;
    case 899: return 2008;
    case 5050: return 2132;
    // These three codes carry a minus sign while 5050 above does not; "5051" without it gives
    // 2000.
    case -5051: return 2133;
    case -5052: return 2134;
    case -5053: return 2135;
    default: return 2000;
  }
}

// Compares the whole text, suffix and case included, because the number alone is ambiguous:
// "1184_TaskService" gives 2029 and "1184_FEEngine" gives 2040. An empty text is success, and so
// is "2216_TaskService", which the table maps to 1000.
ReturnCode MapEngineErrorCode(const std::string& errorCode) {
  if (errorCode.empty()) return 1000;
  // Built once, on the first call with a non-empty code, and only read afterwards. C++ guards this
  // first construction against calls from several threads.
  static const std::map<std::string, ReturnCode> kTable = {
      {"2216_TaskService", 1000}, {"1132_TaskService", 1002}, {"1133_TaskService", 1002},
      {"38_FEEngine", 1007},      {"1101_TaskService", 1007}, {"2724", 2000},
      {"20007_FEEngine", 2003},   {"300_FEEngine", 2003},     {"1135_TaskService", 2008},
      {"1139_TaskService", 2009}, {"1136_TaskService", 2020}, {"1130_TaskService", 2021},
      {"1137_TaskService", 2022}, {"1129_TaskService", 2023}, {"1138_TaskService", 2024},
      {"1109_TaskService", 2025}, {"1110_TaskService", 2026}, {"1183_TaskService", 2027},
      {"1180_TaskService", 2028}, {"1184_TaskService", 2029}, {"242_FEEngine", 2029},
      {"1185_TaskService", 2030}, {"1159_TaskService", 2031}, {"1163_TaskService", 2032},
      {"1160_TaskService", 2033}, {"1162_TaskService", 2034}, {"1173_TaskService", 2035},
      {"1170_TaskService", 2036}, {"208_FEEngine", 2037},     {"1161_TaskService", 2037},
      {"1169_TaskService", 2037}, {"1174_TaskService", 2037}, {"2726_TaskService", 2037},
      {"1134_TaskService", 2038}, {"1177_TaskService", 2038}, {"2313_FEEngine", 2038},
      {"1152_TaskService", 2039}, {"1141_TaskService", 2039}, {"1184_FEEngine", 2040},
      {"2301_TaskService", 2040}, {"1107_TaskService", 2040}, {"1006_TaskService", 2041},
      {"1128_TaskService", 2042}, {"1206_TaskService", 2043}, {"1216_TaskService", 2043},
      {"1236_TaskService", 2044}, {"5051_TaskService", 2045}, {"2283_TaskService", 2046},
      {"2284_TaskService", 2046}, {"1733_TaskService", 2049}, {"cds_10000", 2060},
  };
  auto it = kTable.find(errorCode);
  // A number without its suffix does not match a suffixed key: "1132" gives 2000, although
  // "1132_TaskService" gives 1002.
  return it == kTable.end() ? 2000 : it->second;
}

namespace {

// Shared lookup for the services that report a success flag beside a text code. The tables are
// short, so a linear search is enough, and each caller chooses the code for an unlisted text.
ReturnCode MapCommunity(const std::string& code, bool success,
                        std::initializer_list<std::pair<const char*, ReturnCode>> table,
                        ReturnCode other) {
  // The flag outranks the code: with success set, even a listed error text gives 1000.
  if (success) return 1000;
  for (const auto& [text, rc] : table) {
    if (code == text) return rc;
  }
  return other;
}

}  // namespace

// "taf_200" and "comm_200" both mean 2003, so either prefix leads to the same handling. An
// unlisted code such as "taf_99" gives 2001.
ReturnCode MapLendProductErrorCode(const std::string& code, bool success) {
  return MapCommunity(code, success,
                      {{"taf_200", 2003},
                       {"comm_200", 2003},
                       {"taf_3", 2063},
                       {"taf_12", 2064},
                       {"taf_14", 2065},
                       {"taf_13", 2066},
                       {"taf_6", 2067},
                       {"taf_16", 2068},
                       {"taf_201", 2069},
                       {"taf_2129", 2071},
                       {"taf_2128", 2072}},
                      2001);
}

// Knows fewer codes than MapLendProductErrorCode: "taf_3", "taf_6", "taf_13" and "taf_16" are
// absent here and end as 2001. A code added to one table does not reach the other.
ReturnCode MapTellAFriendErrorCode(const std::string& code, bool success) {
  return MapCommunity(code, success,
                      {{"taf_200", 2003},
                       {"comm_200", 2003},
                       {"taf_12", 2064},
                       {"taf_14", 2065},
                       {"taf_201", 2069},
                       {"taf_2129", 2071},
                       {"taf_2128", 2072}},
                      2001);
}

// The "diglib_" numbers are a separate series from the "taf_" ones: "diglib_14" and "taf_14" both
// give 2065, but "diglib_15" has no counterpart in the lend table.
ReturnCode MapDecideLendErrorCode(const std::string& code, bool success) {
  return MapCommunity(code, success,
                      {{"diglib_3", 2063},
                       {"diglib_15", 2070},
                       {"diglib_14", 2065},
                       {"diglib_200", 2003},
                       {"comm_200", 2003}},
                      2001);
}

// Shares the table above, so a change there changes this mapping as well.
ReturnCode MapViewLendErrorCode(const std::string& code, bool success) {
  return MapDecideLendErrorCode(code, success);
}

// Lacks "diglib_14" and "diglib_15" of MapDecideLendErrorCode; both give 2001 here.
ReturnCode MapReturnLendErrorCode(const std::string& code, bool success) {
  return MapCommunity(code, success, {{"diglib_3", 2063}, {"diglib_200", 2003}, {"comm_200", 2003}},
                      2001);
}

// Two service codes, "diglib_6" and "diglib_8", fall together in 2045, so the caller cannot tell
// them apart afterwards. "diglib_7" stays separate as 2062.
ReturnCode MapAddSampleErrorCode(const std::string& code, bool success) {
  return MapCommunity(code, success,
                      {{"diglib_200", 2003},
                       {"comm_200", 2003},
                       {"diglib_6", 2045},
                       {"diglib_8", 2045},
                       {"diglib_7", 2062},
                       {"diglib_100", 2005}},
                      2001);
}

// Falls back to 2000, not to the 2001 of the lend and sample mappings, so callers that compare the
// general error need the right one.
ReturnCode MapCommunityPortalErrorCode(const std::string& code, bool success) {
  return MapCommunity(code, success, {{"comm_80002", 2041}}, 2000);
}

// Goes through the statuses in order, and the first one it can translate decides. {5, 2010} skips
// the unknown 5 and gives 2163; {0, 2000} gives 1000 when success is set and 1004 when it is not.
// The outputs are optional and are written only when the result is 1000; otherwise they keep their
// old values.
ReturnCode MapMentovaStatuses(bool success, const std::vector<int32_t>& statuses,
                              const MentovaResult& values, std::string* out1, int32_t* out2,
                              std::string* out3) {
  std::vector<int32_t> list = statuses;
  // An answer without statuses is treated as one status 0, so the success flag decides: 1000 when
  // it is set, 1009 when it is not.
  if (list.empty()) list.push_back(0);
  for (int32_t status : list) {
    switch (status) {
      case 0:
        // Leaves the switch, not the loop: a zero without the success flag proves nothing, and a
        // later status may still name the error.
        if (!success) break;
        if (out1) *out1 = values.text1;
        if (out2) *out2 = values.number;
        if (out3) *out3 = values.text2;
        return 1000;
      case 1000: return 1007;
      case 2000: return 1004;
      case 2008: return 2162;
      case 2009:
      case 2010: return 2163;
      case 2011: return 2164;
      case 2012: return 2165;
      case 2013: return 2166;
      case 2016: return 2168;
      default: break;
    }
  }
  // Reached when no status was translated, for instance {5, 6}, or zeros without the success flag.
  return 1009;
}

namespace {

// The full address of a service and its host name, stored separately because the transport calls
// take both.
struct Endpoint {
  std::string url;
  std::string host;
};

// The fixed part of an address. The host is added in BuildTable, since it comes from the settings.
struct EndpointShape {
  const char* scheme;
  const char* path;
};

// The position is the endpoint's index, so the order must match the host list in BuildTable and
// the indexes callers pass. A new endpoint needs a row here, a host there and a higher
// kServiceEndpointCount; a missing row would leave null pointers that BuildTable reads.
constexpr EndpointShape kShapes[kServiceEndpointCount] = {
    {"https", "/services/service.aspx"},
    {"http", "/sync/001/Default.aspx"},
    {"http", "/tellafriend/serviceResponse.aspx"},
    {"http", "/ebooks/lendingoffers/"},
    {"http", "/EDS/EDSDownloadProxy.aspx"},
    {"http", "/communityportal/ServiceRequest.aspx"},
    {"http", "/ws/curated_content/v1/curatedlists.asp"},
    {"http", "/ws/curated_content/v1/storeFrontMerchPods.asp"},
    {"http", "/ebooks/freesamples/add/"},
    {"http", "/storelocator/stores.aspx"},
    {"https", "/MentovaServices/DigEdService.ashx"},
    {"http", "/ebookaccesscode/ebookaccesscode.asmx/RedeemAccessCode"},
    {"http", "/EDS/EDSDeliveryProxy.aspx"},
    {"https", "/Tinyurl/service/tinyurlhandler.ashx"},
};

using EndpointTable = std::array<Endpoint, kServiceEndpointCount>;

EndpointTable BuildTable(const ServiceEndpointSettings& s) {
  // Points into the settings, which therefore have to outlive this call only; the table receives
  // copies. Several endpoints share a host: indexes 4 and 12 both use deliveryHost, with different
  // paths.
  const std::string* hosts[kServiceEndpointCount] = {
      &s.accountHost,   &s.syncHost,       &s.communityHost, &s.communityHost, &s.deliveryHost,
      &s.communityHost, &s.curatedHost,    &s.curatedHost,   &s.communityHost, &s.storeLocatorHost,
      &s.educationHost, &s.accessCodeHost, &s.deliveryHost,  &s.educationHost};
  EndpointTable table;
  for (int i = 0; i < kServiceEndpointCount; ++i) {
    const std::string scheme = s.schemeOverride.empty() ? kShapes[i].scheme : s.schemeOverride;
    table[i].host = *hosts[i];
    table[i].url = scheme + "://" + *hosts[i] + kShapes[i].path;
  }
  return table;
}

// Guards the table's content. The functions below take it before they call Endpoints() and copy
// what they need while holding it.
std::mutex gEndpointMutex;

// Built on first use, so it does not depend on the order in which static objects of other sources
// are set up. The reference leads to the shared table itself, so callers must hold gEndpointMutex
// for as long as they use it.
EndpointTable& Endpoints() {
  static EndpointTable table = BuildTable(ServiceEndpointSettings{});
  return table;
}

}  // namespace

// Replaces the whole table, which also discards single entries set through SetServiceEndpoint.
// Settings therefore have to be applied first and individual endpoints changed afterwards.
void ApplyServiceEndpointSettings(const ServiceEndpointSettings& settings) {
  // Built before the lock is taken, so readers wait only for the move and see either the old table
  // or the complete new one.
  EndpointTable table = BuildTable(settings);
  std::lock_guard<std::mutex> lock(gEndpointMutex);
  Endpoints() = std::move(table);
}

// Stores both texts as given: the scheme override is not applied, and the host is not compared
// with the one in the URL. An empty text or an index outside the table gives 1007 and changes
// nothing.
ReturnCode SetServiceEndpoint(int index, const std::string& url, const std::string& host) {
  if (url.empty() || host.empty() || index < 0 || index >= kServiceEndpointCount) return 1007;
  std::lock_guard<std::mutex> lock(gEndpointMutex);
  Endpoints()[index] = Endpoint{url, host};
  return 1000;
}

ReturnCode GetServiceEndpoint(int index, std::string& url, std::string& host) {
  // Cleared before the index check, so after 1007 the caller holds empty texts and not the address
  // of an earlier query.
  url.clear();
  host.clear();
  if (index < 0 || index >= kServiceEndpointCount) return 1007;
  std::lock_guard<std::mutex> lock(gEndpointMutex);
  // URL and host are copied under one lock, so they belong to the same entry even while another
  // thread replaces it.
  url = Endpoints()[index].url;
  host = Endpoints()[index].host;
  return 1000;
}

}  // namespace TMClient_1_0
