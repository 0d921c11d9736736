/*
 * Runs product lists through the streaming product parser and checks the products that come out. A
 * small outer parser tracks the path and forwards element events below the root to the product
 * parser, and a helper wraps a body in that root and takes the finished list. The tests cover the
 * product kind chosen from the format code, the rules that drop a product without prices, nested
 * lists, values that carry over from one element or product to the next, and the log lines for
 * unrecognized elements.
 */
#include <gtest/gtest.h>

#include "testsupport/TempDir.h"

#include "legacyclient/services/ClientApi.h"
#include "legacyclient/services/Logger.h"
#include "legacyclient/sync/ProductXMLParser.h"

using namespace TMClient_1_0;

namespace {

// Hands the elements below "products" to a product parser, as the list answers do.
class ProductsPart : public XMLParser {
 public:
  // The mode has to be set before parsing starts, because it decides whether a product without
  // prices is kept.
  explicit ProductsPart(bool lockerItem) { products.setLockerItemMode(lockerItem); }
  // The start of "products" itself only sets the delegate and is not forwarded. The product parser
  // therefore sees "product" as its first element, with no knowledge of the wrapper.
  void startElement(const std::string& name, const unsigned char** attributes) override {
    pushPath(name);
    if (isPath("/products")) {
      delegate_ = &products;
    } else if (delegate_) {
      delegate_->startElement(name, attributes);
    }
  }
  // The path is tested before popPath, while it still names the ending element. At "/products" the
  // delegate is cleared instead of called, so the product parser never gets an end whose start it
  // did not see.
  void endElement(const std::string& name) override {
    if (isPath("/products")) {
      delegate_ = nullptr;
    } else if (delegate_) {
      delegate_->endElement(name);
    }
    popPath(name);
  }
  ProductXMLParser products;
};

// The parse result is not checked here. The products are taken out of the parser before it goes
// out of scope at the end of this function.
ProductList Parse(const std::string& body, bool lockerItem = false) {
  ProductsPart part(lockerItem);
  part.parseString("<products>" + body + "</products>");
  return part.products.takeProducts();
}

// Builds a product with both prices, so that tests about other fields do not lose it to the price
// rules.
std::string Priced(const std::string& inner, const std::string& list = "9.99",
                   const std::string& online = "7.99") {
  return "<product>" + inner + "<retail_details><list_price>" + list +
         "</list_price><online_price>" + online + "</online_price></retail_details></product>";
}

}  // namespace

// W6 and DX share type 2 and differ in the web flag alone. An unknown code and an empty one both
// fall back to type 1.
TEST(LegacyProductParser, KindsByFormatCode) {
  struct Case {
    const char* code;
    int type;
    bool webPub;
  } cases[] = {
      {"W6", 2, true}, {"DX", 2, false}, {"D8", 3, false}, {"ZZ", 1, false}, {"", 1, false}};
  for (const auto& c : cases) {
    ProductList list = Parse(Priced(std::string("<format_code>") + c.code + "</format_code>"));
    ASSERT_EQ(list.size(), 1u) << c.code;
    EXPECT_EQ(list[0]->getType(), c.type) << c.code;
    EXPECT_EQ(list[0]->isWebPub(), c.webPub) << c.code;
  }
  // Each list was local to its turn of the loop, so by now the products are destroyed and the live
  // count must be back at zero.
  EXPECT_EQ(LiveProductCount().load(), 0);
}

TEST(LegacyProductParser, PriceRules) {
  // A list price of "-1" counts as missing and is replaced by the online price, here 4.99.
  ProductList list = Parse(Priced("<ean>a</ean>", "-1", "4.99"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->getRetailDetails()->getListPrice(), "4.99");

  // Without prices a product is dropped, with two exceptions: one marked free gets "0.00" for both
  // prices, and in locker item mode it is kept with an empty list price.
  EXPECT_TRUE(Parse("<product><ean>b</ean></product>").empty());
  list = Parse("<product><ean>c</ean><is_free_product>Y</is_free_product></product>");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->getRetailDetails()->getOnlinePrice(), "0.00");
  EXPECT_EQ(list[0]->getRetailDetails()->getListPrice(), "0.00");
  list = Parse("<product><ean>d</ean></product>", true);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->getRetailDetails()->getListPrice(), "");
}

