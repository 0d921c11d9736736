/*
 * Feeds JSON and XML texts to a tree of named nodes and compares the texts it writes back. Both
 * formats end up in the same structure, where children are grouped by name and scalars from JSON
 * become strings, so JSON output serves as the common way to compare trees. Other cases cover
 * failed parses, external entities, building a tree by hand and copying.
 */
#include "foundation/ValueTree.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <sstream>
#include <string>

#include "testsupport/TempDir.h"

namespace {

TEST(ValueTreeTest, JsonRoundTripTurnsScalarsIntoStrings) {
  ValueTree t;
  ASSERT_TRUE(t.Parse(R"({"a":[1,2],"b":{"c":true},"d":null,"e":-5,"f":1.5,"g":"x"})"));
  EXPECT_EQ(t.Name(), "<tm_json_root>");
  EXPECT_EQ(t.CountChildren("a"), 2u);
  EXPECT_EQ(t.GetChild("a").Name(), "a");
  EXPECT_EQ(t.GetChild("f").Text(), "1.500000");
  EXPECT_EQ(t.ToJson(),
            R"({"a":["1","2"],"b":{"c":"true"},"d":"","e":"-5","f":"1.500000","g":"x"})");
  // Writing and reading again is stable.
  ValueTree again(t.ToJson());
  // Stable because the first pass has already turned 1.5 into the string "1.500000", which the
  // second pass only copies.
  EXPECT_EQ(again.ToJson(), t.ToJson());
}

TEST(ValueTreeTest, JsonArraysCollapseOrVanish) {
  // Array elements become children that share the array's name. One element can't be told from a
  // plain scalar afterwards, and an empty array leaves no child behind. Output is ordered by name,
  // hence "objs" before "one".
  ValueTree t(R"({"one":[7],"none":[],"objs":[{"k":"v"},{"k":"w"}]})");
  EXPECT_FALSE(t.HasChild("none"));
  EXPECT_EQ(t.ToJson(), R"({"objs":[{"k":"v"},{"k":"w"}],"one":"7"})");
  // Comments are allowed.
  ValueTree c;
  ASSERT_TRUE(c.Parse("// note\n{\"a\": /* inline */ 1}"));
  EXPECT_EQ(c.GetChild("a").Text(), "1");
}

TEST(ValueTreeTest, XmlElementsAttributesTextAndCData) {
  ValueTree t;
  // The element b and the attribute b share one child list, so callers that need one of them must
  // check the kind. Text is trimmed: " 12 " is kept as "12".
  ASSERT_TRUE(t.Parse("<root b=\"attr\" n=\" 12 \"><b>elem</b><c><![CDATA[ raw <x> ]]></c>"
                      "<e/><!-- gone --><p>text<q>x</q>\n  </p></root>"));
  EXPECT_EQ(t.Name(), "root");
  EXPECT_EQ(t.GetKind(), ValueTree::kElement);
  ASSERT_EQ(t.CountChildren("b"), 2u);
  EXPECT_EQ(t.GetChild("b").GetKind(), ValueTree::kElement);  // the element comes first
  EXPECT_EQ(t.GetChild("b").Text(), "elem");
  EXPECT_EQ(t.ChildList("b").back().GetKind(), ValueTree::kAttribute);
  EXPECT_EQ(t.GetChild("n").Text(), "12");
  EXPECT_EQ(t.GetChild("n").Value().getInt32(), 12);
  EXPECT_EQ(t.GetChild("c").GetChild("<cdata>").Text(), "raw <x>");
  EXPECT_EQ(t.GetChild("c").GetChild("<cdata>").GetKind(), ValueTree::kCData);
  // The last text node (white space) wins.
  EXPECT_EQ(t.GetChild("p").Text(), "");
  // The empty element e is still a child here although the JSON below omits it; the XML comment
  // leaves no node.
  EXPECT_EQ(t.GetChildNames(), (std::vector<std::string>{"b", "c", "e", "n", "p"}));

  // An empty element is left out of the JSON; a text beside children goes under "".
  ValueTree m("<m>hello<k>v</k></m>");
  EXPECT_EQ(m.ToJson(), R"({"":"hello","k":"v"})");
  EXPECT_EQ(t.ToJson(),
            R"({"b":["elem","attr"],"c":{"<cdata>":"raw <x>"},"n":"12","p":{"q":"x"}})");
}

TEST(ValueTreeTest, XmlRoundTripThroughTheTree) {
  ValueTree t("<list name=\"L &amp; M\"><item>one</item><item>two</item><solo>x</solo>"
              "<deep><leaf a=\"1\">t</leaf><leaf>u</leaf></deep></list>");
  const std::string xml = t.ToXml(false);
  // Leaves that are the only child of their name become attributes; repeated names elements.
  EXPECT_EQ(xml, "<list name=\"L &amp; M\" solo=\"x\"><deep><leaf a=\"1\">t</leaf><leaf>u</leaf>"
                 "</deep><item>one</item><item>two</item></list>");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(t.ToXml(true).rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n", 0), 0u);
  ValueTree back(xml);
  // JSON doesn't show whether a child was an attribute or an element, so the trees compare equal
  // even though solo has changed from one to the other.
  EXPECT_EQ(back.ToJson(), t.ToJson());
  EXPECT_EQ(back.GetChild("name").Text(), "L & M");
}

TEST(ValueTreeTest, FailuresKeepTheNode) {
  ValueTree t(R"({"keep":"me"})");
  // A blank before '<' is already enough to make the parse fail. The node must keep its old
  // content after each failure, which is why one node is used for the whole loop.
  for (const char* bad : {" <a/>", "", "{unclosed", "<"}) {
    EXPECT_FALSE(t.Parse(bad)) << bad;
    EXPECT_EQ(t.GetChild("keep").Text(), "me") << bad;
  }
  // The constructor returns no result, so a failed parse shows only as a node without name and
  // children.
  ValueTree empty("not json");
  EXPECT_TRUE(empty.Name().empty());
  EXPECT_TRUE(empty.Children().empty());
  // Broken XML is repaired rather than refused.
  ValueTree repaired("<a><b>x</a>");
  EXPECT_EQ(repaired.Name(), "a");
  EXPECT_EQ(repaired.GetChild("b").Text(), "x");
}

TEST(ValueTreeTest, ExternalEntityIsNotExpanded) {
  lumo::test::TempDir dir;
  const std::string secret = dir.Write("secret.txt", "TOPSECRET");
  // The entity names a file that does exist, so a leak would show up in the JSON. The rest of the
  // document must still be read.
  ValueTree t("<!DOCTYPE r [<!ENTITY ext SYSTEM \"file://" + secret +
              "\">]><r><a>&ext;</a><b>x</b></r>");
  EXPECT_EQ(t.Name(), "r");
  EXPECT_EQ(t.ToJson().find("TOPSECRET"), std::string::npos) << t.ToJson();
  EXPECT_EQ(t.GetChild("b").Text(), "x");
}

TEST(ValueTreeTest, AccessAndConstruction) {
  ValueTree t;
  // Asking for the list adds an empty entry, which must neither be counted nor written: the JSON
  // stays "null".
  EXPECT_EQ(t.ChildList("x").size(), 0u);  // created on demand
  EXPECT_EQ(t.CountChildren("x"), 0u);
  EXPECT_EQ(t.ToJson(), "null");
  // The list is returned by reference, so adding to it changes the tree directly, just as AddChild
  // does.
  t.ChildList("x").emplace_back("x", ValueTree::kAttribute, std::string("1"));
  t.AddChild(ValueTree("y", ValueTree::kAttribute, 2.25));
  t.AddChild(ValueTree("z", ValueTree::kAttribute, int64_t{-9000000000}));
  EXPECT_EQ(t.ToJson(), R"({"x":"1","y":"2.25","z":"-9000000000"})");
  EXPECT_EQ(t.RemoveChildren("x"), 1);
  EXPECT_EQ(t.RemoveChildren("x"), 0);
  EXPECT_TRUE(t.GetChild("missing").Name().empty());

  std::ostringstream dump;
  // Children are indented by one blank more than their parent and come in name order, whatever
  // their kind.
  ValueTree("<a v=\"1\"><b>t</b></a>").Dump(dump, 0);
  EXPECT_EQ(dump.str(), "Dumping...\na : \n b : t\n v : 1\n...dumped\n");
}

TEST(ValueTreeTest, CopiesAreDeep) {
  ValueTree a(R"({"k":{"x":"1"}})");
  ValueTree b = a;
  // Writes through references two levels down, where a copy that shared its inner lists would
  // change a as well.
  b.ChildList("k").front().ChildList("x").front().SetValue("2");
  EXPECT_EQ(a.ToJson(), R"({"k":{"x":"1"}})");
  EXPECT_EQ(b.ToJson(), R"({"k":{"x":"2"}})");
}

}  // namespace
