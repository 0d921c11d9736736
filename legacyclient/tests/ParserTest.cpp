/*
 * Feeds literal XML to the legacy parsers and checks what they report. The first tests drive a
 * small recording parser through start, text and end callbacks to pin down paths, text, chunked
 * input, the nesting limit and the handling of entities. The later ones call the static response
 * parsers and the mapping functions, which turn a whole answer into a numeric return code and fill
 * in output arguments. Several of those outputs are shared between neighbouring calls, so the
 * order of the checks matters: a value left by one call is the starting value of the next.
 */
#include <gtest/gtest.h>

#include "legacyclient/services/ReturnCodes.h"
#include "legacyclient/sync/Parser.h"
#include "testsupport/TempDir.h"

using namespace TMClient_1_0;
using lumo::test::TempDir;

namespace {

// Records, at each element's end, its path and text.
class Recorder : public XMLParser {
 public:
  // The name is pushed first, so path() already includes this element when its children and its
  // own end are handled.
  void startElement(const std::string& name, const unsigned char** attributes) override {
    pushPath(name);
    parseAttributes(attrs, attributes);
  }
  // path() and text() have to be read before popPath, which leaves the element. For
  // "<a><b>x</b>y</a>" this records "/a/b=x" first and "/a=y" second, so the text of a child does
  // not leak into its parent.
  void endElement(const std::string& name) override {
    ends.push_back(path() + "=" + text());
    popPath(name);
  }
  // Keeps the raw text of the whole document in one string, across element borders. The base
  // method must still be called, since text() in endElement depends on what it gathers.
  void characters(const char* bytes, int length) override {
    all.append(bytes, static_cast<size_t>(length));
    XMLParser::characters(bytes, length);
  }
  std::vector<std::string> ends;
  AttributeMap attrs;
  std::string all;
};

}  // namespace

TEST(LegacyXmlParser, PathsTextsAndErrors) {
  Recorder r;
  EXPECT_EQ(r.parseString("<a k=\"1\"><b>x</b>y</a>"), 0);
  EXPECT_EQ(r.ends, (std::vector<std::string>{"/a/b=x", "/a=y"}));
  EXPECT_EQ(r.attrs["k"], "1");
  EXPECT_FALSE(r.hasError());

  // The cut falls inside the text of T: 8 bytes end after "he" and the next 7 start with "llo".
  // Both pieces must come out joined as "hello".
  Recorder chunks;
  chunks.parseChunk("<S><T>he", 8);
  chunks.parseChunk("llo</T>", 7);
  // T has ended and was popped, so the current path is the open root. The lower-case "/s" matches
  // the element S, which shows that isPath ignores case.
  EXPECT_TRUE(chunks.isPath("/s"));
  EXPECT_FALSE(chunks.isPath("/S/T"));
  EXPECT_EQ(chunks.ends, (std::vector<std::string>{"/S/T=hello"}));  // the open root never ends

  Recorder bad;
  bad.parseString("<a><b></c></a>");
  EXPECT_TRUE(bad.hasError());
}

// Answers nested up to the limit are read; one level more ends the parse as an error, so a deep
// answer costs time in proportion to its length.
TEST(LegacyXmlParser, NestingPastTheLimitEndsTheParse) {
  // The three depths are the last one allowed, the first one refused, and one far beyond the limit
  // that would show costs growing faster than the input.
  for (int depth : {XMLParser::kMaxDepth, XMLParser::kMaxDepth + 1, 200000}) {
    SCOPED_TRACE(depth);
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<e>";
    for (int i = 0; i < depth; ++i) text += "</e>";
    Recorder r;
    r.parseString(text);
    bool over = depth > XMLParser::kMaxDepth;
    EXPECT_EQ(r.hasError(), over);
    // All start tags come before the first end tag, so a parse stopped at the limit has recorded
    // no end at all. Within the limit there is one end per level.
    EXPECT_EQ(r.ends.size(), over ? 0u : static_cast<size_t>(depth));
  }
}

