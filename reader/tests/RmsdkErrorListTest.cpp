/*
 * Checks how error texts of the kit become return codes and how a list of them settles on one. A
 * text is mapped by the name at its start, with 1009 as the fallback, and the fixture's client
 * records which texts were reported. The list gives 1000 while it is empty.
 */
#include <gtest/gtest.h>

#include "platform/tests/PlatformFixture.h"
#include "reader/RmsdkErrorList.h"

namespace {

class ErrorListTest : public lumo::test::PlatformFixture {};

TEST_F(ErrorListTest, MapsKnownNamesAndReportsOnlyErrors) {
  // Reporting follows the first letter, not the mapping: the E_ texts are reported even without a
  // match, the W_ and F_ ones are not.
  struct Case {
    const char* text;
    int32_t code;
    bool reported;
  } cases[] = {
      {"E_STREAM_ERROR file:///b.epub cannot read", 1017, true},
      {"W_PKG_PAGEMAP_UNREADABLE page-map.xml", 2105, false},
      {"F_PDF_T3_DOC_EXCEPTION bad font", 2114, false},
      {"E_DOC_CORRUPT broken", 1009, true},
      {"W_KIT_MESSAGE something", 1009, false},
      {"E_STREAM", 1009, true},  // shorter than the name: no match
  };
  for (const Case& c : cases) {
    client_.errors.clear();
    ReturnCode rc = TMRVU_RmsdkErrorList::MapErrorStringToId(c.text);
    EXPECT_EQ(rc.GetCode(), c.code) << c.text;
    ASSERT_EQ(client_.errors.size(), c.reported ? 1u : 0u) << c.text;
    if (c.reported) {
      // The whole kit text is in the line, so a local read failure shows its real cause.
      EXPECT_NE(client_.errors[0].find(c.text), std::string::npos);
    }
  }
  ReturnCode unmapped = TMRVU_RmsdkErrorList::MapErrorStringToId("X_OTHER");
  EXPECT_EQ(unmapped.GetFile(), "RmsdkErrorList");
  client_.errors.clear();
  // A null text gets the fallback code and reports nothing.
  EXPECT_EQ(TMRVU_RmsdkErrorList::MapErrorStringToId(nullptr).GetCode(), 1009);
  EXPECT_TRUE(client_.errors.empty());
}

TEST_F(ErrorListTest, DecisiveCodeSkipsUnmappedErrors) {
  TMRVU_RmsdkErrorList list;
  EXPECT_EQ(list.GetDecisiveCode().GetCode(), 1000);
  list.AddErrorText("E_UNKNOWN one");
  list.AddErrorText("E_UNKNOWN two");
  EXPECT_EQ(list.GetDecisiveCode().GetCode(), 1009);
  EXPECT_TRUE(list.GetDecisiveCode().GetFile().empty());  // a fresh code
  list.AddErrorText("F_PDF_T3_DOC_EXCEPTION x");
  list.AddErrorText("E_STREAM_ERROR y");
  // The two unknown errors came first but are passed over. Of the mapped ones the earliest wins,
  // so 2114 comes before 1017.
  EXPECT_EQ(list.GetDecisiveCode().GetCode(), 2114);
  EXPECT_TRUE(list.HasError(1017));
  EXPECT_FALSE(list.HasError(1036));
  EXPECT_EQ(list.Count(), 4u);
  list.Clear();
  EXPECT_EQ(list.Count(), 0u);
}

}  // namespace
