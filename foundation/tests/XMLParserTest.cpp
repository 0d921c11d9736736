/*
 * Drives the SAX parser base class through a small subclass that logs each start and end event
 * with the current path and text. Input comes either in chunks, where endDocument must close it,
 * or from a file through parse. The fixture collects error reports in a list and supplies a
 * temporary directory. Together the tests fix when an error is noticed, which events still arrive
 * before it, and that nothing outside the document is read.
 */
#include "foundation/XMLParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/ErrorReport.h"
#include "testsupport/TempDir.h"

namespace {

// Records what the base hands to a subclass.
class Recorder : public TMRVU_XMLParser {
 public:
  Recorder() = default;
  explicit Recorder(std::string file) : TMRVU_XMLParser(std::move(file)) {}

  void startElement(const xmlChar* name, const xmlChar** attributes) override {
    // Pushed before logging, so the path in the event already ends with this element. The map
    // sorts the attributes, which makes the logged order independent of the document.
    pushElement(reinterpret_cast<const char*>(name));
    AttributeMap map;
    collectAttributes(map, attributes);
    std::string e = "start " + elementPath_;
    for (const auto& [k, v] : map) e += " " + k + "=" + v;
    events.push_back(e);
  }
  void endElement(const xmlChar* name) override {
    // Logged before the pop, since afterwards the path would name the parent instead.
    events.push_back("end " + elementPath_ + " text=" + textBuffer_);
    popElement(reinterpret_cast<const char*>(name));
  }
  void characters(const xmlChar* text, int length) override {
    ++textCallbacks;
    // The base has to see the text as well, because it fills the buffer that endElement logs.
    TMRVU_XMLParser::characters(text, length);
  }

  std::vector<std::string> events;
  int textCallbacks = 0;
};

class XMLParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink holds a pointer to this fixture, so TearDown must remove it before the fixture is
    // destroyed.
    TMUtil::SetErrorReportSink([this](const TMUtil::ErrorReport& r) { reports.push_back(r); });
  }
  void TearDown() override { TMUtil::SetErrorReportSink(nullptr); }
  std::vector<TMUtil::ErrorReport> reports;
  lumo::test::TempDir dir;
};

TEST_F(XMLParserTest, PathsAttributesAndText) {
  Recorder p;
  // References are resolved before the text arrives: 65 is 'A' and hexadecimal 42 is 66, 'B'. The
  // text logged for the outer element is only "tail", without that of its child.
  EXPECT_EQ(p.parseChunk("<a x=\"1\"><b y=\"&lt;2&gt;\">t&amp;&#65;&#x42;</b>tail</a>"), 0);
  EXPECT_FALSE(p.hasError());
  EXPECT_EQ(p.events, (std::vector<std::string>{"start /a x=1", "start /a/b y=<2>",
                                                "end /a/b text=t&AB", "end /a text=tail"}));
  EXPECT_EQ(p.elementPath(), "");
  EXPECT_TRUE(reports.empty());
}

TEST_F(XMLParserTest, PathHelpers) {
  Recorder p;
  p.pushElement("appSettings");
  p.pushElement("appTitle");
  EXPECT_TRUE(p.isPath("/APPSETTINGS/APPTITLE"));
  EXPECT_FALSE(p.isPath("/appSettings"));
  // The name passed in isn't looked at; the last step of the path is removed whatever it says.
  p.popElement("ignored");
  EXPECT_EQ(p.elementPath(), "/appSettings");
  p.popElement("");
  EXPECT_EQ(p.elementPath(), "");

  TMRVU_XMLParser::AttributeMap map;
  // The layout is libxml2's: names and values alternate and a null pointer ends the list. When a
  // name is repeated, the first value is kept.
  const xmlChar* attrs[] = {BAD_CAST "x", BAD_CAST "first",  BAD_CAST "y", BAD_CAST "2",
                            BAD_CAST "x", BAD_CAST "second", nullptr};
  p.collectAttributes(map, attrs);
  EXPECT_EQ(map, (TMRVU_XMLParser::AttributeMap{{"x", "first"}, {"y", "2"}}));
}

TEST_F(XMLParserTest, TextInPiecesAndTheDelegate) {
  Recorder p;
  // Entity references split the text into several callbacks; the pieces are joined.
  p.parseChunk("<a><b>one &amp; ");
  p.parseChunk("two&#33; three</b></a>");
  EXPECT_GE(p.textCallbacks, 3);
  // Two start events come first, so index 2 is the end of b. Its text joins pieces from both
  // chunks, which shows that the buffer survives between calls.
  EXPECT_EQ(p.events[2], "end /a/b text=one & two! three");

  Recorder outer, inner;
  // With a delegate set, text goes to the inner parser and the outer buffer stays empty, while
  // element events still reach the outer one.
  outer.setDelegateParser(&inner);
  outer.parseChunk("<a>text</a>");
  EXPECT_EQ(outer.events.back(), "end /a text=");
  EXPECT_EQ(inner.textBuffer(), "text");
}

TEST_F(XMLParserTest, WellFormednessErrorIsReportedOnceAndStopsTheEvents) {
  Recorder p;
  // The wrong end tag stops everything after it, so neither an end of b nor a start of d is
  // logged.
  p.parseChunk("<a><b>x</c><d/></a>");
  EXPECT_TRUE(p.hasError());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].category, "CLIENTAPI");
  EXPECT_EQ(reports[0].action, "TMRVU_XMLParser::errorEncounteredSAX");
  EXPECT_EQ(reports[0].message, "SAX parsing error. Invalid XML.");
  EXPECT_EQ(p.events, (std::vector<std::string>{"start /a", "start /a/b"}));

  // An element left open is not an error while the document is not ended.
  Recorder open;
  open.parseChunk("<a><b>x</b>");
  EXPECT_FALSE(open.hasError());
}