TEST(LegacyXmlParser, ExternalEntitiesAreNeverLoaded) {
  // Internal entities are replaced; a file named by an external one is never read.
  TempDir dir;
  const std::string secret = dir.Write("secret.txt", "TOP-SECRET");
  Recorder r;
  // The text holds three references in a row. The internal one gives "inner", the predefined one
  // gives "&", and the external one adds nothing, which leaves "inner&".
  r.parseString("<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x SYSTEM \"file://" + secret +
                "\"><!ENTITY y \"inner\">]><a>&y;&amp;&x;</a>");
  EXPECT_EQ(r.all, "inner&");
  EXPECT_TRUE(r.hasError());  // the external entity is undeclared for us

  Recorder dtd;
  const std::string external = dir.Write("ext.dtd", "<!ENTITY z \"FROM-DTD\">");
  // Here the entity is declared in a separate DTD file. The check is only that the replacement
  // text stays out of the output; whether the parse reports an error is left open.
  dtd.parseString("<!DOCTYPE a SYSTEM \"file://" + external + "\"><a>&z;</a>");
  EXPECT_EQ(dtd.all.find("FROM-DTD"), std::string::npos);
}

TEST(LegacyResponseParsers, ServiceAndEngineAnswers) {
  // Starts at a value that the answer does not contain, so the later comparison proves that the
  // call wrote to it.
  int64_t utc = 42;
  EXPECT_EQ(
      Parser::parseGetUTCInfo(
          "<ServiceResponse><statedata success=\"1\"><UTC>1356998400</UTC></statedata></ServiceResponse>",
          utc),
      1000);
  EXPECT_EQ(utc, 1356998400);
  // A refused request gives 1012 whatever its error id is, and the time read by the previous call
  // must survive in utc.
  EXPECT_EQ(Parser::parseGetUTCInfo(
                "<ServiceResponse><statedata success=\"0\"/><errors><error id=\"5\"/></errors>"
                "</ServiceResponse>",
                utc),
            1012);
  EXPECT_EQ(utc, 1356998400);
  // No time in the answer is no answer.
  EXPECT_EQ(Parser::parseGetUTCInfo("<ServiceResponse/>", utc), 1012);

  // Both flags start as the opposite of what the answer says, so a parser that left them alone
  // would fail the checks.
  bool success = false, signedIn = true;
  std::string id, text;
  Parser::parseEngineResponseXML(
      "<engineResponse><stateData><data name=\"success\">1</data><data name=\"signedIn\">0</data></stateData>"
      "<errors><error id=\"1139_TaskService\">careful</error></errors></engineResponse>",
      success, signedIn, id, text);
  EXPECT_TRUE(success);
  EXPECT_FALSE(signedIn);
  EXPECT_EQ(id, "1139_TaskService");
  EXPECT_EQ(text, "careful");

  // Attributes are converted on the way in: the padded display number loses its trailing blanks,
  // "2014-07-31" is split into month 7 and year 2014, and the pay code "VI" becomes card type 3.
  PaymentMethod payment;
  Parser::parsePaymentInformation(
      "<engineResponse><payMethod payID=\"12\" displayNum=\"xxxx1111   \" expDate=\"2014-07-31\" payCode=\"VI\"/>"
      "<address fName=\"A\" zip=\"10001\" addrID=\"3\"/></engineResponse>",
      payment);
  CreditCard card;
  payment.getCreditCard(card);
  EXPECT_EQ(card.getNumber(), "xxxx1111");
  EXPECT_EQ(card.getExpiryMonth(), 7);
  EXPECT_EQ(card.getExpiryYear(), 2014);
  EXPECT_EQ(card.getType(), 3);
  EXPECT_EQ(payment.getId(), 12);
  BillingAddress address;
  payment.getBillingAddress(address);
  EXPECT_EQ(address.getPostalCode(), "10001");
  EXPECT_EQ(address.getId(), 3);

  std::vector<School> schools;
  Parser::parseSchoolsInfo(
      "<ServiceResponse><schools><school name=\"N\" id=\"7\" state=\"NY\" country=\"US\"/>"
      "</schools></ServiceResponse>",
      schools);
  ASSERT_EQ(schools.size(), 1u);
  EXPECT_EQ(schools[0].getId(), "7");
  LegacyAccountRecord account;
  Parser::parseCustomerInfo(
      "<ServiceResponse><profile email=\"e@x\" adobeLinkId=\"L\"><institution id=\"7\"/>"
      "</profile></ServiceResponse>",
      account);
  EXPECT_EQ(account.email(), "e@x");
  EXPECT_EQ(account.linkId(), "L");
  EXPECT_EQ(account.schoolCode(), "7");

  // An empty error code with Redeem false gives 1009, and the EAN is still handed out. In the
  // second answer code 850 decides the result, 2123, even though Redeem says true.
  std::string ean;
  EXPECT_EQ(
      Parser::parseRedeemAccessCodeResponse(
          "<RedeemAccesscode><Ean>978</Ean><ErrorCode></ErrorCode><Redeem>false</Redeem></RedeemAccesscode>",
          ean),
      1009);
  EXPECT_EQ(ean, "978");
  EXPECT_EQ(
      Parser::parseRedeemAccessCodeResponse(
          "<RedeemAccesscode><ErrorCode>850</ErrorCode><Redeem>true</Redeem></RedeemAccesscode>",
          ean),
      2123);
}

