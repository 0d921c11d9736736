/*
 * Turns a book's contents and page lists into XML text and back, and packs positions and names
 * into the JSON texts of annotation records. The XML writer and parser are a pair: element paths
 * and attribute names must match, and text is escaped on the way out and has its references
 * resolved on the way in. Unreadable numbers fall back to 0 and an empty page position to -1,
 * while XML that does not parse empties both lists.
 */
#include "reader/DocExtras.h"

#include <charconv>
#include <cstdlib>

#include "foundation/Log.h"
#include "foundation/OSSystem.h"
#include "foundation/ValueTree.h"
#include "platform/AppDataLayout.h"
#include "platform/ClientServices.h"
#include "port/File.h"
#include "port/Text.h"

namespace {

// Numbers never go through the locale: a decimal comma would make the file unreadable
// on another machine.
std::string DoubleText(double value, int digits) {
  char buffer[64];
  // With digits at 0 the shortest text that reads back as the same double is written; otherwise
  // that many significant digits are the limit.
  auto r = digits > 0 ? std::to_chars(buffer, buffer + sizeof buffer, value,
                                      std::chars_format::general, digits)
                      : std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, r.ptr);
}

const char* SkipSpace(const char* s) {
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f' || *s == '\v') ++s;
  return s;
}

// The leading number of the text, 0 when there is none (the C library's atof, without locale).
double ReadDouble(const std::string& text) {
  const char* s = SkipSpace(text.c_str());
  if (*s == '+') ++s;
  double value = 0;
  // from_chars accepts neither leading blanks nor a plus sign, so both are stepped over first. A
  // number too large for a double also gives 0.
  auto r = std::from_chars(s, text.c_str() + text.size(), value);
  return r.ec == std::errc() ? value : 0.0;
}

int64_t ReadInt64(const std::string& text) {
  const char* s = SkipSpace(text.c_str());
  bool negative = *s == '-';
  if (*s == '-' || *s == '+') ++s;
  // The digits are read unsigned and negated afterwards, so the lowest value, whose magnitude does
  // not fit in int64_t, still reads correctly. Missing digits, or more than 64 bits hold, leave 0.
  uint64_t value = 0;
  std::from_chars(s, text.c_str() + text.size(), value);
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

int32_t ReadInt32(const std::string& text) { return static_cast<int32_t>(ReadInt64(text)); }

// The value is copied in as it is, so text has to be escaped by the caller first; numbers need no
// escaping.
void Attribute(std::string& out, const char* name, const std::string& value) {
  out += ' ';
  out += name;
  out += "=\"";
  out += value;
  out += '"';
}

std::string Get(const TMRVU_XMLParser::AttributeMap& map, const char* name) {
  auto it = map.find(name);
  return it == map.end() ? std::string() : TMRVU_DecodeXmlReferences(it->second);
}

ValueTree Leaf(const char* name, std::string value) {
  return ValueTree(name, ValueTree::kAttribute, std::move(value));
}

ValueTree PositionNode(const char* name, const PositionKey& key) {
  ValueTree node(name, ValueTree::kElement, std::string());
  // The shortest text that reads back as the same double: a page position must survive.
  node.AddChild(Leaf("p", DoubleText(key.p, 0)));
  node.AddChild(Leaf("sp1", std::to_string(key.sp1)));
  node.AddChild(Leaf("sp2", std::to_string(key.sp2)));
  return node;
}

// Unlike ReadInt64 this takes no minus sign: "-1" gives 0.
uint64_t ReadUInt64(const std::string& text) {
  const char* s = SkipSpace(text.c_str());
  if (*s == '+') ++s;
  uint64_t value = 0;
  std::from_chars(s, text.c_str() + text.size(), value);
  return value;
}

void ReadPosition(const ValueTree& tree, const char* name, PositionKey& key) {
  ValueTree node = tree.GetChild(name);
  std::string p = node.GetChild("p").Text();
  // An empty p becomes -1, not the 0 that ReadDouble would give, because 0 is a real position at
  // the start of the book.
  key.p = p.empty() ? -1.0 : ReadDouble(p);
  key.sp1 = ReadUInt64(node.GetChild("sp1").Text());
  key.sp2 = ReadUInt64(node.GetChild("sp2").Text());
}

}  // namespace