TEST(LegacyProductParser, NestedListsAndCarriedValues) {
  ProductList list = Parse(
      "<product><ean>e1</ean><titles><title>Main</title><subtitle>Sub</subtitle></titles>"
      "<contributors><contributor><first>Ann</first><last>Lee</last><job>author</job></contributor>"
      "<contributor><first>Bo</first><last>Wu</last></contributor></contributors>"
      "<categories><category><id>5</id><name>Fiction</name><parameter_type>p</parameter_type></category>"
      "<category><id>6</id><name>Crime</name></category></categories>"
      "<images><image><url>u1</url><type>MEDIUM_IMAGE</type></image>"
      "<image><url>u2</url><alt_text>alt</alt_text><type>GOOGLE_IMAGE</type></image>"
      "<image><url>u3</url><type>RESULTS_IMAGE</type></image></images>"
      "<editorial_reviews><editorial_review><source>S</source><content>C1</content></editorial_review>"
      "<editorial_review><content>C2</content></editorial_review></editorial_reviews>"
      "<published_date>3/5/2012</published_date><release_date></release_date>"
      "<local_filename>/b/e1.epub</local_filename><mystery>?</mystery>"
      "<retail_details><list_price>1</list_price><online_price>1</online_price></retail_details></product>" +
      Priced("<ean>e2</ean>"));
  ASSERT_EQ(list.size(), 2u);
  const Product& p = *list[0];
  // The subtitle is appended to the titles as an entry of its own, after the main title.
  EXPECT_EQ(p.titles(), (std::vector<std::string>{"Main", "Sub"}));
  ASSERT_EQ(p.contributors().size(), 2u);
  EXPECT_EQ(p.contributors()[0]->getJob(), "author");
  EXPECT_EQ(p.contributors()[1]->getJob(), "author");  // values carry over between elements
  const auto categories = p.getCategories();
  ASSERT_EQ(categories.size(), 2u);
  EXPECT_EQ(categories[0]->getName(), "Fiction");
  EXPECT_EQ(categories[1]->getNumber(), 6);
  // Of the three images the cover is u2, sent as GOOGLE_IMAGE, and the thumbnail is u3, sent as
  // RESULTS_IMAGE. The large image stays unset.
  ASSERT_TRUE(p.getCoverImage());
  EXPECT_EQ(p.getCoverImage()->url(), "u2");
  EXPECT_EQ(p.getCoverImage()->altText(), "alt");
  ASSERT_TRUE(p.getThumbImage());
  EXPECT_EQ(p.getThumbImage()->url(), "u3");
  EXPECT_FALSE(p.getLargeImage());
  const auto reviews = p.getEditorialReviews();
  ASSERT_EQ(reviews.size(), 2u);
  // Unlike the contributor's job, the review's source does not carry over: the second review has
  // none and must not inherit "S".
  EXPECT_EQ(reviews[1]->getSource(), "");
  // The date depends on the local time zone, so only its presence is checked here.
  EXPECT_NE(p.getPublished(), 0);
  EXPECT_EQ(list[1]->localFilename(), "/b/e1.epub");  // not reset between products
  EXPECT_TRUE(list[1]->titles().empty());
}

// The ends of elements the parser keeps nothing of are logged, the lists' own ends included;
// the known ones are not.
TEST(LegacyProductParser, UnrecognizedEndsAreLogged) {
  lumo::test::TempDir dir;
  const std::string path = dir.File("log.txt");
  // The logger must exist before Parse runs, and it is destroyed before the file is read back.
  ASSERT_TRUE(CreateLogger(path.c_str(), kLogDebug, 1));
  Parse(
      "<product><ean>e1</ean><titles><title>Main</title></titles>"
      "<editorial_reviews><editorial_review><content>C</content></editorial_review></editorial_reviews>"
      "<mystery>?</mystery><retail_details><list_price>1</list_price></retail_details></product>");
  DestroyLogger();
  const std::string log = lumo::test::TempDir::Read(path);
  // The value after the name is the element's own text: empty for the two lists, whose text sits
  // in their children, and "?" for the unknown element.
  for (const char* logged :
       {"[ProductXMLParser:411] Unrecognized Element: titles value: ",
        "[ProductXMLParser:411] Unrecognized Element: editorial_reviews value: ",
        "[ProductXMLParser:411] Unrecognized Element: mystery value: ?"}) {
    EXPECT_NE(log.find(logged), std::string::npos) << logged << "\n" << log;
  }
  // The blank after each name matters. Without it "Element: title" would also be found in the
  // expected line for "titles" and the check would fail.
  for (const char* quiet :
       {"Element: title ", "Element: retail_details ", "Element: ean ", "Element: product "}) {
    EXPECT_EQ(log.find(quiet), std::string::npos) << quiet << "\n" << log;
  }
}
