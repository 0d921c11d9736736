/*
 * Fills one process-wide settings object from the XML files in the HTML folder. TMRVU_ParseConfig
 * reads three fixed files in order, then a local.xml for each theme they named, and ParseOne feeds
 * each file to a ConfigXMLParser that writes straight into the shared object. The parser looks up
 * each element's path in a key table, whose rule decides how the "value" attribute is stored. A
 * folder override counts only if set before the parse, and the settings are read without a lock,
 * so the parse must finish before other threads read them.
 */
#include "foundation/Config.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "foundation/ErrorReport.h"
#include "foundation/Log.h"
#include "port/System.h"
#include "port/Text.h"

namespace {

constexpr const char* kThemePath = "/build/skin/theme";

TMRVU_ConfigSettings& Settings() {
  // Allocated once and not freed, so the settings can still be read while static objects are
  // destroyed at exit.
  static TMRVU_ConfigSettings* settings = new TMRVU_ConfigSettings;
  return *settings;
}

// Guards g_htmlFolder alone; g_parsed and the settings have no lock, so parsing and resetting
// belong to one thread.
std::mutex g_folderLock;
std::string g_htmlFolder;
bool g_parsed = false;

std::string ValueOf(const TMRVU_XMLParser::AttributeMap& attributes) {
  // A missing attribute and an empty one look the same to the caller.
  auto it = attributes.find("value");
  return it == attributes.end() ? std::string() : it->second;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty, which ParseOne takes as nothing to parse, not as
  // an error.
  if (!in) return {};
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Join(const std::string& folder, const std::string& name) {
  return TMRVU_EnsureTrailingBackslash(folder) + name;
}

// How a matched value is stored. kText and kPath overwrite even when the value is empty; kKeep and
// kEventName then leave the old one. kLocalTitle fills only a title that is still empty.
enum class Rule { kText, kPath, kSuffix, kKeep, kEventName, kInt, kLocalTitle };

// A text row names a string member, a number row an integer member and a button row an image
// index; the fields a row does not use are null or -1.
struct Key {
  const char* path;
  Rule rule;
  std::string TMRVU_ConfigSettings::*text;
  int32_t TMRVU_ConfigSettings::*number;
  int button;  // index into the caption images, or -1
};

// clang-format off
#define TEXT(p, m, r) {p, r, &TMRVU_ConfigSettings::m, nullptr, -1}
#define NUM(p, m) {p, Rule::kInt, nullptr, &TMRVU_ConfigSettings::m, -1}
// The index is state * 4 + button, as SystemButtonImages::Get computes it: pressed restore is 2 *
// 4 + 3 = 11. Reordering either enum means renumbering these rows.
#define BUTTON(p, i) {p, Rule::kPath, nullptr, nullptr, i}
// clang-format on

// In the order the keys are tried; the first match decides.
const Key kKeys[] = {
    TEXT("/appSettings/appTitle", appTitle, Rule::kText),
    TEXT("/appSettings/tmEnvironmentHeaderValue", tmEnvironmentHeaderValue, Rule::kText),
    TEXT("/appSettings/reader/closeButton", readerCloseButton, Rule::kPath),
    TEXT("/appSettings/reader/navigation/buttonLeft", readerButtonLeft, Rule::kPath),
    TEXT("/appSettings/reader/navigation/buttonRight", readerButtonRight, Rule::kPath),
    TEXT("/appSettings/reader/navigation/gapLeft", readerGapLeft, Rule::kPath),
    TEXT("/appSettings/reader/navigation/gapRight", readerGapRight, Rule::kPath),
    TEXT("/appSettings/reader/navigation/progressBackground", readerProgressBackground,
         Rule::kPath),
    TEXT("/appSettings/reader/navigation/progressForeground", readerProgressForeground,
         Rule::kPath),
    TEXT("/appSettings/app/revId", revId, Rule::kText),
    TEXT("/appSettings/app/updateId", updateId, Rule::kText),
    TEXT("/appSettings/updateUrlSuffix", updateUrlSuffix, Rule::kSuffix),
    TEXT("/build/buildSettings/updateUrlSuffix", updateUrlSuffix, Rule::kSuffix),
    TEXT("/appSettings/applicationDataFolderName", applicationDataFolderName, Rule::kKeep),
    TEXT("/build/buildSettings/applicationDataFolderName", applicationDataFolderName, Rule::kKeep),
    TEXT("/build/buildSettings/uniqueEventAndClassName", uniqueEventAndClassName, Rule::kEventName),
    TEXT("/appSettings/partnerCode", partnerCode, Rule::kKeep),
    TEXT("/build/buildSettings/partnerCode", partnerCode, Rule::kKeep),
    TEXT("/appSettings/deviceName", deviceName, Rule::kKeep),
    TEXT("/build/buildSettings/deviceName", deviceName, Rule::kKeep),
    TEXT("/appSettings/sourceID", sourceID, Rule::kKeep),
    TEXT("/build/buildSettings/sourceID", sourceID, Rule::kKeep),
    TEXT("/build/buildSettings/userGuideFileName", userGuideFileName, Rule::kText),
    BUTTON("/appSettings/chrome/systemButtons/active/windowClose", 0),
    BUTTON("/appSettings/chrome/systemButtons/active/windowMaximize", 1),
    BUTTON("/appSettings/chrome/systemButtons/active/windowMinimize", 2),
    BUTTON("/appSettings/chrome/systemButtons/active/windowRestore", 3),
    BUTTON("/appSettings/chrome/systemButtons/inactive/windowClose", 4),
    BUTTON("/appSettings/chrome/systemButtons/inactive/windowMaximize", 5),
    BUTTON("/appSettings/chrome/systemButtons/inactive/windowMinimize", 6),
    BUTTON("/appSettings/chrome/systemButtons/inactive/windowRestore", 7),
    BUTTON("/appSettings/chrome/systemButtons/pressed/windowClose", 8),
    BUTTON("/appSettings/chrome/systemButtons/pressed/windowMaximize", 9),
    BUTTON("/appSettings/chrome/systemButtons/pressed/windowMinimize", 10),
    BUTTON("/appSettings/chrome/systemButtons/pressed/windowRestore", 11),
    BUTTON("/appSettings/chrome/systemButtons/hover/windowClose", 12),
    BUTTON("/appSettings/chrome/systemButtons/hover/windowMaximize", 13),
    BUTTON("/appSettings/chrome/systemButtons/hover/windowMinimize", 14),
    BUTTON("/appSettings/chrome/systemButtons/hover/windowRestore", 15),
    NUM("/appSettings/chrome/portrait/width/minimum", portraitWidthMinimum),
    NUM("/appSettings/chrome/portrait/width/initial", portraitWidthInitial),
    NUM("/appSettings/chrome/portrait/height/minimum", portraitHeightMinimum),
    NUM("/appSettings/chrome/portrait/height/initial", portraitHeightInitial),
    NUM("/appSettings/chrome/landscape/width/minimum", landscapeWidthMinimum),
    NUM("/appSettings/chrome/landscape/width/initial", landscapeWidthInitial),
    NUM("/appSettings/chrome/landscape/height/minimum", landscapeHeightMinimum),
    NUM("/appSettings/chrome/landscape/height/initial", landscapeHeightInitial),
    TEXT("/local/appTitle", appTitle, Rule::kLocalTitle),
};

#undef TEXT
#undef NUM
#undef BUTTON

// Decimal with leading white space and an optional sign; anything else ends the number.
int32_t DecimalInt(const std::string& text) {
  // An empty value gives 0 and "12px" gives 12. strtoll saturates on overflow, so the clamps below
  // also hold for longer numbers: 3000000000 becomes 2147483647.
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Parses one file's content into the settings; true when it parsed without error.
bool ParseOne(const std::string& path, const std::string& htmlFolder, bool* parsed) {
  *parsed = false;
  const std::string content = ReadWholeFile(path);
  // *parsed stays false here, which lets the caller tell a missing or empty file from one with
  // errors.
  if (content.empty()) return false;
  ConfigXMLParser parser(htmlFolder, Settings());
  // Values land in the settings as elements arrive; nothing takes them back if an error follows.
  parser.parseChunk(content);
  // Ended, so that a cut-off file counts as an error.
  parser.endDocument();
  *parsed = true;
  return !parser.hasError();
}

// A theme names one folder inside the themes folder: no separators, no "." or "..".
bool SafeThemeName(const std::string& theme) {
  if (theme.empty() || theme == "." || theme == "..") return false;
  // The explicit length of 4 keeps the zero byte in the set; without it the set would end at the
  // colon, and a name with an embedded zero would pass.
  return theme.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

void ReportFileError(const char* message) {
  TMUtil::ErrorReport report;
  report.category = "GLUE";
  report.action = "TMRVU_ParseConfig";
  report.fileName = __FILE__;
  // The same line for each file, so only the message tells which one failed.
  report.lineNumber = __LINE__;
  report.function = "TMRVU_ParseConfig";
  report.message = message;
  TMUtil::ReportError(report);
}

}  // namespace

const TMRVU_ConfigSettings& TMRVU_Config() { return Settings(); }

std::string TMRVU_GetConfigHtmlFolder() {
  {
    // Held just for the copy; the lookup of the executable runs unlocked.
    std::lock_guard<std::mutex> hold(g_folderLock);
    if (!g_htmlFolder.empty()) return g_htmlFolder;
  }
  const std::string exe = lumo::port::ExecutablePath();
  const size_t slash = exe.rfind('/');
  // "/opt/app/reader" gives "/opt/app/HTML/"; a path without a slash gives an empty folder.
  if (slash == std::string::npos) return {};
  return exe.substr(0, slash + 1) + "HTML/";
}

void TMRVU_SetConfigHtmlFolder(const std::string& folder) {
  std::lock_guard<std::mutex> hold(g_folderLock);
  // An empty folder clears the override and brings back the one beside the executable.
  g_htmlFolder = folder.empty() ? folder : TMRVU_EnsureTrailingBackslash(folder);
}

void TMRVU_ResetConfig() {
  // The folder override survives a reset, so the next parse reads from the same place.
  Settings() = TMRVU_ConfigSettings();
  g_parsed = false;
}

bool TMRVU_ParseConfig() {
  if (g_parsed) return true;
  const std::string html = TMRVU_GetConfigHtmlFolder();
  bool success = false;
  const struct {
    std::string path;
    const char* message;
  } files[] = {
      {Join(html, "config.xml"), "config.xml parsing error: :"},
      {Join(html, "configs/whichBuild.xml"), "whichBuild.xml parsing error: "},
      {Join(html, "sourceid.xml"), "sourceid.xml parsing error: "},
  };
  for (const auto& file : files) {
    bool parsed = false;
    const bool clean = ParseOne(file.path, html, &parsed);
    // Each of these files is optional: one that is missing or empty is passed over without a
    // report.
    if (!parsed) continue;
    if (clean)
      success = true;
    else
      ReportFileError(file.message);
  }
  // Only the themes named so far: a theme naming another (or itself) cannot make a loop.
  const std::vector<std::string> themes = Settings().themes;
  for (const std::string& theme : themes) {
    if (!SafeThemeName(theme)) {
      TMUtil::Log("GLUE", TMUtil::kLogError, __FILE__, __LINE__, "TMRVU_ParseConfig",
                  "theme name is not a folder name, skipped: %s", theme.c_str());
      continue;
    }
    bool parsed = false;
    // A theme "dark" reads themes/dark/local.xml. Errors here are not reported, and one clean
    // theme file is enough for success.
    if (ParseOne(Join(html, "themes/" + theme + "/local.xml"), html, &parsed)) success = true;
  }
  // Set even when nothing parsed, so a failed first call is not retried until TMRVU_ResetConfig.
  g_parsed = true;
  return success;
}

ConfigXMLParser::ConfigXMLParser(std::string baseFolder, TMRVU_ConfigSettings& settings)
    : baseFolder_(std::move(baseFolder)), settings_(settings) {}

void ConfigXMLParser::GetValueAttribute(const AttributeMap& attributes, std::string& target) {
  auto it = attributes.find("value");
  if (it != attributes.end() && !it->second.empty()) target = it->second;
}

void ConfigXMLParser::startElement(const xmlChar* name, const xmlChar** attributes) {
  // Pushed first, because the isPath tests below must see a path that includes this element.
  pushElement(reinterpret_cast<const char*>(name));
  if (isPath(kThemePath)) themeText_.clear();
  AttributeMap map;
  collectAttributes(map, attributes);
  for (const Key& key : kKeys) {
    if (!isPath(key.path)) continue;
    if (key.button >= 0) {
      settings_.systemButtonImages.paths[static_cast<size_t>(key.button)] =
          Join(baseFolder_, ValueOf(map));
      return;
    }
    // Number rows have no string member, but the reference must bind to something; themeText_
    // fills in and the kInt case leaves it alone.
    std::string& text = key.text ? settings_.*key.text : themeText_;
    switch (key.rule) {
      case Rule::kText: text = ValueOf(map); break;
      case Rule::kPath: text = Join(baseFolder_, ValueOf(map)); break;
      case Rule::kSuffix:
        text = ValueOf(map);
        // An empty value stays empty: a lone "/" would turn the update path absolute.
        if (!text.empty() && text.back() != '/') text += '/';
        break;
      case Rule::kKeep: GetValueAttribute(map, text); break;
      case Rule::kEventName: {
        const std::string value = ValueOf(map);
        // Both names change together or not at all: "X" gives "X" and "IndexerX", an empty value
        // leaves both as they were.
        if (!value.empty()) {
          text = value;
          settings_.indexerEventAndClassName = "Indexer" + value;
        }
        break;
      }
      case Rule::kInt: settings_.*key.number = DecimalInt(ValueOf(map)); break;
      case Rule::kLocalTitle:
        // A title from config.xml wins over any theme's, and among themes the first with a
        // non-empty title wins.
        if (settings_.appTitle.empty()) GetValueAttribute(map, settings_.appTitle);
        break;
    }
    return;
  }
}

void ConfigXMLParser::endElement(const xmlChar* name) {
  // Tested before popElement, while the path still ends in this element.
  if (isPath(kThemePath) && !themeText_.empty()) settings_.themes.push_back(themeText_);
  themeText_.clear();
  popElement(reinterpret_cast<const char*>(name));
}

void ConfigXMLParser::characters(const xmlChar* text, int length) {
  // A negative length must not reach the cast, where -1 would turn into a huge count.
  if (length > 0 && isPath(kThemePath))
    themeText_.append(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}
