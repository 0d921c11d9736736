// Parsers of the older store's list answers: product lists and details, customer reviews,
// curated lists, merchandising pods and category refinements.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "legacyclient/store/Product.h"
#include "legacyclient/sync/ProductXMLParser.h"
#include "legacyclient/sync/XMLParser.h"

namespace TMClient_1_0 {

// Holds a date in the numbering of the C library's tm structure: January is month 0 and the year
// counts from 1900. So 15 March 2010 is month 2, day 15, year 110, and code that shows or compares
// dates has to add 1 and 1900 itself.
class CalendarDate {
 public:
  // Today's local date: month 0 to 11, years since 1900.
  CalendarDate();
  // Takes month first, then day, then year, and stores them without a range check. All three are
  // plain integers, so swapped arguments still compile.
  CalendarDate(int32_t month, int32_t day, int32_t year) : month_(month), day_(day), year_(year) {}
  int32_t getMonth() const { return month_; }
  void setMonth(int32_t v) { month_ = v; }
  int32_t getDay() const { return day_; }
  int32_t getYear() const { return year_; }

 private:
  int32_t month_ = 0;
  int32_t day_ = 0;
  int32_t year_ = 0;
};

// One review as a value. There is no default constructor, so a review cannot exist before its five
// values are at hand.
class CustomerReview {
 public:
  CustomerReview(std::string penName, std::string header, std::string text, float rating,
                 CalendarDate date)
      : penName_(std::move(penName)),
        header_(std::move(header)),
        text_(std::move(text)),
        date_(date),
        rating_(rating) {}
  const std::string& getPenName() const { return penName_; }
  void setPenName(std::string v) { penName_ = std::move(v); }
  const std::string& getHeader() const { return header_; }
  void setHeader(std::string v) { header_ = std::move(v); }
  const std::string& getText() const { return text_; }
  void setText(std::string v) { text_ = std::move(v); }
  float getRating() const { return rating_; }
  void setRating(float v) { rating_ = v; }
  const CalendarDate& getDate() const { return date_; }
  void setDate(CalendarDate v) { date_ = v; }

 private:
  std::string penName_, header_, text_;
  CalendarDate date_;
  float rating_ = 0;
};

// One page of reviews with its paging numbers. The list owns its reviews through unique_ptr and so
// can be moved but not copied. Nothing here ties total, offset or pageSize to reviews.size();
// whoever fills the list sets them separately.
struct CustomerReviewList {
  std::vector<std::unique_ptr<CustomerReview>> reviews;
  int32_t total = 0;
  int32_t offset = 0;
  int32_t pageSize = 0;
};

// A copyable value, which lets MerchandisingPod keep its own copy and CuratedListXMLParser store
// lists directly in a vector. A default-made list has id 0, size 0 and empty texts.
class CuratedList {
 public:
  CuratedList() = default;
  CuratedList(int32_t id, std::string name, std::string description, int32_t size)
      : id_(id), name_(std::move(name)), description_(std::move(description)), size_(size) {}
  int32_t getId() const { return id_; }
  void setId(int32_t v) { id_ = v; }
  const std::string& getName() const { return name_; }
  void setName(std::string v) { name_ = std::move(v); }
  const std::string& getDescription() const { return description_; }
  void setDescription(std::string v) { description_ = std::move(v); }
  int32_t getSize() const { return size_; }
  void setSize(int32_t v) { size_ = v; }

 private:
  int32_t id_ = 0;
  std::string name_, description_;
  int32_t size_ = 0;
};

// Owns its products through unique_ptr, so a pod can be moved but not copied. The id is fixed at
// construction and has no setter; the other texts, the number and the image may be filled in
// later.
class MerchandisingPod {
 public:
  MerchandisingPod(std::string id, std::string name, std::string description)
      : name_(std::move(name)), description_(std::move(description)), id_(std::move(id)) {}
  const std::string& getName() const { return name_; }
  void setName(std::string v) { name_ = std::move(v); }
  const std::string& getDescription() const { return description_; }
  void setDescription(std::string v) { description_ = std::move(v); }
  const std::string& getId() const { return id_; }
  const std::string& getText1() const { return text1_; }
  void setText1(std::string v) { text1_ = std::move(v); }
  const std::string& getText2() const { return text2_; }
  void setText2(std::string v) { text2_ = std::move(v); }
  int32_t getNumber() const { return number_; }
  void setNumber(int32_t v) { number_ = v; }
  const Image& getImage() const { return image_; }
  void setImage(const Image& v) { image_ = v; }
  void setCuratedList(const CuratedList& v) { curatedList_ = v; }
  // Hands out the pod's own vector, not a copy, so callers add or move out products in place. The
  // reference is good only as long as the pod lives.
  std::vector<std::unique_ptr<BookProduct>>& products() { return products_; }

