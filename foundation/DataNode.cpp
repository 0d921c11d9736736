/*
 * Builds, prunes, prints and tears down a tree whose nodes own their children through a multimap.
 * The attribute map, child map and texts are allocated only when needed, so each use tests for
 * null first. Printing recurses once per level, while destruction works through a list.
 */
#include "foundation/DataNode.h"

#include <ostream>
#include <vector>

DataNode::DataNode(std::string nodeName, std::unique_ptr<AttributeMap> attrs)
    : attributes(std::move(attrs)), name(std::move(nodeName)) {}

// Deep trees (long chains of sub-messages) are torn down without recursion.
DataNode::~DataNode() {
  if (!children) return;
  std::vector<std::unique_ptr<DataNode>> pending;
  for (auto& [key, child] : *children) pending.push_back(std::move(child));
  // The map now holds only null pointers; the nodes live in pending.
  children.reset();
  while (!pending.empty()) {
    std::unique_ptr<DataNode> node = std::move(pending.back());
    pending.pop_back();
    if (node->children) {
      for (auto& [key, child] : *node->children) pending.push_back(std::move(child));
      // The node dies at the end of this round without children, so its own destructor returns at
      // once and the call depth stays constant.
      node->children.reset();
    }
  }
}

DataNode* DataNode::AddChild(const std::string& childName, std::unique_ptr<DataNode> child) {
  if (!children) children = std::make_unique<ChildMap>();
  // Taken before the move empties child; the pointer is valid for as long as this node keeps the
  // child.
  DataNode* raw = child.get();
  children->emplace(childName, std::move(child));
  return raw;
}

size_t DataNode::RemoveChildren(const std::string& childName) {
  if (!children) return 0;
  auto range = children->equal_range(childName);
  size_t count = 0;
  // Counted beforehand, since erasing a range does not return a number.
  for (auto it = range.first; it != range.second; ++it) ++count;
  if (count == 0) return 0;
  children->erase(range.first, range.second);
  return count;
}

std::string DataNode::ToXmlText() const {
  std::string out;
  ToXmlText(out);
  return out;
}

// Appends to out, so the whole tree shares one buffer.
void DataNode::ToXmlText(std::string& out) const {
  out += "<";
  out += name;
  if (attributes)
    for (const auto& [key, value] : *attributes) {
      out += " ";
      out += key;
      out += "=\"";
      out += value;
      out += "\"";
    }
  // A text that is set but empty still gives "<a></a>"; with neither text nor child map it is "<a
  // />".
  if (text || children) {
    out += ">";
    if (text) out += *text;
    if (children)
      for (const auto& [key, child] : *children) child->ToXmlText(out);
    out += "</";
    out += name;
    out += ">";
  } else {
    out += " />";
  }
}

bool DataNode::DumpTo(std::ostream& out, int depth) const {
  const std::string indent(static_cast<size_t>(depth), '\t');
  out << indent << "<" << name << "\n";
  if (attributes)
    for (const auto& [key, value] : *attributes)
      out << indent << "\t" << key << "=" << value << "\n";
  if (children)
    for (const auto& [key, child] : *children) child->DumpTo(out, depth + 1);
  out << indent << "/>\n";
  return false;
}
