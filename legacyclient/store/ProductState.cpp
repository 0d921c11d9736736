/*
 * Moves a product-state record between an SQLite row, the object's members and a map from column
 * names to text. The find methods all go through LastRow, which runs a select under the lock and
 * builds an object from the row, and that constructor fills the members through afterLoad. toMap
 * and fromMap use the same column names, so their lists and the one in afterLoad have to change
 * together. The lending checks at the end work on the loaded members alone and touch no database.
 */
#include "legacyclient/store/ProductState.h"

#include "legacyclient/services/TextHelpers.h"

namespace TMClient_1_0 {

// While the base constructor runs, a virtual call cannot reach this class's override, so afterLoad
// is called here, once the members exist to be filled.
ProductState::ProductState(SqliteStatement& row) : ActiveRecord(row) { afterLoad(row); }

void ProductState::toMap(ColumnMap& map) const {
  // The base entries go in first, so a column named again below ends up with this class's value.
  ActiveRecord::toMap(map);
  map["product_ean"] = productEan_;
  map["reading_position"] = readingPosition_;
  map["rmsdk_reading_position"] = rmsdkReadingPosition_;
  map["page_position"] = pagePosition_;
  map["chapter_position"] = chapterPosition_;
  map["local_reading_position"] = localReadingPosition_;
  map["lend_id"] = lendId_;
  map["lendee"] = lendee_;
  map["lender"] = lender_;
  map["application_data"] = applicationData_;
  map["delivery_id"] = deliveryId_;
  map["lend_message"] = lendMessage_;
  // The map holds only text, so numbers are written as strings here and parsed back in fromMap.
  map["locker_status"] = Int64ToString(lockerStatus_);
  map["reading_position_timestamp"] = Int64ToString(readingPositionTimestamp_);
  map["rating"] = Int64ToString(rating_);
  map["lending_state"] = Int64ToString(lendingState_);
  map["offer_expires"] = Int64ToString(offerExpires_);
  map["lend_started"] = Int64ToString(lendStarted_);
  map["lend_ended"] = Int64ToString(lendEnded_);
  map["lend_expires"] = Int64ToString(lendExpires_);
  map["rental_start"] = Int64ToString(rentalStart_);
  map["rental_expires"] = Int64ToString(rentalExpires_);
  map["rental_return"] = Int64ToString(rentalReturn_);
  map["rental_type"] = Int64ToString(rentalType_);
  map["rental_status"] = Int64ToString(rentalStatus_);
  map["rental_offer_expires"] = Int64ToString(rentalOfferExpires_);
  map["lendable"] = BoolToString(lendable_);
}

void ProductState::fromMap(const ColumnMap& map) {
  productEan_ = MapText(map, "product_ean");
  readingPosition_ = MapText(map, "reading_position");
  rmsdkReadingPosition_ = MapText(map, "rmsdk_reading_position");
  pagePosition_ = MapText(map, "page_position");
  chapterPosition_ = MapText(map, "chapter_position");
  localReadingPosition_ = MapText(map, "local_reading_position");
  lendId_ = MapText(map, "lend_id");
  lendee_ = MapText(map, "lendee");
  lender_ = MapText(map, "lender");
  applicationData_ = MapText(map, "application_data");
  deliveryId_ = MapText(map, "delivery_id");
  lendMessage_ = MapText(map, "lend_message");
  // Times are 64-bit: dates after 2038 must survive.
  lockerStatus_ = static_cast<int32_t>(MapInt64(map, "locker_status"));
  readingPositionTimestamp_ = MapInt64(map, "reading_position_timestamp");
  rating_ = MapInt64(map, "rating");
  lendingState_ = static_cast<int32_t>(MapInt64(map, "lending_state"));
  offerExpires_ = MapInt64(map, "offer_expires");
  lendStarted_ = MapInt64(map, "lend_started");
  lendEnded_ = MapInt64(map, "lend_ended");
  lendExpires_ = MapInt64(map, "lend_expires");
  rentalStart_ = MapInt64(map, "rental_start");
  rentalExpires_ = MapInt64(map, "rental_expires");
  rentalReturn_ = MapInt64(map, "rental_return");
  rentalType_ = static_cast<int32_t>(MapInt64(map, "rental_type"));
  rentalStatus_ = static_cast<int32_t>(MapInt64(map, "rental_status"));
  rentalOfferExpires_ = MapInt64(map, "rental_offer_expires");
  // Only the exact text 1 gives true, whereas afterLoad accepts a nonzero number: a value of 2 is
  // false through the map and true through a row.
  lendable_ = MapText(map, "lendable") == "1";
}

void ProductState::afterLoad(SqliteStatement& row) {
  // Columns are looked up by name, so a "select *" works in whatever order the schema upgrades
  // appended them.
  auto text = [&](const char* name) { return row.getText(std::string(name)); };
  auto number = [&](const char* name) { return row.getInt64(std::string(name)); };
  productEan_ = text("product_ean");
  readingPosition_ = text("reading_position");
  rmsdkReadingPosition_ = text("rmsdk_reading_position");
  pagePosition_ = text("page_position");
  chapterPosition_ = text("chapter_position");
  localReadingPosition_ = text("local_reading_position");
  lendId_ = text("lend_id");
  lendee_ = text("lendee");
  lender_ = text("lender");
  applicationData_ = text("application_data");
  deliveryId_ = text("delivery_id");
  lendMessage_ = text("lend_message");
  // Unlike the other numbers, this one is fetched as text and parsed, then narrowed to 32 bits.
  lockerStatus_ = static_cast<int32_t>(StringToInt64(text("locker_status").c_str()));
  readingPositionTimestamp_ = number("reading_position_timestamp");
  rating_ = number("rating");
  offerExpires_ = number("offer_expires");
  lendStarted_ = number("lend_started");
  lendEnded_ = number("lend_ended");
  lendExpires_ = number("lend_expires");
  rentalStart_ = number("rental_start");
  rentalExpires_ = number("rental_expires");
  rentalReturn_ = number("rental_return");
  rentalOfferExpires_ = number("rental_offer_expires");
  lendingState_ = static_cast<int32_t>(number("lending_state"));
  rentalType_ = static_cast<int32_t>(number("rental_type"));
  rentalStatus_ = static_cast<int32_t>(number("rental_status"));
  lendable_ = number("lendable") != 0;
}

namespace {
// Returns null both when no row matches and when the statement cannot be prepared, so callers
// cannot tell the two apart. A non-null bound fills the query's placeholder; pass null when the
// SQL has none.
std::unique_ptr<ProductState> LastRow(const std::string& sql, const std::string* bound) {
  // Declared before the statement and therefore destroyed after it, so the lock is held until the
  // statement is gone.
  ScopedLock lock;
  std::unique_ptr<SqliteStatement> stmt;
  if (SqliteDatabase::getInstance().prepare(sql, stmt) != 1000) return nullptr;
  if (bound) stmt->bindText(*bound);
  // Each row replaces the object built from the one before. With two matches the second is
  // returned, and without an "order by" SQLite decides which row that is.
  std::unique_ptr<ProductState> state;
  while (stmt->step()) state = std::make_unique<ProductState>(*stmt);
  return state;
}
}  // namespace

std::unique_ptr<ProductState> ProductState::findByProductEan(const std::string& ean) {
  return LastRow("select * from tm_client_product_states ps where ps.product_ean = ?", &ean);
}

// An integer renders only as digits and perhaps a minus sign, so it goes straight into the SQL and
// nothing is bound.
std::unique_ptr<ProductState> ProductState::findById(int64_t id) {
  return LastRow("select * from tm_client_product_states where rowid = " + Int64ToString(id),
                 nullptr);
}

std::unique_ptr<ProductState> ProductState::findByDeliveryId(int64_t deliveryId) {
  return LastRow(
      "select * from tm_client_product_states where delivery_id = " + Int64ToString(deliveryId),
      nullptr);
}

// The lending state outranks the flag: 2, 3, 5, 6 and 7 refuse whatever lendable_ says, while
// other values, such as 0, 1 or 4, leave the answer to it.
bool ProductState::canLend() const {
  switch (lendingState_) {
    case 2:
    case 3:
    case 5:
    case 6:
    case 7: return false;
    default: return lendable_;
  }
}

// Differs from canLend in state 7, where this is true and canLend is false, and it ignores
// lendable_. Neither can stand in for the other.
bool ProductState::hasNoActiveLend() const {
  return !(lendingState_ == 2 || lendingState_ == 3 || lendingState_ == 5 || lendingState_ == 6);
}

}  // namespace TMClient_1_0
