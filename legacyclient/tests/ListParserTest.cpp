/*
 * Feeds small XML answers to the list parsers and checks the objects they build, the defaults for
 * absent elements and the status for a wrong root. Product lists are read both from a string and
 * from a file with the same content, so the two ways can be compared. The first test ends by
 * requiring that no product object is left alive, which also covers who owns a list once it is
 * taken from its parser.
 */
#include <gtest/gtest.h>

#include "legacyclient/services/ClientApi.h"
#include "legacyclient/sync/ListParsers.h"
#include "testsupport/TempDir.h"

using namespace TMClient_1_0;

namespace {
// The EAN goes into the XML unescaped, so it must not contain markup characters.
std::string PricedProduct(const std::string& ean) {
  return "<product><ean>" + ean +
         "</ean><retail_details><list_price>1</list_price><online_price>1</online_price></retail_details></product>";
}
}  // namespace

TEST(LegacyListParsers, ProductListsFromTextsAndFiles) {
  ProductList list;
  const std::string answer =
      "<response><list><total>57</total><offset>20</offset><page_size>10</page_size></list>"
      "<products>" +
      PricedProduct("a") + PricedProduct("b") + "</products></response>";
  ASSERT_EQ(Parser::parseProductListResponse(answer, list), 1000);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]->getEan(), "b");
  // Total, offset and page size come from the list element and are not counted: 57 is reported
  // although only two products were sent.
  EXPECT_EQ(list.total, 57);
  EXPECT_EQ(list.offset, 20);
  EXPECT_EQ(list.pageSize, 10);

  // A wrong root gives 1012 and leaves the caller's list as it was, with its total still 3. The
  // right root without products is a success with an empty list.
  ProductList untouched;
  untouched.total = 3;
  EXPECT_EQ(Parser::parseProductDetails("<other><products/></other>", untouched), 1012);
  EXPECT_EQ(untouched.total, 3);
  ProductList empty;
  EXPECT_EQ(Parser::parseProductDetails("<response/>", empty), 1000);
  EXPECT_TRUE(empty.empty());

  lumo::test::TempDir dir;
  ListResponseProductXMLParser fromFile(dir.Write("list.xml", answer));
  ASSERT_TRUE(fromFile.parse());
  // Hands the products over to the caller. The parser is still in scope at the final live count,
  // so it must not keep any of them.
  auto stored = fromFile.takeList();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 2u);
  ListResponseProductXMLParser missing(dir.File("missing.xml"));
  EXPECT_FALSE(missing.parse());
  // Both filled lists have to be emptied before the count below can reach zero.
  list.clear();
  stored.reset();
  EXPECT_EQ(LiveProductCount().load(), 0);
}

TEST(LegacyListParsers, ReviewsCuratedListsPodsAndRefinements) {
  CustomerReviewList reviews;
  ASSERT_EQ(
      Parser::parseCustomerReviewListResponse(
          "<response><customer_reviews><customer_review><pen_name>P</pen_name><rating>4.5</rating>"
          "<reviewdate>12/24/2012</reviewdate></customer_review><customer_review><text>t</text>"
          "<reviewdate>2012-12-24</reviewdate></customer_review></customer_reviews></response>",
          reviews),
      1000);
  ASSERT_EQ(reviews.reviews.size(), 2u);
  EXPECT_FLOAT_EQ(reviews.reviews[0]->getRating(), 4.5f);
  EXPECT_EQ(reviews.reviews[0]->getDate().getMonth(), 12);
  EXPECT_EQ(reviews.reviews[0]->getDate().getYear(), 2012);
  EXPECT_EQ(reviews.reviews[1]->getPenName(), "");
  // Elements missing from a review give an empty name and a rating of 0.
  EXPECT_FLOAT_EQ(reviews.reviews[1]->getRating(), 0.0f);
  // The date written as 2012-12-24 is not taken over; the review shows the year of a default
  // CalendarDate. Only the month/day/year form above is read.
  EXPECT_EQ(reviews.reviews[1]->getDate().getYear(), CalendarDate().getYear());

  std::vector<CuratedList> lists;
  Parser::parseCuratedLists(
      "<response><curated_lists><curated_list><id>1</id><name>A</name><description>D</description>"
      "<size>3</size></curated_list><curated_list><id>2</id><name>B</name></curated_list>"
      "</curated_lists></response>",
      lists);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1].getDescription(), "D");  // carried from the first list
  std::vector<std::unique_ptr<MerchandisingPod>> pods;
  // The same curated_list markup can also be read as pods.
  Parser::parseMerchandisingPod(
      "<response><curated_lists><curated_list><id>x</id><name>N</name></curated_list>"
      "</curated_lists></response>",
      pods);
  ASSERT_EQ(pods.size(), 1u);
  EXPECT_EQ(pods[0]->getId(), "x");

  std::vector<std::unique_ptr<Category>> categories;
  ASSERT_EQ(ParseCategoryRefinements("<r><category/><category refinementid=\"7\"/>"
                                     "<category refinement=\"Crime\" ref=\"c\"><x/></category></r>",
                                     categories),
            1000);
  // Three category elements give two results: the one without attributes is dropped, while a
  // refinementid alone is enough to keep one. The name comes from the refinement attribute and
  // stays empty without it.
  ASSERT_EQ(categories.size(), 2u);
  EXPECT_EQ(categories[0]->getRefinementId(), 7);
  EXPECT_EQ(categories[0]->getName(), "");
  EXPECT_EQ(categories[1]->getName(), "Crime");
  EXPECT_EQ(categories[1]->getRef(), "c");
}
