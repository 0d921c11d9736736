// Library items of the legacy store (tm_client_products) and the records that hang off them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "legacyclient/store/Contributor.h"
#include "legacyclient/store/DataStore.h"
#include "legacyclient/store/NumberedStringPair.h"
#include "legacyclient/store/ProductState.h"

namespace TMClient_1_0 {

// The account's locker entry, stored in the product's row.
class LockerItem {
 public:
  // Gives an entry with empty texts, a zero date and false flags. An empty EAN matters: the
  // product query then looks for the state row under the product's own EAN.
  LockerItem() = default;
  // BuildProduct calls this for every row it reads, also for a side-loaded book whose locker
  // columns are empty. After a query, test the EAN and not the pointer to learn whether a product
  // has a locker entry.
  explicit LockerItem(SqliteStatement& row);
  void toMap(ColumnMap& map) const;

  const std::string& ean() const { return ean_; }
  void setEan(std::string v) { ean_ = std::move(v); }
  // Uses the clock and unit of CurrentTime(), because the recent purchases query compares the
  // stored column with CurrentTime() minus a span.
  int64_t dateAdded() const { return dateAdded_; }
  void setDateAdded(int64_t v) { dateAdded_ = v; }
  bool downloadStatus() const { return downloadStatus_; }
  void setDownloadStatus(bool v) { downloadStatus_ = v; }
  const std::string& orderNumber() const { return orderNumber_; }
  void setOrderNumber(std::string v) { orderNumber_ = std::move(v); }
  bool isSample() const { return sample_; }
  void setSample(bool v) { sample_ = v; }
  // Kept as text although lookups pass a number. The number is turned into decimal text first, so
  // a stored 007 is not found by the id 7.
  const std::string& deliveryId() const { return deliveryId_; }
  void setDeliveryId(std::string v) { deliveryId_ = std::move(v); }
  const std::string& categoryName() const { return categoryName_; }
  void setCategoryName(std::string v) { categoryName_ = std::move(v); }
  // A text, not a number. The recent purchases query accepts the value 1 alone.
  const std::string& purchaseStatus() const { return purchaseStatus_; }
  void setPurchaseStatus(std::string v) { purchaseStatus_ = std::move(v); }
  const std::string& whiteLabelPartnerId() const { return whiteLabelPartnerId_; }
  void setWhiteLabelPartnerId(std::string v) { whiteLabelPartnerId_ = std::move(v); }
  const std::string& productEan() const { return productEan_; }
  void setProductEan(std::string v) { productEan_ = std::move(v); }

 private:
  std::string ean_;
  int64_t dateAdded_ = 0;
  bool downloadStatus_ = false;
  std::string orderNumber_;
  bool sample_ = false;
  std::string deliveryId_;
  std::string categoryName_;
  std::string purchaseStatus_;
  std::string whiteLabelPartnerId_;
  std::string productEan_;
};

// A picture's address, alternative text and size. A product row keeps each of its three pictures
// as one text column, written in the toText form and read back with fromText.
class Image {
 public:
  Image() = default;
  // The initialisers follow the order of the fields below, which is the order in which C++ runs
  // them. Keep the two in step when adding a field.
  Image(std::string url, std::string alt, int32_t width, int32_t height)
      : width_(width), height_(height), url_(std::move(url)), alt_(std::move(alt)) {}
  // Declaring the destructor and the copy operations leaves the class without move operations, so
  // moving an Image copies its texts. Products avoid that by moving the owning pointers instead.
  virtual ~Image() = default;
  Image(const Image&) = default;
  Image& operator=(const Image&) = default;

  // The reference lives as long as the image does. Copy the text if the product may get a new
  // picture in the meantime.
  const std::string& url() const { return url_; }
  const std::string& altText() const { return alt_; }
  int32_t getWidth() const { return width_; }
  int32_t getHeight() const { return height_; }
  // Equal only with non-empty, equal texts and the same size.
  bool operator==(const Image& other) const;

  // {"url":"...","alt":"...","width":n,"height":n}; quotes and commas in the texts are escaped.
  std::string toText() const;
  // Null for an empty text.
  static std::unique_ptr<Image> fromText(const std::string& text);

