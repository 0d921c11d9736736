/*
 * Fetches the content file of an owned book and records where it lies. The cloud command
 * GetUrlsAndLicense turns the item's deliveryId into a download address, the proxy transfers the
 * file, and the file is then moved to a name that ends in the address's extension. AssetPath is
 * set and committed only after that move, so the store does not name a file that is not yet in
 * place. Each failure is put into one result object tied to the caller's callback before the
 * method returns.
 */
#include "cloudops/ProductDownload.h"

#include <cstdlib>
#include <sstream>

#include "cloud/Client.h"
#include "cloud/WireMessage.h"
#include "cloud/external/accounts/Purchase.pb.h"
#include "cloudops/Product.h"
#include "cloudops/Products.h"
#include "cloudops/ReturnCodeAutoCallback.h"
#include "foundation/Log.h"
#include "port/File.h"
#include "port/Text.h"

namespace TMClient {

namespace {

constexpr const char* kChannel = "Client";

// Takes the code by value, so the caller's copy keeps its own text. Callers that want the earlier
// text kept join it into info themselves, as the GetUrlsAndLicense failure does.
ReturnCode Failure(ReturnCode rc, const std::string& info) {
  rc.SetInfoText(info);
  rc.Log(kChannel, TMUtil::kLogError);
  return rc;
}

// Texts from the service become header values: no control bytes, so no line of their own.
std::string HeaderValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would be negative and
    // be dropped as control bytes. "a\r\nb" becomes "ab".
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) out += c;
  }
  return out;
}

}  // namespace

std::string UrlHost(const std::string& url) {
  const std::string lower = TMRVU_ToLowerUtf8(url);
  size_t start;
  if (lower.rfind("https://", 0) == 0) {
    start = 8;
  } else if (lower.rfind("http://", 0) == 0) {
    start = 7;
  } else {
    return "";
  }
  // The authority ends at the first slash, question mark or hash, so an @ later in the path or
  // query is not taken for the end of credentials.
  size_t end = url.find_first_of("/?#", start);
  std::string authority = TMRVU_ToLowerUtf8(
      url.substr(start, end == std::string::npos ? std::string::npos : end - start));
  // Credentials in the address are not part of the host.
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  return authority;
}

std::string ContentFileExtension(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  size_t scheme = path.find("://");
  if (scheme != std::string::npos) {
    size_t slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? std::string() : path.substr(slash);
  }
  // Only the last segment counts: "/v1.2/book" yields ".epub" despite the dot in the folder, and
  // "/book.tar.gz" yields ".gz".
  size_t slash = path.rfind('/');
  std::string segment = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = segment.rfind('.');
  return dot == std::string::npos ? std::string(".epub") : segment.substr(dot);
}