TEST(LegacyResponseParsers, AnswerMapsOverWholeTexts) {
  EXPECT_EQ(MapEngineResponseError(
                "<engineResponse><errors><error id=\"1184_FEEngine\"/></errors></engineResponse>"),
            2040);
  EXPECT_EQ(MapEngineResponseError("<engineResponse/>"), 1000);
  // The success flag decides first and its case does not matter: with "N" the result code taf_13
  // is mapped to 2066, with "y" the same code is ignored and the result is 1000.
  EXPECT_EQ(MapLendProductError(
                "<response><success>N</success><resultcode>taf_13</resultcode></response>"),
            2066);
  EXPECT_EQ(MapLendProductError(
                "<response><success>y</success><resultcode>taf_13</resultcode></response>"),
            1000);
  // An empty result code takes the error text.
  EXPECT_EQ(MapReturnLendError("<response><error>diglib_3</error></response>"), 2063);
  std::string link, tiny;
  int32_t exists = 0;
  EXPECT_EQ(MapMentovaServiceAnswer(
                "<ServiceResponse><statedata success=\"0\"/><errors><error id=\"2001\"/>"
                "<error id=\"2011\"/></errors></ServiceResponse>",
                &link, &exists, &tiny),
            2164);
  // Only a successful answer is expected to fill the outputs, here the link and the exists number.
  EXPECT_EQ(MapMentovaServiceAnswer(
                "<ServiceResponse><statedata success=\"1\"><linkid>L1</linkid><exists>1</exists>"
                "</statedata></ServiceResponse>",
                &link, &exists, &tiny),
            1000);
  EXPECT_EQ(link, "L1");
  EXPECT_EQ(exists, 1);

  // The namespace has to be set before the answer is mapped. The answer below spells it with a
  // trailing backslash and must still be understood.
  SetDownloadAssetNamespace("urn:asset");
  std::string message;
  EXPECT_EQ(MapDownloadAssetAnswer(
                "<responses xmlns=\"urn:asset\\\"><response code=\"1605\" detailcode=\"16521\" "
                "message=\"upgrade\"/><response code=\"1606\" message=\"pay\"/></responses>",
                message),
            2078);
  // Two responses are present, and the message handed out belongs to the second one, code 1606,
  // not to the "upgrade" of the first.
  EXPECT_EQ(message, "pay");
  EXPECT_EQ(ClassifyDownloadAnswer(
                "<?xml version=\"1.0\"?><responses><response code=\"1604\"/></responses>"),
            2081);
  // Text that is not XML is classified too: this exact wording means 1021, while other unreadable
  // text falls back to 1012.
  EXPECT_EQ(ClassifyDownloadAnswer("Callback aborted"), 1021);
  EXPECT_EQ(ClassifyDownloadAnswer("garbage"), 1012);
}
