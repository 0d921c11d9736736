/*
 * Gathers the program's log files into one text with secret values masked. The path list fixes the
 * order of the sections; each file is read whole, masked and appended under a framed title.
 * Masking runs three patterns in turn, each keeping the field name and replacing its value.
 */
#include "platform/LogBundle.h"

#include <list>
#include <regex>

#include "foundation/EarlyLog.h"
#include "foundation/Logger.h"
#include "platform/AppDataLayout.h"
#include "platform/LogPlaces.h"
#include "platform/Platform.h"

namespace {

// Field names that carry secrets in the text forms the logs hold.
constexpr const char* kSecretName =
    R"(([A-Za-z0-9_.\-]*(?:password|passwd|token|secret|credential|cardnumber|cvv)[A-Za-z0-9_.\-]*))";

// Group 1 runs up to the opening quote, so "token":"abc" becomes "token":"****". The escape branch
// keeps a \" inside the value from ending it early.
const std::regex& QuotedField() {
  // name: "value"   name = "value"   "name":"value"   (text forms, JSON)
  static const std::regex re(
      std::string("(\"?") + kSecretName + R"re("?\s*[:=]\s*")(?:[^"\\\r\n]|\\.)*")re",
      std::regex::icase | std::regex::optimize);
  return re;
}

// The value stops at a separator or quote: access_token=abc&x=1 becomes access_token=****&x=1.
const std::regex& PlainField() {
  // name=value in queries and form bodies
  static const std::regex re(std::string("(") + kSecretName + R"(=)[^&\s;,"']+)",
                             std::regex::icase | std::regex::optimize);
  return re;
}

// Everything up to the line end goes, since such a header can hold several values.
const std::regex& AuthHeader() {
  static const std::regex re(
      R"(((?:authorization|proxy-authorization|cookie|set-cookie)\s*:\s*)[^\r\n]*)",
      std::regex::icase | std::regex::optimize);
  return re;
}

}  // namespace

std::string TMRVU_MaskSecretsInLog(const std::string& text) {
  std::string out = std::regex_replace(text, QuotedField(), "$1****\"");
  // Quoted fields that are already masked stay as they are, because this pattern accepts no quote
  // right after the equals sign.
  out = std::regex_replace(out, PlainField(), "$1****");
  return std::regex_replace(out, AuthHeader(), "$1****");
}

std::vector<std::string> TMRVU_GetLogBundlePaths() {
  std::vector<std::string> paths;
  paths.push_back(TMUtil::Logger::GetLogFilePath());
  paths.push_back(TMRVP_GetLogPlace(TMRVP_LogPlace::kEarlyLog));
  // The main program's other process and the indexer keep early logs of their own.
  paths.push_back(TMRVP_GetLogPlace(TMRVP_LogPlace::kWebProcessEarlyLog));
  paths.push_back(TMRVP_GetLogPlace(TMRVP_LogPlace::kIndexerEarlyLog));
  paths.push_back(TMRVP_GetLogPlace(TMRVP_LogPlace::kIndexerClientLog));
  std::list<std::string> siblings;
  TMRVP_GetSiblingLogFiles(siblings);
  paths.insert(paths.end(), siblings.begin(), siblings.end());
  return paths;
}

std::string TMRVU_BuildLogBundle(const std::vector<std::string>& paths) {
  std::string bundle;
  for (const std::string& path : paths) {
    // Ten dashes on each side match the nine equals signs and the space of the title line, so a
    // 20-character path gives 40 characters between the bars in both.
    std::string frame = "|----------" + std::string(path.size(), '-') + "----------|\r\n";
    bundle += frame;
    bundle += "|========= " + path + " =========|\r\n";
    bundle += frame;
    bundle += TMRVU_MaskSecretsInLog(TMRVU_ReadFileToString(path));
    bundle += "\r\n";
  }
  return bundle;
}

std::string TMRVU_GetLogBundleText() { return TMRVU_BuildLogBundle(TMRVU_GetLogBundlePaths()); }