 private:
  int32_t width_ = 0;
  int32_t height_ = 0;
  std::string url_;
  std::string alt_;
};

// Shop figures attached to a product. Prices are texts, so they cannot be compared or added as
// they stand. The numbers start at 0, which makes a rating count of 0 look the same as one that
// was never set. BuildProduct does not attach this record, so a product read from the store has
// none until a caller sets it.
class RetailDetails {
 public:
  int32_t getSalesRank() const { return salesRank_; }
  void setSalesRank(int32_t v) { salesRank_ = v; }
  float getAverageRating() const { return averageRating_; }
  void setAverageRating(float v) { averageRating_ = v; }
  // The text getters here return copies, so a result stays valid after a later set call or after
  // the product drops this record.
  std::string getListPrice() const { return listPrice_; }
  void setListPrice(std::string v) { listPrice_ = std::move(v); }
  std::string getOnlinePrice() const { return onlinePrice_; }
  void setOnlinePrice(std::string v) { onlinePrice_ = std::move(v); }
  int32_t getRatingCount() const { return ratingCount_; }
  void setRatingCount(int32_t v) { ratingCount_ = v; }
  std::string getSampleEan() const { return sampleEan_; }
  void setSampleEan(std::string v) { sampleEan_ = std::move(v); }
  std::string getPromotion() const { return promotion_; }
  void setPromotion(std::string v) { promotion_ = std::move(v); }

 private:
  int32_t salesRank_ = 0;
  float averageRating_ = 0;
  std::string listPrice_;
  std::string onlinePrice_;
  int32_t ratingCount_ = 0;
  std::string sampleEan_;
  std::string promotion_;
};

// One category of a product, held by the product through an owning pointer. Its name and reference
// getters return references into this object, which end with it.
class Category {
 public:
  int32_t getNumber() const { return number_; }
  void setNumber(int32_t v) { number_ = v; }
  const std::string& getName() const { return name_; }
  void setName(std::string v) { name_ = std::move(v); }
  const std::string& getRef() const { return ref_; }
  void setRef(std::string v) { ref_ = std::move(v); }
  int32_t getRefinementId() const { return refinementId_; }
  void setRefinementId(int32_t v) { refinementId_ = v; }

 private:
  int32_t number_ = 0;
  std::string name_;
  std::string ref_;
  int32_t refinementId_ = 0;
};

// One review text with its source. There is no default constructor, so both texts must be given at
// creation, though either may be empty.
class EditorialReview {
 public:
  EditorialReview(std::string source, std::string content)
      : source_(std::move(source)), content_(std::move(content)) {}
  std::string getSource() const { return source_; }
  std::string getContent() const { return content_; }
  void setSource(std::string v) { source_ = std::move(v); }
  void setContent(std::string v) { content_ = std::move(v); }

 private:
  std::string source_;
  std::string content_;
};

using ContributorList = std::vector<std::unique_ptr<Contributor>>;
class Product;
// Product's static functions return this list by value, while the list itself holds pointers to
// Product. A declaration may name an incomplete return type, so the full definition can follow the
// class.
struct ProductList;

// Base of all library items. It cannot be created directly: the constructors are protected and
// getType is left to the concrete kinds. A product owns its images, contributors, locker item,
// state and other records through unique pointers, so raw pointers handed out by the getters end
// with the product or with the next set call for that part. The static functions are the way to
// read products from the store, and they return owned objects.
class Product : public ActiveRecord {
 public:
  ~Product() override;
  // The owned records cannot be copied. Deleting the copy operations also leaves no move
  // operations, so products travel as unique_ptr, as in ProductList.
  Product(const Product&) = delete;
  Product& operator=(const Product&) = delete;

  void toMap(ColumnMap& map) const override;
  // Reads the service's field map; keeps id, times, local file, lists and records.
  void fromMap(const ColumnMap& map) override;
  // The row, then the contributor links.
  ReturnCode insert() override;
  // The row and its contributor links; contributor rows stay.
  ReturnCode remove() override;
  int getTableId() const override { return kTableProducts; }

  // A web publication is a magazine with this flag set. Its row has type 4, but the object's
  // getType answers 2, so callers must ask here to tell the two apart.
  virtual bool isWebPub() const { return webPub_; }
  // This and the next four functions give neutral answers for items that are not periodicals, so
  // callers can ask any product without a cast. PeriodicalProduct overrides all five.
  virtual std::string subscriptionEan() const { return {}; }
  virtual std::string currentIssueEan() const { return {}; }
  virtual int64_t currentIssueDate() const { return 0; }
  virtual bool isSubscription() const { return false; }
  virtual std::string deliveryFrequency() const { return {}; }
  // Answers 1, 2 or 3 for the kinds declared below. The type column can also hold 4, which has no
  // class of its own.
  virtual int getType() const = 0;

