// Reads the "product" elements of the older store's answers into product objects.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "legacyclient/store/Product.h"
#include "legacyclient/sync/XMLParser.h"

namespace TMClient_1_0 {

// Sorts the images of one product into three slots by their type. A slot stays null when no image
// of its type was seen, and the owner moves the slots out before destroying this parser.
class ImageXMLParser : public XMLParser {
 public:
  void startElement(const std::string& name, const unsigned char**) override { pushPath(name); }
  void endElement(const std::string& name) override;
  std::unique_ptr<Image> results, medium, large;

 private:
  // Values of the image being read, used when its element closes.
  std::string url_, alt_, type_;
  int32_t width_ = 0, height_ = 0;
};

// Collects the category list of one product while it serves as delegate of ProductXMLParser.
class CategoryXMLParser : public XMLParser {
 public:
  void startElement(const std::string& name, const unsigned char**) override { pushPath(name); }
  void endElement(const std::string& name) override;
  // Every category of the list, in document order.
  std::vector<std::unique_ptr<Category>> categories;

 private:
  int32_t id_ = 0;
  std::string name_, parameterType_;
};

// Collects the contributor list of one product, one entry per closed contributor element.
class ContributorXMLParser : public XMLParser {
 public:
  void startElement(const std::string& name, const unsigned char**) override { pushPath(name); }
  void endElement(const std::string& name) override;
  ContributorList contributors;

 private:
  std::string first_, middle_, last_, job_;
};

// The outer parser, whose finished products wait in products_ until takeProducts moves them out.
class ProductXMLParser : public XMLParser {
 public:
  ProductXMLParser() = default;
  explicit ProductXMLParser(AttributeMap attributes) : attributes_(std::move(attributes)) {}
  ~ProductXMLParser() override;

  // Has to be set before a product closes, since buildProduct reads it then to decide whether the
  // price rules apply.
  void setLockerItemMode(bool on) { lockerItemMode_ = on; }
  void startElement(const std::string& name, const unsigned char** attributes) override;
  void endElement(const std::string& name) override;
  // The products collected so far; the caller takes them.
  ProductList takeProducts() { return std::move(products_); }

 private:
  void setDelegate(std::unique_ptr<XMLParser> parser);
  void buildProduct();

  // Texts of the current product by column key, passed to Product::fromMap.
  ColumnMap values_;
  AttributeMap attributes_;
  std::vector<std::unique_ptr<Category>> categories_;
  ContributorList contributors_;
  std::vector<std::unique_ptr<EditorialReview>> reviews_;
  std::string reviewSource_, reviewContent_;
  RetailDetails retail_;
  std::vector<std::string> titles_;
  std::unique_ptr<Image> cover_, thumb_, large_;
  bool lockerItemMode_ = false;
  bool sideloaded_ = false;
  std::string localFilename_;
  ProductList products_;
  // Owner of the active delegate, null outside the three list elements. Change it only through
  // setDelegate, which keeps the inherited delegate_ pointer in step.
  std::unique_ptr<XMLParser> ownedDelegate_;
};

}  // namespace TMClient_1_0
