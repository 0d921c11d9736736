#include "foundation/XMLParser.h"

#include <fstream>
#include <iterator>

#include "foundation/ErrorReport.h"
#include "foundation/Log.h"
#include "port/Text.h"

namespace {

unsigned char AsciiLower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

TMRVU_XMLParser* Self(void* ctx) { return static_cast<TMRVU_XMLParser*>(ctx); }

void OnCharacters(void* ctx, const xmlChar* text, int length) {
  Self(ctx)->characters(text, length);
}
void OnError(void* ctx, const char*, ...) { Self(ctx)->errorEncounteredSAX(); }
// Warnings have no use here; without a callback libxml2 would print them.
void OnWarning(void*, const char*, ...) {}

}  // namespace

// A plain (SAX1) handler: flat attribute arrays, and no entity or DTD callbacks, so declared
// entities are never recorded, let alone fetched or substituted. The predefined and character
// entities are resolved by the parser itself and arrive as text.
xmlSAXHandler TMRVU_XMLParser::MakeHandler() {
  xmlSAXHandler h{};
  h.startElement = SaxStart;
  h.endElement = SaxEnd;
  h.characters = OnCharacters;
  h.error = OnError;
  h.fatalError = OnError;
  h.warning = OnWarning;
  return h;
}

xmlParserCtxtPtr TMRVU_XMLParser::NewPushParser(TMRVU_XMLParser* self, const char* fileName) {
  static xmlSAXHandler handler = MakeHandler();
  xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&handler, self, nullptr, 0, fileName);
  if (!ctxt) return nullptr;
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET);
  ctxt->replaceEntities = 0;
  ctxt->loadsubset = 0;
  ctxt->validate = 0;
  return ctxt;
}

namespace {

// libxml2 keeps entity declarations in a scratch document even in SAX mode; the context does
// not free it.
void FreeParser(xmlParserCtxtPtr ctxt) {
  if (!ctxt) return;
  if (ctxt->myDoc) {
    xmlFreeDoc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
  }
  xmlFreeParserCtxt(ctxt);
}

}  // namespace

TMRVU_XMLParser::TMRVU_XMLParser() : pushParser_(NewPushParser(this, nullptr)) {
  active_ = pushParser_;
}

TMRVU_XMLParser::TMRVU_XMLParser(std::string fileName) : fileName_(std::move(fileName)) {}

TMRVU_XMLParser::~TMRVU_XMLParser() { FreeParser(pushParser_); }

void TMRVU_XMLParser::collectAttributes(AttributeMap& map, const xmlChar** attributes) {
  if (!attributes) return;
  for (size_t i = 0; attributes[i]; i += 2) {
    const char* name = reinterpret_cast<const char*>(attributes[i]);
    const char* value = attributes[i + 1] ? reinterpret_cast<const char*>(attributes[i + 1]) : "";
    map.emplace(name, value);
    if (!attributes[i + 1]) break;
  }
}

void TMRVU_XMLParser::pushElement(const std::string& name) {
  elementPath_ += "/";
  elementPath_ += name;
  textBuffer_.clear();
}

void TMRVU_XMLParser::popElement(const std::string&) {
  const size_t cut = elementPath_.rfind('/');
  elementPath_.erase(cut == std::string::npos ? 0 : cut);
  textBuffer_.clear();
}

// Called for every key at every start tag: no copy, and most keys differ in length.
bool TMRVU_XMLParser::isPath(const std::string& path) const {
  if (path.size() != elementPath_.size()) return false;
  for (size_t i = 0; i < path.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(path[i]);
    unsigned char b = static_cast<unsigned char>(elementPath_[i]);
    if (a != b && AsciiLower(a) != AsciiLower(b)) return false;
  }
  return true;
}

void TMRVU_XMLParser::SaxStart(void* ctx, const xmlChar* name, const xmlChar** attributes) {
  TMRVU_XMLParser* self = Self(ctx);
  // Deep nesting is no real document's, and each level costs every reader work along the path.
  if (++self->depth_ > kMaxDepth) {
    self->errorEncounteredSAX();
    if (self->active_) xmlStopParser(self->active_);
    return;
  }
  self->startElement(name, attributes);
}

void TMRVU_XMLParser::SaxEnd(void* ctx, const xmlChar* name) {
  TMRVU_XMLParser* self = Self(ctx);
  if (self->depth_-- > kMaxDepth) return;
  self->endElement(name);
}

int TMRVU_XMLParser::endDocument() {
  if (!pushParser_) return XML_ERR_INTERNAL_ERROR;
  return xmlParseChunk(pushParser_, nullptr, 0, 1);
}

bool TMRVU_XMLParser::parse() {
  std::ifstream in(fileName_, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  xmlParserCtxtPtr ctxt = in ? NewPushParser(this, fileName_.c_str()) : nullptr;
  if (!ctxt) {
    TMUtil::Log("GLUE", TMUtil::kLogError, __FILE__, __LINE__, "TMRVU_XMLParser::parse",
                "error parsing from file");
    return false;
  }
  active_ = ctxt;
  depth_ = 0;
  xmlParseChunk(ctxt, content.data(), static_cast<int>(content.size()), 1);
  active_ = pushParser_;
  FreeParser(ctxt);
  return true;
}

int TMRVU_XMLParser::parseChunk(const std::string& text) {
  return parseChunk(text.data(), static_cast<int>(text.size()));
}

int TMRVU_XMLParser::parseChunk(const char* bytes, int length) {
  if (!pushParser_) return XML_ERR_INTERNAL_ERROR;
  return xmlParseChunk(pushParser_, bytes, length, 0);
}

void TMRVU_XMLParser::characters(const xmlChar* text, int length) {
  if (delegate_) {
    delegate_->characters(text, length);
    return;
  }
  textBuffer_.append(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}

void TMRVU_XMLParser::errorEncounteredSAX() {
  TMUtil::ErrorReport report;
  report.category = "CLIENTAPI";
  report.action = "TMRVU_XMLParser::errorEncounteredSAX";
  report.fileName = __FILE__;
  report.lineNumber = __LINE__;
  report.function = "TMRVU_XMLParser::errorEncounteredSAX";
  report.message = "SAX parsing error. Invalid XML.";
  TMUtil::LogAndReportErrorRecord("GLUE", TMUtil::kLogError, report);
  error_ = true;
}
