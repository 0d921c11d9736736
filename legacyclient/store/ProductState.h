// Per-product state of the legacy store (tm_client_product_states): reading positions, locker
// status, lending and rental.
#pragma once

#include <memory>
#include <string>

#include "legacyclient/store/DataStore.h"

namespace TMClient_1_0 {

// Holds one row in memory. The setters change members only, and nothing in this class writes the
// table; changed values leave through toMap. A new stored column needs an entry in toMap, fromMap
// and afterLoad, plus an upgrade step that adds it to the table, or its value is lost on the path
// that was missed.
class ProductState : public ActiveRecord {
 public:
  ProductState() = default;
  explicit ProductState(SqliteStatement& row);
  // The base part is default-constructed here, and fromMap leaves it alone, so the record's id and
  // dates start at their defaults even if the map has them.
  explicit ProductState(const ColumnMap& map) { fromMap(map); }

  // Includes the base class's entries, which fromMap does not read back, so a round trip through
  // the map restores only this class's columns.
  void toMap(ColumnMap& map) const override;
  // Reads the state's own columns; created, modified and id keep their values.
  void fromMap(const ColumnMap& map) override;
  // Overwrites the members from the row the statement currently stands on; it does not step the
  // statement, so the caller must have done so.
  void afterLoad(SqliteStatement& row) override;
  int getTableId() const override { return kTableProductStates; }

  // The find methods hand ownership to the caller and return null when nothing was found or the
  // query could not be prepared, so test the result before use.
  static std::unique_ptr<ProductState> findByProductEan(const std::string& ean);
  static std::unique_ptr<ProductState> findById(int64_t id);
  // Takes a number although the member is kept as text; the value is compared inside the SQL, not
  // against deliveryId_.
  static std::unique_ptr<ProductState> findByDeliveryId(int64_t deliveryId);

  // Combines lendable_ with the lending state. A default-constructed object answers false, because
  // its state 0 defers to a flag that starts as false.
  bool canLend() const;
  // Looks at the lending state alone, so it can be true for a product that canLend refuses, for
  // example one in state 0 with lendable_ false.
  bool hasNoActiveLend() const;
  // Plain text equality, so two empty positions count as current, and two spellings of the same
  // place do not.
  bool isLocalPositionCurrent() const { return localReadingPosition_ == readingPosition_; }

