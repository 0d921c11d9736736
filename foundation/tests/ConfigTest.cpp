/*
 * Runs the configuration reader on real XML files and compares the settings it leaves behind. A
 * test writes config.xml, configs/whichBuild.xml, sourceid.xml or a theme's local.xml into a
 * temporary folder, calls TMRVU_ParseConfig, and reads the result through c(). Settings, folder
 * and report sink are shared by the whole process, so the fixture sets them up before a test and
 * puts them back afterwards. Parsing happens once per reset, which means the files must exist
 * before the first call and a second round needs TMRVU_ResetConfig.
 */
#include "foundation/Config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/ErrorReport.h"
#include "testsupport/TempDir.h"

namespace {

// Gives a test its own HTML folder and gathers the error reports in the order they arrive.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TMRVU_ResetConfig();
    TMRVU_SetConfigHtmlFolder(dir.path());
    TMUtil::SetErrorReportSink([this](const TMUtil::ErrorReport& r) { reports.push_back(r); });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, so it has to go before the fixture is destroyed.
    TMUtil::SetErrorReportSink(nullptr);
    TMRVU_SetConfigHtmlFolder("");
    TMRVU_ResetConfig();
  }
  const TMRVU_ConfigSettings& c() const { return TMRVU_Config(); }

  lumo::test::TempDir dir;
  std::vector<TMUtil::ErrorReport> reports;
};

TEST_F(ConfigTest, DefaultsWithoutAnyFile) {
  EXPECT_FALSE(TMRVU_ParseConfig());
  EXPECT_EQ(c().applicationDataFolderName, "Pagewell");
  EXPECT_EQ(c().uniqueEventAndClassName, "{7BD3161D-70E8-4309-883C-A306DDCB8CCA}");
  EXPECT_EQ(c().indexerEventAndClassName, "Indexer{5C223BEF-EFCD-495d-8764-9DC90AAC1430}");
  EXPECT_EQ(c().deviceName, "windows");
  EXPECT_EQ(c().sourceID, "P001000007");
  EXPECT_EQ(c().portraitWidthMinimum, 600);
  EXPECT_EQ(c().portraitHeightInitial, 960);
  EXPECT_EQ(c().landscapeWidthMinimum, 1024);
  EXPECT_EQ(c().landscapeHeightInitial, 535);
  EXPECT_TRUE(c().appTitle.empty());
  EXPECT_TRUE(reports.empty());
  // Once read, never again, even after a failure.
  dir.Write("config.xml", "<appSettings><appTitle value=\"late\"/></appSettings>");
  // The repeated call answers true although the first one failed and nothing has been read since;
  // only the first result tells whether a file parsed.
  EXPECT_TRUE(TMRVU_ParseConfig());
  EXPECT_TRUE(c().appTitle.empty());
}

// One file covers the conversions: element names match in any letter case, image values get the
// HTML folder in front, the URL suffix gets a closing slash, and sizes are read as leading
// integers.
TEST_F(ConfigTest, EveryKindOfSetting) {
  dir.Write(
      "config.xml",
      "<appSettings>\n"
      "  <APPTITLE value=\"Title\"/>\n"
      "  <tmEnvironmentHeaderValue value=\"env\"/>\n"
      "  <app><revId value=\"r42\"/><updateId value=\"u1\"/></app>\n"
      "  <updateUrlSuffix value=\"x\"/>\n"
      "  <reader><closeButton value=\"img/close.png\"/>\n"
      "    <navigation><buttonLeft value=\"l.png\"/><progressForeground value=\"pf.png\"/>"
      "</navigation></reader>\n"
      "  <chrome><systemButtons><hover><windowRestore value=\"hr.png\"/></hover>\n"
      "    <active><windowClose value=\"ac.png\"/></active></systemButtons>\n"
      "    <portrait><width><minimum value=\" 700px\"/><initial value=\"-5\"/></width></portrait>\n"
      "    <landscape><height><initial value=\"abc\"/></height></landscape></chrome>\n"
      "  <deviceName/>\n"
      "  <partnerCode value=\"PC\"/>\n"
      "</appSettings>");
  EXPECT_TRUE(TMRVU_ParseConfig());
  EXPECT_EQ(c().appTitle, "Title");
  EXPECT_EQ(c().tmEnvironmentHeaderValue, "env");
  EXPECT_EQ(c().revId, "r42");
  EXPECT_EQ(c().updateId, "u1");
  EXPECT_EQ(c().updateUrlSuffix, "x/");
  EXPECT_EQ(c().readerCloseButton, dir.path() + "img/close.png");
  EXPECT_EQ(c().readerButtonLeft, dir.path() + "l.png");
  EXPECT_EQ(c().readerProgressForeground, dir.path() + "pf.png");
  EXPECT_EQ(c().systemButtonImages.Get(SystemButtonImages::kHover, SystemButtonImages::kRestore),
            dir.path() + "hr.png");
  // Index 0 is the close button in the active state; index 1 was not set by the file and stays
  // empty.
  EXPECT_EQ(c().systemButtonImages.paths[0], dir.path() + "ac.png");
  EXPECT_EQ(c().systemButtonImages.paths[1], "");
  // The leading blank and the trailing "px" are ignored.
  EXPECT_EQ(c().portraitWidthMinimum, 700);
  // Negative sizes pass through; the reader applies no lower bound.
  EXPECT_EQ(c().portraitWidthInitial, -5);
  // Text without a number gives 0 and replaces the default of 535, unlike a missing value
  // attribute, which keeps the default.
  EXPECT_EQ(c().landscapeHeightInitial, 0);
  EXPECT_EQ(c().deviceName, "windows");  // no value attribute keeps the default
  EXPECT_EQ(c().partnerCode, "PC");
}