 private:
  std::string name_, description_, id_, text1_, text2_;
  Image image_;
  int32_t number_ = 0;
  CuratedList curatedList_;
  std::vector<std::unique_ptr<BookProduct>> products_;
};

// Outer parser for a product list; it holds the list being built and a second parser for products,
// both owned here.
class ListResponseProductXMLParser : public XMLParser {
 public:
  ListResponseProductXMLParser() = default;
  explicit ListResponseProductXMLParser(std::string filePath) : XMLParser(std::move(filePath)) {}
  ~ListResponseProductXMLParser() override;
  void startElement(const std::string& name, const unsigned char** attributes) override;
  void endElement(const std::string& name) override;
  // Null until a "response" element started; the caller takes it.
  std::unique_ptr<ProductList> takeList() { return std::move(list_); }

 private:
  // Emptied by takeList, so a second take without a new parse yields null.
  std::unique_ptr<ProductList> list_;
  std::unique_ptr<ProductXMLParser> inner_;
};

// Keeps the parts of a review in fields of its own, matching the five constructor arguments of
// CustomerReview. Reviews gather in the public vector, from which the owner can move them.
class CustomerReviewXMLParser : public XMLParser {
 public:
  void startElement(const std::string& name, const unsigned char** attributes) override;
  void endElement(const std::string& name) override;
  std::vector<std::unique_ptr<CustomerReview>> reviews;

 private:
  std::string penName_, header_, text_;
  float rating_ = 0;
  // Starts as today's date through the default constructor, so a date that has not been set yet
  // looks like a real one.
  CalendarDate date_;
};

// Same arrangement as the product list parser: an outer parser owns the page under construction
// and an inner parser for the single reviews.
class ListResponseCustomerReviewXMLParser : public XMLParser {
 public:
  ListResponseCustomerReviewXMLParser() = default;
  explicit ListResponseCustomerReviewXMLParser(std::string filePath)
      : XMLParser(std::move(filePath)) {}
  ~ListResponseCustomerReviewXMLParser() override;
  void startElement(const std::string& name, const unsigned char** attributes) override;
  void endElement(const std::string& name) override;
  // Passes ownership to the caller and leaves this parser without a list; check the result for
  // null before use.
  std::unique_ptr<CustomerReviewList> takeList() { return std::move(list_); }

 private:
  std::unique_ptr<CustomerReviewList> list_;
  std::unique_ptr<CustomerReviewXMLParser> inner_;
};

class CuratedListXMLParser : public XMLParser {
 public:
  // Only tracks the path and ignores attributes, so the list values have to come from element
  // text.
  void startElement(const std::string& name, const unsigned char**) override { pushPath(name); }
  void endElement(const std::string& name) override;
  std::vector<CuratedList> lists;

 private:
  int32_t id_ = 0, size_ = 0;
  std::string name_, description_;
};

// Works from the path and element text like CuratedListXMLParser, but keeps pods behind unique_ptr
// because they cannot be copied.
class MerchandisingPodXMLParser : public XMLParser {
 public:
  void startElement(const std::string& name, const unsigned char**) override { pushPath(name); }
  void endElement(const std::string& name) override;
  std::vector<std::unique_ptr<MerchandisingPod>> pods;

 private:
  std::string id_, name_, description_;
};

namespace Parser {
// These functions reopen the Parser namespace that Parser.h also uses. Results go into an object
// of the caller, and the outcome comes back as a ReturnCode.
ReturnCode parseProductListResponse(const std::string& answer, ProductList& list);
ReturnCode parseProductDetails(const std::string& answer, ProductList& list);
ReturnCode parseCustomerReviewListResponse(const std::string& answer, CustomerReviewList& list);
ReturnCode parseCuratedLists(const std::string& answer, std::vector<CuratedList>& lists);
ReturnCode parseMerchandisingPod(const std::string& answer,
                                 std::vector<std::unique_ptr<MerchandisingPod>>& pods);
}  // namespace Parser

// Declared outside the Parser namespace, so callers name it without that prefix. Ownership of the
// categories lies with the caller's vector.
ReturnCode ParseCategoryRefinements(const std::string& answer,
                                    std::vector<std::unique_ptr<Category>>& categories);

}  // namespace TMClient_1_0
