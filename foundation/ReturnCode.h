// The one result type of the system: a numeric code with its texts, its origin and the foreign
// status it was made from, plus the factories that turn foreign statuses into codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

// The code table. The script layer publishes every named row to the pages, so numbers and names
// are part of the page interface.
enum ReturnCodeValue : int32_t {
  kReturnCode_OK = 1000,
  kReturnCode_ConnectionException = 1001,
  kReturnCode_AlreadyRegisteredException = 1003,
  kReturnCode_NotRegisteredException = 1004,
  kReturnCode_NotFoundException = 1005,
  kReturnCode_WebserviceException = 1006,
  kReturnCode_IllegalArgumentException = 1007,
  kReturnCode_DataStoreException = 1008,
  kReturnCode_GenericErrorException = 1009,
  kReturnCode_PendingOperationException = 1011,
  kReturnCode_XMLParserException = 1012,
  kReturnCode_FilesExistsException = 1013,
  kReturnCode_HTTP3xxClientErrorException = 1014,
  kReturnCode_HTTP4xxClientErrorException = 1015,
  kReturnCode_HTTP5xxServerErrorException = 1016,
  kReturnCode_NetworkException = 1017,
  kReturnCode_FileTypeNotSupported = 1018,
  kReturnCode_HTTP6xxServerErrorException = 1019,
  kReturnCode_GenericErrorExceptionPleaseRetry = 1020,
  kReturnCode_DownloadCanceled = 1021,
  kReturnCode_GenericWin32Exception = 1022,
  kReturnCode_GenericStdCError = 1023,
  kReturnCode_HTTP1xxSuccess = 1024,
  kReturnCode_HTTP2xxSuccess = 1025,
  kReturnCode_MiniZipException = 1026,
  kReturnCode_UnknownCrypto = 1027,
  kReturnCode_SQLiteException = 1028,
  kReturnCode_InvalidPassword = 1029,
  kReturnCode_HTTPRangeNotSupported = 1030,
  kReturnCode_CorruptedDatabase = 1031,
  kReturnCode_AuthenticationDateOrCertificateDateError = 1033,
  kReturnCode_DuplicateExists = 1034,
  kReturnCode_PasswordRequired = 1036,
  kReturnCode_CancelCreditCard = 1037,
  kReturnCode_NoHTTPCookies = 1038,
  kReturnCode_UserCancel = 1039,
  kReturnCode_NetworkTimeoutException = 1040,
  kReturnCode_ErrorCopyingFile = 1041,
  kReturnCode_NotInitialized = 1042,
  kReturnCode_NoTextSelected = 1043,
  kReturnCode_SampleProductNotSupported = 1044,
  kWebserviceError_UNEXPECTED = 2000,
  kWebserviceError_SERVER_ERROR = 2001,
  kWebserviceError_SchoolNotSet = 2106,
  kCloudError_GENERIC_ERROR = 3000,
};

// The sync service answers this when a request names no categories; it has no constant name.
constexpr int32_t kReturnCode_SyncNoCategories = 1045;

// One named row of the code table.
struct ReturnCodeTableRow {
  int32_t code;
  const char* name;
};
// Every named row, in ascending code order.
const ReturnCodeTableRow* GetReturnCodeTable(size_t* count);

// The caller's source location for the constructors and factories.
#define TM_RC_HERE __FILE__, __LINE__

class ReturnCode : public std::exception {
 public:
  // A code without texts or location.
  explicit ReturnCode(int32_t code = kReturnCode_OK);
  // The common form: error flag = (code != 1000). A line of 0 or less means no location.
  ReturnCode(int32_t code, std::string file, int64_t line);
  // The full form the factories use.
  ReturnCode(int32_t code, int64_t nativeCode, bool isError, std::string errorText,
             std::string infoText, std::string file, int64_t line);
  // A copy keeps every member but the description buffer.
  ReturnCode(const ReturnCode& other);
  ReturnCode& operator=(const ReturnCode& other);
  ~ReturnCode() override;

  int32_t GetCode() const { return code_; }
  int32_t Code() const { return code_; }
  bool IsCode(int32_t n) const { return code_ == n; }
  int64_t GetNativeCode() const { return nativeCode_; }
  bool IsError() const { return isError_; }
  bool HasCodeString(const std::string& text) const { return GetCodeString() == text; }
  bool CodeStringDiffers(const std::string& text) const { return GetCodeString() != text; }
  std::string GetCodeString() const;
  std::string GetErrorText() const {
    return fixedErrorText_ ? std::string(fixedErrorText_) : errorText_;
  }
  std::string GetInfoText() const;
  std::string GetDetail() const { return detail_; }
  void SetInfoText(const std::string& text) {
    infoText_ = text;
    infoSuffixPending_ = false;
  }
  const std::string& GetFile() const { return file_; }
  int64_t GetLine() const { return line_; }

