// The records carried inside SyncML items: writers for the client's changes and record parsers
// for the service's.
#pragma once

#include <memory>
#include <string>

#include "legacyclient/store/Annotation.h"
#include "legacyclient/store/Folder.h"
#include "legacyclient/store/Product.h"
#include "legacyclient/store/ProductState.h"
#include "legacyclient/sync/ProductXMLParser.h"
#include "legacyclient/sync/XMLParser.h"

namespace TMClient_1_0 {

void WriteLockerStateData(std::string& out, const ProductState& state);
// Without an annotation (a delete) only the Id is written.
void WriteAnnotationItem(std::string& out, const TextAnnotation* annotation,
                         const std::string& serverId);
void WriteBookmark(std::string& out, const Bookmark* bookmark, const std::string& data,
                   const std::string& serverId);
void WriteFolder(std::string& out, const Folder* folder, const std::string& serverId,
                 int64_t modified);

class ProductStateXMLParser : public XMLParser {
 public:
  void startElement(const std::string& name, const unsigned char** attributes) override;
  void endElement(const std::string& name) override;
  std::unique_ptr<ProductState> takeResult() { return std::move(result_); }

 private:
  AttributeMap state_, reading_, lending_, rental_;
  std::unique_ptr<ProductState> result_;
};

class TextAnnotationXMLParser : public XMLParser {
 public:
  void startElement(const std::string& name, const unsigned char** attributes) override;
  void endElement(const std::string& name) override;
  std::unique_ptr<TextAnnotation> takeResult() { return std::move(result_); }

 private:
  std::unique_ptr<TextAnnotation> result_;
};

class BookmarkXMLParser : public XMLParser {
 public:
  void startElement(const std::string& name, const unsigned char** attributes) override;
  void endElement(const std::string& name) override { popPath(name); }
  std::unique_ptr<Bookmark> takeResult() { return std::move(result_); }

 private:
  std::unique_ptr<Bookmark> result_;
};

class FolderXMLParser : public XMLParser {
 public:
  void startElement(const std::string& name, const unsigned char** attributes) override;
  void endElement(const std::string& name) override { popPath(name); }
  std::unique_ptr<Folder> takeResult() { return std::move(result_); }

 private:
  std::unique_ptr<Folder> result_;
};

class LockerItemXMLParser : public XMLParser {
 public:
  ~LockerItemXMLParser() override;
  void startElement(const std::string& name, const unsigned char** attributes) override;
  void endElement(const std::string& name) override;
  // The library item with its locker entry attached.
  std::unique_ptr<Product> takeResult() { return std::move(result_); }

 private:
  AttributeMap attributes_;
  std::unique_ptr<LockerItem> locker_;
  std::unique_ptr<ProductXMLParser> products_;
  std::unique_ptr<Product> result_;
};

}  // namespace TMClient_1_0