  // Queries over products and their states (one state row per product, matched by locker EAN,
  // or by EAN for a product without a locker item). With a count only the count grows; else
  // with an EAN list only that list; else products are appended.
  static void queryProducts(ProductList* list, const std::string& extraFrom,
                            const std::string& where, int sortCode, int limit, int64_t* count,
                            std::vector<std::string>* eans);
  // Runs without a row limit. When a count or an EAN list is passed, the result goes there and the
  // returned list is empty.
  static ProductList findWhere(const std::string& extraFrom, const std::string& where, int sortCode,
                               int64_t* count = nullptr, std::vector<std::string>* eans = nullptr);
  // A limit of 0 or less means no limit. With a count the limit has no effect on the number,
  // because it applies to the single row that carries the count.
  static ProductList findWhereLimited(const std::string& extraFrom, const std::string& where,
                                      int sortCode, int limit, int64_t* count = nullptr,
                                      std::vector<std::string>* eans = nullptr);
  // Appends to the caller's list and keeps what is already in it, so the results of several
  // queries can be gathered in one list.
  static void queryAll(ProductList& list, const std::string& extraFrom, const std::string& where,
                       int sortCode, int64_t* count = nullptr,
                       std::vector<std::string>* eans = nullptr);
  // Mode 0 leaves out subscription rows. Mode 1 keeps subscriptions, books, and issues whose
  // subscription is not stored. Mode 2 adds no condition. The result is null when nothing matches.
  static std::unique_ptr<Product> findByLockerEanWithMode(const std::string& lockerEan,
                                                          int subscriptionMode);
  static std::unique_ptr<Product> findByLockerEan(const std::string& lockerEan) {
    return findByLockerEanWithMode(lockerEan, 2);
  }
  // Finds the text anywhere inside the stored cover image text, so a part of the address is
  // enough.
  static std::unique_ptr<Product> findByCoverImageWithMode(const std::string& text,
                                                           int subscriptionMode);
  static std::unique_ptr<Product> findByCoverImage(const std::string& text) {
    return findByCoverImageWithMode(text, 2);
  }
  static std::unique_ptr<Product> findByDeliveryId(int64_t deliveryId);
  static std::unique_ptr<Product> findByRowId(int64_t rowId);
  // Takes the product with the latest reading position. There is no condition on that time: if
  // nothing has been read yet, some stored product still comes back.
  static std::unique_ptr<Product> findLastRead();
  // Periodical issues only: type 2 or 3, with a subscription EAN, published within the last 86400
  // units of CurrentTime().
  static ProductList findIssuesOfLastDay();
  static ProductList findLendOffers();
  // Unread means that the state's reading position time is missing or 0, which includes products
  // without a state row.
  static ProductList findUnreadLendOffers();
  // Wider than findIssuesOfLastDay: products in lending state 3 or 6 are included too, whatever
  // their type or age.
  static ProductList findRecentIssues();
  static ProductList findRecentUnreadIssues();
  static ProductList findRecentPurchasedBooks();
  // Each filter has a value that switches it off: locker status 0, type 5, and 2 for both modes.
  // Products in lending state 3 or 6 are left out in any case.
  static ProductList findFiltered(int lockerStatus, int type, int sortCode, int sideloadedMode,
                                  int subscriptionMode, bool localFileOnly);
  static ProductList findAllLibraryProducts();
  // Only the statuses 1 and 3 narrow the result here. Other values list the contributor's products
  // whatever their status.
  static ProductList findByContributor(int lockerStatus, int64_t contributorId, int sortCode);
  // Counts of the library query: every filter as the library operations take it (type 5: every
  // type). The folder count is 0 for a folder that is not stored.
  static int64_t GetLibraryCount(int lockerStatus, int type, int sideloadedMode,
                                 int subscriptionMode,
                                 const std::vector<std::string>* excludedEans);
  static int64_t GetFolderProductCount(int lockerStatus, int type, int sideloadedMode,
                                       int subscriptionMode, const std::string& folderId);
  static int64_t CountLibraryBooks(int lockerStatus, int sideloadedMode, int subscriptionMode,
                                   const std::vector<std::string>* excludedEans);
  static int64_t CountLibraryBooks(int lockerStatus, int sideloadedMode, int subscriptionMode) {
    return CountLibraryBooks(lockerStatus, sideloadedMode, subscriptionMode, nullptr);
  }
  static int64_t CountAllLibraryProducts(int lockerStatus, int sideloadedMode,
                                         int subscriptionMode);

