// The neutral tree wire messages are mapped into before the store keeps them: one node per
// object, scalar fields as attributes, sub-objects as children (several may share a name).
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <string>

#include "foundation/FlatStringMap.h"

class DataNode {
 public:
  // Kept sorted by key; entries move on insert and erase.
  using AttributeMap = FlatStringMap;
  using ChildMap = std::multimap<std::string, std::unique_ptr<DataNode>>;

  // Takes ownership of the attribute map (may be null).
  explicit DataNode(std::string name, std::unique_ptr<AttributeMap> attributes = nullptr);
  DataNode(const DataNode&) = delete;
  DataNode& operator=(const DataNode&) = delete;
  ~DataNode();

  // Takes ownership of the child; within one name children keep insertion order.
  DataNode* AddChild(const std::string& name, std::unique_ptr<DataNode> child);
  // Deletes every child of that name; the number removed.
  size_t RemoveChildren(const std::string& name);

  // An XML-like rendering; names and values are written unchanged.
  std::string ToXmlText() const;
  void ToXmlText(std::string& out) const;
  // An indented listing; returns false.
  bool DumpTo(std::ostream& out, int depth) const;

  // The mappers fill these directly.
  std::unique_ptr<AttributeMap> attributes;
  std::unique_ptr<ChildMap> children;
  std::unique_ptr<std::string> text;
  std::unique_ptr<std::string> secondText;
  std::string name;
};
