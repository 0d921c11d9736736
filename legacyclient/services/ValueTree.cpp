/*
 * Turns XML or JSON text into one kind of tree and writes such a tree as compact JSON. Parse picks
 * the format and hands the parsed document to ValueTreeBuilder, which walks it recursively into a
 * temporary tree that replaces the node only on success. Children are grouped by name in a sorted
 * map of lists, so order is kept among children of one name but not between names. A repeated XML
 * element and a JSON array member both end up as several children of one name, and the lookup
 * methods read from these lists.
 */
#include "legacyclient/services/ValueTree.h"

#include <json/json.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <sstream>

namespace TMClient_1_0 {

namespace {

// Only the ends are cut, inner spacing stays. The npos test is needed because substr would throw
// on a text of nothing but blanks.
std::string Trim(const std::string& s) {
  const char* ws = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string XmlText(const xmlChar* text) {
  return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

}  // namespace

// A friend of ValueTree, so the recursion can fill and read the private fields of child nodes
// directly.
struct ValueTreeBuilder {
  static void FromXml(ValueTree& node, xmlNode* element) {
    for (xmlNode* child = element->children; child; child = child->next) {
      if (child->type == XML_TEXT_NODE) {
        // A later text run replaces an earlier one: <a>x<b/>y</a> leaves "y". Line breaks and
        // indentation between elements trim to an empty text.
        node.value_ = Trim(XmlText(child->content));
      } else if (child->type == XML_CDATA_SECTION_NODE) {
        // No XML name can contain "<", so this key never collides with an element or attribute of
        // the same node.
        node.children_["<cdata>"].emplace_back("<cdata>", ValueTree::kCData,
                                               Trim(XmlText(child->content)));
      } else if (child->type == XML_ELEMENT_NODE) {
        ValueTree sub;
        FromXml(sub, child);
        node.children_[sub.name_].push_back(std::move(sub));
      }
    }
    // Attributes are added after the child elements, so an element wins a lookup by first entry:
    // for <a id="1"><id>2</id></a>, ChildText("id") is "2".
    for (xmlAttr* attr = element->properties; attr; attr = attr->next) {
      // libxml2 allocates this copy for the caller, hence the xmlFree once the text is in the new
      // child.
      xmlChar* content = xmlNodeGetContent(reinterpret_cast<xmlNode*>(attr));
      const std::string name = Trim(XmlText(attr->name));
      node.children_[name].emplace_back(name, ValueTree::kAttribute, Trim(XmlText(content)));
      xmlFree(content);
    }
    node.kind_ = ValueTree::kElement;
    node.name_ = Trim(XmlText(element->name));
  }

  static void FromJson(ValueTree& node, const Json::Value& value) {
    if (value.isArray()) {
      for (const auto& element : value) {
        ValueTree child;
        FromJson(child, element);
        // As an element, an item with an empty text turns into null in ToJson and is left out of
        // the array; as an attribute it would be written as "".
        if (child.kind_ == ValueTree::kAttribute) child.kind_ = ValueTree::kElement;
        child.name_.clear();
        node.children_[""].push_back(std::move(child));
      }
      return;
    }
    if (value.isObject()) {
      for (const std::string& member : value.getMemberNames()) {
        const Json::Value& mv = value[member];
        ValueTree child;
        FromJson(child, mv);
        if (mv.isArray()) {
          // An empty array leaves no entry at all, so HasChild is false for its member.
          if (child.children_.empty()) continue;
          auto& list = node.children_[member];
          for (auto& element : child.children_[""]) {
            // Items arrive under the empty name and take the member's here: {"k":[1,2]} gives two
            // children named "k" with the texts "1" and "2".
            element.name_ = member;
            list.push_back(std::move(element));
          }
        } else {
          child.name_ = member;
          node.children_[member].push_back(std::move(child));
        }
      }
      return;
    }
    // Attribute nodes are written by ToJson even when empty, so {"k":null} comes back as {"k":""}
    // rather than losing its member.
    node.kind_ = ValueTree::kAttribute;
    char buf[64];
    switch (value.type()) {
      case Json::nullValue: node.value_.clear(); break;
      case Json::intValue:
        std::snprintf(buf, sizeof buf, "%" PRId64, static_cast<int64_t>(value.asInt64()));
        node.value_ = buf;
        break;
      case Json::uintValue:
        std::snprintf(buf, sizeof buf, "%" PRIu64, static_cast<uint64_t>(value.asUInt64()));
        node.value_ = buf;
        break;
      case Json::realValue:
        // Writes six decimals, so 1.5 becomes "1.500000".
        std::snprintf(buf, sizeof buf, "%lf", value.asDouble());
        node.value_ = buf;
        break;
      case Json::stringValue: node.value_ = value.asString(); break;
      case Json::booleanValue: node.value_ = value.asBool() ? "true" : "false"; break;
      default: break;
    }
  }

  static Json::Value ToJson(const ValueTree& node) {
    if (node.kind_ == ValueTree::kAttribute || node.kind_ == ValueTree::kCData) {
      return Json::Value(node.value_);
    }
    Json::Value result;  // null
    for (const auto& [name, list] : node.children_) {
      if (list.empty()) continue;
      // A lone child is written bare and only two or more make an array, so {"k":["a"]} comes back
      // as {"k":"a"}.
      if (list.size() == 1) {
        Json::Value v = ToJson(list.front());
        if (!v.isNull()) result[list.front().name_] = v;
      } else {
        Json::Value array;
        for (const auto& child : list) {
          Json::Value v = ToJson(child);
          if (!v.isNull()) array.append(v);
        }
        if (!array.isNull()) result[name] = array;
      }
    }
    if (node.value_.empty()) return result;
    bool hasChildren = false;
    // Counts child nodes, not written members: <a><b/>hi</a> gives {"":"hi"} although b itself is
    // dropped, while <a>hi</a> gives just "hi".
    for (const auto& entry : node.children_) hasChildren = hasChildren || !entry.second.empty();
    if (hasChildren) {
      result[""] = node.value_;
      return result;
    }
    return Json::Value(node.value_);
  }
};

ValueTree::ValueTree(const std::string& text) { Parse(text); }

ValueTree::ValueTree(std::string name, int kind, std::string value)
    : name_(std::move(name)), kind_(kind), value_(std::move(value)) {}

bool ValueTree::Parse(const std::string& text) {
  if (!text.empty() && text[0] == '<') {
    // The recover option lets malformed XML still yield a tree, and no network access is made for
    // external entities.
    xmlDoc* doc = xmlReadMemory(
        text.data(), static_cast<int>(text.size()), "input.xml", nullptr,
        XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlNode* root = doc ? xmlDocGetRootElement(doc) : nullptr;
    if (root) {
      ValueTree parsed;
      ValueTreeBuilder::FromXml(parsed, root);
      // The tree holds its own copies of the texts, so the document can go before the result is
      // moved in.
      xmlFreeDoc(doc);
      *this = std::move(parsed);
      return true;
    }
    if (doc) xmlFreeDoc(doc);
  }
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return false;
  ValueTree parsed;
  ValueTreeBuilder::FromJson(parsed, root);
  parsed.name_ = "<tm_json_root>";
  *this = std::move(parsed);
  return true;
}

// The node's own name is not written. An element without text or children gives "null".
std::string ValueTree::ToJson() const {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  std::string text = Json::writeString(builder, ValueTreeBuilder::ToJson(*this));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

ValueTree ValueTree::GetChild(const std::string& name) const {
  const ValueTree* child = FindChild(name);
  return child ? *child : ValueTree();
}

// The pointer leads into the child list, so adding a child of that name, removing the name or
// parsing again can invalidate it.
const ValueTree* ValueTree::FindChild(const std::string& name) const {
  auto it = children_.find(name);
  if (it == children_.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

std::vector<ValueTree> ValueTree::GetChildren(const std::string& name) const {
  auto it = children_.find(name);
  return it == children_.end() ? std::vector<ValueTree>() : it->second;
}

std::string ValueTree::ChildText(const std::string& name) const {
  const ValueTree* child = FindChild(name);
  return child ? child->value_ : std::string();
}

// The result tells whether the name was there, not how many children went: removing three of one
// name still gives 1.
int ValueTree::RemoveChildren(const std::string& name) { return children_.erase(name) ? 1 : 0; }

void ValueTree::AddChild(ValueTree child) {
  // The key is copied first because the child, name included, is moved into the list.
  std::string name = child.name_;
  children_[name].push_back(std::move(child));
}

}  // namespace TMClient_1_0