  // The short name of the code ("OK", "GenericErrorException", "Unknown error code", ...).
  std::string GetName() const;
  // "file:line ; (code) name ; codeString; errorText".
  std::string Describe() const;
  // The description; valid until the object changes or dies.
  const char* what() const noexcept override;
  // One log line "ReturnCode - err:[description] info:[info text]" at the object's location.
  void Log(const char* category, int level) const;

 private:
  friend struct ReturnCodeAccess;

  void FillCodeString();
  // Writes out the texts derived from the code; they are only formatted when asked for.
  void MaterializeTexts();

  std::string file_;
  int64_t line_ = -1;
  std::string errorText_;
  // A constant error text of the code table, kept without a copy; it stands for errorText_.
  const char* fixedErrorText_ = nullptr;
  std::string infoText_;
  int32_t code_ = kReturnCode_OK;
  int64_t nativeCode_ = 0;
  std::string codeString_;
  bool isError_ = false;
  // The code string is "CL" and the four-digit code, the info text ends in the code's name.
  bool codeStringPending_ = false;
  bool infoSuffixPending_ = false;
  std::string detail_;
  mutable std::string descriptionBuffer_;
};

// The constant name of a code for log lines, or "*** UNKNOWN ERROR ***" (a smaller set than
// the code table).
const char* ReturnCodeToConstantName(int32_t code);

// "NAME: description" of a WinInet error number; empty for numbers without a row.
const char* GetWinInetErrorText(int64_t error);
// "404 Not Found", or "%d ***Unknown HTTP status code ***".
std::string GetHttpStatusText(int64_t status);

// A Win32 (or WinInet) error number; 12037 always gives code 1033.
ReturnCode ReturnCodeFromWin32Error(int64_t error, int32_t code, const std::string& file,
                                    int64_t line);
// The calling thread's last system error (errno here, taken as its Win32 equivalent).
ReturnCode ReturnCodeFromLastError(int32_t code, const std::string& file, int64_t line);
ReturnCode ReturnCodeFromHResult(int32_t hresult, int32_t code, const std::string& file,
                                 int64_t line);
ReturnCode ReturnCodeFromErrno(int error, int32_t code, const std::string& file, int64_t line);
// Always code 1026; status 0 is no error.
ReturnCode ReturnCodeFromMiniZipStatus(int status, const std::string& file, int64_t line);
// 1xx -> 1024, 2xx -> 1025 (no error), 3xx..6xx -> 1014/1015/1016/1019, else 2000.
ReturnCode ReturnCodeFromHttpStatus(int64_t status, const std::string& file, int64_t line);
// 0 -> 1000; otherwise 1028 (100 and 101 are no error).
ReturnCode ReturnCodeFromSqliteResult(int result, const std::string& infoText,
                                      const std::string& file, int64_t line);
// 1009 carrying the message of a known error id ("AD1102", "AD1002", "AD1308").
ReturnCode ReturnCodeFromErrorId(const std::string& id, const std::string& file, int64_t line);

// The three texts of the cloud protocol's error message.
struct CloudErrorFields {
  std::string errorCode;
  std::string errorText;
  std::string errorDesc;
};

// A cloud error: the given code (1007 for "AD1142"); an unknown id logs one ERROR line.
ReturnCode GetReturnCodeFromCloudError(const CloudErrorFields& error, const std::string& infoText,
                                       int32_t code, const std::string& file, int64_t line);

// The same for any message with errorcode()/errortext()/errordesc() accessors (the cloud
// protocol's Error message).
template <typename Message, typename = decltype(std::declval<const Message&>().errorcode(),
                                                std::declval<const Message&>().errortext(),
                                                std::declval<const Message&>().errordesc())>
ReturnCode GetReturnCodeFromCloudError(const Message& error, const std::string& infoText,
                                       int32_t code, const std::string& file, int64_t line) {
  return GetReturnCodeFromCloudError(
      CloudErrorFields{std::string(error.errorcode()), std::string(error.errortext()),
                       std::string(error.errordesc())},
      infoText, code, file, line);
}
