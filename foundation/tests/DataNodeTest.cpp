/*
 * Checks how a DataNode tree is rendered, pruned and freed. Trees are built through AddChild,
 * which takes ownership and returns the added node, so a test can go on building below it.
 */
#include "foundation/DataNode.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

std::unique_ptr<DataNode::AttributeMap> Attrs(DataNode::AttributeMap m) {
  return std::make_unique<DataNode::AttributeMap>(std::move(m));
}

TEST(DataNodeTest, RendersAttributesTextAndChildrenUnescaped) {
  EXPECT_EQ(DataNode("Item").ToXmlText(), "<Item />");
  DataNode root("Root", Attrs({{"q", "a\"<b"}, {"a", "1"}}));
  root.text = std::make_unique<std::string>("t");
  root.AddChild("B", std::make_unique<DataNode>("B", Attrs({{"n", "1"}})));
  root.AddChild("A", std::make_unique<DataNode>("A"));
  root.AddChild("B", std::make_unique<DataNode>("B", Attrs({{"n", "2"}})));
  // Attributes and child names come out sorted, while children of one name keep the order they
  // were added in: A moves ahead of both B nodes.
  EXPECT_EQ(root.ToXmlText(), "<Root a=\"1\" q=\"a\"<b\">t<A /><B n=\"1\" /><B n=\"2\" /></Root>");

  std::ostringstream dump;
  EXPECT_FALSE(root.DumpTo(dump, 0));
  // The dump indents by one tab per level and leaves out the node's text "t".
  EXPECT_EQ(dump.str(),
            "<Root\n\ta=1\n\tq=a\"<b\n\t<A\n\t/>\n\t<B\n\t\tn=1\n\t/>\n\t<B\n\t\tn=2\n\t/>\n/>\n");
}

TEST(DataNodeTest, RemoveChildren) {
  DataNode none("N");
  EXPECT_EQ(none.RemoveChildren("x"), 0u);
  // Removing from a node without children must not create an empty map, since that would change
  // how it renders.
  EXPECT_EQ(none.children, nullptr);

  DataNode node("N");
  DataNode* first = node.AddChild("c", std::make_unique<DataNode>("c"));
  first->AddChild("g", std::make_unique<DataNode>("g"));
  node.AddChild("c", std::make_unique<DataNode>("c"));
  node.AddChild("d", std::make_unique<DataNode>("d"));
  EXPECT_EQ(node.RemoveChildren("x"), 0u);
  EXPECT_EQ(node.RemoveChildren("c"), 2u);  // both subtrees freed (the leak checker watches)
  EXPECT_EQ(node.RemoveChildren("d"), 1u);
  // An emptied child map still renders as an open and a closing tag.
  EXPECT_EQ(node.ToXmlText(), "<N></N>");
}

TEST(DataNodeTest, DeepChainIsFreedWithoutOverflow) {
  auto root = std::make_unique<DataNode>("r");
  DataNode* tip = root.get();
  // Each node hangs below the one before, 200000 deep. Destruction that recursed once per level
  // would exhaust the stack.
  for (int i = 0; i < 200000; ++i) tip = tip->AddChild("n", std::make_unique<DataNode>("n"));
  root.reset();
  SUCCEED();
}

}  // namespace