// The same settings appear in several files with different values, so the result shows which file
// wins.
TEST_F(ConfigTest, OverrideOrderAcrossTheFourFiles) {
  dir.Write("config.xml",
            "<appSettings><appTitle value=\"A\"/><sourceID value=\"S1\"/>"
            "<deviceName value=\"D1\"/><updateUrlSuffix value=\"one/\"/></appSettings>");
  dir.Write("configs/whichBuild.xml",
            "<build><buildSettings><sourceID value=\"S2\"/><deviceName value=\"\"/>"
            "<uniqueEventAndClassName value=\"{ABC}\"/><applicationDataFolderName value=\"Lumo\"/>"
            "<userGuideFileName value=\"guide.pdf\"/></buildSettings>"
            "<skin><theme>blue</theme><theme>missing</theme></skin></build>");
  dir.Write("sourceid.xml", "<appSettings><sourceID value=\"S3\"/></appSettings>");
  dir.Write("themes/blue/local.xml", "<local><appTitle value=\"B\"/></local>");
  EXPECT_TRUE(TMRVU_ParseConfig());
  EXPECT_EQ(c().appTitle, "A");  // the theme's title only fills an empty one
  // config.xml gives S1, whichBuild.xml S2 and sourceid.xml S3; the last file read decides.
  EXPECT_EQ(c().sourceID, "S3");
  EXPECT_EQ(c().deviceName, "D1");  // an empty value keeps the earlier one
  // The value already ends in a slash, and no second one is added.
  EXPECT_EQ(c().updateUrlSuffix, "one/");
  EXPECT_EQ(c().uniqueEventAndClassName, "{ABC}");
  // The indexer's name follows the overridden one: "Indexer" is put in front of "{ABC}".
  EXPECT_EQ(c().indexerEventAndClassName, "Indexer{ABC}");
  EXPECT_EQ(c().applicationDataFolderName, "Lumo");
  EXPECT_EQ(c().userGuideFileName, "guide.pdf");
  // The theme without a folder stays in the list, and its absent local.xml is no error.
  EXPECT_EQ(c().themes, (std::vector<std::string>{"blue", "missing"}));
  EXPECT_TRUE(reports.empty());
}

TEST_F(ConfigTest, ThemeTitleFillsAnEmptyTitle) {
  dir.Write("configs/whichBuild.xml",
            "<build><skin><theme>a&amp;b</theme><theme>\n  spaced  \n</theme></skin></build>");
  dir.Write("themes/a&b/local.xml", "<local><appTitle value=\"B\"/></local>");
  dir.Write("themes/spaced/local.xml", "<local><appTitle value=\"never\"/></local>");
  EXPECT_TRUE(TMRVU_ParseConfig());
  EXPECT_EQ(c().appTitle, "B");
  // The text arrives in pieces around the entity and is joined; blanks are kept, so that theme
  // folder is not found.
  EXPECT_EQ(c().themes, (std::vector<std::string>{"a&b", "\n  spaced  \n"}));
}