  ReturnCode linkContributors();
  // The list holds unique pointers and cannot be copied, so the caller gives it up with std::move.
  ReturnCode replaceContributors(ContributorList contributors);
  // Deletes a side-loaded product's rows; 1007 for any other product.
  ReturnCode removeSideloaded();
  bool hasLendee() const;
  bool canLend() const;
  std::string deliveryId() const;

  // The product's own EAN. States are filed under the locker EAN where there is one, so use
  // GetLockerEan and not this value to look up a state.
  std::string getEan() const { return ean_; }
  void setEan(std::string v) { ean_ = std::move(v); }
  const std::string& isbn() const { return isbn_; }
  void setIsbn(std::string v) { isbn_ = std::move(v); }
  const std::string& productCode() const { return productCode_; }
  void setProductCode(std::string v) { productCode_ = std::move(v); }
  // Synopsis and publisher have no setters. BuildProduct hands them over through the constructor.
  const std::string& synopsis() const { return synopsis_; }
  const std::string& publisher() const { return publisher_; }
  const std::string& formatCode() const { return formatCode_; }
  void setFormatCode(std::string v) { formatCode_ = std::move(v); }
  const std::string& format() const { return format_; }
  void setFormat(std::string v) { format_ = std::move(v); }
  const std::string& deliveryCode() const { return deliveryCode_; }
  void setDeliveryCode(std::string v) { deliveryCode_ = std::move(v); }
  // An empty name means no local file: the library query's local file filter treats an empty
  // column and a null one alike.
  const std::string& localFilename() const { return localFilename_; }
  void setLocalFilename(std::string v) { localFilename_ = std::move(v); }
  // Stored as one text column. Sort codes 4 and 5 order by that text, so the first title decides
  // first: ["A","Z"] comes before ["B"].
  const std::vector<std::string>& titles() const { return titles_; }
  void setTitles(std::vector<std::string> v) { titles_ = std::move(v); }
  const ContributorList& contributors() const { return contributors_; }
  void setContributors(ContributorList v) { contributors_ = std::move(v); }
  // The pointers do not own the categories. They end with the product or when setCategories
  // replaces the list. BuildProduct fills neither categories nor reviews.
  std::vector<Category*> getCategories() const;
  void setCategories(std::vector<std::unique_ptr<Category>> v) { categories_ = std::move(v); }
  std::vector<EditorialReview*> getEditorialReviews() const;
  void setEditorialReviews(std::vector<std::unique_ptr<EditorialReview>> v) {
    reviews_ = std::move(v);
  }
  // On the same clock as CurrentTime(), since the recent issue queries compare the two.
  int64_t getPublished() const { return published_; }
  // Returns the value just stored, not the previous one. The other setters with a 64-bit result do
  // the same.
  int64_t setPublished(int64_t v) { return published_ = v; }
  int64_t getExpectedShipDate() const { return expectedShipDate_; }
  int64_t setExpectedShipDate(int64_t v) { return expectedShipDate_ = v; }
  // Null when the product has no such picture. A row with an empty image column gives null, so
  // check before use.
  const Image* getThumbImage() const { return thumb_.get(); }
  void setThumbImage(std::unique_ptr<Image> v) { thumb_ = std::move(v); }
  const Image* getCoverImage() const { return cover_.get(); }
  void setCoverImage(std::unique_ptr<Image> v) { cover_ = std::move(v); }
  const Image* getLargeImage() const { return large_.get(); }
  void setLargeImage(std::unique_ptr<Image> v) { large_ = std::move(v); }
  bool isFreeProduct() const { return freeProduct_; }
  void setFreeProduct(bool v) { freeProduct_ = v; }
  // This flag and isDisplayable have no setter and are not among the columns the product query
  // selects.
  bool isAvailableForSale() const { return availableForSale_; }
  bool isDisplayable() const { return displayable_; }
  bool isLoanable() const { return loanable_; }
  void setLoanable(bool v) { loanable_ = v; }
  bool is3gwl() const { return is3gwl_; }
  void setIs3gwl(bool v) { is3gwl_ = v; }
  bool isPresell() const { return presell_; }
  void setPresell(bool v) { presell_ = v; }
  // Side-loaded books usually have no locker EAN, and their states are then found under the
  // product's own EAN.
  bool isSideloaded() const { return sideloaded_; }
  void setSideloaded(bool v) { sideloaded_ = v; }
  void setWebPub(bool v) { webPub_ = v; }
  int32_t getBrowseDuration() const { return browseDuration_; }
  int32_t getCustomerReviewCount() const { return customerReviewCount_; }
  // The three limits are 32 bits wide here, while BuildProduct reads them as 64-bit numbers and
  // narrows them.
  int32_t getDeviceLimit() const { return deviceLimit_; }
  void setDeviceLimit(int32_t v) { deviceLimit_ = v; }
  int32_t getCopypasteLimit() const { return copypasteLimit_; }
  void setCopypasteLimit(int32_t v) { copypasteLimit_ = v; }
  int32_t getPrintLimit() const { return printLimit_; }
  void setPrintLimit(int32_t v) { printLimit_ = v; }
  int64_t getFileSize() const { return fileSize_; }
  int64_t setFileSize(int64_t v) { return fileSize_ = v; }
  // Null until a record is set. The getter is const, but the record behind the pointer can be
  // changed through it; the same holds for the locker item and the state.
  RetailDetails* getRetailDetails() const { return retail_.get(); }
  void setRetailDetails(std::unique_ptr<RetailDetails> v) { retail_ = std::move(v); }
  LockerItem* getLockerItem() const { return locker_.get(); }
  // Set this before looking up the state, because the locker item's EAN decides which state row
  // belongs to the product.
  void setLockerItem(std::unique_ptr<LockerItem> v) { locker_ = std::move(v); }
  ProductState* getProductState() const { return state_.get(); }
  void setProductState(std::unique_ptr<ProductState> v) { state_ = std::move(v); }

