// A small document tree read from XML or JSON text and written as JSON (or XML). Every value is
// text: JSON numbers and booleans become their text on the way in.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "foundation/Variant.h"

struct _xmlNode;
namespace Json {
class Value;
}

class ValueTree {
 public:
  enum Kind : int32_t { kElement = 0, kAttribute = 1, kCData = 2 };
  using List = std::list<ValueTree>;
  using ChildMap = std::map<std::string, List>;

  static constexpr const char* kCDataName = "<cdata>";
  static constexpr const char* kJsonRootName = "<tm_json_root>";

  ValueTree() = default;
  ValueTree(std::string name, int32_t kind, std::string value);
  ValueTree(std::string name, int32_t kind, double value);
  ValueTree(std::string name, int32_t kind, int64_t value);
  // Parses the text; a text that does not parse leaves an empty node.
  explicit ValueTree(const std::string& text);
  explicit ValueTree(const char* text) : ValueTree(std::string(text ? text : "")) {}
  explicit ValueTree(const _xmlNode* node);
  explicit ValueTree(const Json::Value& value);

  // XML when the first byte is "<" (falling back to JSON when no root element results), else
  // JSON with comments allowed. On failure the node keeps its content and the reader's errors
  // are logged.
  bool Parse(const std::string& text);
  std::string ToJson() const;
  std::string ToXml(bool keepDeclaration) const;
  void Dump(int depth = 0) const;
  void Dump(std::ostream& out, int depth) const;

  bool FromXmlNode(const _xmlNode* node);
  bool FromJsonValue(const Json::Value& value);
  Json::Value ToJsonValue() const;

  // Created empty when missing; append to it to add children of that name.
  List& ChildList(const std::string& name) { return children_[name]; }
  size_t CountChildren(const std::string& name) const;
  bool HasChild(const std::string& name) const { return CountChildren(name) != 0; }
  // A copy of the first child of that name; an empty node when none.
  ValueTree GetChild(const std::string& name) const;
  std::vector<std::string> GetChildNames() const;
  // 1 when the name was present, else 0.
  int RemoveChildren(const std::string& name);
  // Adds a child under its own name.
  ValueTree& AddChild(ValueTree child);

  const ChildMap& Children() const { return children_; }
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  int32_t GetKind() const { return kind_; }
  void SetKind(int32_t kind) { kind_ = kind; }
  const variant_string& Value() const { return value_; }
  variant_string& Value() { return value_; }
  const std::string& Text() const { return value_.text(); }
  void SetValue(std::string text) { value_.setText(std::move(text)); }

 private:
  bool HasAnyChild() const;
  _xmlNode* ToXmlNode(_xmlNode* parent, bool isRoot, bool forceElement) const;

  ChildMap children_;
  std::string name_;
  int32_t kind_ = kElement;
  variant_string value_;
};