// Elements up to the depth limit reach the subclass; one level more is an error that stops the
// parse, both fed in chunks and from a file.
TEST_F(XMLParserTest, NestingPastTheLimitEndsTheParse) {
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<e>";
    for (int i = 0; i < depth; ++i) s += "</e>";
    return s;
  };
  // The limit itself must pass and one level more must fail; the huge depth shows that the events
  // stop at the same point however much follows.
  for (int depth : {TMRVU_XMLParser::kMaxDepth, TMRVU_XMLParser::kMaxDepth + 1, 100000}) {
    SCOPED_TRACE(depth);
    Recorder chunks;
    chunks.parseChunk(nested(depth));
    // Chunked input needs this call to mark its end; the file variant below needs only parse.
    chunks.endDocument();
    Recorder file(dir.Write("deep.xml", nested(depth)));
    ASSERT_TRUE(file.parse());
    for (Recorder* p : {&chunks, &file}) {
      bool over = depth > TMRVU_XMLParser::kMaxDepth;
      EXPECT_EQ(p->hasError(), over);
      size_t starts = 0;
      for (const auto& e : p->events) starts += e.rfind("start", 0) == 0;
      EXPECT_EQ(starts, static_cast<size_t>(TMRVU_XMLParser::kMaxDepth));
      // Past the limit the parse stops before the first end tag, so only starts are logged.
      // Otherwise each start has its end.
      EXPECT_EQ(p->events.size(), over ? starts : 2 * starts);
    }
  }
}

TEST_F(XMLParserTest, PathComparisonIgnoresAsciiCaseOnly) {
  Recorder p;
  p.pushElement("Build");
  p.pushElement("SKIN");
  EXPECT_TRUE(p.isPath("/build/skin"));
  EXPECT_TRUE(p.isPath("/BUILD/Skin"));
  EXPECT_FALSE(p.isPath("/build/skin/"));
  EXPECT_FALSE(p.isPath("/build/ski"));
  EXPECT_FALSE(p.isPath("/build"));
  p.popElement("");
  // These two bytes differ from the lower-case letter in the second one, 0x84 against 0xA4, and
  // such bytes are not folded.
  p.pushElement("\xC3\x84");  // Ä
  EXPECT_TRUE(p.isPath("/build/\xC3\x84"));
  EXPECT_FALSE(p.isPath("/build/\xC3\xA4"));
}

TEST_F(XMLParserTest, EndingTheDocumentFindsWhatIsCutOff) {
  // Each text is a valid beginning that might still be completed, so the error can appear only
  // once the end is announced.
  for (const char* text : {"<a><b>x</b>", "<a><b x=\"1", "<a></a"}) {
    SCOPED_TRACE(text);
    Recorder p;
    p.parseChunk(text);
    EXPECT_FALSE(p.hasError());
    p.endDocument();
    EXPECT_TRUE(p.hasError());
  }
  Recorder whole;
  whole.parseChunk("<a><b>x</b></a>");
  whole.endDocument();
  EXPECT_FALSE(whole.hasError());
}

TEST_F(XMLParserTest, ExternalEntitiesAreNeverLoaded) {
  const std::string secret = dir.Write("secret.txt", "TOPSECRET");
  const std::string dtd = dir.Write("evil.dtd", "<!ENTITY fromdtd \"DTDTEXT\">");
  // Two ways out of the document are tried: an entity that names a file directly, and one declared
  // only in the external DTD.
  const std::string doc = "<?xml version=\"1.0\"?>\n"
                          "<!DOCTYPE package SYSTEM \"file://" +
                          dtd +
                          "\" [\n"
                          "  <!ENTITY ext SYSTEM \"file://" +
                          secret +
                          "\">\n"
                          "  <!ENTITY internal \"INNER\">\n"
                          "]>\n"
                          "<package a=\"&lt;ok&gt;\">&ext;&fromdtd;&amp;&#33;</package>";
  for (int viaFile = 0; viaFile < 2; ++viaFile) {
    SCOPED_TRACE(viaFile);
    Recorder chunk;
    Recorder file(dir.Write("package.opf", doc));
    // Both parsers are built in each round, but only the chosen one is given the document.
    Recorder& p = viaFile ? file : chunk;
    if (viaFile)
      EXPECT_TRUE(p.parse());
    else
      p.parseChunk(doc);
    std::string all;
    for (const auto& e : p.events) all += e + "\n";
    EXPECT_EQ(all.find("TOPSECRET"), std::string::npos) << all;
    EXPECT_EQ(all.find("DTDTEXT"), std::string::npos) << all;
    // Text may sit in the buffer without having been logged by an end event, so it is searched
    // separately.
    EXPECT_EQ(p.textBuffer().find("TOPSECRET"), std::string::npos);
    ASSERT_FALSE(p.events.empty());
    EXPECT_EQ(p.events[0], "start /package a=<ok>");
  }
}

TEST_F(XMLParserTest, ParseFromFile) {
  Recorder good(dir.Write("good.xml", "<r><s>v</s></r>"));
  EXPECT_TRUE(good.parse());
  EXPECT_FALSE(good.hasError());
  EXPECT_EQ(good.events.size(), 4u);

  Recorder bad(dir.Write("bad.xml", "<r><s>v</r>"));
  // The result says only that the file could be read; whether its content was well formed has to
  // be asked through hasError.
  EXPECT_TRUE(bad.parse());
  EXPECT_TRUE(bad.hasError());

  Recorder missing(dir.File("missing.xml"));
  EXPECT_FALSE(missing.parse());
  EXPECT_TRUE(missing.events.empty());
}

}  // namespace