 protected:
  Product();
  Product(std::string ean, std::vector<std::string> titles, ContributorList contributors,
          std::string publisher, std::string synopsis, std::unique_ptr<Image> thumb,
          std::unique_ptr<Image> cover, std::unique_ptr<Image> large);

 private:
  std::string ean_, isbn_, productCode_, synopsis_, publisher_, formatCode_, format_, deliveryCode_,
      localFilename_;
  std::vector<std::string> titles_;
  ContributorList contributors_;
  std::vector<std::unique_ptr<Category>> categories_;
  std::vector<std::unique_ptr<EditorialReview>> reviews_;
  int64_t published_ = 0;
  int64_t expectedShipDate_ = 0;
  std::unique_ptr<Image> thumb_, cover_, large_;
  bool freeProduct_ = false, availableForSale_ = false, displayable_ = false, loanable_ = false,
       is3gwl_ = false, presell_ = false, sideloaded_ = false, webPub_ = false;
  int32_t browseDuration_ = 0, customerReviewCount_ = 0, deviceLimit_ = 0, copypasteLimit_ = 0,
          printLimit_ = 0;
  int64_t fileSize_ = 0;
  std::unique_ptr<RetailDetails> retail_;
  std::unique_ptr<LockerItem> locker_;
  std::unique_ptr<ProductState> state_;
};

// Owned products, with the paging numbers of a list answer.
struct ProductList : std::vector<std::unique_ptr<Product>> {
  // The product queries do not set these three numbers, so they stay 0 on a list read from the
  // store. Use size() there.
  int32_t total = 0;
  int32_t offset = 0;
  int32_t pageSize = 0;
};

// Adds no fields to Product. Books, side-loaded ones included, take the neutral periodical answers
// of the base class.
class BookProduct : public Product {
 public:
  BookProduct() = default;
  BookProduct(std::string ean, std::vector<std::string> titles, ContributorList contributors,
              std::string publisher, std::string synopsis, std::unique_ptr<Image> thumb,
              std::unique_ptr<Image> cover, std::unique_ptr<Image> large)
      : Product(std::move(ean), std::move(titles), std::move(contributors), std::move(publisher),
                std::move(synopsis), std::move(thumb), std::move(cover), std::move(large)) {}
  // Fields the map does not fill keep their defaults, so the object has no store id until it is
  // inserted or given one.
  explicit BookProduct(const ColumnMap& serverFields) { fromMap(serverFields); }
  int getType() const override { return 1; }
};

// Magazines and newspapers: the same periodical fields.
class PeriodicalProduct : public Product {
 public:
  void toMap(ColumnMap& map) const override;
  void fromMap(const ColumnMap& map) override;
  // Names the subscription an issue belongs to. The store queries compare it with the EANs of
  // stored products to decide whether the issue is listed itself or stands behind its
  // subscription.
  std::string subscriptionEan() const override { return subscriptionEan_; }
  std::string currentIssueEan() const override { return currentIssueEan_; }
  int64_t currentIssueDate() const override { return currentIssueDate_; }
  // True for the row of the subscription itself, false for a single issue.
  bool isSubscription() const override { return subscription_; }
  std::string deliveryFrequency() const override { return deliveryFrequency_; }
  void setSubscription(bool v) { subscription_ = v; }
  void setSubscriptionEan(std::string v) { subscriptionEan_ = std::move(v); }
  void setCurrentIssueEan(std::string v) { currentIssueEan_ = std::move(v); }
  int64_t setCurrentIssueDate(int64_t v) { return currentIssueDate_ = v; }

