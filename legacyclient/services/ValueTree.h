// The legacy library's XML/JSON value tree: element, attribute and CDATA nodes holding texts.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace TMClient_1_0 {

class ValueTree {
 public:
  enum Kind : int { kElement = 0, kAttribute = 1, kCData = 2 };

  ValueTree() = default;
  // Parses the text; one that parses neither as XML nor as JSON leaves the node empty.
  explicit ValueTree(const std::string& text);
  ValueTree(std::string name, int kind, std::string value);

  // XML when the text begins with "<" (JSON is tried when that yields no root element),
  // otherwise JSON, whose root is named "<tm_json_root>". False leaves the node unchanged.
  bool Parse(const std::string& text);
  // Compact JSON; numbers and booleans read in come back as strings.
  std::string ToJson() const;

  const std::string& name() const { return name_; }
  int kind() const { return kind_; }
  const std::string& value() const { return value_; }
  void setValue(std::string value) { value_ = std::move(value); }

  // A copy of the first child of the name, or an empty node.
  ValueTree GetChild(const std::string& name) const;
  // The first child of the name, or null.
  const ValueTree* FindChild(const std::string& name) const;
  std::vector<ValueTree> GetChildren(const std::string& name) const;
  // The text of the first child of the name; empty when there is none.
  std::string ChildText(const std::string& name) const;
  int RemoveChildren(const std::string& name);
  void AddChild(ValueTree child);
  bool HasChild(const std::string& name) const { return FindChild(name) != nullptr; }

 private:
  friend struct ValueTreeBuilder;

  std::map<std::string, std::vector<ValueTree>> children_;
  std::string name_;
  int kind_ = kElement;
  std::string value_;
};

}  // namespace TMClient_1_0
