/*
 * Checks the writers and parsers of the sync records by their markup. A record is written into an
 * empty string, which is compared with literal XML or parsed back so that the fields of the result
 * can be checked. Read carries the parsing for the tests: it reports a parser error as a test
 * failure and hands back the result, which may be null. The cases also cover writing without a
 * record, where the id passed beside it is what identifies the item.
 */
#include <gtest/gtest.h>

#include "legacyclient/sync/SyncRecords.h"

using namespace TMClient_1_0;

namespace {
// EXPECT and not ASSERT, because a failing ASSERT returns without a value and this function has
// one to return. Callers therefore still have to test the result for null.
template <typename P>
auto Read(const std::string& xml) {
  P parser;
  parser.parseString(xml);
  EXPECT_FALSE(parser.hasError()) << xml;
  return parser.takeResult();
}
}  // namespace

TEST(LegacySyncRecords, ProductStateRoundTripAndRentalOverride) {
  ProductState state;
  state.setDeliveryId("77");
  state.setProductEan("a&b");
  state.setRating(4);
  state.setLockerStatus(2);
  // 4102444800 is too large for a signed 32-bit number and 5000000000 for an unsigned one, so a
  // narrowing anywhere on the round trip changes the values read back below.
  state.setReadingPositionTimestamp(4102444800);
  state.setLastDownload(5000000000);
  std::string xml;
  WriteLockerStateData(xml, state);
  // The comparison is byte for byte, including the two spaces after ReadingPosition. Unset
  // positions appear as empty attributes, while unset lending and rental data add no element.
  EXPECT_EQ(
      xml,
      "<LockerStateData DeliveryId=\"77\" Ean=\"a&#x26;b\" LastDownload=\"5000000000\" Rating=\"4\" "
      "DisplayStatus=\"2\"><ReadingPosition  Offset=\"\" OffsetRmsdk=\"\" Chapter=\"\" PageNum=\"\" "
      "LastUpdated=\"4102444800\"/></LockerStateData>");
  auto read = Read<ProductStateXMLParser>(xml);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->getProductEan(), "a&b");
  EXPECT_EQ(read->getReadingPosition(), "");
  EXPECT_EQ(read->getReadingPositionTimestamp(), 4102444800);
  EXPECT_EQ(read->getLastDownload(), 5000000000);
  EXPECT_EQ(read->getRentalType(), 0);

  // Both elements bring an end date. The rental's 20 replaces the lending offer's 10, but the
  // lending state 5 still comes from LendingData.
  auto lent = Read<ProductStateXMLParser>(
      "<LockerStateData Ean=\"e\"><LendingData Lendable=\"true\" State=\"Lent\" OfferEnd=\"10\"/>"
      "<RentalStatusData Type=\"Rental\" Status=\"Active\" OfferEndDate=\"20\"/></LockerStateData>");
  ASSERT_TRUE(lent);
  EXPECT_TRUE(lent->isLendable());
  EXPECT_EQ(lent->getLendingState(), 5);
  EXPECT_EQ(lent->getRentalType(), 2);
  EXPECT_EQ(lent->getRentalStatus(), 110);
  EXPECT_EQ(lent->getOfferExpires(), 20);
}

TEST(LegacySyncRecords, AnnotationsBookmarksAndFolders) {
  std::string deleted;
  // Without an annotation only the Id is written, and its markup characters have to survive
  // escaping and parsing.
  WriteAnnotationItem(deleted, nullptr, "srv<&1");
  EXPECT_EQ(deleted, "<AnnotationItem><Id>srv&#x3c;&#x26;1</Id></AnnotationItem>");
  auto gone = Read<TextAnnotationXMLParser>(deleted);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->serverId(), "srv<&1");

  TextAnnotation note;
  note.setProductEan("978");
  note.setContent("a <note>");
  note.setColor(7);
  note.setLinkName("n");
  note.setTags("x,y");
  std::string xml;
  WriteAnnotationItem(xml, &note, "s1");
  auto back = Read<TextAnnotationXMLParser>(xml);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->productEan(), "978");
  EXPECT_EQ(back->content(), "a <note>");
  EXPECT_EQ(back->getColor(), 7);
  EXPECT_EQ(back->linkName(), "n");
  // No URL was set, and it reads back as this marker and not as an empty string.
  EXPECT_EQ(back->linkUrl(), "[none]");
  EXPECT_EQ(back->tags(), "x,y");
  EXPECT_EQ(back->getCreated(), note.getCreated());

  std::string mark;
  // Without a bookmark the required-looking attributes are filled with 1 and only the Id carries
  // information.
  WriteBookmark(mark, nullptr, "", "b1");
  EXPECT_EQ(
      mark,
      "<Bookmark Id=\"b1\" Ean=\"1\" DateCreated=\"1\" DateModified=\"1\" StartAbsRmsdk=\"1\" StartAbs=\"1\" />");
  Bookmark bookmark;
  bookmark.setProductEan("978");
  bookmark.setPosition("p");
  bookmark.setColor(3);
  mark.clear();
  WriteBookmark(mark, &bookmark, "", "b2");
  auto readMark = Read<BookmarkXMLParser>(mark);
  ASSERT_TRUE(readMark);
  EXPECT_EQ(readMark->serverId(), "b2");
  EXPECT_EQ(readMark->position(), "p");
  EXPECT_EQ(readMark->getColor(), 3);

  auto folder =
      Read<FolderXMLParser>("<Folder Id=\"f\" ParentId=\"p\" Details=\"d\" Items=\"a,,b\" />");
  ASSERT_TRUE(folder);
  // The empty entry between the two commas in "a,,b" is dropped, which leaves two products.
  EXPECT_EQ(folder->products(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(folder->parentId(), "p");
  std::string out;
  WriteFolder(out, nullptr, "f<1", 9);
  EXPECT_EQ(out, "<Folder Id=\"f&#x3c;1\" DateUpdated=\"9\" />");
}

TEST(LegacySyncRecords, LockerItemCarriesTheFirstProduct) {
  // The item's own Ean stays on the locker item as L1, while the product takes P1 from the first
  // product element; P2 is ignored.
  auto product = Read<LockerItemXMLParser>(
      "<LockerItem Ean=\"L1\" DeliveryId=\"77\" IsSample=\"yes\" DateAdded=\"4102444800\"><ProductData>"
      "<product><ean>P1</ean><format_code>DX</format_code></product><product><ean>P2</ean></product>"
      "</ProductData></LockerItem>");
  ASSERT_TRUE(product);
  EXPECT_EQ(product->getEan(), "P1");
  EXPECT_EQ(product->getType(), 2);
  ASSERT_TRUE(product->getLockerItem());
  EXPECT_EQ(product->getLockerItem()->ean(), "L1");
  EXPECT_TRUE(product->getLockerItem()->isSample());
  EXPECT_EQ(product->getLockerItem()->dateAdded(), 4102444800);
  // An item without any product gives a null result, yet no parser error, since Read would report
  // one.
  EXPECT_FALSE(Read<LockerItemXMLParser>("<LockerItem Ean=\"L2\"><ProductData/></LockerItem>"));
}
