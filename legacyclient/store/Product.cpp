/*
 * Converts products, with their locker data, images and titles, to and from column maps and stored
 * text, and keeps the links between products and contributors. toMap writes the columns to store,
 * whereas fromMap reads a differently shaped map, so the two are not inverses. Inserting a product
 * stores its row first and its contributors afterwards, because each link needs the product's id.
 * The free functions at the end create products by type, choose the EAN that folder links use and
 * order products by recent change.
 */
#include "legacyclient/store/Product.h"

#include <cstdlib>

#include "legacyclient/services/ClientApi.h"
#include "legacyclient/services/JsonFields.h"
#include "legacyclient/services/TextHelpers.h"

namespace TMClient_1_0 {

namespace {

// Quotes and commas would end a value early when the texts are read back; older rows never
// hold these escapes, so they read as before.
std::string EscapeValue(const std::string& text, bool commas) {
  // The result holds the six characters of the escape itself, not the character it stands for.
  // Titles are written with commas left as they are; image texts escape them as well.
  std::string out;
  for (char c : text) {
    if (c == '"') {
      out += "\\u0022";
    } else if (commas && c == ',') {
      out += "\\u002c";
    } else {
      out += c;
    }
  }
  return out;
}

std::string UnescapeValue(std::string text) {
  for (const auto& [escape, plain] :
       {std::pair<const char*, char>{"\\u0022", '"'}, {"\\u002c", ','}}) {
    for (size_t pos = text.find(escape); pos != std::string::npos;
         pos = text.find(escape, pos + 1)) {
      text.replace(pos, 6, 1, plain);
    }
  }
  return text;
}

// Only an exact "Y" is true; a lower-case "y" or "1" is false.
bool ServerFlag(const ColumnMap& map, const char* key) { return MapText(map, key) == "Y"; }
// Text that does not start with a number gives 0, as atoi does.
int32_t ServerInt(const ColumnMap& map, const char* key) {
  return std::atoi(MapText(map, key).c_str());
}
int64_t ServerDate(const ColumnMap& map, const char* key) {
  return ParseDate(MapText(map, key).c_str());
}

}  // namespace

// Two titles A and B become ["A","B"], and an empty list becomes [].
std::string TitlesToText(const std::vector<std::string>& titles) {
  std::string text = "[";
  for (size_t i = 0; i < titles.size(); ++i) {
    if (i) text += ",";
    text += "\"" + EscapeValue(titles[i], false) + "\"";
  }
  return text + "]";
}

std::vector<std::string> TitlesFromText(const std::string& text) {
  std::vector<std::string> titles;
  ParseJsonStringArray(text, titles);
  // Unescaping must follow the split into titles, since a quote restored earlier would end its
  // title too soon.
  for (auto& title : titles) title = UnescapeValue(title);
  return titles;
}

LockerItem::LockerItem(SqliteStatement& row)
    : ean_(row.getText(std::string("locker_item_ean"))),
      dateAdded_(row.getInt64(std::string("locker_item_date_added"))),
      downloadStatus_(row.getInt64(std::string("locker_item_download_status")) != 0),
      orderNumber_(row.getText(std::string("locker_item_order_number"))),
      sample_(row.getInt64(std::string("locker_item_sample")) != 0),
      deliveryId_(row.getText(std::string("locker_item_delivery_id"))),
      categoryName_(row.getText(std::string("locker_item_category_name"))),
      purchaseStatus_(row.getText(std::string("locker_item_purchase_status"))),
      whiteLabelPartnerId_(row.getText(std::string("locker_item_white_label_partner_id"))),
      productEan_(row.getText(std::string("product_ean"))) {}

// Product::toMap puts these into the same map as its own columns; the prefix keeps the locker's
// EAN from overwriting the product's "ean".
void LockerItem::toMap(ColumnMap& map) const {
  map["locker_item_ean"] = ean_;
  map["locker_item_date_added"] = Int64ToString(dateAdded_);
  map["locker_item_download_status"] = BoolToString(downloadStatus_);
  map["locker_item_order_number"] = orderNumber_;
  map["locker_item_sample"] = BoolToString(sample_);
  map["locker_item_delivery_id"] = deliveryId_;
  map["locker_item_category_name"] = categoryName_;
  map["locker_item_purchase_status"] = purchaseStatus_;
  map["locker_item_white_label_partner_id"] = whiteLabelPartnerId_;
  map["product_ean"] = productEan_;
}

// An image with an empty alt text or URL equals nothing, not even itself, so two blank images
// count as different.
bool Image::operator==(const Image& o) const {
  return !alt_.empty() && !o.alt_.empty() && alt_ == o.alt_ && width_ == o.width_ &&
         height_ == o.height_ && !url_.empty() && !o.url_.empty() && url_ == o.url_;
}

std::string Image::toText() const {
  return "{\"url\":\"" + EscapeValue(url_, true) + "\",\"alt\":\"" + EscapeValue(alt_, true) +
         "\",\"width\":" + std::to_string(width_) + ",\"height\":" + std::to_string(height_) + "}";
}

std::unique_ptr<Image> Image::fromText(const std::string& text) {
  // Product::toMap stores a missing image as empty text, which turns back into null here.
  if (text.empty()) return nullptr;
  return std::make_unique<Image>(UnescapeValue(GetJsonFieldValue(text, "url")),
                                 UnescapeValue(GetJsonFieldValue(text, "alt")),
                                 GetJsonFieldInt(text, "width"), GetJsonFieldInt(text, "height"));
}

// Both constructors here raise the count and the destructor lowers it; a further constructor has
// to do the same or the count drifts downwards.
Product::Product() { ++LiveProductCount(); }

Product::Product(std::string ean, std::vector<std::string> titles, ContributorList contributors,
                 std::string publisher, std::string synopsis, std::unique_ptr<Image> thumb,
                 std::unique_ptr<Image> cover, std::unique_ptr<Image> large)
    : ean_(std::move(ean)),
      synopsis_(std::move(synopsis)),
      publisher_(std::move(publisher)),
      titles_(std::move(titles)),
      contributors_(std::move(contributors)),
      thumb_(std::move(thumb)),
      cover_(std::move(cover)),
      large_(std::move(large)) {
  ++LiveProductCount();
}

Product::~Product() { --LiveProductCount(); }

void Product::toMap(ColumnMap& map) const {
  ActiveRecord::toMap(map);
  map["ean"] = getEan();
  map["isbn"] = isbn_;
  map["type"] = std::to_string(getType());
  // Built from the first contributor only, first name before last name, as in "Ann Lee". Without
  // contributors the key is left out of the map instead of being written empty.
  if (!contributors_.empty()) {
    map["contributor_sort"] =
        contributors_.front()->getFirstName() + " " + contributors_.front()->getLastName();
  }
  map["titles"] = TitlesToText(titles_);
  map["publisher"] = publisher_;
  map["synopsis"] = synopsis_;
  map["thumb_image"] = thumb_ ? thumb_->toText() : "";
  map["cover_image"] = cover_ ? cover_->toText() : "";
  map["large_image"] = large_ ? large_->toText() : "";
  map["published"] = Int64ToString(published_);
  map["product_code"] = productCode_;
  map["format"] = format_;
  map["format_code"] = formatCode_;
  map["delivery_code"] = deliveryCode_;
  map["expected_ship_date"] = Int64ToString(expectedShipDate_);
  map["is_free_product"] = BoolToString(freeProduct_);
  map["is_loanable"] = BoolToString(loanable_);
  map["is_3gwl"] = BoolToString(is3gwl_);
  map["is_presell"] = BoolToString(presell_);
  map["device_limit"] = std::to_string(deviceLimit_);
  map["copypaste_limit"] = std::to_string(copypasteLimit_);
  map["print_limit"] = std::to_string(printLimit_);
  map["is_web_pub"] = BoolToString(isWebPub());
  map["sideloaded"] = BoolToString(sideloaded_);
  map["local_filename"] = localFilename_;
  map["file_size"] = Int64ToString(fileSize_);
  if (locker_) locker_->toMap(map);
}

// Dates are parsed from text under "published_date" and "expected_shipdate", while toMap writes
// numbers under "published" and "expected_ship_date". The base class is not called, and titles,
// contributors, images and locker data keep their values.
void Product::fromMap(const ColumnMap& map) {
  ean_ = MapText(map, "ean");
  isbn_ = MapText(map, "isbn");
  availableForSale_ = ServerFlag(map, "available_for_sale");
  displayable_ = ServerFlag(map, "product_display_flag");
  productCode_ = MapText(map, "product_code");
  loanable_ = ServerFlag(map, "is_loanable");
  formatCode_ = MapText(map, "format_code");
  freeProduct_ = ServerFlag(map, "is_free_product");
  is3gwl_ = ServerFlag(map, "is_3gwl");
  synopsis_ = MapText(map, "synopsis");
  publisher_ = MapText(map, "publisher");
  // Once the product has a local file name, the size already held is kept and the one in the map
  // is ignored.
  if (localFilename_.empty()) fileSize_ = MapInt64(map, "file_size");
  published_ = ServerDate(map, "published_date");
  expectedShipDate_ = ServerDate(map, "expected_shipdate");
  // Goes through StringToBool, not the "Y" rule of the other flags.
  webPub_ = StringToBool(MapText(map, "is_web_pub"));
  customerReviewCount_ = ServerInt(map, "customer_review_count");
  browseDuration_ = ServerInt(map, "browse_duration");
  deliveryCode_ = MapText(map, "delivery_code");
  presell_ = ServerFlag(map, "is_presell");
  format_ = MapText(map, "format");
  deviceLimit_ = ServerInt(map, "device_limit");
  copypasteLimit_ = ServerInt(map, "copypaste_limit");
  printLimit_ = ServerInt(map, "print_limit");
}

ReturnCode Product::insert() {
  const ReturnCode rc = ActiveRecord::insert();
  if (rc != 1000) return rc;
  return linkContributors();
}

// Stores each contributor and then its link to this product, so id_ must already be the stored
// row's id.
ReturnCode Product::linkContributors() {
  ReturnCode result = 1000;
  for (const auto& contributor : contributors_) {
    ColumnMap link;
    if (contributor->insert() == 1000) {
      link = {{"product_id", Int64ToString(id_)},
              {"contributor_id", Int64ToString(contributor->getId())}};
      // This insert signals success by a nonzero result, unlike the record's insert above, which
      // returns 1000. Both kinds of failure end up at the assignment below.
      if (DataStore::getInstance().insert(kTableProductContributor, link) != 0) continue;
    }
    result = 1008;  // the others are still linked
  }
  return result;
}

ReturnCode Product::remove() {
  const ReturnCode rc = ActiveRecord::remove();
  ColumnMap filter{{"product_id", Int64ToString(id_)}};
  // Runs even if the row could not be deleted. Only the links go; the contributors' own rows stay.
  const ReturnCode links = DataStore::getInstance().removeWhere(kTableProductContributor, filter);
  return rc != 1000 ? rc : links;
}

ReturnCode Product::replaceContributors(ContributorList contributors) {
  // The links are found through the ids of the current contributors, so this has to happen before
  // the list is replaced.
  for (const auto& contributor : contributors_) {
    ColumnMap filter{{"product_id", Int64ToString(id_)},
                     {"contributor_id", Int64ToString(contributor->getId())}};
    DataStore::getInstance().removeWhere(kTableProductContributor, filter);
  }
  contributors_ = std::move(contributors);
  return linkContributors();
}

// Returns 1007 for a product that is not sideloaded. Deletion goes by EAN and not by row id,
// states first, and the returned code is that of the product delete alone.
ReturnCode Product::removeSideloaded() {
  if (!sideloaded_) return 1007;
  SqliteDatabase& db = SqliteDatabase::getInstance();
  const std::string ean = "'" + EscapeSqlQuotes(getEan()) + "'";
  db.exec("DELETE FROM tm_client_product_states WHERE product_ean = " + ean);
  return db.exec("DELETE FROM tm_client_products where ean = " + ean);
}

bool Product::hasLendee() const { return state_ && !state_->getLendee().empty(); }

// Needs both locker item and state. Lending state 1 is enough once the other conditions hold,
// while 9 also requires a lendee; any other value gives false.
bool Product::canLend() const {
  if (!locker_ || !state_) return false;
  const int lending = state_->getLendingState();
  return locker_->purchaseStatus() == "1" && state_->getLockerStatus() != 2 &&
         state_->isLendable() && (lending == 1 || (lending == 9 && hasLendee()));
}

// Comes from the state, not from the locker item, which carries a delivery id of its own; empty
// without a state.
std::string Product::deliveryId() const { return state_ ? state_->deliveryId() : std::string(); }

// The pointers are borrowed from the product's own list, so they must not be deleted or kept
// beyond it.
std::vector<Category*> Product::getCategories() const {
  std::vector<Category*> out;
  for (const auto& c : categories_) out.push_back(c.get());
  return out;
}

std::vector<EditorialReview*> Product::getEditorialReviews() const {
  std::vector<EditorialReview*> out;
  for (const auto& r : reviews_) out.push_back(r.get());
  return out;
}

void PeriodicalProduct::toMap(ColumnMap& map) const {
  Product::toMap(map);
  map["subscription_ean"] = subscriptionEan();
  map["subscription"] = BoolToString(isSubscription());
  map["current_issue_ean"] = currentIssueEan();
  map["current_issue_date"] = Int64ToString(currentIssueDate());
  map["delivery_frequency"] = deliveryFrequency();
}

// The issue date is parsed from date text, although toMap writes it as a number under the same
// key, so a map made by toMap is not suitable input.
void PeriodicalProduct::fromMap(const ColumnMap& map) {
  subscription_ = StringToBool(MapText(map, "subscription"));
  subscriptionEan_ = MapText(map, "subscription_ean");
  currentIssueEan_ = MapText(map, "current_issue_ean");
  currentIssueDate_ = ServerDate(map, "current_issue_date");
  deliveryFrequency_ = MapText(map, "delivery_frequency");
  Product::fromMap(map);
}

// Types 2 and 4 share one class. An unknown type gives null, which the caller has to check.
std::unique_ptr<Product> CreateProductOfType(int type) {
  switch (type) {
    case 1: return std::make_unique<BookProduct>();
    case 2:
    case 4: return std::make_unique<MagazineProduct>();
    case 3: return std::make_unique<NewspaperProduct>();
    default: return nullptr;
  }
}

// With locker EAN "E1" and product EAN "E2" the result is "E1"; "E2" is used when the locker item
// is missing or its EAN is empty. Folder links store this value, so changing the choice would stop
// existing links from matching.
std::string GetLockerEan(const Product* product) {
  if (!product) return {};
  if (const LockerItem* locker = product->getLockerItem(); locker && !locker->ean().empty())
    return locker->ean();
  return product->getEan();
}

// Sorts the latest change first. A product without a state counts as 0, so one modified at 50
// comes before it. Equal times fall back to the higher id, which keeps the order stable between
// runs; neither pointer may be null.
bool CompareByStateModified(const Product* a, const Product* b) {
  const int64_t ma = a->getProductState() ? a->getProductState()->getModified() : 0;
  const int64_t mb = b->getProductState() ? b->getProductState()->getModified() : 0;
  if (ma != mb) return ma > mb;
  // The comparison is unsigned, so a negative id ranks above every positive one.
  return static_cast<uint64_t>(a->getId()) > static_cast<uint64_t>(b->getId());
}

}  // namespace TMClient_1_0
