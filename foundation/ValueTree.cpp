/*
 * Reads XML or JSON text into a tree of named nodes and writes such a tree back in either format.
 * Parse picks the reader, and FromXmlNode or FromJsonValue then fills the tree recursively.
 * Children are grouped in lists by name, so repeated siblings share one list and the order between
 * differently named siblings is not recorded. ToJsonValue and ToXmlNode walk these lists, and a
 * node's kind, its text and the length of its list decide the form it takes. Values are held as
 * text, so JSON number and boolean types do not survive a round trip.
 */
#include "foundation/ValueTree.h"

#include <json/json.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>

#include "foundation/Log.h"
#include "foundation/StringHelpers.h"
#include "port/Text.h"

namespace {

bool IsTrimSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Accepts null, which xmlNodeGetContent may return, and gives an empty string for it.
std::string Trim(const char* text) {
  if (!text) return {};
  std::string s(text);
  size_t b = 0, e = s.size();
  while (b < e && IsTrimSpace(s[b])) ++b;
  while (e > b && IsTrimSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string Trim(const xmlChar* text) { return Trim(reinterpret_cast<const char*>(text)); }

// The pointer is valid only as long as the string it came from.
const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

// libxml2 returns an allocated copy, which has to be released with xmlFree once its text has been
// taken over.
std::string NodeContent(const xmlNode* node) {
  xmlChar* c = xmlNodeGetContent(node);
  std::string s = Trim(c);
  xmlFree(c);
  return s;
}

// Parse errors belong in the log, not on the terminal.
void QuietXmlError(void*, xmlErrorPtr) {}

std::string StripTrailingLineFeeds(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

ValueTree::ValueTree(std::string name, int32_t kind, std::string value)
    : name_(std::move(name)), kind_(kind), value_(std::move(value)) {}

// The text keeps six significant digits: 1234567.0 is stored as "1.23457e+06".
ValueTree::ValueTree(std::string name, int32_t kind, double value)
    : name_(std::move(name)), kind_(kind), value_(DoubleToString(value)) {}

ValueTree::ValueTree(std::string name, int32_t kind, int64_t value)
    : name_(std::move(name)), kind_(kind), value_(Int64ToText(value)) {}

// The result of Parse is dropped, so text that cannot be parsed leaves a default node; call Parse
// directly to learn of a failure.
ValueTree::ValueTree(const std::string& text) { Parse(text); }

ValueTree::ValueTree(const _xmlNode* node) { FromXmlNode(node); }

ValueTree::ValueTree(const Json::Value& value) { FromJsonValue(value); }

// Each branch builds a separate tree and moves it in only on success, so a failed parse leaves the
// present contents untouched. Only a "<" as the very first character selects XML.
bool ValueTree::Parse(const std::string& text) {
  if (!text.empty() && text[0] == '<') {
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt) {
      ctxt->sax->serror = QuietXmlError;
      ctxt->sax->error = nullptr;
      ctxt->sax->warning = nullptr;
      ctxt->vctxt.error = nullptr;
      ctxt->vctxt.warning = nullptr;
      // XML_PARSE_RECOVER yields a tree even from malformed input, so a true result does not prove
      // that the XML was well formed. XML_PARSE_NONET forbids network fetches.
      xmlDocPtr doc = xmlCtxtReadMemory(ctxt, text.data(), static_cast<int>(text.size()),
                                        "input.xml", nullptr, XML_PARSE_RECOVER | XML_PARSE_NONET);
      // The document does not belong to the context and outlives it; it needs its own xmlFreeDoc.
      xmlFreeParserCtxt(ctxt);
      if (doc) {
        xmlNodePtr root = xmlDocGetRootElement(doc);
        if (root) {
          ValueTree parsed;
          parsed.FromXmlNode(root);
          *this = std::move(parsed);
          xmlFreeDoc(doc);
          return true;
        }
        xmlFreeDoc(doc);
      }
    }
  }
  // XML text that produced no root element also arrives here, fails as JSON and ends in the
  // warning below.
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
    TMUtil::Log("GLUE", TMUtil::kLogWarn, __FILE__, __LINE__, "ValueTree::Parse",
                "Failed to parse configuration %s", errors.c_str());
    return false;
  }
  ValueTree parsed;
  parsed.FromJsonValue(root);
  // A JSON root has no name of its own, unlike an XML root, which brings its element name.
  parsed.name_ = kJsonRootName;
  *this = std::move(parsed);
  return true;
}

bool ValueTree::FromXmlNode(const _xmlNode* node) {
  if (!node) return true;
  switch (node->type) {
    case XML_ELEMENT_NODE: {
      for (const xmlNode* c = node->children; c; c = c->next) {
        switch (c->type) {
          case XML_TEXT_NODE: value_.setText(NodeContent(c)); break;
          case XML_CDATA_SECTION_NODE:
            // CDATA becomes a child under a reserved name instead of joining value_, which lets
            // ToXmlNode write it as CDATA again.
            children_[kCDataName].emplace_back(kCDataName, kCData, NodeContent(c));
            break;
          case XML_ELEMENT_NODE: {
            ValueTree child;
            child.FromXmlNode(c);
            children_[Trim(c->name)].push_back(std::move(child));
            break;
          }
          default: break;
        }
      }
      // Attributes go into the same lists as elements. An attribute and a child element both
      // called "id" share one list, with the element first.
      for (const xmlAttr* a = node->properties; a; a = a->next) {
        const std::string name = Trim(a->name);
        // xmlAttr starts with the same fields as xmlNode, and xmlNodeGetContent checks the type,
        // so the cast is valid.
        children_[name].emplace_back(name, kAttribute,
                                     NodeContent(reinterpret_cast<const xmlNode*>(a)));
      }
      kind_ = kElement;
      name_ = Trim(node->name);
      break;
    }
    case XML_ATTRIBUTE_NODE:
      kind_ = kAttribute;
      name_ = Trim(node->name);
      break;
    case XML_TEXT_NODE: value_.setText(NodeContent(node)); break;
    default: break;
  }
  return true;
}

bool ValueTree::FromJsonValue(const Json::Value& value) {
  switch (value.type()) {
    case Json::arrayValue:
      for (const Json::Value& element : value) {
        ValueTree child;
        child.FromJsonValue(element);
        if (child.kind_ == kAttribute) child.kind_ = kElement;
        // Array items have no name yet, so they wait under the empty name until the enclosing
        // object claims them.
        children_[""].push_back(std::move(child));
      }
      break;
    case Json::objectValue:
      for (const std::string& member : value.getMemberNames()) {
        ValueTree child;
        child.FromJsonValue(value[member]);
        child.name_ = member;
        if (value[member].isArray()) {
          auto it = child.children_.find("");
          // An empty array never created the unnamed list, so {"a":[]} leaves no trace of "a" in
          // the tree.
          if (it == child.children_.end()) continue;
          List& target = children_[member];
          for (ValueTree& element : it->second) {
            // The items move up one level and take the member's name: {"a":[1,2]} gives two
            // children "a", the same shape as two sibling <a> elements in XML. The writers use
            // name_, so it must match the list key.
            element.name_ = member;
            target.push_back(std::move(element));
          }
          if (target.empty()) children_.erase(member);
        } else {
          children_[member].push_back(std::move(child));
        }
      }
      break;
    default: {
      kind_ = kAttribute;
      std::string text;
      switch (value.type()) {
        case Json::intValue:
          text = TMRVU_FormatString("%lld", static_cast<long long>(value.asLargestInt()));
          break;
        case Json::uintValue:
          text = TMRVU_FormatString("%llu", static_cast<unsigned long long>(value.asLargestUInt()));
          break;
        // Six decimals are kept, so 2.5 becomes "2.500000" and 0.0000001 becomes "0.000000".
        case Json::realValue: text = TMRVU_FormatString("%lf", value.asDouble()); break;
        case Json::stringValue: text = value.asString(); break;
        case Json::booleanValue: text = value.asBool() ? "true" : "false"; break;
        // JSON null ends up as empty text.
        default: break;
      }
      value_.setText(std::move(text));
      break;
    }
  }
  return true;
}

// A name whose list is empty does not count as a child.
bool ValueTree::HasAnyChild() const {
  for (const auto& [name, list] : children_)
    if (!list.empty()) return true;
  return false;
}

Json::Value ValueTree::ToJsonValue() const {
  if (kind_ == kAttribute || kind_ == kCData) return Json::Value(value_.text());
  Json::Value result;
  for (const auto& [name, list] : children_) {
    if (list.empty()) continue;
    // List length alone decides between property and array, so {"a":[1]} is written back as
    // {"a":"1"}. An element without text or children converts to null and is left out.
    if (list.size() == 1) {
      Json::Value v = list.front().ToJsonValue();
      if (!v.isNull()) result[list.front().name_] = std::move(v);
    } else {
      Json::Value array;
      for (const ValueTree& child : list) {
        Json::Value v = child.ToJsonValue();
        if (!v.isNull()) array.append(std::move(v));
      }
      result[name] = std::move(array);
    }
  }
  if (value_.text().empty()) return result;
  // Text beside children goes under the empty key: <a x="1">hi</a> gives {"":"hi","x":"1"}. Text
  // alone becomes a plain string.
  if (HasAnyChild()) {
    result[""] = value_.text();
    return result;
  }
  return Json::Value(value_.text());
}

std::string ValueTree::ToJson() const {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return StripTrailingLineFeeds(Json::writeString(builder, ToJsonValue()));
}

// Returns the node added to parent, or null when this node was written as an attribute of parent.
xmlNode* ValueTree::ToXmlNode(xmlNode* parent, bool isRoot, bool forceElement) const {
  if (kind_ == kCData) {
    xmlDocPtr scratch = xmlNewDoc(BAD_CAST "1.0");
    xmlNodePtr cdata =
        xmlNewCDataBlock(scratch, X(value_.text()), static_cast<int>(value_.text().size()));
    xmlNodePtr added = xmlAddChild(parent, cdata);
    // The node must belong to the parent's document before scratch is freed, or its document
    // pointer would dangle.
    xmlSetTreeDoc(added, parent->doc);
    xmlFreeDoc(scratch);
    return added;
  }
  // A childless node becomes an attribute, so <a><b>1</b></a> is written as <a b="1"/>.
  // forceElement is set for names that occur more than once, because an XML element cannot carry
  // two attributes of the same name.
  if (!isRoot && !forceElement && (kind_ == kAttribute || !HasAnyChild())) {
    xmlNewProp(parent, X(name_), X(value_.text()));
    return nullptr;
  }
  // xmlNewTextChild escapes "&" and "<" in the text, which xmlNewChild would not do for "&".
  xmlNodePtr element = xmlNewTextChild(parent, nullptr, X(name_),
                                       value_.text().empty() ? nullptr : X(value_.text()));
  for (const auto& [name, list] : children_)
    for (const ValueTree& child : list) child.ToXmlNode(element, false, list.size() > 1);
  return element;
}

std::string ValueTree::ToXml(bool keepDeclaration) const {
  xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
  xmlNodePtr fake = xmlNewDocNode(doc, nullptr, BAD_CAST "fake", nullptr);
  xmlDocSetRootElement(doc, fake);
  // ToXmlNode needs a parent to attach to, hence the placeholder; isRoot keeps a childless node
  // from becoming an attribute of it.
  xmlNodePtr top = ToXmlNode(fake, true, false);
  if (top) {
    // Detach first: freeing the placeholder also frees whatever still hangs below it.
    xmlUnlinkNode(top);
    xmlUnlinkNode(fake);
    xmlFreeNode(fake);
    xmlAddChild(reinterpret_cast<xmlNodePtr>(doc), top);
  }
  xmlChar* buf = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(doc, &buf, &size, "utf-8", 0);
  std::string text(reinterpret_cast<const char*>(buf ? buf : BAD_CAST ""),
                   static_cast<size_t>(size));
  xmlFree(buf);
  xmlFreeDoc(doc);
  if (!keepDeclaration) {
    // libxml2 puts the declaration on a line of its own, so cutting through the first line feed
    // removes just that.
    const size_t lf = text.find('\n');
    text = lf == std::string::npos ? std::string() : text.substr(lf + 1);
  }
  return StripTrailingLineFeeds(std::move(text));
}

void ValueTree::Dump(int depth) const { Dump(std::cout, depth); }

// depth is both the indent and the test for the opening and closing lines, and it must not be
// negative.
void ValueTree::Dump(std::ostream& out, int depth) const {
  if (depth == 0) out << "Dumping...\n";
  out << std::string(static_cast<size_t>(depth), ' ') << name_ << " : " << value_.text() << "\n";
  for (const auto& [name, list] : children_)
    for (const ValueTree& child : list) child.Dump(out, depth + 1);
  if (depth == 0) out << "...dumped\n";
}

size_t ValueTree::CountChildren(const std::string& name) const {
  auto it = children_.find(name);
  return it == children_.end() ? 0 : it->second.size();
}

// Returns a copy of the first match, so changes to it do not reach this tree. An absent name gives
// a default node; CountChildren tells the two cases apart.
ValueTree ValueTree::GetChild(const std::string& name) const {
  auto it = children_.find(name);
  if (it == children_.end() || it->second.empty()) return ValueTree();
  return it->second.front();
}

std::vector<std::string> ValueTree::GetChildNames() const {
  std::vector<std::string> names;
  for (const auto& [name, list] : children_) names.push_back(name);
  return names;
}

// The result says whether the name existed, not how many nodes went: removing three children "b"
// returns 1.
int ValueTree::RemoveChildren(const std::string& name) { return children_.erase(name) ? 1 : 0; }

ValueTree& ValueTree::AddChild(ValueTree child) {
  // The name must be read before the child is moved from on the next line.
  List& list = children_[child.name_];
  list.push_back(std::move(child));
  return list.back();
}