  std::string getProductEan() const { return productEan_; }
  void setProductEan(std::string v) { productEan_ = std::move(v); }
  std::string getReadingPosition() const { return readingPosition_; }
  void setReadingPosition(std::string v) { readingPosition_ = std::move(v); }
  std::string getRmsdkReadingPosition() const { return rmsdkReadingPosition_; }
  void setRmsdkReadingPosition(std::string v) { rmsdkReadingPosition_ = std::move(v); }
  std::string getPagePosition() const { return pagePosition_; }
  void setPagePosition(std::string v) { pagePosition_ = std::move(v); }
  std::string getChapterPosition() const { return chapterPosition_; }
  void setChapterPosition(std::string v) { chapterPosition_ = std::move(v); }
  std::string getLocalReadingPosition() const { return localReadingPosition_; }
  void setLocalReadingPosition(std::string v) { localReadingPosition_ = std::move(v); }
  int64_t getReadingPositionTimestamp() const { return readingPositionTimestamp_; }
  // Like the other int64_t setters of this class, it returns the value just stored, so it can be
  // used inside an expression.
  int64_t setReadingPositionTimestamp(int64_t v) { return readingPositionTimestamp_ = v; }
  int64_t getRating() const { return rating_; }
  // The parameter is 32 bits wide, while the member and the getter are 64 bits, so a rating loaded
  // from the store can exceed what can be set here.
  void setRating(int32_t v) { rating_ = v; }
  int32_t getLockerStatus() const { return lockerStatus_; }
  void setLockerStatus(int32_t v) { lockerStatus_ = v; }
  int64_t getLastDownload() const { return lastDownload_; }
  int64_t setLastDownload(int64_t v) { return lastDownload_ = v; }
  // Returns a reference into this object: it shows later changes by the setter and must not
  // outlive the object. lendId and lendMessage do the same, while the other text getters return
  // copies.
  const std::string& deliveryId() const { return deliveryId_; }
  void setDeliveryId(std::string v) { deliveryId_ = std::move(v); }
  bool isLendable() const { return lendable_; }
  void setLendable(bool v) { lendable_ = v; }
  const std::string& lendId() const { return lendId_; }
  void setLendId(std::string v) { lendId_ = std::move(v); }
  int32_t getLendingState() const { return lendingState_; }
  void setLendingState(int32_t v) { lendingState_ = v; }
  int64_t getOfferExpires() const { return offerExpires_; }
  int64_t setOfferExpires(int64_t v) { return offerExpires_ = v; }
  int64_t getLendStarted() const { return lendStarted_; }
  int64_t setLendStarted(int64_t v) { return lendStarted_ = v; }
  int64_t getLendEnded() const { return lendEnded_; }
  int64_t setLendEnded(int64_t v) { return lendEnded_ = v; }
  int64_t getLendExpires() const { return lendExpires_; }
  int64_t setLendExpires(int64_t v) { return lendExpires_ = v; }
  std::string getLendee() const { return lendee_; }
  void setLendee(std::string v) { lendee_ = std::move(v); }
  std::string getLender() const { return lender_; }
  void setLender(std::string v) { lender_ = std::move(v); }
  const std::string& lendMessage() const { return lendMessage_; }
  void setLendMessage(std::string v) { lendMessage_ = std::move(v); }
  int64_t getRentalStart() const { return rentalStart_; }
  int64_t setRentalStart(int64_t v) { return rentalStart_ = v; }
  int64_t getRentalExpires() const { return rentalExpires_; }
  int64_t setRentalExpires(int64_t v) { return rentalExpires_ = v; }
  int64_t getRentalReturn() const { return rentalReturn_; }
  int64_t setRentalReturn(int64_t v) { return rentalReturn_ = v; }
  int32_t getRentalType() const { return rentalType_; }
  void setRentalType(int32_t v) { rentalType_ = v; }
  int32_t getRentalStatus() const { return rentalStatus_; }
  void setRentalStatus(int32_t v) { rentalStatus_ = v; }
  int64_t getRentalOfferExpires() const { return rentalOfferExpires_; }
  int64_t setRentalOfferExpires(int64_t v) { return rentalOfferExpires_ = v; }
  std::string getApplicationData() const { return applicationData_; }
  void setApplicationData(std::string v) { applicationData_ = std::move(v); }

 private:
  std::string productEan_;
  std::string rmsdkReadingPosition_;
  std::string readingPosition_;
  std::string pagePosition_;
  std::string chapterPosition_;
  std::string localReadingPosition_;
  int64_t readingPositionTimestamp_ = 0;
  int64_t rating_ = 0;
  // Loaders read a 64-bit number and narrow it to this width, as they do for the lending state,
  // rental type and rental status.
  int32_t lockerStatus_ = 0;
  int64_t lastDownload_ = 0;
  std::string deliveryId_;
  bool lendable_ = false;
  std::string lendId_;
  int32_t lendingState_ = 0;
  int64_t offerExpires_ = 0;
  int64_t lendStarted_ = 0;
  int64_t lendEnded_ = 0;
  int64_t lendExpires_ = 0;
  std::string lendee_;
  std::string lender_;
  std::string lendMessage_;
  int64_t rentalStart_ = 0;
  int64_t rentalExpires_ = 0;
  int64_t rentalReturn_ = 0;
  int32_t rentalType_ = 0;
  int32_t rentalStatus_ = 0;
  int64_t rentalOfferExpires_ = 0;
  std::string applicationData_;
};

}  // namespace TMClient_1_0