std::string TMRVU_DecodeXmlReferences(const std::string& text) {
  if (text.find('&') == std::string::npos) return text;
  static const std::pair<const char*, char> kNamed[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    size_t semi = text[i] == '&' ? text.find(';', i) : std::string::npos;
    // The longest reference without padding, such as "&#x10FFFF;", has its semicolon 9 characters
    // after the ampersand. One further away than 10 belongs to ordinary text, and the ampersand is
    // kept.
    if (semi == std::string::npos || semi - i > 10) {
      out += text[i];
      continue;
    }
    std::string ref = text.substr(i + 1, semi - i - 1);
    uint32_t cp = 0;
    bool ok = false;
    if (ref.size() > 1 && ref[0] == '#') {
      bool hex = ref[1] == 'x' || ref[1] == 'X';
      const char* first = ref.c_str() + (hex ? 2 : 1);
      auto r = std::from_chars(first, ref.c_str() + ref.size(), cp, hex ? 16 : 10);
      // The digits must run right up to the semicolon, and zero, surrogates and values past the
      // end of Unicode are refused, since none of them can be written as a valid UTF-8 character
      // here.
      ok = r.ec == std::errc() && r.ptr == ref.c_str() + ref.size() && cp > 0 && cp <= 0x10FFFF &&
           (cp < 0xD800 || cp > 0xDFFF);
    } else {
      for (auto& [name, c] : kNamed)
        if (ref == name) {
          cp = static_cast<unsigned char>(c);
          ok = true;
        }
    }
    if (!ok) {
      // Only the ampersand is copied, and scanning goes on with the next character, so a real
      // reference further on is still found: "&x&lt;" becomes "&x<".
      out += text[i];
      continue;
    }
    AppendUtf8(out, cp);
    // Jumping to the semicolon keeps the decoded character from being scanned again, so "&amp;lt;"
    // gives "&lt;" and not "<".
    i = semi;
  }
  return out;
}

std::string TocItem_ToXml(const TocItem& item) {
  std::string out = "<tocItem";
  Attribute(out, "level", std::to_string(item.level));
  Attribute(out, "pageNumber", "0");
  Attribute(out, "pagePosition_p", DoubleText(item.position.p, 20));
  // sp1 and sp2 are unsigned but written as signed numbers; startElement casts them back. The
  // largest uint64_t goes out as "-1" and returns unchanged.
  Attribute(out, "pagePosition_sp1", std::to_string(static_cast<int64_t>(item.position.sp1)));
  Attribute(out, "pagePosition_sp2", std::to_string(static_cast<int64_t>(item.position.sp2)));
  Attribute(out, "title", XmlEscapeText(item.title));
  Attribute(out, "location", XmlEscapeText(item.location));
  Attribute(out, "index", std::to_string(item.index));
  out += " />";
  return out;
}

std::string PageInfo_ToXml(const PageInfo& info) {
  std::string out = "<pageInfo";
  Attribute(out, "pageName", XmlEscapeText(info.pageName));
  Attribute(out, "pageNumber", std::to_string(info.pageNumber));
  Attribute(out, "chapterName", XmlEscapeText(info.chapterName));
  Attribute(out, "chapterNumber", std::to_string(info.chapterNumber));
  out += " />";
  return out;
}

std::string DocExtras_ToXml(const std::vector<TocItem>& toc, const std::vector<PageInfo>& pages) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><docExtras><toc>";
  for (const TocItem& item : toc) out += TocItem_ToXml(item);
  out += "</toc><pageInfos>";
  for (const PageInfo& info : pages) out += PageInfo_ToXml(info);
  out += "</pageInfos></docExtras>";
  return out;
}

bool DocExtras_Write(const std::string& path, const std::vector<TocItem>& toc,
                     const std::vector<PageInfo>& pages) {
  return TMRVU_WriteStringToFile(path, DocExtras_ToXml(toc, pages));
}

