/*
 * Publishes a fixed table of named result numbers to scripts as an object with read-only
 * properties. MakeObject walks the table and sets one property per row, while Table lends the same
 * rows to native callers, so both views come from a single list. The JavaScriptCore class is made
 * on first use and then shared by later objects.
 */
#include "scriptservices/JSReturnCodes.h"

#include <iterator>

#include "scriptbridge/JSBinding.h"
#include "scriptbridge/PageObjects.h"

namespace {

// The values have gaps, so a row's index says nothing about its number: row 1 is 1001, but row 2
// is 1003. Look codes up by name or value, not by offset.
const JSNumericConstant kCodes[] = {
    {"kReturnCode_OK", 1000},
    {"kReturnCode_ConnectionException", 1001},
    {"kReturnCode_AlreadyRegisteredException", 1003},
    {"kReturnCode_NotRegisteredException", 1004},
    {"kReturnCode_NotFoundException", 1005},
    {"kReturnCode_WebserviceException", 1006},
    {"kReturnCode_IllegalArgumentException", 1007},
    {"kReturnCode_DataStoreException", 1008},
    {"kReturnCode_GenericErrorException", 1009},
    {"kReturnCode_PendingOperationException", 1011},
    {"kReturnCode_XMLParserException", 1012},
    {"kReturnCode_FilesExistsException", 1013},
    {"kReturnCode_HTTP3xxClientErrorException", 1014},
    {"kReturnCode_HTTP4xxClientErrorException", 1015},
    {"kReturnCode_HTTP5xxServerErrorException", 1016},
    {"kReturnCode_NetworkException", 1017},
    {"kReturnCode_FileTypeNotSupported", 1018},
    {"kReturnCode_HTTP6xxServerErrorException", 1019},
    {"kReturnCode_GenericErrorExceptionPleaseRetry", 1020},
    {"kReturnCode_DownloadCanceled", 1021},
    {"kReturnCode_GenericWin32Exception", 1022},
    {"kReturnCode_GenericStdCError", 1023},
    {"kReturnCode_HTTP1xxSuccess", 1024},
    {"kReturnCode_HTTP2xxSuccess", 1025},
    {"kReturnCode_MiniZipException", 1026},
    {"kReturnCode_UnknownCrypto", 1027},
    {"kReturnCode_SQLiteException", 1028},
    {"kReturnCode_InvalidPassword", 1029},
    {"kReturnCode_HTTPRangeNotSupported", 1030},
    {"kReturnCode_CorruptedDatabase", 1031},
    {"kReturnCode_AuthenticationDateOrCertificateDateError", 1033},
    {"kReturnCode_DuplicateExists", 1034},
    {"kReturnCode_PasswordRequired", 1036},
    {"kReturnCode_NoHTTPCookies", 1038},
    {"kReturnCode_UserCancel", 1039},
    {"kReturnCode_NetworkTimeoutException", 1040},
    {"kReturnCode_ErrorCopyingFile", 1041},
    {"kReturnCode_NotInitialized", 1042},
    {"kReturnCode_NoTextSelected", 1043},
    {"kReturnCode_SampleProductNotSupported", 1044},
    {"kWebserviceError_UNEXPECTED", 2000},
    {"kWebserviceError_SERVER_ERROR", 2001},
    {"kWebserviceError_AdobePackagePagemapUnreadable", 2105},
    {"kWebserviceError_SchoolNotSet", 2106},
    {"kWebserviceError_AdobeBadDocument", 2114},
    {"kWebserviceError_AdobeDocumentOpenError", 2160},
    {"kCloudError_GENERIC_ERROR", 3000},
};

}  // namespace

JSClassRef JSReturnCodes::GetClass() {
  static JSClassRef jsClass = JSMakePageClass({.name = "ReturnCodes"});
  return jsClass;
}

std::string JSReturnCodes::GetPropertyName() { return JSPropertyNameOf(GetClassName()); }

const JSNumericConstant* JSReturnCodes::Table(size_t* count) {
  // The count is optional and comes from the array itself, so adding a row needs no second edit.
  if (count) *count = std::size(kCodes);
  return kCodes;
}

JSObjectRef JSReturnCodes::MakeObject(JSContextRef context) {
  if (!context) return nullptr;
  JSObjectRef object = JSObjectMake(context, GetClass(), nullptr);
  if (!object) return nullptr;
  // Protected before the properties go in, so a collection during the loop can't take the object.
  // Nothing here lifts the protection, and a further call makes and protects a separate object.
  JSValueProtect(context, object);
  for (const JSNumericConstant& row : kCodes) {
    JSSetProperty(context, object, row.name,
                  JSValueMakeNumber(context, static_cast<double>(row.value)), kJSAttrReadOnly);
  }
  return object;
}
