/*
 * Turns failures reported by Win32, errno, HRESULTs, MiniZip, HTTP, SQLite and a cloud service
 * into one ReturnCode object that can be thrown, described and logged. Each source has a factory
 * that chooses the library code, and most also keep the source's own number and take a text from
 * the static tables here. Whether the result is an error is stored apart from the code, so a
 * successful HTTP status still has a code other than OK. The constructors only mark the code
 * string and the info suffix as pending, and the getters derive them from the code when read. A
 * factory that replaces the code or code string must therefore store the pending texts first,
 * which ReturnCodeAccess does.
 */
#include "foundation/ReturnCode.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "foundation/Log.h"
#include "port/Text.h"

namespace {

// Pairs each code with its constant's name. The numbering has gaps, for example 1002, 1010 and
// 1032, so a lookup can fail. GetName cuts a fixed prefix off some of these names, so renaming a
// row changes shown texts as well as the table handed out by GetReturnCodeTable.
constexpr ReturnCodeTableRow kCodeTable[] = {
    {1000, "kReturnCode_OK"},
    {1001, "kReturnCode_ConnectionException"},
    {1003, "kReturnCode_AlreadyRegisteredException"},
    {1004, "kReturnCode_NotRegisteredException"},
    {1005, "kReturnCode_NotFoundException"},
    {1006, "kReturnCode_WebserviceException"},
    {1007, "kReturnCode_IllegalArgumentException"},
    {1008, "kReturnCode_DataStoreException"},
    {1009, "kReturnCode_GenericErrorException"},
    {1011, "kReturnCode_PendingOperationException"},
    {1012, "kReturnCode_XMLParserException"},
    {1013, "kReturnCode_FilesExistsException"},
    {1014, "kReturnCode_HTTP3xxClientErrorException"},
    {1015, "kReturnCode_HTTP4xxClientErrorException"},
    {1016, "kReturnCode_HTTP5xxServerErrorException"},
    {1017, "kReturnCode_NetworkException"},
    {1018, "kReturnCode_FileTypeNotSupported"},
    {1019, "kReturnCode_HTTP6xxServerErrorException"},
    {1020, "kReturnCode_GenericErrorExceptionPleaseRetry"},
    {1021, "kReturnCode_DownloadCanceled"},
    {1022, "kReturnCode_GenericWin32Exception"},
    {1023, "kReturnCode_GenericStdCError"},
    {1024, "kReturnCode_HTTP1xxSuccess"},
    {1025, "kReturnCode_HTTP2xxSuccess"},
    {1026, "kReturnCode_MiniZipException"},
    {1027, "kReturnCode_UnknownCrypto"},
    {1028, "kReturnCode_SQLiteException"},
    {1029, "kReturnCode_InvalidPassword"},
    {1030, "kReturnCode_HTTPRangeNotSupported"},
    {1031, "kReturnCode_CorruptedDatabase"},
    {1033, "kReturnCode_AuthenticationDateOrCertificateDateError"},
    {1034, "kReturnCode_DuplicateExists"},
    {1036, "kReturnCode_PasswordRequired"},
    {1037, "kReturnCode_CancelCreditCard"},
    {1038, "kReturnCode_NoHTTPCookies"},
    {1039, "kReturnCode_UserCancel"},
    {1040, "kReturnCode_NetworkTimeoutException"},
    {1041, "kReturnCode_ErrorCopyingFile"},
    {1042, "kReturnCode_NotInitialized"},
    {1043, "kReturnCode_NoTextSelected"},
    {1044, "kReturnCode_SampleProductNotSupported"},
    {2000, "kWebserviceError_UNEXPECTED"},
    {2001, "kWebserviceError_SERVER_ERROR"},
    {2106, "kWebserviceError_SchoolNotSet"},
    {3000, "kCloudError_GENERIC_ERROR"},
};

// Returns null for a code without a row, such as 1002. Both callers in this file first test the
// code against ranges that contain only codes with rows, so they use the result unchecked.
const char* TableName(int32_t code) {
  for (const auto& row : kCodeTable)
    if (row.code == code) return row.name;
  return nullptr;
}

// The codes whose constant names appear in log lines.
bool HasLogConstantName(int32_t code) {
  // This is a subset of kCodeTable: 1026, 1027, 1029 and 3000 have rows there but are refused
  // here. Every code accepted here must have a row, because ReturnCodeToConstantName passes the
  // table's answer straight on and InfoSuffix builds a std::string from it.
  if (code == 1000 || code == 1001) return true;
  if (code >= 1003 && code <= 1009) return true;
  if (code >= 1011 && code <= 1025) return true;
  switch (code) {
    case 1028:
    case 1030:
    case 1036:
    case 1039:
    case 1040:
    case 1042:
    case 1043:
    case 1044:
    case 2000:
    case 2001:
    case 2106: return true;
    default: return false;
  }
}

// The key is 64 bits wide so that one row type serves HTTP statuses, SQLite results and negative
// HRESULTs alike.
struct TextRow {
  int64_t number;
  const char* text;
};

// Scans from the front and compares the whole number, so the rows need no sorting and the first
// match wins. A missing number gives null, and each caller supplies its own fallback.
const char* FindText(const TextRow* rows, size_t count, int64_t number) {
  for (size_t i = 0; i < count; ++i)
    if (rows[i].number == number) return rows[i].text;
  return nullptr;
}

// The texts don't contain the number, so ReturnCodeFromWin32Error puts it in front. The numbers
// have holes, for example 12035 and 12051, for which GetWinInetErrorText gives an empty string.
constexpr TextRow kWinInetTexts[] = {
    {12001, "ERROR_INTERNET_OUT_OF_HANDLES No more handles could be generated at this time."},
    {12002, "ERROR_INTERNET_TIMEOUT The request has timed out."},
    {12003, "ERROR_INTERNET_EXTENDED_ERROR An extended error was returned from the server. This is "
            "typically a string or buffer containing a verbose error message. Call "
            "InternetGetLastResponseInfo to retrieve the error text."},
    {12004, "ERROR_INTERNET_INTERNAL_ERROR: An internal error has occurred."},
    {12005, "ERROR_INTERNET_INVALID_URL: The URL is invalid."},
    {12006, "ERROR_INTERNET_UNRECOGNIZED_SCHEME: The URL scheme could not be recognized, or is "
            "not supported."},
    {12007, "ERROR_INTERNET_NAME_NOT_RESOLVED: The server name could not be resolved."},
    {12008, "ERROR_INTERNET_PROTOCOL_NOT_FOUND: The requested protocol could not be located."},
    {12009, "ERROR_INTERNET_INVALID_OPTION: A request to InternetQueryOption or "
            "InternetSetOption specified an invalid option value."},
    {12010, "ERROR_INTERNET_BAD_OPTION_LENGTH: The length of an option supplied to "
            "InternetQueryOption or InternetSetOption is incorrect for the type of option "
            "specified."},
    {12011, "ERROR_INTERNET_OPTION_NOT_SETTABLE: The request option cannot be set, only "
            "queried."},
    {12012, "ERROR_INTERNET_SHUTDOWN: The Win32 Internet function support is being shut down or "
            "unloaded."},
    {12013, "ERROR_INTERNET_INCORRECT_USER_NAME: The request to connect and log on to an FTP "
            "server could not be completed because the supplied user name is incorrect."},
    {12014, "ERROR_INTERNET_INCORRECT_PASSWORD: The request to connect and log on to an FTP "
            "server could not be completed because the supplied password is incorrect."},
    {12015, "ERROR_INTERNET_LOGIN_FAILURE: The request to connect to and log on to an FTP "
            "server failed."},
    {12016, "ERROR_INTERNET_INVALID_OPERATION: The requested operation is invalid."},
    {12017, "ERROR_INTERNET_OPERATION_CANCELLED: The operation was canceled, usually because the "
            "handle on which the request was operating was closed before the operation "
            "completed."},
    {12018, "ERROR_INTERNET_INCORRECT_HANDLE_TYPE: The type of handle supplied is incorrect for "
            "this operation."},
    {12019, "ERROR_INTERNET_INCORRECT_HANDLE_STATE: The requested operation cannot be carried "
            "out because the handle supplied is not in the correct state."},
    {12020, "ERROR_INTERNET_NOT_PROXY_REQUEST: The request cannot be made via a proxy."},
    {12021, "ERROR_INTERNET_REGISTRY_VALUE_NOT_FOUND: A required registry value could not be "
            "located."},
    {12022, "ERROR_INTERNET_BAD_REGISTRY_PARAMETER: A required registry value was located but is "
            "an incorrect type or has an invalid value."},
    {12023, "ERROR_INTERNET_NO_DIRECT_ACCESS: Direct network access cannot be made at this "
            "time."},
    {12024, "ERROR_INTERNET_NO_CONTEXT: An asynchronous request could not be made because a zero "
            "context value was supplied."},
    {12025, "ERROR_INTERNET_NO_CALLBACK: An asynchronous request could not be made because a "
            "callback function has not been set."},
    {12026, "ERROR_INTERNET_REQUEST_PENDING: The required operation could not be completed "
            "because one or more requests are pending."},
    {12027, "ERROR_INTERNET_INCORRECT_FORMAT: The format of the request is invalid."},
    {12028, "ERROR_INTERNET_ITEM_NOT_FOUND: The requested item could not be located."},
    {12029, "ERROR_INTERNET_CANNOT_CONNECT: The attempt to connect to the server failed."},
    {12030, "ERROR_INTERNET_CONNECTION_ABORTED: The connection with the server has been "
            "terminated."},
    {12031, "ERROR_INTERNET_CONNECTION_RESET: The connection with the server has been reset."},
    {12032, "ERROR_INTERNET_FORCE_RETRY: Calls for the Win32 Internet function to redo the "
            "request."},
    {12033, "ERROR_INTERNET_INVALID_PROXY_REQUEST: The request to the proxy was invalid."},
    {12034, "ERROR_INTERNET_NEED_UI A user interface or other blocking operation has been "
            "requested."},
    {12036, "ERROR_INTERNET_HANDLE_EXISTS: The request failed because the handle already "
            "exists."},
    {12037, "ERROR_INTERNET_SEC_CERT_DATE_INVALID: SSL certificate date that was received from "
            "the server is bad. The certificate is expired."},
    {12038, "ERROR_INTERNET_SEC_CERT_CN_INVALID: SSL certificate common name (host name field) "
            "is incorrect. For example, if you entered www.server.com and the common name on the "
            "certificate says www.different.com."},
    {12039, "ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR: The application is moving from a non-SSL to "
            "an SSL connection because of a redirect."},
    {12040, "ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR: The application is moving from an SSL to an "
            "non-SSL connection because of a redirect."},
    {12041, "ERROR_INTERNET_MIXED_SECURITY: The content is not entirely secure. Some of the "
            "content being viewed may have come from unsecured servers."},
    {12042, "ERROR_INTERNET_CHG_POST_IS_NON_SECURE: The application is posting and attempting to "
            "change multiple lines of text on a server that is not secure."},
    {12043, "ERROR_INTERNET_POST_IS_NON_SECURE: The application is posting data to a server "
            "that is not secure."},
    {12044, "ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED: The server is requesting client "
            "authentication."},
    {12045, "ERROR_INTERNET_INVALID_CA: The function is unfamiliar with the Certificate "
            "Authority that generated the server's certificate."},
    {12046, "ERROR_INTERNET_CLIENT_AUTH_NOT_SETUP: Client authorization is not set up on this "
            "computer."},
    {12047, "ERROR_INTERNET_ASYNC_THREAD_FAILED: The application could not start an asynchronous "
            "thread."},
    {12048, "ERROR_INTERNET_REDIRECT_SCHEME_CHANGE: The function could not handle the "
            "redirection, because the scheme changed (for example, HTTP to FTP)."},
    {12049, "ERROR_INTERNET_DIALOG_PENDING: Another thread has a password dialog box in "
            "progress."},
    {12050, "ERROR_INTERNET_RETRY_DIALOG: The dialog box should be retried."},
    {12052, "ERROR_INTERNET_HTTPS_HTTP_SUBMIT_REDIR: The data being submitted to an SSL "
            "connection is being redirected to a non-SSL connection."},
    {12053, "ERROR_INTERNET_INSERT_CDROM: The request requires a CD-ROM to be inserted in the "
            "CD-ROM drive to locate the resource requested."},
    {12054, "ERROR_INTERNET_FORTEZZA_LOGIN_NEEDED: The requested resource requires Fortezza "
            "authentication."},
    {12055, "ERROR_INTERNET_SEC_CERT_ERRORS: The SSL certificate contains errors."},
    {12056, "ERROR_INTERNET_SEC_CERT_NO_REV: The SSL certificate was not revoked."},
    {12057, "ERROR_INTERNET_SEC_CERT_REV_FAILED: Revocation of the SSL certificate failed."},
    {12110, "ERROR_FTP_TRANSFER_IN_PROGRESS: The requested operation cannot be made on the FTP "
            "session handle because an operation is already in progress."},
    {12111, "ERROR_FTP_DROPPED: The FTP operation was not completed because the session was "
            "aborted."},
    {12112, "ERROR_FTP_NO_PASSIVE_MODE: Passive mode is not available on the server."},
    {12130, "ERROR_GOPHER_PROTOCOL_ERROR: An error was detected while parsing data returned from "
            "the Gopher server."},
    {12131, "ERROR_GOPHER_NOT_FILE: The request must be made for a file locator."},
    {12132, "ERROR_GOPHER_DATA_ERROR: An error was detected while receiving data from the Gopher "
            "server."},
    {12133, "ERROR_GOPHER_END_OF_DATA: The end of the data has been reached."},
    {12134, "ERROR_GOPHER_INVALID_LOCATOR: The supplied locator is not valid."},
    {12135, "ERROR_GOPHER_INCORRECT_LOCATOR_TYPE: The type of the locator is not correct for this "
            "operation."},
    {12136, "ERROR_GOPHER_NOT_GOPHER_PLUS: The requested operation can be made only against a "
            "Gopher+ server, or with a locator that specifies a Gopher+ operation."},
    {12137, "ERROR_GOPHER_ATTRIBUTE_NOT_FOUND: The requested attribute could not be located."},
    {12138, "ERROR_GOPHER_UNKNOWN_LOCATOR: The locator type is unknown."},
    {12150, "ERROR_HTTP_HEADER_NOT_FOUND: The requested header could not be located."},
    {12151, "ERROR_HTTP_DOWNLEVEL_SERVER: The server did not return any headers."},
    {12152, "ERROR_HTTP_INVALID_SERVER_RESPONSE: The server response could not be parsed."},
    {12153, "ERROR_HTTP_INVALID_HEADER: The supplied header is invalid."},
    {12154, "ERROR_HTTP_INVALID_QUERY_REQUEST: The request made to HttpQueryInfo is invalid."},
    {12155, "ERROR_HTTP_HEADER_ALREADY_EXISTS: The header could not be added because it already "
            "exists."},
    {12156, "ERROR_HTTP_REDIRECT_FAILED: The redirection failed because either the scheme "
            "changed (for example, HTTP to FTP) or all attempts made to redirect failed (default "
            "is five attempts)."},
    {12157, "ERROR_INTERNET_SECURITY_CHANNEL_ERROR: The application experienced an internal "
            "error loading the SSL libraries."},
    {12158, "ERROR_INTERNET_UNABLE_TO_CACHE_FILE: The function was unable to cache the file."},
    {12159, "ERROR_INTERNET_TCPIP_NOT_INSTALLED: The required protocol stack is not loaded and "
            "the application cannot start WinSock."},
    {12160, "ERROR_HTTP_NOT_REDIRECTED: The HTTP request was not redirected."},
    {12161, "ERROR_HTTP_COOKIE_NEEDS_CONFIRMATION: The HTTP cookie requires confirmation."},
    {12162, "ERROR_HTTP_COOKIE_DECLINED: The HTTP cookie was declined by the server."},
    {12163, "ERROR_INTERNET_DISCONNECTED: The Internet connection has been lost."},
    {12164, "ERROR_INTERNET_SERVER_UNREACHABLE: The Web site or server indicated is "
            "unreachable."},
    {12165, "ERROR_INTERNET_PROXY_SERVER_UNREACHABLE: The designated proxy server cannot be "
            "reached."},
    {12166, "ERROR_INTERNET_BAD_AUTO_PROXY_SCRIPT: There was an error in the automatic proxy "
            "configuration script."},
    {12167, "ERROR_INTERNET_UNABLE_TO_DOWNLOAD_SCRIPT: The automatic proxy configuration script "
            "could not be downloaded. The INTERNET_FLAG_MUST_CACHE_REQUEST flag was set."},
    {12168, "ERROR_HTTP_REDIRECT_NEEDS_CONFIRMATION: The redirection requires user "
            "confirmation."},
    {12169, "ERROR_INTERNET_SEC_INVALID_CERT: SSL certificate is invalid."},
    {12170, "ERROR_INTERNET_SEC_CERT_REVOKED: SSL certificate was revoked."},
    {12171, "ERROR_INTERNET_FAILED_DUETOSECURITYCHECK: The function failed due to a security "
            "check."},
    {12172, "ERROR_INTERNET_NOT_INITIALIZED: Initialization of the WinINet API has not occurred. "
            "Indicates that a higher-level function, such as InternetOpen, has not been called "
            "yet."},
    {12173, "ERROR_INTERNET_NEED_MSN_SSO_AUTH: Not used in this release."},
    {12174, "ERROR_INTERNET_LOGIN_FAILURE_DISPLAY_ENTITY_BODY: The MS-Logoff digest header has "
            "been returned from the Web site. This header specifically instructs the digest "
            "package to purge credentials for the associated realm. This error will only be "
            "returned if INTERNET_ERROR_MASK_LOGIN_FAILURE_DISPLAY_ENTITY_BODY has been set."},
    {12175, "ERROR_INTERNET_DECODING_FAILED: WinINet failed to perform content decoding on the "
            "response. For more information, see the MSDN 'Content Encoding' topic."},
};

// The system messages of the Win32 errors this port produces (see Win32FromErrno).
constexpr TextRow kWin32Messages[] = {
    {0, "The operation completed successfully.\r\n"},
    {1, "Incorrect function.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {4, "The system cannot open the file.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {8, "Not enough memory resources are available to process this command.\r\n"},
    {14, "Not enough memory resources are available to complete this operation.\r\n"},
    {17, "The system cannot move the file to a different disk drive.\r\n"},
    {19, "The media is write protected.\r\n"},
    {32, "The process cannot access the file because it is being used by another process.\r\n"},
    {33, "The process cannot access the file because another process has locked a portion of "
         "the file.\r\n"},
    {80, "The file exists.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {112, "There is not enough space on the disk.\r\n"},
    {122, "The data area passed to a system call is too small.\r\n"},
    {123, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {145, "The directory is not empty.\r\n"},
    {183, "Cannot create a file when that file already exists.\r\n"},
    {206, "The filename or extension is too long.\r\n"},
    {267, "The directory name is invalid.\r\n"},
    {995, "The I/O operation has been aborted because of either a thread exit or an application "
          "request.\r\n"},
    {1117, "The request could not be performed because of an I/O device error.\r\n"},
    {1168, "Element not found.\r\n"},
    {1223, "The operation was canceled by the user.\r\n"},
    {1460, "This operation returned because the timeout period expired.\r\n"},
};

// The lookup's own error when the system table has no message (ERROR_MR_MID_NOT_FOUND).
constexpr int kMessageNotFound = 317;

// The casts to int32_t make the keys negative, as an HRESULT argument is. 0x80004005 is stored as
// -2147467259, and the same value widened to 64 bits for FindText matches it; an unsigned key of
// 2147500037 never would.
constexpr TextRow kHResultMessages[] = {
    {static_cast<int32_t>(0x80004001), "Not implemented\r\n"},
    {static_cast<int32_t>(0x80004002), "No such interface supported\r\n"},
    {static_cast<int32_t>(0x80004003), "Invalid pointer\r\n"},
    {static_cast<int32_t>(0x80004004), "Operation aborted\r\n"},
    {static_cast<int32_t>(0x80004005), "Unspecified error\r\n"},
    {static_cast<int32_t>(0x8000FFFF), "Catastrophic failure\r\n"},
    {static_cast<int32_t>(0x80040154), "Class not registered\r\n"},
    {static_cast<int32_t>(0x800401F0), "CoInitialize has not been called.\r\n"},
};

// The messages found here end in a carriage return and line feed. ReturnCodeFromWin32Error keeps
// that ending, while ReturnCodeFromHResult strips it.
const char* Win32Message(int64_t error) {
  return FindText(kWin32Messages, std::size(kWin32Messages), error);
}

// The Win32 error that corresponds to a C library error; 0 when none does.
int Win32FromErrno(int error) {
  // Several C errors share one Win32 number, so the mapping can't be reversed: EACCES, EPERM and
  // EISDIR all become 5. Each number returned for a mapped error has a row in kWin32Messages; a
  // new case needs one too, or its text becomes the "can't get Win32 error text" fallback.
  switch (error) {
    case 0: return 0;
    case ENOENT: return 2;
    case EACCES:
    case EPERM:
    case EISDIR: return 5;
    case EBADF: return 6;
    case ENOMEM: return 8;
    case EXDEV: return 17;
    case EROFS: return 19;
    case EBUSY:
    case ETXTBSY: return 32;
    case EEXIST: return 80;
    case EINVAL: return 87;
    case ENOSPC: return 112;
    case ENOTEMPTY: return 145;
    case ENAMETOOLONG: return 206;
    case ENOTDIR: return 267;
    case ECANCELED: return 995;
    case EIO: return 1117;
    case ETIMEDOUT: return 1460;
    case ENOSYS: return 1;
    // An unmapped error gives -1, which keeps it apart from the 0 that stands for errno 0.
    // ReturnCodeFromLastError relies on this sign to decide whether to keep the C library's
    // number.
    default: return -1;
  }
}

// The text is copied into a std::string before the local buffer goes out of scope, because the
// pointer returned by strerror_r may point into that buffer.
std::string ErrnoText(int error) {
  char buffer[256];
  // The GNU form returns the text, which may or may not live in the buffer.
  return std::string(strerror_r(error, buffer, sizeof buffer));
}

// Here the number is part of the text, unlike in the WinINet table, so GetHttpStatusText returns a
// row unchanged. A new row must begin with its own status.
constexpr TextRow kHttpTexts[] = {
    {100, "100 Continue"},
    {101, "101 Switching Protocols"},
    {102, "102 Processing (WebDAV) (RFC 2518)"},
    {200, "200 OK"},
    {201, "201 Created"},
    {202, "202 Accepted"},
    {203, "203 Non-Authoritative Information"},
    {204, "204 No Content"},
    {205, "205 Reset Content"},
    {206, "206 Partial Content"},
    {207, "207 Multi-Status (WebDAV) (RFC 4918)"},
    {300, "300 Multiple Choices"},
    {301, "301 Moved Permanently"},
    {302, "302 Found"},
    {303, "303 See Other"},
    {304, "304 Not Modified"},
    {305, "305 Use Proxy"},
    {306, "306 Switch Proxy (obsolete http status code)"},
    {307, "307 Temporary Redirect"},
    {400, "400 Bad Request"},
    {401, "401 Unauthorized"},
    {402, "402 Payment Required"},
    {403, "403 Forbidden"},
    {404, "404 Not Found"},
    {405, "405 Method Not Allowed"},
    {406, "406 Not Acceptable"},
    {407, "407 Proxy Authentication Required"},
    {408, "408 Request Timeout"},
    {409, "409 Conflict"},
    {410, "410 Gone"},
    {411, "411 Length Required"},
    {412, "412 Precondition Failed"},
    {413, "413 Request Entity Too Large"},
    {414, "414 Request-URI Too Long"},
    {415, "415 Unsupported Media Type"},
    {416, "416 Requested Range Not Satisfiable"},
    {417, "417 Expectation Failed"},
    {418, "418 I'm a teapot"},
    {422, "422 Unprocessable Entity (WebDAV) (RFC 4918)"},
    {423, "423 Locked (WebDAV) (RFC 4918)"},
    {424, "424 Failed Dependency (WebDAV) (RFC 4918)"},
    {425, "425 Unordered Collection (RFC 3648)"},
    {426, "426 Upgrade Required (RFC 2817)"},
    {449, "449 Retry With"},
    {450, "450 Blocked by Windows Parental Controls"},
    {500, "500 Internal Server Error"},
    {501, "501 Not Implemented"},
    {502, "502 Bad Gateway"},
    {503, "503 Service Unavailable"},
    {504, "504 Gateway Timeout"},
    {505, "505 HTTP Version Not Supported"},
    {506, "506 Variant Also Negotiates (RFC 2295)"},
    {507, "507 Insufficient Storage (WebDAV) (RFC 4918)[4]"},
    {509, "509 Bandwidth Limit Exceeded (Apache bw/limited extension)"},
    {510, "510 Not Extended (RFC 2774)"},
};

// The keys are plain result codes. An extended code such as 266 is looked up whole, finds no row
// and ends up with an empty text in ReturnCodeFromSqliteResult.
constexpr TextRow kSqliteTexts[] = {
    {0, "Successful result"},
    {1, "SQL error or missing database"},
    {2, "Internal logic error in SQLite"},
    {3, "Access permission denied"},
    {4, "Callback routine requested an abort"},
    {5, "The database file is locked"},
    {6, "A table in the database is locked"},
    {7, "A malloc() failed"},
    {8, "Attempt to write a readonly database"},
    {9, "Operation terminated by sqlite3_interrupt()"},
    {10, "Some kind of disk I/O error occurred"},
    {11, "The database disk image is malformed"},
    {12, "NOT USED. Table or record not found"},
    {13, "Insertion failed because database is full"},
    {14, "Unable to open the database file"},
    {15, "NOT USED. Database lock protocol error"},
    {16, "Database is empty"},
    {17, "The database schema changed"},
    {18, "String or BLOB exceeds size limit"},
    {19, "Abort due to constraint violation"},
    {20, "Data type mismatch"},
    {21, "Library used incorrectly"},
    {22, "Uses OS features not supported on host"},
    {23, "Authorization denied"},
    {24, "Auxiliary database format error"},
    {25, "2nd parameter to sqlite3_bind out of range"},
    {26, "File opened that is not a database file"},
    {100, "sqlite3_step() has another row ready"},
    {101, "sqlite3_step() has finished executing"},
};

// Keyed by a string id rather than a number, so these rows can't go through FindText;
// ReturnCodeFromErrorId has its own loop.
struct ErrorIdRow {
  const char* id;
  const char* message;
};

// Ids are compared whole and with case, so "ad1102" matches nothing. The message of a matching row
// becomes both the error text and the detail.
constexpr ErrorIdRow kErrorIds[] = {
    {"AD1102", "Incorrect password. Please try again."},
    {"AD1002", "User authentication failure, please register again."},
    {"AD1308", "We do not have a credit card on file for you. Please update your information to "
               "continue."},
};

}  // namespace

// The factories fill members that have no public setter.
struct ReturnCodeAccess {
  // Replaces the derived code string with the service's own id and sets the two texts that go with
  // it.
  static void SetCloudTexts(ReturnCode& rc, const std::string& codeString,
                            const std::string& errorText, const std::string& detail) {
    // This has to come first. It appends the info suffix for the present code and clears the
    // pending flags; with the code string flag still set, GetCodeString would ignore the id stored
    // on the next line and go on returning the derived "CL" form.
    rc.MaterializeTexts();
    rc.codeString_ = codeString;
    rc.errorText_ = errorText;
    // Describe prefers the fixed text whenever it is set, so it is cleared to let the new
    // errorText_ show.
    rc.fixedErrorText_ = nullptr;
    rc.detail_ = detail;
  }
  // Gives write access to the stored code string. The pending texts are settled first so that a
  // value written through the reference is the one GetCodeString returns. The reference points
  // into rc and is valid only as long as rc is.
  static std::string& CodeString(ReturnCode& rc) {
    rc.MaterializeTexts();
    return rc.codeString_;
  }
  // Changes the code alone; the error flag and native code stay. Texts still pending would
  // afterwards be derived from the new code, while those already stored keep naming the old one.
  static void SetCode(ReturnCode& rc, int32_t code) { rc.code_ = code; }
  // Keeps the pointer and copies no characters, so the text must outlive rc and all copies of it.
  // String literals and the static tables meet this.
  static void SetFixedErrorText(ReturnCode& rc, const char* text) { rc.fixedErrorText_ = text; }
};

// The count may be null if the caller doesn't need it. The rows are static, so the pointer stays
// valid and must not be freed.
const ReturnCodeTableRow* GetReturnCodeTable(size_t* count) {
  if (count) *count = std::size(kCodeTable);
  return kCodeTable;
}

// ---- ReturnCode

namespace {
// Logged and shown texts name a source file without the folders of the machine that built it.
std::string SourceFileName(std::string path) {
  // Both separators are looked for, so a path from either kind of build machine is cut:
  // "src/net/Http.cpp" and "src\net\Http.cpp" both give "Http.cpp". A bare name is kept, and a
  // path that ends in a separator becomes empty, which makes Describe leave out the position.
  size_t slash = path.find_last_of("/\\");
  if (slash != std::string::npos) path.erase(0, slash + 1);
  return path;
}
}  // namespace

// An empty file and line -1 mean that the position is unknown, and Describe then leaves it out.
ReturnCode::ReturnCode(int32_t code) : ReturnCode(code, std::string(), -1) {}

// With no explicit flag, every code except OK counts as an error. Results that carry another code
// without being failures need the longer constructor.
ReturnCode::ReturnCode(int32_t code, std::string file, int64_t line)
    : file_(SourceFileName(std::move(file))),
      line_(line),
      code_(code),
      isError_(code != kReturnCode_OK) {
  FillCodeString();
}

// Takes the error flag from the caller instead of working it out from the code. SQLite's 100, for
// instance, arrives with the SQLite exception code and isError false.
ReturnCode::ReturnCode(int32_t code, int64_t nativeCode, bool isError, std::string errorText,
                       std::string infoText, std::string file, int64_t line)
    : file_(SourceFileName(std::move(file))),
      line_(line),
      errorText_(std::move(errorText)),
      infoText_(std::move(infoText)),
      code_(code),
      nativeCode_(nativeCode),
      isError_(isError) {
  FillCodeString();
}

// The description buffer isn't copied, as what() rebuilds it on each call. The other members are
// listed by hand, so a new member has to be added both here and in the assignment operator.
ReturnCode::ReturnCode(const ReturnCode& other)
    : std::exception(other),
      file_(other.file_),
      line_(other.line_),
      errorText_(other.errorText_),
      fixedErrorText_(other.fixedErrorText_),
      infoText_(other.infoText_),
      code_(other.code_),
      nativeCode_(other.nativeCode_),
      codeString_(other.codeString_),
      isError_(other.isError_),
      codeStringPending_(other.codeStringPending_),
      infoSuffixPending_(other.infoSuffixPending_),
      detail_(other.detail_) {
  // Usually this changes nothing, because the copied object has a code string or a pending flag.
  // It acts only if the source's code string was stored as empty, as happens with a cloud error
  // without an id: the copy then reports a "CL" code string again and gains a further info suffix.
  FillCodeString();
}

// Takes over the texts and pending flags exactly as they stand and doesn't call FillCodeString, so
// an emptied code string stays empty here, unlike in a copy-constructed object.
ReturnCode& ReturnCode::operator=(const ReturnCode& other) {
  if (this == &other) return *this;
  std::exception::operator=(other);
  file_ = other.file_;
  line_ = other.line_;
  errorText_ = other.errorText_;
  fixedErrorText_ = other.fixedErrorText_;
  infoText_ = other.infoText_;
  code_ = other.code_;
  nativeCode_ = other.nativeCode_;
  codeString_ = other.codeString_;
  isError_ = other.isError_;
  codeStringPending_ = other.codeStringPending_;
  infoSuffixPending_ = other.infoSuffixPending_;
  detail_ = other.detail_;
  // Assigning to the buffer can invalidate a pointer that what() returned earlier for this object.
  descriptionBuffer_ = other.descriptionBuffer_;
  return *this;
}

ReturnCode::~ReturnCode() = default;

namespace {
// Gives for example "kReturnCode_NotFoundException (1005)", or "*** UNKNOWN ERROR *** (1026)" for
// a code whose name isn't logged. It has no leading space, so an info text that should stand apart
// from it must end with its own separator.
std::string InfoSuffix(int32_t code) {
  std::string suffix = ReturnCodeToConstantName(code);
  suffix += " (";
  suffix += std::to_string(code);
  suffix += ")";
  return suffix;
}
}  // namespace

// Called at the end of the constructors, it formats nothing for a new object and only sets the two
// flags, so the texts follow whatever code_ holds when they are first read or stored.
void ReturnCode::FillCodeString() {
  // Without this test a second run would mark a supplied code string as pending, and the getter
  // would then hide it behind the derived one.
  if (!codeString_.empty() || codeStringPending_) return;
  // A copy of an object whose code string was emptied derives its texts once more.
  if (infoSuffixPending_) infoText_ += InfoSuffix(code_);
  codeStringPending_ = true;
  infoSuffixPending_ = true;
}

// Writes the derived texts into the members, after which they no longer follow code_. Code 1005
// gives "CL1005", and a short code such as 7 is padded to "CL0007".
void ReturnCode::MaterializeTexts() {
  if (codeStringPending_) codeString_ = TMRVU_FormatString("CL%04d", code_);
  if (infoSuffixPending_) infoText_ += InfoSuffix(code_);
  // Clearing the flags makes a repeated call harmless; otherwise each call would append the suffix
  // once more. SetCloudTexts followed by CodeString does call this twice on the same object.
  codeStringPending_ = false;
  infoSuffixPending_ = false;
}

// Formats a pending code string on every call without storing it, so reading doesn't alter the
// object and a later SetCode would still show.
std::string ReturnCode::GetCodeString() const {
  return codeStringPending_ ? TMRVU_FormatString("CL%04d", code_) : codeString_;
}

// Adds the suffix to a temporary copy while it is pending. Once it has been stored, infoText_
// already contains it and is returned as it is.
std::string ReturnCode::GetInfoText() const {
  return infoSuffixPending_ ? infoText_ + InfoSuffix(code_) : infoText_;
}

// These names are for display and differ from those ReturnCodeToConstantName gives: 1026 is
// "MiniZip Exception" here but unknown there. The switch comes first because its names aren't
// simply a table name without the usual prefix; code 1000, for example, must give "OK".
std::string ReturnCode::GetName() const {
  switch (code_) {
    case 1000: return "OK";
    case 1026: return "MiniZip Exception";
    case 1028: return "SQLiteException";
    case 1043: return "NoTextSelected";
    case 1044: return "kReturnCode_SampleProductNotSupported";
    case 2000: return "UNEXPECTED";
    case 2001: return "SERVER ERROR";
    case 2106: return "SchoolNotSet";
    default: break;
  }
  // The ranges skip 1002 and 1010, which have no row. For every code let through TableName finds a
  // name that begins with kPrefix, and the pointer arithmetic below depends on both facts.
  if (code_ == 1001 || (code_ >= 1003 && code_ <= 1009) || (code_ >= 1011 && code_ <= 1025)) {
    const char* name = TableName(code_);
    static constexpr char kPrefix[] = "kReturnCode_";
    // sizeof counts the terminating zero, so the offset is 13 - 1 = 12 characters, and
    // "kReturnCode_NotFoundException" becomes "NotFoundException".
    return std::string(name + sizeof kPrefix - 1);
  }
  return "Unknown error code";
}

// Builds for example "Http.cpp:42 ; (1005) NotFoundException ; CL1005; some text". Without a
// position the result begins with "; ", so the number of separators before the error text is the
// same in both forms. The native code, error flag and info text are not included.
std::string ReturnCode::Describe() const {
  std::string out;
  if (line_ > 0 && !file_.empty())
    out = TMRVU_FormatString("%s:%lld ", file_.c_str(), static_cast<long long>(line_));
  out += "; ";
  out += TMRVU_FormatString("(%d) %s ", code_, GetName().c_str());
  out += "; ";
  out += GetCodeString();
  out += "; ";
  // A fixed text wins even if it is empty, because only the pointer is tested.
  // ReturnCodeFromSqliteResult stores "" in this way for a result it has no text for.
  if (fixedErrorText_) {
    out += fixedErrorText_;
  } else {
    out += errorText_;
  }
  return out;
}

// The returned pointer refers to a buffer inside the object and holds only until the next what()
// call, an assignment or the object's destruction. The buffer is rewritten although the method is
// const, so two threads must not call this on one object at the same time.
const char* ReturnCode::what() const noexcept {
  try {
    descriptionBuffer_ = Describe();
  } catch (...) {
    // Describe allocates memory and may throw. An exception leaving a noexcept function would end
    // the process, so a literal that needs no allocation is returned instead.
    return "ReturnCode";
  }
  return descriptionBuffer_.c_str();
}

// Uses Describe directly, so a pointer obtained earlier from what() stays valid. This is also
// where the info text appears, which what() leaves out.
void ReturnCode::Log(const char* category, int level) const {
  std::string message = "ReturnCode - err:[" + Describe() + "] info:[" + GetInfoText() + "]";
  // Keeps the low 32 bits of the line number. An unknown line of -1 becomes 0xFFFFFFFF as unsigned
  // and is -1 again as an int.
  int line = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(line_)));
  // The message goes in as an argument to "%s" and not as the format, so a percent sign in a
  // server's text or a file name isn't read as a conversion.
  TMUtil::Log(category, level, file_.c_str(), line, "ReturnCode::Log", "%s", message.c_str());
}

// ---- Names and texts

const char* ReturnCodeToConstantName(int32_t code) {
  // The result is never null, so callers can put it straight into a string. A code such as 1029
  // gives the fallback although kCodeTable has a name for it.
  if (HasLogConstantName(code)) return TableName(code);
  return "*** UNKNOWN ERROR ***";
}

// A missing number gives an empty string and not null, which lets the result go directly to a "%s"
// conversion.
const char* GetWinInetErrorText(int64_t error) {
  const char* text = FindText(kWinInetTexts, std::size(kWinInetTexts), error);
  return text ? text : "";
}

// A status without a row keeps its number in the text: 308 gives "308 ***Unknown HTTP status code
// ***".
std::string GetHttpStatusText(int64_t status) {
  const char* text = FindText(kHttpTexts, std::size(kHttpTexts), status);
  if (text) return text;
  return TMRVU_FormatString("%lld ***Unknown HTTP status code ***", static_cast<long long>(status));
}

// ---- Factories

ReturnCode ReturnCodeFromWin32Error(int64_t error, int32_t code, const std::string& file,
                                    int64_t line) {
  std::string text;
  // WinINet numbers are sorted out before the system table is tried. For 12007 the text is "12007
  // " followed by the table's text, and for a hole such as 12035 only the number and a space
  // remain.
  if (error >= 12001 && error <= 12174) {
    text = TMRVU_FormatString("%lld %s", static_cast<long long>(error), GetWinInetErrorText(error));
    // This one number overrides the code the caller asked for, so callers can tell a certificate
    // date problem from other connection failures.
    if (error == 12037) code = kReturnCode_AuthenticationDateOrCertificateDateError;
  } else if (const char* message = Win32Message(error)) {
    text = message;
  } else {
    // Stands in for a system message when neither table applies, as in "can't get Win32 error text
    // for 1234 due to 317".
    text = TMRVU_FormatString("can't get Win32 error text for %lld due to %d",
                              static_cast<long long>(error), kMessageNotFound);
  }
  // The error flag is set whatever the number is. Even error 0, with its text about successful
  // completion, yields an object that counts as a failure, so call this only once something has
  // failed.
  return ReturnCode(code, error, true, std::move(text), std::string(), file, line);
}

ReturnCode ReturnCodeFromLastError(int32_t code, const std::string& file, int64_t line) {
  // errno is read before anything else here, because later library calls may overwrite it. For the
  // same reason the caller should come here directly after the call that failed.
  int error = errno;
  int win32 = Win32FromErrno(error);
  // The native code becomes the Win32 number and no longer the errno value: EACCES is reported as
  // 5 with "Access is denied."
  if (win32 >= 0) return ReturnCodeFromWin32Error(win32, code, file, line);
  // No Win32 counterpart: keep the C library's own number and text.
  return ReturnCode(code, error, true, ErrnoText(error), std::string(), file, line);
}

ReturnCode ReturnCodeFromHResult(int32_t hresult, int32_t code, const std::string& file,
                                 int64_t line) {
  // The tests below compare bit patterns above 0x7FFFFFFF, which are negative as int32_t, so they
  // work on an unsigned copy. The signed value is kept for the table lookup and the error flag.
  const uint32_t bits = static_cast<uint32_t>(hresult);
  const char* message = nullptr;
  // Values up to 0xFFFF are taken as bare Win32 errors. Those of the form 0x8007xxxx wrap one in
  // their low 16 bits, so 0x80070005 gives error 5, "Access is denied." The rest are looked up
  // whole in the HRESULT table.
  if (bits <= 0xFFFF)
    message = Win32Message(bits);
  else if ((bits & 0xFFFF0000u) == 0x80070000u)
    message = Win32Message(bits & 0xFFFF);
  else
    message = FindText(kHResultMessages, std::size(kHResultMessages), hresult);
  std::string text;
  if (message) {
    text = message;
    // The line feed is last, so it has to go first; testing for the carriage return before it
    // would find nothing to remove.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  } else {
    // 0x80040200 is the base of the dispatch range: 0x80040205 gives "IDispatch error #5". The
    // base itself gives 0, the same as a value outside the range, and so is shown as "Unknown
    // error 0x80040200".
    unsigned dispatchCode = (bits >= 0x80040200u && bits <= 0x8004FFFFu) ? bits - 0x80040200u : 0;
    if (dispatchCode != 0)
      text = TMRVU_FormatString("IDispatch error #%u", dispatchCode);
    else
      text = TMRVU_FormatString("Unknown error 0x%0X", bits);
  }
  // An HRESULT signals failure by its top bit, so only negative values set the error flag. A bare
  // Win32 number such as 2 gets its message but doesn't count as an error.
  return ReturnCode(code, hresult, hresult < 0, std::move(text), std::string(), file, line);
}

// Keeps the C library's number and text, with no translation to Win32. Error 0 clears the error
// flag, but the object still carries the code the caller passed in.
ReturnCode ReturnCodeFromErrno(int error, int32_t code, const std::string& file, int64_t line) {
  return ReturnCode(code, error, error != 0, ErrnoText(error), std::string(), file, line);
}

// The code is the MiniZip exception for every status, even 0, so callers must look at the error
// flag, not the code, to see whether the operation succeeded.
ReturnCode ReturnCodeFromMiniZipStatus(int status, const std::string& file, int64_t line) {
  const char* text = nullptr;
  switch (status) {
    case 0: text = "ok"; break;
    case -100: text = "End of File"; break;
    case -102: text = "Parameter error"; break;
    case -103: text = "Bad Zip File"; break;
    case -104: text = "Internal Error"; break;
    case -105: text = "CRC error"; break;
    case -1: {
      // A C library error inside the zip library; it stays a failure even when errno was
      // left at 0.
      int error = errno;
      // The number was copied once from errno, so the native code and the text describe the same
      // error even if building the strings changes errno.
      return ReturnCode(kReturnCode_MiniZipException, error, true, ErrnoText(error), std::string(),
                        file, line);
    }
    default: break;
  }
  // A status without a case keeps its number, as in "-101 ***Unknown MiniZip status code ***".
  std::string message = text ? std::string(text)
                             : TMRVU_FormatString("%d ***Unknown MiniZip status code ***", status);
  return ReturnCode(kReturnCode_MiniZipException, status, status != 0, std::move(message),
                    std::string(), file, line);
}

ReturnCode ReturnCodeFromHttpStatus(int64_t status, const std::string& file, int64_t line) {
  int32_t code;
  // Only the hundreds decide the code, so an unlisted status such as 599 is still a server error.
  // Anything outside 100 to 699, for example 0 when there was no response, becomes the unexpected
  // web service error.
  if (status >= 100 && status <= 199)
    code = kReturnCode_HTTP1xxSuccess;
  else if (status >= 200 && status <= 299)
    code = kReturnCode_HTTP2xxSuccess;
  else if (status >= 300 && status <= 399)
    code = kReturnCode_HTTP3xxClientErrorException;
  else if (status >= 400 && status <= 499)
    code = kReturnCode_HTTP4xxClientErrorException;
  else if (status >= 500 && status <= 599)
    code = kReturnCode_HTTP5xxServerErrorException;
  else if (status >= 600 && status <= 699)
    code = kReturnCode_HTTP6xxServerErrorException;
  else
    code = kWebserviceError_UNEXPECTED;
  // Redirects count as errors too: 304 gives isError true with the 3xx code. Only 100 to 299
  // passes as success.
  bool isError = !(status >= 100 && status <= 299);
  return ReturnCode(code, status, isError, GetHttpStatusText(status), std::string(), file, line);
}

ReturnCode ReturnCodeFromSqliteResult(int result, const std::string& infoText,
                                      const std::string& file, int64_t line) {
  // The text is a pointer into the static table or null, and null is replaced by an empty literal
  // further down.
  const char* text = FindText(kSqliteTexts, std::size(kSqliteTexts), result);
  // Results 100 (a row is ready) and 101 (finished) are normal outcomes of a step. They get the
  // SQLite exception code but no error flag, so code that steps through rows must test the flag.
  int32_t code = result == 0 ? kReturnCode_OK : kReturnCode_SQLiteException;
  bool isError = !(result == 0 || result == 100 || result == 101);
  ReturnCode rc(code, result, isError, std::string(), infoText, file, line);
  // Set after construction because no constructor takes a fixed text. The pointer goes to static
  // storage, so it stays valid in every copy of rc, and errorText_ is left empty.
  ReturnCodeAccess::SetFixedErrorText(rc, text ? text : "");
  return rc;
}

// An unknown id isn't kept anywhere: the result is then a plain generic error with an empty text
// and the derived code string "CL1009".
ReturnCode ReturnCodeFromErrorId(const std::string& id, const std::string& file, int64_t line) {
  ReturnCode rc(kReturnCode_GenericErrorException, 0, true, std::string(), std::string(), file,
                line);
  for (const auto& row : kErrorIds) {
    if (id == row.id) {
      // The id replaces the derived code string, but the numeric code remains the generic one, so
      // only the code string tells one id from another.
      ReturnCodeAccess::SetCloudTexts(rc, id, row.message, row.message);
      break;
    }
  }
  return rc;
}

ReturnCode GetReturnCodeFromCloudError(const CloudErrorFields& error, const std::string& infoText,
                                       int32_t code, const std::string& file, int64_t line) {
  // The given code is used unless the id turns out to be AD1142. The service's error has no
  // numeric native code, so 0 is passed.
  ReturnCode rc(code, 0, true, std::string(), infoText, file, line);
  // From here on the info text holds the suffix for the code passed in, and a later change of code
  // doesn't alter it.
  ReturnCodeAccess::SetCloudTexts(rc, error.errorCode, error.errorText, error.errorDesc);
  // This is a reference into rc, so assigning to it below changes the result itself.
  std::string& codeString = ReturnCodeAccess::CodeString(rc);

  if (error.errorCode == "BS0003") {
    // The generic id hides the real one inside the message text.
    for (const char* prefix : {"AB", "AD"}) {
      // "AB" is tried before "AD", and only the last occurrence of each is looked at. In "DATABASE
      // error AD1142" the "AB" is followed by "ASE", which is no number, so the loop goes on to
      // "AD" and finds AD1142.
      size_t at = error.errorText.rfind(prefix);
      if (at == std::string::npos) continue;
      int number = 0;
      // Reads at most four characters after the prefix, and the result is padded back to four
      // digits, so "AD7" gives "AD0007". If the text ends right after the prefix, sscanf returns
      // EOF and not 1, and the id BS0003 stays in place.
      if (std::sscanf(error.errorText.c_str() + at + 2, "%04d", &number) == 1) {
        codeString = TMRVU_FormatString("%s%04d", prefix, number);
        break;
      }
    }
  }

  // Tested after the search above, so an AD1142 hidden in a BS0003 message is caught as well. It
  // is reported as an illegal argument and returned without a log line, and its info text still
  // names the code passed in.
  if (codeString == "AD1142") {
    ReturnCodeAccess::SetCode(rc, kReturnCode_IllegalArgumentException);
    return rc;
  }
  // Puts the id in front of the stored info text, which already ends with the suffix. This must
  // happen before Log, which writes the info text, so that the log line shows the id found in the
  // message.
  rc.SetInfoText("UNKNOWN Cloud error \"" + codeString + "\" ." + rc.GetInfoText());
  rc.Log("GetReturnCodeFromCloudError", TMUtil::kLogError);
  return rc;
}