void ExtrasXMLParser::startElement(const xmlChar* name, const xmlChar** attributes) {
  // The element has to be pushed before isPath is asked, because the paths compared below include
  // the element itself. Elements at other paths are ignored.
  pushElement(reinterpret_cast<const char*>(name));
  AttributeMap map;
  collectAttributes(map, attributes);
  if (isPath("/docExtras/toc/tocItem")) {
    PositionKey key{ReadDouble(Get(map, "pagePosition_p")),
                    static_cast<uint64_t>(ReadInt64(Get(map, "pagePosition_sp1"))),
                    static_cast<uint64_t>(ReadInt64(Get(map, "pagePosition_sp2")))};
    toc_.emplace_back(ReadInt32(Get(map, "level")), key, Get(map, "title"), Get(map, "location"),
                      ReadInt32(Get(map, "index")));
  } else if (isPath("/docExtras/pageInfos/pageInfo")) {
    pages_.emplace_back(Get(map, "pageName"), ReadInt32(Get(map, "pageNumber")),
                        Get(map, "chapterName"), ReadInt32(Get(map, "chapterNumber")));
  }
}

void ExtrasXMLParser::endElement(const xmlChar* name) {
  popElement(reinterpret_cast<const char*>(name));
}

bool TMRVU_DeserializeTocAndPageInfo(const std::string& path, std::vector<TocItem>& toc,
                                     std::vector<PageInfo>& pages) {
  if (!TMUtil::GetFileAttributesUtf8(path)) return false;
  std::string text = TMRVU_ReadFileToString(path);
  if (text.empty()) return false;
  ExtrasXMLParser parser(toc, pages);
  parser.parseChunk(text);
  // Must come before hasError: a file cut off in the middle shows no error until the parser is
  // told that the text has ended.
  parser.finish();
  if (parser.hasError()) {
    // The parser appends items as their elements arrive, so those read before the error are
    // already in the lists and have to go.
    toc.clear();
    pages.clear();
    std::string message = "parsing error: " + path + ":";
    TMRVU_Client().LogAndReportError("GLUE", "TMRVU_DeserializeTocAndPageInfo", __FILE__, __LINE__,
                                     __func__, message);
    return false;
  }
  return true;
}

std::string PageRange_ToText(const PositionKey& start, const PositionKey& end,
                             const std::string& pageName, const std::string& chapterName,
                             const std::string& existing) {
  ValueTree tree;
  // Starting from the existing text keeps members other than the four written here. Each of the
  // four is removed before it is added, so repeated saves do not pile up duplicates.
  if (!existing.empty()) tree.Parse(existing);
  ValueTree members[] = {PositionNode("startPagePos", start), PositionNode("endPagePos", end),
                         Leaf("pageName", pageName), Leaf("chapterName", chapterName)};
  for (ValueTree& member : members) {
    tree.RemoveChildren(member.Name());
    tree.AddChild(std::move(member));
  }
  return tree.ToJson();
}

void PageRange_FromText(const std::string& text, PositionKey& start, PositionKey& end,
                        std::string& pageName, std::string& chapterName) {
  ValueTree tree(text);
  ReadPosition(tree, "startPagePos", start);
  ReadPosition(tree, "endPagePos", end);
  pageName = tree.GetChild("pageName").Text();
  chapterName = tree.GetChild("chapterName").Text();
}

bool PageRange_StartFromText(const std::string& text) {
  ValueTree tree(text);
  if (!tree.HasChild("startPagePos")) return false;
  std::string p = tree.GetChild("startPagePos").GetChild("p").Text();
  // "-1" is exactly what PositionNode writes for a position of -1, which is also what ReadPosition
  // gives when p is empty. Both therefore count as having no start position.
  return !p.empty() && p != "-1";
}

void TitleDescription_FromText(const std::string& text, std::string& title,
                               std::string& description) {
  ValueTree tree(text);
  title = tree.GetChild("title").Text();
  description = tree.GetChild("description").Text();
}