 protected:
  // Protected because this class is still abstract: only the magazine and newspaper classes supply
  // a type.
  PeriodicalProduct() = default;
  PeriodicalProduct(std::string ean, std::string subscriptionEan, bool subscription,
                    std::vector<std::string> titles, ContributorList contributors,
                    std::string publisher, std::string synopsis, std::unique_ptr<Image> thumb,
                    std::unique_ptr<Image> cover, std::unique_ptr<Image> large)
      : Product(std::move(ean), std::move(titles), std::move(contributors), std::move(publisher),
                std::move(synopsis), std::move(thumb), std::move(cover), std::move(large)),
        subscription_(subscription),
        subscriptionEan_(std::move(subscriptionEan)) {}

 private:
  bool subscription_ = false;
  std::string subscriptionEan_;
  // BuildProduct does not set this field, the current issue date or the delivery frequency. They
  // keep their defaults on a periodical read from the store.
  std::string currentIssueEan_;
  int64_t currentIssueDate_ = 0;
  std::string deliveryFrequency_;
};

// Stands for web publications too, which differ from a magazine only by the flag in Product.
class MagazineProduct : public PeriodicalProduct {
 public:
  MagazineProduct() = default;
  MagazineProduct(std::string ean, std::string subscriptionEan, bool subscription,
                  std::vector<std::string> titles, ContributorList contributors,
                  std::string publisher, std::string synopsis, std::unique_ptr<Image> thumb,
                  std::unique_ptr<Image> cover, std::unique_ptr<Image> large)
      : PeriodicalProduct(std::move(ean), std::move(subscriptionEan), subscription,
                          std::move(titles), std::move(contributors), std::move(publisher),
                          std::move(synopsis), std::move(thumb), std::move(cover),
                          std::move(large)) {}
  // The call must stay in this constructor. Here the virtual call reaches
  // PeriodicalProduct::fromMap; from the constructor of Product it would run the base version and
  // miss the periodical fields.
  explicit MagazineProduct(const ColumnMap& serverFields) { fromMap(serverFields); }
  int getType() const override { return 2; }
};

// Has the same fields as a magazine. The separate class exists to answer type 3, which is also
// what the type filter of the library query compares.
class NewspaperProduct : public PeriodicalProduct {
 public:
  NewspaperProduct() = default;
  NewspaperProduct(std::string ean, std::string subscriptionEan, bool subscription,
                   std::vector<std::string> titles, ContributorList contributors,
                   std::string publisher, std::string synopsis, std::unique_ptr<Image> thumb,
                   std::unique_ptr<Image> cover, std::unique_ptr<Image> large)
      : PeriodicalProduct(std::move(ean), std::move(subscriptionEan), subscription,
                          std::move(titles), std::move(contributors), std::move(publisher),
                          std::move(synopsis), std::move(thumb), std::move(cover),
                          std::move(large)) {}
  explicit NewspaperProduct(const ColumnMap& serverFields) { fromMap(serverFields); }
  int getType() const override { return 3; }
};

// 1 book, 2 magazine, 3 newspaper, 4 web publication (a magazine); null for other codes.
std::unique_ptr<Product> CreateProductOfType(int type);

// The locker item's EAN, else the product's; empty without a product.
std::string GetLockerEan(const Product* product);
// Larger state modified time first, then larger id (for a stable sort).
bool CompareByStateModified(const Product* a, const Product* b);

// The title text: ["A","B"], quotes inside titles escaped; older rows read unchanged.
std::string TitlesToText(const std::vector<std::string>& titles);
// BuildProduct reads the titles column through this function, so it has to understand whatever
// TitlesToText writes. A change of format must be made in both.
std::vector<std::string> TitlesFromText(const std::string& text);

}  // namespace TMClient_1_0
