// The short-link and service-time commands, the log upload and the product-data page.
#include <fstream>
#include <sstream>

#include "cloud/Client.h"
#include "cloud/WireMessage.h"
#include "cloud/external/accounts/Account.pb.h"
#include "cloud/external/community/TMTinyUrl.pb.h"
#include "foundation/Log.h"

// Being a macro, it records the file and line of the place that logs. The op argument must be a
// string literal, since it is joined to the class prefix at compile time, and a format string has
// to follow it.
#define CLIENT_LOG(channel, level, op, ...) \
  ::TMUtil::Log((channel), (level), __FILE__, __LINE__, "TMClient::Client::" op, __VA_ARGS__)

namespace TMClient {

namespace {

// DownloadProductInfo finds the %s and replaces it as text; no printf-style call expands it. Only
// the first %s is filled, and without one the find would return npos and the replace would throw.
constexpr const char* kProductPagePath =
    "/communityportal/ServiceRequest.aspx?page=Product&uiAction=GetProductData&pt=BK&ean=%s"
    "&tmOutput=2&schema=1";

// Everything but the unreserved characters is percent-escaped, so an EAN cannot add or change
// query parameters.
std::string EscapeQueryValue(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: where plain char is signed, bytes above 0x7F would be negative and
  // index outside kHex. An ampersand, 0x26, becomes %26, and the two UTF-8 bytes C3 A9 become
  // %C3%A9.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Sends the link as one SendToCloud command and takes the short form from the reply payload.
// shortLink is assigned only in the last step, so after an error return it still holds the
// caller's value.
ReturnCode Client::CreateTMTinyURL(const std::string& link, std::string& shortLink) {
  if (link.empty()) {
    CLIENT_LOG("Client", TMUtil::kLogError, "CreateTMTinyURL", "URL not specified.");
    return ReturnCode(kReturnCode_IllegalArgumentException);
  }
  community::CreateTMTinyUrlRequestV1 request;
  request.set_link(link);
  CLIENT_LOG("Client", TMUtil::kLogDebug, "CreateTMTinyURL",
             "sending CreateTMTinyUrl request to server, CreateTMTinyUrlRequestV1:\n%s",
             MaskedTextForm(request).c_str());
  std::string payload;
  CallbackBase plain;
  ReturnCode rc = SendToCloud("CreateTMTinyUrl", 1, SerializeWireMessage(request), payload, false,
                              false, plain);
  if (rc.IsError()) {
    CLIENT_LOG("Client", TMUtil::kLogError, "CreateTMTinyURL",
               "Failed to send CreateTMTinyUrl to the server.");
    return rc;
  }
  // An exchange can succeed and still leave the payload empty; that is reported as not found
  // instead of being parsed into a reply with default fields.
  if (payload.empty()) {
    CLIENT_LOG("Client", TMUtil::kLogError, "CreateTMTinyURL",
               "Failed to recieve a response from CreateTMTinyUrl");
    return ReturnCode(kReturnCode_NotFoundException);
  }
  community::CreateTMTinyUrlResponseV1 reply;
  ParseWireMessage(payload, &reply);
  CLIENT_LOG("Client", TMUtil::kLogDebug, "CreateTMTinyURL",
             "received CreateTMTinyUrlResponseV1:\n%s", MaskedTextForm(reply).c_str());
  shortLink = reply.tinyurl();
  return ReturnCode(kReturnCode_OK);
}

// Takes the same path as CreateTMTinyURL, with a request on which no field is set. Both outputs
// come from one reply, so the number and the text belong to the same answer, and neither is
// touched on an error return.
ReturnCode Client::GetUTCTime(int64_t& time, std::string& timeText) {
  account::GetUTCTimeRequestV1 request;
  CLIENT_LOG("Client", TMUtil::kLogDebug, "GetUTCTime",
             "sending GetUTCTime request to server, GetUTCTimeRequestV1:\n%s",
             MaskedTextForm(request).c_str());
  std::string payload;
  CallbackBase plain;
  ReturnCode rc =
      SendToCloud("GetUTCTime", 1, SerializeWireMessage(request), payload, false, false, plain);
  if (rc.IsError()) {
    CLIENT_LOG("Client", TMUtil::kLogError, "GetUTCTime",
               "Failed to send GetUTCTime to the server.");
    return rc;
  }
  if (payload.empty()) {
    CLIENT_LOG("Client", TMUtil::kLogError, "GetUTCTime",
               "Didn't receive anything from the server!");
    return ReturnCode(kReturnCode_NotFoundException, TM_RC_HERE);
  }
  account::GetUTCTimeResponseV1 reply;
  ParseWireMessage(payload, &reply);
  CLIENT_LOG("Client", TMUtil::kLogDebug, "GetUTCTime", "received GetUTCTimeResponseV1:\n%s",
             MaskedTextForm(reply).c_str());
  time = reply.lngutctime();
  timeText = reply.strutctime();
  return ReturnCode(kReturnCode_OK);
}

// Makes two posts to the same address: the knock, then, only if that succeeded, the upload with
// logText as the last argument. Local user information is optional here, but a missing proxy ends
// the call before anything is sent.
ReturnCode Client::LogToCloud(const std::string& logText) {
  PropertyMap info;
  ReturnCode infoRc = account_ ? account_->GetLocalUserInfo(info)
                               : ReturnCode(kReturnCode_NotRegisteredException, TM_RC_HERE);
  if (infoRc.IsError()) {
    CLIENT_LOG("Client", TMUtil::kLogWarn, "LogToCloud", "can't get localuserinfo, continuing");
    // A failed read may have left some entries behind, so the map is reset and no half-filled
    // device data goes into the posts.
    info = PropertyMap();
  }
  // Reading through a const reference selects the const operator[], so the lookups below cannot go
  // through a modifying overload.
  const PropertyMap& stored = info;
  Proxy* proxy = GetProxy();
  if (!proxy) return ReturnCode(kReturnCode_NotRegisteredException, TM_RC_HERE);

  // The upload goes to the service of the environment in use: the device token must not reach
  // another environment's host.
  const std::string url = settings_.ServiceBase(params_.environment) + kUploadPath;
  ParamMap knock{{"HDR_DEVICE_ID", stored["deviceId"]},
                 {"HDR_DEVICE_TOKEN", stored["deviceAuthToken"]},
                 {"HDR_TYPE", "LOG"},
                 {"HDR_BUILD_INFO", stored["appVersion"]},
                 {"COUNT", "1"}};
  std::ostringstream response;
  CallbackBase knockCallback;
  ReturnCode rc = proxy->post(url, "", knock, response, knockCallback, "");
  if (rc.IsError()) {
    CLIENT_LOG("Client", TMUtil::kLogError, "LogToCloud", "knock failed");
    return rc;
  }
  ParamMap upload{{"HDR_DEVICE_ID", stored["deviceId"]},
                  {"HDR_BUILD_INFO", stored["appVersion"]},
                  {"TOKEN", ""}};
  CallbackBase uploadCallback;
  return proxy->post(url, "", upload, response, uploadCallback, logText);
}

// Checks the network state first, then fetches the page, and only then opens the file. A refused
// or failed download therefore leaves an earlier kProductInfoFile as it was; once the file is
// open, its old content is gone even if the writing fails.
ReturnCode Client::DownloadProductInfo(const std::string& ean) {
  if (!IsNetworkEnabled()) {
    CLIENT_LOG("Sync", TMUtil::kLogInfo, "DownloadProductInfo",
               "download not started due to NetworkStopEvent being set");
    ReturnCode rc(kReturnCode_DownloadCanceled, TM_RC_HERE);
    rc.SetInfoText("NetworkStopEvent was set");
    return rc;
  }
  std::string pathAndQuery = kProductPagePath;
  // The 2 is the length of the %s marker. An ean of "97 8" turns the parameter into ean=97%208; as
  // this is a plain text replacement, the percent signs of the escaped value are not read as
  // format specifiers.
  pathAndQuery.replace(pathAndQuery.find("%s"), 2, EscapeQueryValue(ean));
  const std::string url = "http://" + settings_.portalHost + pathAndQuery;

  Proxy* proxy = GetProxy();
  if (!proxy) {
    ReturnCode rc(kReturnCode_NotRegisteredException, TM_RC_HERE);
    rc.SetInfoText("can't get proxy");
    rc.Log("Sync", TMUtil::kLogError);
    return rc;
  }
  std::ostringstream response;
  CallbackBase plain;
  ReturnCode rc = proxy->post(url, settings_.portalHost, {}, response, plain, "");
  if (rc.IsError()) {
    CLIENT_LOG("Sync", TMUtil::kLogError, "DownloadProductInfo", "can't contact server, err: %s",
               rc.Describe().c_str());
    return rc;
  }
  // The answer is kept byte for byte (no line-end translation).
  std::ofstream file(kProductInfoFile, std::ios::binary | std::ios::trunc);
  if (!file) {
    ReturnCode fail(kReturnCode_GenericStdCError, TM_RC_HERE);
    fail.SetInfoText(std::string("can't write to response-xml file [") + kProductInfoFile + "]");
    fail.Log("Sync", TMUtil::kLogError);
    return fail;
  }
  const std::string answer = response.str();
  file.write(answer.data(), static_cast<std::streamsize>(answer.size()));
  file.close();
  // Buffered bytes may reach the file only during close, so the stream is tested after it; a
  // failed write and a failed final flush both end up here.
  if (!file) {
    ReturnCode fail(kReturnCode_GenericStdCError, TM_RC_HERE);
    fail.SetInfoText(std::string("can't write to response-xml file [") + kProductInfoFile + "]");
    fail.Log("Sync", TMUtil::kLogError);
    return fail;
  }
  return ReturnCode(kReturnCode_OK, TM_RC_HERE);
}

}  // namespace TMClient