ReturnCode Product::Download(ProductDownloadInfo& info, CallbackBase& callback) const {
  // Declared before the other locals and so destroyed after them, including the Librarian lock
  // taken near the end.
  ReturnCodeAutoCallback result(&callback);
  Client* client = Client::GetInstance();

  if (!client->IsNetworkEnabled()) {
    TM_LOG(kChannel, TMUtil::kLogInfo, "download not started due to NetworkStopEvent being set");
    ReturnCode rc(kReturnCode_DownloadCanceled, TM_RC_HERE);
    rc.SetInfoText("NetworkStopEvent was set");
    result = rc;
    return result;
  }
  Proxy* proxy = ProxyHolder::GetInstance()->GetProxy();
  if (!proxy) {
    result = Failure(ReturnCode(kReturnCode_NotRegisteredException, TM_RC_HERE), "No proxy set");
    return result;
  }
  DownloadRequest& request = info.request;
  // One of the two names is enough. The final path is built from it, so this is settled before
  // anything is sent or transferred.
  if (request.getSuggestedFileName().empty() && request.getPartialFileName().empty()) {
    result = Failure(ReturnCode(kReturnCode_IllegalArgumentException, TM_RC_HERE),
                     "Missing partialFileName and/or suggestedFileName");
    return result;
  }

  AccountService* account = client->GetAccount();
  // Without an account service each read fails with NotInitialized instead of dereferencing null.
  auto readUserInfo = [account](PropertyMap& out) {
    return account ? account->GetLocalUserInfo(out)
                   : ReturnCode(kReturnCode_NotInitialized, TM_RC_HERE);
  };
  PropertyMap user;
  ReturnCode read = readUserInfo(user);
  // Only the success of this first read matters; a failure ends the download before the cloud is
  // asked.
  if (read.IsError()) {
    result = Failure(read, "Failed getting device name");
    return result;
  }

  // Kept as text because it is used twice: as a number in the request, and unchanged in
  // info.itemId and the TM-Item-ID header. Text with no leading digits is sent as 0.
  const std::string itemId = item().GetField("deliveryId").getString();
  account::UrlsAndLicenseRequestV1 urlsRequest;
  urlsRequest.set_deliveryid(std::strtoll(itemId.c_str(), nullptr, 10));
  const std::string requestText = MaskedTextForm(urlsRequest);
  TM_LOG(kChannel, TMUtil::kLogDebug,
         "sending GetUrlsAndLicense request to server, UrlsAndLicenseRequestV1:\n%s",
         requestText.c_str());
  std::string reply;
  // The command gets a callback of its own, so the caller's callback is not handed to this
  // exchange, only to the file transfer.
  CallbackBase plain;
  ReturnCode sent = client->SendToCloud("GetUrlsAndLicense", 1, SerializeWireMessage(urlsRequest),
                                        reply, false, false, plain);
  if (sent.IsError()) {
    result = Failure(sent, "Failed calling GetUrlsAndLicense API.\n" + sent.GetInfoText() +
                               "\nUrlsAndLicenseRequestV1: \n " + requestText);
    return result;
  }
  account::UrlsAndLicenseResponseV1 urls;
  // An empty reply is not parsed; urls then holds no addresses and the check below ends with
  // NotFoundException.
  if (!reply.empty()) ParseWireMessage(reply, &urls);
  TM_LOG(kChannel, TMUtil::kLogDebug, "received UrlsAndLicenseResponseV1:\n%s",
         MaskedTextForm(urls).c_str());
  if (urls.downloadurls_size() == 0) {
    result = Failure(ReturnCode(kReturnCode_NotFoundException, TM_RC_HERE),
                     "No download URLs returned. " + result.GetInfoText());
    return result;
  }
  // Only the first address is tried; further ones in the answer are ignored.
  const std::string url = urls.downloadurls(0).url();
  // Filled in before the transfer, so the caller has both values even when the download itself
  // fails.
  info.environment = urls.environment();
  info.itemId = itemId;
  const std::string extension = ContentFileExtension(url);

  PropertyMap tokens;
  read = readUserInfo(tokens);
  if (read.IsError()) {
    result = Failure(read, "Failed getting device token. " + read.GetInfoText());
    return result;
  }
  // Copied out before the map is handed to the next read, which may change its contents.
  const std::string deviceToken = tokens["deviceAuthToken"];
  read = readUserInfo(tokens);
  if (read.IsError()) {
    result = Failure(read, "Failed getting account token. " + read.GetInfoText());
    return result;
  }
  const std::string accountToken = tokens["accountAuthToken"];

  ParamMap headers;
  // The tokens never travel in clear text; the transport keeps them to this address's host.
  if (TMRVU_ToLowerUtf8(url).rfind("https://", 0) == 0) {
    headers["TM-Account-Token"] = HeaderValue(accountToken);
    headers["TM-Device-Token"] = HeaderValue(deviceToken);
  } else {
    TM_LOG(kChannel, TMUtil::kLogWarn,
           "content address is not https: the download goes without the tokens");
  }
  headers["TM-Category"] = "purchase";
  headers["TM-Environment"] = HeaderValue(info.environment);
  headers["TM-Item-ID"] = HeaderValue(itemId);

  std::ostringstream errorBody;
  // The request goes in with the caller's names; afterwards its getFileName() tells where the
  // transferred file lies.
  ReturnCode downloaded = proxy->chunkedDownload(url, ParamMap(), callback, request, errorBody, 0,
                                                 0, headers, nullptr, nullptr);
  if (downloaded.IsError()) {
    result = Failure(downloaded, "Failed downloading content");
    return result;
  }

  // The suggested name wins over the partial one. With "/books/1" suggested and an address ending
  // in "a.epub?x=1", the final path is "/books/1.epub".
  const std::string base = request.getSuggestedFileName().empty() ? request.getPartialFileName()
                                                                  : request.getSuggestedFileName();
  const std::string finalPath = base + extension;
  // A file already under its final name is not moved. After a move the request is updated, so the
  // caller reads the real location from it.
  if (request.getFileName() != finalPath) {
    if (!TMUtil::MoveFileUtf8(request.getFileName(), finalPath)) {
      // The book keeps its old file; the downloaded one stays where the transport left it.
      result = Failure(ReturnCode(kReturnCode_ErrorCopyingFile, TM_RC_HERE),
                       "cannot move " + request.getFileName() + " to " + finalPath);
      return result;
    }
    request.setFileName(finalPath);
  }
  GetProperty("AssetPath").setString(finalPath);
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
  // A failed commit is returned as an error although the file is already at its final path; the
  // move is not undone.
  ReturnCode stored = lock->commitAll(true);
  if (stored.IsError()) {
    result = Failure(stored, "cannot record the downloaded file " + finalPath);
    return result;
  }
  return result;
}

}  // namespace TMClient
