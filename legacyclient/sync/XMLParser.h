// The SAX parser base of every XML answer the legacy library reads: the path of open elements,
// the current element's text, attributes on request, and whether the document was malformed.
// Entities declared in the document with their text are replaced; external DTDs and entities
// are never loaded.
#pragma once

#include <map>
#include <string>

struct _xmlParserCtxt;
struct _xmlDoc;

namespace TMClient_1_0 {

using AttributeMap = std::map<std::string, std::string>;

class XMLParser {
 public:
  // Deeper nesting is an error that ends the parse: no answer nests that deep, and each level
  // costs every reader work along the path.
  static constexpr int kMaxDepth = 256;
  // The push form; every parser of the library uses it.
  explicit XMLParser(bool replaceEntities = true);
  // The file form: parse() reads the file.
  explicit XMLParser(std::string filePath);
  virtual ~XMLParser();
  XMLParser(const XMLParser&) = delete;
  XMLParser& operator=(const XMLParser&) = delete;

  // Inserts name/value pairs of a SAX1 list (null-terminated, alternating); existing names stay.
  virtual void parseAttributes(AttributeMap& map, const unsigned char** attributes);
  virtual void pushPath(const std::string& name);
  virtual void popPath(const std::string& name);
  // The whole path, ignoring ASCII case.
  virtual bool isPath(const std::string& path) const;
  virtual bool parse();
  // Feeds text without finishing the document; libxml2's result (0 when consumed).
  virtual int parseString(const std::string& text);
  virtual int parseChunk(const char* bytes, int length);
  virtual void startElement(const std::string& name, const unsigned char** attributes) = 0;
  virtual void endElement(const std::string& name) = 0;
  virtual void characters(const char* bytes, int length);
  virtual void errorEncounteredSAX();
  virtual bool hasError() const { return error_; }

  const std::string& path() const { return path_; }
  // The SAX callbacks' way in: false when the element is past the depth limit.
  bool enterElement();
  bool leaveElement();
  const std::string& text() const { return text_; }
  // The entity declarations of the document read so far (null when it has none).
  _xmlDoc* declarations() const;

 protected:
  XMLParser* delegate_ = nullptr;

 private:
  std::string path_;
  std::string text_;
  _xmlParserCtxt* push_ = nullptr;
  std::string filePath_;
  bool error_ = false;
  int depth_ = 0;
};

}  // namespace TMClient_1_0
