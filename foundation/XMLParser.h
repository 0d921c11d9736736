// Base of the event-driven XML readers: keeps the path of open elements ("/build/skin/theme"),
// collects attributes and element text, and records whether the document had an error.
// Elements nested deeper than kMaxDepth are an error that ends the parse.
// Entities are never substituted and no DTD or network resource is loaded: package files of
// books come from outside.
#pragma once

#include <libxml/parser.h>

#include <map>
#include <string>

class TMRVU_XMLParser {
 public:
  using AttributeMap = std::map<std::string, std::string>;
  static constexpr int kMaxDepth = 256;

  // With a push parser, for parseChunk.
  TMRVU_XMLParser();
  // For parse() of the named file only.
  explicit TMRVU_XMLParser(std::string fileName);
  virtual ~TMRVU_XMLParser();
  TMRVU_XMLParser(const TMRVU_XMLParser&) = delete;
  TMRVU_XMLParser& operator=(const TMRVU_XMLParser&) = delete;

  // attributes: name, value, ..., null. The first value of a repeated name stays.
  virtual void collectAttributes(AttributeMap& map, const xmlChar** attributes);
  virtual void pushElement(const std::string& name);
  virtual void popElement(const std::string& name);
  // Case-insensitive (ASCII) comparison with the element path.
  virtual bool isPath(const std::string& path) const;
  // Reads the file; false only when it cannot be read. hasError tells about the content.
  virtual bool parse();
  // Feeds the push parser without ending the document.
  virtual int parseChunk(const std::string& text);
  virtual int parseChunk(const char* bytes, int length);
  // Ends the document fed through parseChunk: an element left open or a cut-off tag is an error.
  int endDocument();
  virtual void startElement(const xmlChar* name, const xmlChar** attributes) = 0;
  virtual void endElement(const xmlChar* name) = 0;
  virtual void characters(const xmlChar* text, int length);
  virtual void errorEncounteredSAX();
  virtual bool hasError() const { return error_; }

  const std::string& elementPath() const { return elementPath_; }
  const std::string& textBuffer() const { return textBuffer_; }
  void setDelegateParser(TMRVU_XMLParser* delegate) { delegate_ = delegate; }

 protected:
  std::string elementPath_;
  std::string textBuffer_;
  xmlParserCtxtPtr pushParser_ = nullptr;
  TMRVU_XMLParser* delegate_ = nullptr;
  std::string fileName_;
  bool error_ = false;

 private:
  static void SaxStart(void* self, const xmlChar* name, const xmlChar** attributes);
  static void SaxEnd(void* self, const xmlChar* name);
  static xmlSAXHandler MakeHandler();
  static xmlParserCtxtPtr NewPushParser(TMRVU_XMLParser* self, const char* fileName);
  int depth_ = 0;
  xmlParserCtxtPtr active_ = nullptr;
};
