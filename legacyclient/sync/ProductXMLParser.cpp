/*
 * Turns product XML into Product objects while the elements arrive one by one. ProductXMLParser
 * tracks its path in the document, gathers values in its own fields and hands the contributor,
 * category and image lists to a smaller parser, its delegate, until the list element closes. At
 * the end of each product, buildProduct picks the product class, passes on what was gathered and
 * appends the result to products_. The three list parsers work alike: the fields of one entry are
 * filled first, and the closing tag of the entry makes the object.
 */
#include "legacyclient/sync/ProductXMLParser.h"

#include <cstdlib>

#include "legacyclient/services/Logger.h"

namespace TMClient_1_0 {

namespace {
constexpr const char kSource[] = "ProductXMLParser";

// Text that does not start with a number gives 0, so an empty or missing-digit element reads as 0;
// "12 pages" gives 12.
int32_t IntegerOf(const std::string& text) { return std::atoi(text.c_str()); }

// Links the path of a plain text element to the key under which its text is kept in values_.
struct ValuePath {
  const char* path;
  const char* key;
};

// Key and element name are not always the same: is_subscription is stored as subscription,
// single_issue_ean as current_issue_ean and delivered as delivery_frequency. Product::fromMap
// receives these keys, so a change here changes what it finds.
constexpr ValuePath kValuePaths[] = {
    {"/product/ean", "ean"},
    {"/product/isbn", "isbn"},
    {"/product/available_for_sale", "available_for_sale"},
    {"/product/product_display_flag", "product_display_flag"},
    {"/product/product_code", "product_code"},
    {"/product/is_browseable", "is_browseable"},
    {"/product/format_code", "format_code"},
    {"/product/is_free_product", "is_free_product"},
    {"/product/file_size", "file_size"},
    {"/product/is_loanable", "is_loanable"},
    {"/product/age_range", "age_range"},
    {"/product/page_count", "page_count"},
    {"/product/is_3gwl", "is_3gwl"},
    {"/product/subscription_ean", "subscription_ean"},
    {"/product/is_subscription", "subscription"},
    {"/product/single_issue_ean", "current_issue_ean"},
    {"/product/current_issue_date", "current_issue_date"},
    {"/product/publisher", "publisher"},
    {"/product/customer_review_count", "customer_review_count"},
    {"/product/synopsis", "synopsis"},
    {"/product/browse_duration", "browse_duration"},
    {"/product/delivery_code", "delivery_code"},
    {"/product/delivered", "delivery_frequency"},
    {"/product/is_presell", "is_presell"},
    {"/product/expected_shipdate", "expected_shipdate"},
    {"/product/format", "format"},
    {"/product/device_limit", "device_limit"},
    {"/product/copypaste_limit", "copypaste_limit"},
    {"/product/print_limit", "print_limit"},
};
}  // namespace

// Paths start at the image element, not at the product, because the outer parser forwards only
// what lies inside its images element.
void ImageXMLParser::endElement(const std::string& name) {
  const std::string t = text();
  if (isPath("/image/url"))
    url_ = t;
  else if (isPath("/image/alt_text"))
    alt_ = t;
  else if (isPath("/image/width"))
    width_ = IntegerOf(t);
  else if (isPath("/image/height"))
    height_ = IntegerOf(t);
  else if (isPath("/image/type"))
    type_ = t;
  else if (isPath("/image")) {
    // The closing tag comes after the children, so the fields are filled by now. The type picks
    // the slot, and a later image of the same slot replaces the earlier one. MEDIUM_IMAGE and
    // GOOGLE_IMAGE share a slot; an image of another type is dropped.
    auto image = std::make_unique<Image>(url_, alt_, width_, height_);
    if (type_ == "RESULTS_IMAGE")
      results = std::move(image);
    else if (type_ == "MEDIUM_IMAGE" || type_ == "GOOGLE_IMAGE")
      medium = std::move(image);
    else if (type_ == "LARGE_IMAGE")
      large = std::move(image);
  }
  // Must come last, since the isPath tests above need the closing element still on the path.
  popPath(name);
}

void CategoryXMLParser::endElement(const std::string& name) {
  const std::string t = text();
  if (isPath("/category/parameter_type"))
    parameterType_ = t;
  else if (isPath("/category/id"))
    id_ = IntegerOf(t);
  else if (isPath("/category/name"))
    name_ = t;
  else if (isPath("/category")) {
    // One object per closed category element; parameter_type ends up as the category's ref.
    auto category = std::make_unique<Category>();
    category->setNumber(id_);
    category->setName(name_);
    category->setRef(parameterType_);
    categories.push_back(std::move(category));
  }
  popPath(name);
}

void ContributorXMLParser::endElement(const std::string& name) {
  const std::string t = text();
  if (isPath("/contributor/first"))
    first_ = t;
  else if (isPath("/contributor/middle"))
    middle_ = t;
  else if (isPath("/contributor/last"))
    last_ = t;
  else if (isPath("/contributor/job"))
    job_ = t;
  else if (isPath("/contributor"))
    contributors.push_back(std::make_unique<Contributor>(first_, middle_, last_, job_));
  popPath(name);
}

// Member objects are destroyed before the base class part, so the inherited pointer is cleared
// before ownedDelegate_ frees what it points to.
ProductXMLParser::~ProductXMLParser() { delegate_ = nullptr; }

// ownedDelegate_ owns the parser and delegate_ is the plain pointer used for forwarding; both
// change together. Passing nullptr frees the current delegate and returns parsing to this class,
// so its results must be taken first.
void ProductXMLParser::setDelegate(std::unique_ptr<XMLParser> parser) {
  ownedDelegate_ = std::move(parser);
  delegate_ = ownedDelegate_.get();
}

// The path is pushed even while a delegate is active, so that this parser can recognise the end of
// the list element. The tag that opens a list only creates the delegate and is not forwarded,
// which is why the delegate's own path starts at the entry inside it.
void ProductXMLParser::startElement(const std::string& name, const unsigned char** attributes) {
  pushPath(name);
  if (delegate_) {
    delegate_->startElement(name, attributes);
    return;
  }
  if (isPath("/product/contributors")) {
    setDelegate(std::make_unique<ContributorXMLParser>());
  } else if (isPath("/product/categories")) {
    setDelegate(std::make_unique<CategoryXMLParser>());
  } else if (isPath("/product/images")) {
    setDelegate(std::make_unique<ImageXMLParser>());
  } else if (isPath("/product")) {
    // Clears leftovers of the product before, as one parser reads many products and values_ would
    // otherwise carry over keys that the new one lacks.
    values_.clear();
    titles_.clear();
    contributors_.clear();
    categories_.clear();
    reviews_.clear();
    cover_.reset();
    thumb_.reset();
    large_.reset();
    sideloaded_ = false;
  } else if (isPath("/product/retail_details")) {
    retail_ = RetailDetails();
  } else if (isPath("/product/editorial_reviews/editorial_review")) {
    reviewSource_.clear();
    reviewContent_.clear();
  }
}

void ProductXMLParser::endElement(const std::string& name) {
  const std::string t = text();
  // The ends of the three list elements are tested before the general delegate branch. Otherwise
  // the closing tag would go to the delegate, which never saw it open, and the results would not
  // be collected.
  if (isPath("/product/contributors") && delegate_) {
    // The list is moved out before setDelegate(nullptr) destroys the parser that holds it.
    contributors_ = std::move(static_cast<ContributorXMLParser*>(delegate_)->contributors);
    setDelegate(nullptr);
  } else if (isPath("/product/categories") && delegate_) {
    // Handed on to the product, so parsed categories arrive.
    categories_ = std::move(static_cast<CategoryXMLParser*>(delegate_)->categories);
    setDelegate(nullptr);
  } else if (isPath("/product/images") && delegate_) {
    auto* images = static_cast<ImageXMLParser*>(delegate_);
    thumb_ = std::move(images->results);
    cover_ = std::move(images->medium);
    large_ = std::move(images->large);
    setDelegate(nullptr);
  } else if (delegate_) {
    delegate_->endElement(name);
  } else if (isPath("/product/titles/title") || isPath("/product/titles/subtitle")) {
    // Title and subtitle go into one list in document order.
    titles_.push_back(t);
  } else if (isPath("/product/editorial_reviews/editorial_review")) {
    // Source and content are children of the review, so both have been read when its closing tag
    // arrives.
    reviews_.push_back(std::make_unique<EditorialReview>(reviewSource_, reviewContent_));
  } else if (isPath("/product/editorial_reviews/editorial_review/source")) {
    reviewSource_ = t;
  } else if (isPath("/product/editorial_reviews/editorial_review/content")) {
    reviewContent_ = t;
  } else if (isPath("/product/retail_details")) {
  } else if (isPath("/product/retail_details/sample_ean")) {
    retail_.setSampleEan(t);
  } else if (isPath("/product/retail_details/rating_count")) {
    retail_.setRatingCount(IntegerOf(t));
  } else if (isPath("/product/retail_details/sales_rank")) {
    retail_.setSalesRank(IntegerOf(t));
  } else if (isPath("/product/retail_details/list_price")) {
    retail_.setListPrice(t);
  } else if (isPath("/product/retail_details/online_price")) {
    retail_.setOnlinePrice(t);
  } else if (isPath("/product/retail_details/average_rating")) {
    retail_.setAverageRating(static_cast<float>(std::strtod(t.c_str(), nullptr)));
  } else if (isPath("/product/promotion")) {
    retail_.setPromotion(t);
  } else if (isPath("/product/sideloaded")) {
    sideloaded_ = IntegerOf(t) != 0;
  } else if (isPath("/product/local_filename")) {
    localFilename_ = t;
  } else if (isPath("/product")) {
    buildProduct();
  } else if (isPath("/product/published_date") || isPath("/product/release_date")) {
    // Both elements feed one key. The last non-empty one wins, and an empty one does not erase a
    // date already found.
    if (!t.empty()) values_["published_date"] = t;
  } else {
    bool known = false;
    for (const auto& entry : kValuePaths) {
      if (isPath(entry.path)) {
        values_[entry.key] = t;
        known = true;
        break;
      }
    }
    // Container elements without a branch of their own, such as titles, also end here and are only
    // logged.
    if (!known)
      Log(kLogDebug, kSource, 411, "Unrecognized Element: %s value: %s", name.c_str(), t.c_str());
  }
  popPath(name);
}

// The format code decides the class: D8 and D9 make a newspaper, DX, DY, W5 and W6 a magazine, and
// other codes a book. W5 and W6 also set the web publication flag.
void ProductXMLParser::buildProduct() {
  const std::string code = MapText(values_, "format_code");
  const bool webPub = code == "W5" || code == "W6";
  std::unique_ptr<Product> product;
  if (code == "D8" || code == "D9") {
    product = std::make_unique<NewspaperProduct>();
  } else if (code == "DX" || code == "DY" || webPub) {
    product = std::make_unique<MagazineProduct>();
  } else {
    product = std::make_unique<BookProduct>();
  }
  product->setTitles(titles_);
  product->setContributors(std::move(contributors_));
  product->fromMap(values_);
  product->setCategories(std::move(categories_));
  if (webPub) product->setWebPub(true);
  product->setRetailDetails(std::make_unique<RetailDetails>(retail_));
  product->setEditorialReviews(std::move(reviews_));
  product->setThumbImage(std::move(thumb_));
  product->setCoverImage(std::move(cover_));
  product->setLargeImage(std::move(large_));
  product->setSideloaded(sideloaded_);
  product->setLocalFilename(localFilename_);
  // Locker items are kept whatever their prices; the price rules below apply only outside this
  // mode.
  if (lockerItemMode_) {
    products_.push_back(std::move(product));
    return;
  }
  RetailDetails* retail = product->getRetailDetails();
  // Taken before the list price is changed, so it reflects what the answer held. A list price of
  // "-1" counts as present and is replaced by the online price: "-1" with "4.99" gives "4.99" for
  // both. An empty price drops the product unless it is free.
  const bool missing = retail->getOnlinePrice().empty() || retail->getListPrice().empty();
  if (retail->getListPrice() == "-1") retail->setListPrice(retail->getOnlinePrice());
  // A free product is kept even without prices, and both are set to "0.00".
  if (product->isFreeProduct()) {
    retail->setOnlinePrice("0.00");
    retail->setListPrice("0.00");
    products_.push_back(std::move(product));
  } else if (!missing) {
    products_.push_back(std::move(product));
  }
}

}  // namespace TMClient_1_0