TEST_F(ConfigTest, ParseErrorsAreReportedPerFileAndKeepEarlierSettings) {
  dir.Write("config.xml", "<appSettings><appTitle value=\"kept\"/><broken></appSettings>");
  dir.Write("sourceid.xml", "<appSettings><sourceID value=\"S\"/><x></y></appSettings>");
  dir.Write("configs/whichBuild.xml", "<build><skin><theme>t</theme></skin></build>");
  dir.Write("themes/t/local.xml", "<local><oops></local>");
  // One clean file is enough for true, even with three broken ones beside it.
  EXPECT_TRUE(TMRVU_ParseConfig());  // whichBuild.xml parsed cleanly
  EXPECT_EQ(c().appTitle, "kept");
  EXPECT_EQ(c().sourceID, "S");
  // The parser base reports config.xml, sourceid.xml and the theme's local.xml; the reader adds
  // its own report for the first two only, so a broken theme file brings one report instead of
  // two.
  ASSERT_EQ(reports.size(), 5u);  // three from the parser base, two for the files
  std::vector<std::string> fileMessages;
  for (const auto& r : reports)
    if (r.action == "TMRVU_ParseConfig") {
      EXPECT_EQ(r.category, "GLUE");
      fileMessages.push_back(r.message);
    }
  // The texts are compared exactly: the message for config.xml ends in an extra colon, the one for
  // sourceid.xml does not.
  EXPECT_EQ(fileMessages, (std::vector<std::string>{"config.xml parsing error: :",
                                                    "sourceid.xml parsing error: "}));
}

TEST_F(ConfigTest, OnlyErrorsGiveFalse) {
  dir.Write("config.xml", "<appSettings><a></b></appSettings>");
  dir.Write("sourceid.xml", "");  // empty files are skipped
  EXPECT_FALSE(TMRVU_ParseConfig());
}

// A file cut off anywhere keeps what it set before the cut, but it is not a clean parse.
TEST_F(ConfigTest, CutOffFileIsAnError) {
  // The cuts fall after a finished element with the root still open, inside an attribute name, and
  // inside the closing tag. The title is complete before each of them.
  for (const char* text : {"<appSettings><appTitle value=\"T\"/>",
                           "<appSettings><appTitle value=\"T\"/><deviceName val",
                           "<appSettings><appTitle value=\"T\"/></appSet"}) {
    SCOPED_TRACE(text);
    // Without the reset the second round would return at once with the first round's settings.
    TMRVU_ResetConfig();
    reports.clear();
    dir.Write("config.xml", text);
    EXPECT_FALSE(TMRVU_ParseConfig());
    EXPECT_EQ(c().appTitle, "T");
    bool reported = false;
    for (const auto& r : reports) reported = reported || r.message == "config.xml parsing error: :";
    EXPECT_TRUE(reported);
  }
}

// A theme names a folder inside the themes folder; names that lead elsewhere are skipped.
TEST_F(ConfigTest, ThemeNamesStayInsideTheThemesFolder) {
  dir.Write("configs/whichBuild.xml",
            "<build><skin><theme>../outside</theme><theme>..</theme><theme>.</theme>"
            "<theme>a/../../outside</theme><theme>..\\outside</theme><theme>good</theme>"
            "</skin></build>");
  // Decoys where the bad names would lead: "../outside" to this file, "." to the one in themes,
  // and ".." to the one beside config.xml. The first title found stays, and "good" comes last in
  // the list, so following a single bad name would show "escaped".
  dir.Write("outside/local.xml", "<local><appTitle value=\"escaped\"/></local>");
  dir.Write("themes/local.xml", "<local><appTitle value=\"escaped\"/></local>");
  dir.Write("local.xml", "<local><appTitle value=\"escaped\"/></local>");
  dir.Write("themes/good/local.xml", "<local><appTitle value=\"good\"/></local>");
  EXPECT_TRUE(TMRVU_ParseConfig());
  EXPECT_EQ(c().appTitle, "good");
}

// Nesting past the parser's limit ends the file as an error at once, with what came before kept.
TEST_F(ConfigTest, DeeplyNestedFileEndsAtTheLimit) {
  std::string deep = "<appSettings><appTitle value=\"T\"/>";
  // A hundred thousand open tags against a limit of 256. The title stands before them, so it is
  // set by the time the parse stops.
  for (int i = 0; i < 100000; ++i) deep += "<chrome>";
  dir.Write("config.xml", deep);
  EXPECT_FALSE(TMRVU_ParseConfig());
  EXPECT_EQ(c().appTitle, "T");
}

TEST_F(ConfigTest, HtmlFolderDefaultsBesideTheExecutable) {
  // An empty folder name selects the default again.
  TMRVU_SetConfigHtmlFolder("");
  const std::string html = TMRVU_GetConfigHtmlFolder();
  // Must stop the test here if the path is shorter, because the substr below would throw.
  ASSERT_GE(html.size(), 5u);
  EXPECT_EQ(html.substr(html.size() - 5), "HTML/");
  EXPECT_EQ(html[0], '/');
}

}  // namespace
