/*
 * Turns the service's XML answers into lists of products, reviews, curated lists, merchandising
 * pods and categories. Most go through event parsers that track the path of open elements and
 * store a value when its element closes. The product and review list parsers hand the nested part
 * to an inner parser and collect its results when that part ends. Categories are read with a
 * libxml2 text reader instead. The functions in Parser run one parser per answer and move its
 * result to the caller.
 */
#include "legacyclient/sync/ListParsers.h"

#include <libxml/xmlreader.h>

#include <cstdlib>
#include <ctime>

#include "legacyclient/services/Logger.h"
#include "legacyclient/services/TextHelpers.h"

namespace TMClient_1_0 {

namespace {
constexpr const char kSource[] = "Parser";

int32_t IntegerOf(const std::string& text) { return std::atoi(text.c_str()); }

// A parsing error is only logged here. What the parser gathered before the error stays in it, and
// the caller decides from the result what to answer.
template <typename P>
void Feed(P& parser, const std::string& answer, const char* action) {
  parser.parseString(answer);
  if (parser.hasError()) {
    LogEvent(kLogError, "CLIENTAPI", action, kSource, __LINE__,
             "Parsing error: %s:", answer.c_str());
  }
}
}  // namespace

// Starts as today's local date, which a review keeps when its own date is missing or malformed.
CalendarDate::CalendarDate() {
  const int64_t now = CurrentTime();
  const std::tm tm = LocalTime(&now);
  month_ = tm.tm_mon;
  day_ = tm.tm_mday;
  year_ = tm.tm_year;
}

// delegate_ points to the object inner_ owns, so it is cleared before the members are destroyed.
ListResponseProductXMLParser::~ListResponseProductXMLParser() { delegate_ = nullptr; }

// The name is pushed first, so that isPath sees the element being opened. Once the inner parser
// exists, it receives every further start; the products element itself is not passed on.
void ListResponseProductXMLParser::startElement(const std::string& name,
                                                const unsigned char** attributes) {
  pushPath(name);
  if (inner_) {
    inner_->startElement(name, attributes);
  } else if (isPath("/response")) {
    list_ = std::make_unique<ProductList>();
  } else if (isPath("/response/products")) {
    inner_ = std::make_unique<ProductXMLParser>();
    // Only a borrowed pointer: inner_ keeps ownership, so both must be cleared together.
    delegate_ = inner_.get();
  }
}

// The closing products element must be tested before the general inner branch. Otherwise the inner
// parser would get the end of an element it never saw start, and would not be released here.
void ListResponseProductXMLParser::endElement(const std::string& name) {
  if (isPath("/response/products") && inner_) {
    // Taken out before the inner parser is destroyed below.
    ProductList products = inner_->takeProducts();
    delegate_ = nullptr;
    inner_.reset();
    if (list_) {
      // The list is refilled and not replaced, because the same object also carries total,
      // pageSize and offset.
      list_->clear();
      for (auto& p : products) list_->push_back(std::move(p));
    }
  } else if (inner_) {
    inner_->endElement(name);
  } else if (list_ && isPath("/response/list/total")) {
    list_->total = IntegerOf(text());
  } else if (list_ && isPath("/response/list/page_size")) {
    list_->pageSize = IntegerOf(text());
  } else if (list_ && isPath("/response/list/offset")) {
    list_->offset = IntegerOf(text());
  }
  // Popped last, since the tests above need the closing element still on the path.
  popPath(name);
}

// As an inner parser it sees only elements below customer_reviews, so its paths begin at
// customer_review. The fields are cleared for each review, so that one lacking an element does not
// inherit the value of the review before.
void CustomerReviewXMLParser::startElement(const std::string& name, const unsigned char**) {
  pushPath(name);
  if (isPath("/customer_review")) {
    penName_.clear();
    header_.clear();
    text_.clear();
    rating_ = 0;
    date_ = CalendarDate();
  }
}

void CustomerReviewXMLParser::endElement(const std::string& name) {
  const std::string t = text();
  if (isPath("/customer_review/pen_name")) {
    penName_ = t;
  } else if (isPath("/customer_review/header")) {
    header_ = t;
  } else if (isPath("/customer_review/text")) {
    text_ = t;
  } else if (isPath("/customer_review/rating")) {
    // Text that is not a number gives a rating of 0.
    rating_ = static_cast<float>(std::strtod(t.c_str(), nullptr));
  } else if (isPath("/customer_review/reviewdate")) {
    std::vector<std::string> pieces;
    Tokenize(t, pieces, "/");
    // Only a date of exactly three parts is used: "3/15/2011" passes 3, 15 and 2011 in that order,
    // while "2011" leaves the date set at the review's start.
    if (pieces.size() == 3)
      date_ = CalendarDate(IntegerOf(pieces[0]), IntegerOf(pieces[1]), IntegerOf(pieces[2]));
  } else if (isPath("/customer_review")) {
    // By now the child elements have closed and filled the fields, so the review can be built.
    reviews.push_back(std::make_unique<CustomerReview>(penName_, header_, text_, rating_, date_));
  }
  popPath(name);
}

// Clears the borrowed pointer before inner_ is destroyed, as in the product list parser.
ListResponseCustomerReviewXMLParser::~ListResponseCustomerReviewXMLParser() { delegate_ = nullptr; }

void ListResponseCustomerReviewXMLParser::startElement(const std::string& name,
                                                       const unsigned char** attributes) {
  pushPath(name);
  if (inner_) {
    inner_->startElement(name, attributes);
  } else if (isPath("/response")) {
    list_ = std::make_unique<CustomerReviewList>();
  } else if (isPath("/response/customer_reviews")) {
    inner_ = std::make_unique<CustomerReviewXMLParser>();
    delegate_ = inner_.get();
  }
}

// Same order as for products: the end of the nested part is caught first, and its reviews are
// moved out before the inner parser goes.
void ListResponseCustomerReviewXMLParser::endElement(const std::string& name) {
  if (isPath("/response/customer_reviews") && inner_) {
    if (list_) list_->reviews = std::move(inner_->reviews);
    delegate_ = nullptr;
    inner_.reset();
  } else if (inner_) {
    inner_->endElement(name);
  } else if (list_ && isPath("/response/list/total")) {
    list_->total = IntegerOf(text());
  } else if (list_ && isPath("/response/list/page_size")) {
    list_->pageSize = IntegerOf(text());
  } else if (list_ && isPath("/response/list/offset")) {
    list_->offset = IntegerOf(text());
  }
  popPath(name);
}

// Child elements close before their curated_list, so each value is stored first and the entry is
// added at the outer end.
void CuratedListXMLParser::endElement(const std::string& name) {
  const std::string t = text();
  if (isPath("/response/curated_lists/curated_list/id"))
    id_ = IntegerOf(t);
  else if (isPath("/response/curated_lists/curated_list/name"))
    name_ = t;
  else if (isPath("/response/curated_lists/curated_list/description"))
    description_ = t;
  else if (isPath("/response/curated_lists/curated_list/size"))
    size_ = IntegerOf(t);
  else if (isPath("/response/curated_lists/curated_list"))
    lists.emplace_back(id_, name_, description_, size_);
  popPath(name);
}

// Reads the same elements as CuratedListXMLParser, but keeps the id as text and ignores the size.
void MerchandisingPodXMLParser::endElement(const std::string& name) {
  const std::string t = text();
  if (isPath("/response/curated_lists/curated_list/id"))
    id_ = t;
  else if (isPath("/response/curated_lists/curated_list/name"))
    name_ = t;
  else if (isPath("/response/curated_lists/curated_list/description"))
    description_ = t;
  else if (isPath("/response/curated_lists/curated_list")) {
    pods.push_back(std::make_unique<MerchandisingPod>(id_, name_, description_));
  }
  popPath(name);
}

namespace Parser {

namespace {
// No list, as when the answer has no response element, gives 1012 and leaves the caller's list
// untouched. An answer that breaks off later still gives 1000 with what was read.
ReturnCode ProductListAnswer(const std::string& answer, ProductList& out, const char* action) {
  ListResponseProductXMLParser parser;
  Feed(parser, answer, action);
  std::unique_ptr<ProductList> list = parser.takeList();
  if (!list) return 1012;
  out = std::move(*list);
  return 1000;
}
}  // namespace

ReturnCode parseProductListResponse(const std::string& answer, ProductList& list) {
  return ProductListAnswer(answer, list, "Parser::parseProductListResponse");
}

// Parsed exactly like a product list; only the action name in the error log differs.
ReturnCode parseProductDetails(const std::string& answer, ProductList& list) {
  return ProductListAnswer(answer, list, "Parser::parseProductDetails");
}

ReturnCode parseCustomerReviewListResponse(const std::string& answer, CustomerReviewList& out) {
  ListResponseCustomerReviewXMLParser parser;
  Feed(parser, answer, "Parser::parseCustomerReviewListResponse");
  std::unique_ptr<CustomerReviewList> list = parser.takeList();
  if (!list) return 1012;
  out = std::move(*list);
  return 1000;
}

// Answers 1000 even for text that does not parse. The caller's vector is replaced by whatever was
// read, which may be nothing.
ReturnCode parseCuratedLists(const std::string& answer, std::vector<CuratedList>& lists) {
  CuratedListXMLParser parser;
  Feed(parser, answer, "Parser::parseCuratedLists");
  lists = std::move(parser.lists);
  return 1000;
}

ReturnCode parseMerchandisingPod(const std::string& answer,
                                 std::vector<std::unique_ptr<MerchandisingPod>>& pods) {
  MerchandisingPodXMLParser parser;
  Feed(parser, answer, "Parser::parseMerchandisingPod");
  pods = std::move(parser.pods);
  return 1000;
}

}  // namespace Parser

// Appends to the vector without clearing it, and finds category elements at any depth. 1012 means
// only that the reader could not be created.
ReturnCode ParseCategoryRefinements(const std::string& answer,
                                    std::vector<std::unique_ptr<Category>>& categories) {
  // No DTD loading and no entity substitution: nothing outside the text is read.
  xmlTextReaderPtr reader =
      xmlReaderForMemory(answer.data(), static_cast<int>(answer.size()), nullptr, nullptr,
                         XML_PARSE_NOCDATA | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR |
                             XML_PARSE_NOWARNING | XML_PARSE_NONET);
  if (!reader) return 1012;
  // Tells whether the attribute exists and leaves out unchanged if not, so the setters below run
  // only for attributes that are present. libxml2 returns a copy, which has to be freed after use.
  auto attribute = [&](const char* name, std::string& out) {
    xmlChar* value = xmlTextReaderGetAttribute(reader, reinterpret_cast<const xmlChar*>(name));
    if (!value) return false;
    out = reinterpret_cast<const char*>(value);
    xmlFree(value);
    return true;
  };
  // The reader gives 0 at the end and -1 on an error. Both end the loop, so categories found
  // before an error are kept and the answer is still 1000.
  while (xmlTextReaderRead(reader) == 1) {
    // Element starts only: the end of a non-empty element would count it twice.
    if (xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT) continue;
    // This name belongs to the reader and must not be freed, unlike the attribute values.
    const xmlChar* name = xmlTextReaderConstName(reader);
    if (!name || std::string(reinterpret_cast<const char*>(name)) != "category") continue;
    // A category element without attributes adds no entry.
    if (xmlTextReaderHasAttributes(reader) != 1) continue;
    auto category = std::make_unique<Category>();
    std::string value;
    if (attribute("refinement", value)) category->setName(value);
    if (attribute("refinementid", value)) category->setRefinementId(IntegerOf(value));
    if (attribute("ref", value)) category->setRef(value);
    categories.push_back(std::move(category));
  }
  xmlFreeTextReader(reader);
  return 1000;
}

}  // namespace TMClient_1_0
