#include "legacyclient/sync/XMLParser.h"

#include <libxml/parser.h>

#include <cstdarg>
#include <cstring>
#include <fstream>
#include <sstream>

#include "legacyclient/services/Logger.h"
#include "legacyclient/services/TextHelpers.h"

namespace TMClient_1_0 {

namespace {
constexpr const char kSource[] = "XMLParser";

void OnStart(void* user, const xmlChar* name, const xmlChar** attributes) {
  if (!static_cast<XMLParser*>(user)->enterElement()) return;
  static_cast<XMLParser*>(user)->startElement(reinterpret_cast<const char*>(name),
                                              reinterpret_cast<const unsigned char**>(attributes));
}
void OnEnd(void* user, const xmlChar* name) {
  if (!static_cast<XMLParser*>(user)->leaveElement()) return;
  static_cast<XMLParser*>(user)->endElement(reinterpret_cast<const char*>(name));
}
void OnCharacters(void* user, const xmlChar* bytes, int length) {
  static_cast<XMLParser*>(user)->characters(reinterpret_cast<const char*>(bytes), length);
}
void OnError(void* user, const char*, ...) { static_cast<XMLParser*>(user)->errorEncounteredSAX(); }

// Only entities declared inside the document with their text are known; external ones (files,
// URLs) stay undeclared and are never loaded.
xmlEntityPtr OnGetEntity(void* user, const xmlChar* name) {
  xmlDocPtr doc = static_cast<XMLParser*>(user)->declarations();
  if (!doc) return nullptr;
  xmlEntityPtr entity = xmlGetDocEntity(doc, name);
  return (entity && entity->etype == XML_INTERNAL_GENERAL_ENTITY) ? entity : nullptr;
}

xmlSAXHandler Handler() {
  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  // A version-1 handler: plain element names and attributes as a flat list.
  sax.initialized = 1;
  sax.startElement = &OnStart;
  sax.endElement = &OnEnd;
  sax.characters = &OnCharacters;
  sax.error = &OnError;
  sax.getEntity = &OnGetEntity;
  return sax;
}
}  // namespace

XMLParser::XMLParser(bool replaceEntities) {
  xmlSAXHandler sax = Handler();
  push_ = xmlCreatePushParserCtxt(&sax, this, nullptr, 0, nullptr);
  if (push_) push_->replaceEntities = replaceEntities ? 1 : 0;
}

XMLParser::XMLParser(std::string filePath) : filePath_(std::move(filePath)) {}

XMLParser::~XMLParser() {
  if (!push_) return;
  // libxml2 keeps a document's entity declarations in a side document in SAX mode.
  if (push_->myDoc) xmlFreeDoc(push_->myDoc);
  xmlFreeParserCtxt(push_);
}

_xmlDoc* XMLParser::declarations() const { return push_ ? push_->myDoc : nullptr; }

void XMLParser::parseAttributes(AttributeMap& map, const unsigned char** attributes) {
  if (!attributes) return;
  for (size_t i = 0; attributes[i]; i += 2) {
    const char* name = reinterpret_cast<const char*>(attributes[i]);
    const char* value = attributes[i + 1] ? reinterpret_cast<const char*>(attributes[i + 1]) : "";
    map.emplace(name, value);
  }
}

void XMLParser::pushPath(const std::string& name) {
  path_ += "/" + name;
  text_.clear();
}

void XMLParser::popPath(const std::string&) {
  const size_t slash = path_.rfind('/');
  if (slash != std::string::npos) path_.erase(slash);
  text_.clear();
}

bool XMLParser::enterElement() {
  if (++depth_ <= kMaxDepth) return true;
  errorEncounteredSAX();
  if (push_) xmlStopParser(push_);
  return false;
}

bool XMLParser::leaveElement() { return depth_-- <= kMaxDepth; }

bool XMLParser::isPath(const std::string& path) const { return EqualsIgnoreCase(path, path_); }

bool XMLParser::parse() {
  std::ifstream in(filePath_, std::ios::binary);
  std::ostringstream content;
  if (!in || !(content << in.rdbuf())) {
    Log(kLogError, kSource, 138, "%s", "error parsing from file");
    return false;
  }
  // The same handler as the push form, so the file form refuses external entities too.
  if (!push_) {
    xmlSAXHandler sax = Handler();
    push_ = xmlCreatePushParserCtxt(&sax, this, nullptr, 0, filePath_.c_str());
    if (!push_) return false;
    push_->replaceEntities = 1;
  }
  const std::string text = content.str();
  xmlParseChunk(push_, text.data(), static_cast<int>(text.size()), 1);
  return true;
}

int XMLParser::parseString(const std::string& text) {
  return parseChunk(text.data(), static_cast<int>(text.size()));
}

int XMLParser::parseChunk(const char* bytes, int length) {
  if (!push_) return XML_ERR_INTERNAL_ERROR;
  return xmlParseChunk(push_, bytes, length, 0);
}

void XMLParser::characters(const char* bytes, int length) {
  if (delegate_) {
    delegate_->characters(bytes, length);
  } else {
    text_.append(bytes, static_cast<size_t>(length));
  }
}

void XMLParser::errorEncounteredSAX() {
  LogEvent(kLogError, "CLIENTAPI", "XMLParser::errorEncounteredSAX", kSource, 187, "%s",
           "SAX parsing error. Invalid XML.");
  error_ = true;
}

}  // namespace TMClient_1_0
