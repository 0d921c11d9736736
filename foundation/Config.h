// The build- and installation-specific settings read once at start-up from the XML files in the
// program's "HTML" folder: config.xml, configs/whichBuild.xml, sourceid.xml, then each theme's
// local.xml. Later files override earlier ones key by key.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/XMLParser.h"

// The caption button images: active, inactive, pressed, hover; each close, maximize, minimize,
// restore.
struct SystemButtonImages {
  enum State { kActive = 0, kInactive = 1, kPressed = 2, kHover = 3 };
  enum Button { kClose = 0, kMaximize = 1, kMinimize = 2, kRestore = 3 };
  std::array<std::string, 16> paths;
  const std::string& Get(State s, Button b) const { return paths[s * 4 + b]; }
};

struct TMRVU_ConfigSettings {
  std::string appTitle;
  std::string tmEnvironmentHeaderValue;
  std::string readerCloseButton;
  std::string readerButtonLeft, readerButtonRight, readerGapLeft, readerGapRight;
  std::string readerProgressBackground, readerProgressForeground;
  std::string revId;
  std::string updateId;
  std::string updateUrlSuffix;  // ends with "/" when set
  std::string applicationDataFolderName = "Pagewell";
  std::string uniqueEventAndClassName = "{7BD3161D-70E8-4309-883C-A306DDCB8CCA}";
  std::string indexerEventAndClassName = "Indexer{5C223BEF-EFCD-495d-8764-9DC90AAC1430}";
  std::string partnerCode;
  std::string deviceName = "windows";
  std::string sourceID = "P001000007";
  std::string userGuideFileName;
  SystemButtonImages systemButtonImages;
  int32_t portraitWidthMinimum = 600, portraitWidthInitial = 600;
  int32_t portraitHeightMinimum = 960, portraitHeightInitial = 960;
  int32_t landscapeWidthMinimum = 1024, landscapeWidthInitial = 1024;
  int32_t landscapeHeightMinimum = 535, landscapeHeightInitial = 535;
  std::vector<std::string> themes;
};

// The settings; read-only after TMRVU_ParseConfig.
const TMRVU_ConfigSettings& TMRVU_Config();

// Reads the files once. The first call is true when at least one file parsed without error;
// every later call is true at once.
bool TMRVU_ParseConfig();

// The folder the files are read from ("/" at the end): the one set here, else the "HTML" folder
// beside the executable.
std::string TMRVU_GetConfigHtmlFolder();
void TMRVU_SetConfigHtmlFolder(const std::string& folder);
// Back to the defaults and to "not read yet" (tests, a fresh start).
void TMRVU_ResetConfig();

class ConfigXMLParser : public TMRVU_XMLParser {
 public:
  ConfigXMLParser(std::string baseFolder, TMRVU_ConfigSettings& settings);

  void startElement(const xmlChar* name, const xmlChar** attributes) override;
  void endElement(const xmlChar* name) override;
  void characters(const xmlChar* text, int length) override;

  // Copies "value" into target only when present and not empty.
  static void GetValueAttribute(const AttributeMap& attributes, std::string& target);

 private:
  std::string baseFolder_;
  TMRVU_ConfigSettings& settings_;
  std::string themeText_;  // the theme element's text may arrive in pieces
};
