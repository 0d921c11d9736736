/*
 * Turns the services' answer texts into ReturnCodes. Most mappers let Parser pull an error code
 * out of the answer and hand it to the code table for that operation. The only shared state is the
 * download namespace, which a mutex guards so that it can be replaced while other threads map
 * answers.
 */
#include <mutex>

#include "legacyclient/services/ReturnCodes.h"
#include "legacyclient/sync/Parser.h"

namespace TMClient_1_0 {

namespace {
std::mutex gNamespaceMutex;
std::string gNamespace = "http://services.legacy.invalid/downloadasset";

template <typename Map>
ReturnCode Community(const std::string& answer, Map map) {
  // The parser's own result isn't used; map decides from code and success, which start out empty
  // and false.
  std::string code, error;
  bool success = false;
  Parser::parseCommunityError(answer, code, error, success);
  return map(code, success);
}
}  // namespace

void SetDownloadAssetNamespace(const std::string& uri) {
  std::lock_guard<std::mutex> lock(gNamespaceMutex);
  gNamespace = uri;
}

std::string GetDownloadAssetNamespace() {
  std::lock_guard<std::mutex> lock(gNamespaceMutex);
  return gNamespace;
}

ReturnCode MapEngineResponseError(std::string answer) {
  bool success = false, signedIn = false;
  std::string errorId, errorText;
  Parser::parseEngineResponseXML(answer, success, signedIn, errorId, errorText);
  return MapEngineErrorCode(errorId);
}

ReturnCode MapLendProductError(const std::string& a) {
  return Community(a, MapLendProductErrorCode);
}
ReturnCode MapTellAFriendError(const std::string& a) {
  return Community(a, MapTellAFriendErrorCode);
}
ReturnCode MapDecideLendError(const std::string& a) { return Community(a, MapDecideLendErrorCode); }
ReturnCode MapReturnLendError(const std::string& a) { return Community(a, MapReturnLendErrorCode); }
ReturnCode MapViewLendError(const std::string& a) { return Community(a, MapViewLendErrorCode); }
ReturnCode MapAddSampleError(const std::string& a) { return Community(a, MapAddSampleErrorCode); }
ReturnCode MapCommunityPortalError(const std::string& a) {
  return Community(a, MapCommunityPortalErrorCode);
}

ReturnCode MapMentovaServiceAnswer(const std::string& answer, std::string* linkId, int32_t* exists,
                                   std::string* tinyUrl) {
  bool success = false;
  std::vector<int32_t> statuses;
  MentovaResult values;
  const ReturnCode rc =
      Parser::parseMentovaXML(answer, success, statuses, values.text1, values.number, values.text2);
  // An unreadable answer returns here, before the three output pointers are used.
  if (rc != 1000) return rc;
  return MapMentovaStatuses(success, statuses, values, linkId, exists, tinyUrl);
}

ReturnCode MapDownloadAssetAnswer(std::string answer, std::string& message) {
  const std::string uri = GetDownloadAssetNamespace();
  // Removes one backslash directly after the first occurrence of the namespace, before the XML is
  // parsed: urn:a\" becomes urn:a". An empty namespace is skipped, as the search would then match
  // any backslash.
  if (!uri.empty()) {
    const size_t at = answer.find(uri + "\\");
    if (at != std::string::npos) answer.erase(at + uri.size(), 1);
  }
  std::string code, detail;
  Parser::parseDownloadAssetErrorCode(answer, code, message, detail);
  return MapDownloadAssetError(detail, code);
}

ReturnCode ClassifyDownloadAnswer(const std::string& answer) {
  // The text "xml" anywhere sends the answer to the parser, even if it also mentions an aborted
  // callback.
  if (answer.find("xml") != std::string::npos) {
    std::string message;
    return MapDownloadAssetAnswer(answer, message);
  }
  if (answer.find("Callback aborted") != std::string::npos) return 1021;
  return 1012;
}

}  // namespace TMClient_1_0
