/*
 * Turns library filters into SQL over the product table joined with its state rows, and turns the
 * rows into product objects. The finders compose a condition and a sort code and end in
 * queryProducts, which builds the statement and then counts, collects EANs or passes rows to
 * BuildProduct. The condition texts use the aliases p and ps set up by the join, so they make
 * sense only inside that query. BuildProduct runs further queries for the contributors and the
 * state of each product, all under the lock that queryProducts holds.
 */
#include "legacyclient/store/ProductQueries.h"

#include <sstream>
#include <tuple>

#include "legacyclient/services/TextHelpers.h"
#include "legacyclient/store/Product.h"

namespace TMClient_1_0 {

namespace {

// Rows are read by column name, so the order is free, but a name that BuildProduct asks for must
// be present. The row id also keeps two otherwise equal products apart under select distinct.
constexpr const char kColumns[] =
    "p.rowid, p.ean, p.isbn, p.titles, p.publisher, p.created, p.synopsis, p.published, p.thumb_image, "
    "p.cover_image, p.large_image, p.product_code, p.type, p.subscription_ean, p.subscription, p.sideloaded, "
    "p.file_size, p.local_filename, p.is_3gwl, p.locker_item_ean, p.locker_item_date_added, "
    "p.locker_item_download_status, p.locker_item_sample, p.locker_item_order_number, p.locker_item_delivery_id, "
    "p.locker_item_category_name, p.locker_item_purchase_status, p.locker_item_white_label_partner_id, "
    "p.is_loanable, p.format, p.format_code, p.is_presell, p.delivery_code, p.expected_ship_date, p.device_limit, "
    "p.copypaste_limit, p.print_limit, ps.lending_state, ps.product_ean, ps.locker_status, p.is_free_product";

// A product's state row is the one of its locker EAN, or of its own EAN when it has no locker
// item (side-loaded books); products without a state row are listed too.
constexpr const char kJoin[] =
    " from tm_client_products p LEFT JOIN tm_client_product_states ps ON ps.product_ean = (CASE WHEN "
    "p.locker_item_ean IS NULL OR p.locker_item_ean = '' THEN p.ean ELSE p.locker_item_ean END) ";

// Makes an SQL string literal. Without the escaping step, a single quote inside an EAN or search
// text would end the literal early and break the statement.
std::string Literal(const std::string& text) { return "'" + EscapeSqlQuotes(text) + "'"; }

// Reads the contributors linked to one product row. If the statement cannot be prepared the list
// is empty, and the product is still built without names.
ContributorList LoadContributors(int64_t productId) {
  ContributorList out;
  std::unique_ptr<SqliteStatement> stmt;
  if (SqliteDatabase::getInstance().prepare(
          "select firstname, middlename, lastname, job, c.rowid from tm_client_contributor c, "
          "tm_client_product_contributor pc where pc.contributor_id = c.id and pc.product_id = ?",
          stmt) != 1000) {
    return out;
  }
  // The value comes first and the parameter position second; SQL parameters count from 1.
  stmt->bindInt64(productId, 1);
  while (stmt->step()) {
    // Calls without a name take the next column each time, so this order must match the select
    // list. Separate declarations run in sequence; as arguments of one call, their order would be
    // open.
    std::string first = stmt->getText(), middle = stmt->getText(), last = stmt->getText(),
                job = stmt->getText();
    const int64_t id = stmt->getInt64();
    out.push_back(std::make_unique<Contributor>(first, middle, last, job, id));
  }
  return out;
}

// Builds the object for the row the statement stands on, which must not be stepped meanwhile. The
// type column picks the class, and the setters then fill what the constructors do not take.
std::unique_ptr<Product> BuildProduct(SqliteStatement& row) {
  // The explicit std::string selects reading by column name, as opposed to reading by position as
  // queryProducts does for the count.
  auto text = [&](const char* name) { return row.getText(std::string(name)); };
  auto number = [&](const char* name) { return row.getInt64(std::string(name)); };
  const int64_t id = number("rowid");
  const std::string ean = text("ean");
  const int type = static_cast<int>(number("type"));
  auto locker = std::make_unique<LockerItem>(row);
  std::unique_ptr<Image> thumb = Image::fromText(text("thumb_image"));
  std::unique_ptr<Image> cover = Image::fromText(text("cover_image"));
  std::unique_ptr<Image> large = Image::fromText(text("large_image"));
  std::vector<std::string> titles = TitlesFromText(text("titles"));
  std::unique_ptr<Product> product;
  if (type == 1) {
    // C++ may evaluate these arguments in any order. That works because the columns are read by
    // name and each moved object is used once.
    product = std::make_unique<BookProduct>(ean, std::move(titles), LoadContributors(id),
                                            text("publisher"), text("synopsis"), std::move(thumb),
                                            std::move(cover), std::move(large));
  } else if (type >= 2 && type <= 4) {
    auto args = std::make_tuple(ean, text("subscription_ean"), number("subscription") != 0);
    // Type 3 is the only newspaper; 2 and 4 both become magazines, and the flag set below marks
    // the 4.
    if (type == 3) {
      product = std::make_unique<NewspaperProduct>(
          std::get<0>(args), std::get<1>(args), std::get<2>(args), std::move(titles),
          LoadContributors(id), text("publisher"), text("synopsis"), std::move(thumb),
          std::move(cover), std::move(large));
    } else {
      product = std::make_unique<MagazineProduct>(
          std::get<0>(args), std::get<1>(args), std::get<2>(args), std::move(titles),
          LoadContributors(id), text("publisher"), text("synopsis"), std::move(thumb),
          std::move(cover), std::move(large));
      if (type == 4) product->setWebPub(true);
    }
  } else {
    // The caller skips the null, so a product list can be shorter than the count for the same
    // condition.
    return nullptr;  // a kind this library does not know
  }
  product->setFreeProduct(number("is_free_product") != 0);
  product->setLoanable(number("is_loanable") != 0);
  product->setPresell(number("is_presell") != 0);
  product->setIsbn(text("isbn"));
  product->setLockerItem(std::move(locker));
  product->setId(id);
  product->setCreated(number("created"));
  product->setPublished(number("published"));
  product->setProductCode(text("product_code"));
  product->setFileSize(number("file_size"));
  product->setIs3gwl(number("is_3gwl") != 0);
  product->setFormat(text("format"));
  product->setFormatCode(text("format_code"));
  product->setDeliveryCode(text("delivery_code"));
  product->setExpectedShipDate(number("expected_ship_date"));
  product->setDeviceLimit(static_cast<int32_t>(number("device_limit")));
  product->setCopypasteLimit(static_cast<int32_t>(number("copypaste_limit")));
  product->setPrintLimit(static_cast<int32_t>(number("print_limit")));
  product->setSideloaded(number("sideloaded") != 0);
  product->setLocalFilename(text("local_filename"));
  // Must come after setLockerItem: GetLockerEan looks at the locker item first, and before that
  // call it would see only the product's own EAN.
  product->setProductState(ProductState::findByProductEan(GetLockerEan(product.get())));
  return product;
}

// The library clause excludes the same two lending states, 3 and 6, so change both together. The
// outer parentheses keep the "or" in one piece when UnreadText stands in front.
std::string LendOffersText() { return " (ps.lending_state = 3 or ps.lending_state = 6 ) "; }
// Ends in "and", so a condition has to follow. The null test also accepts products without a state
// row, for which the left join yields nulls.
std::string UnreadText() {
  return " (ps.reading_position_timestamp is null or ps.reading_position_timestamp = 0) and ";
}
// The time limit is fixed when the text is built: with CurrentTime() at 1000000 it reads published
// >= 913600. The lending states stand outside that limit.
std::string RecentIssuesText() {
  return " (ps.lending_state = 3 or ps.lending_state = 6 or (p.subscription_ean is not null and p.subscription_ean "
         "!= '' and  ( type = 2 or type = 3) and  ( published >= " +
         Int64ToString(CurrentTime() - 86400) + " ) ) ) ";
}

// Takes the list by value, keeps its first product and lets the others be destroyed. An empty list
// gives null.
std::unique_ptr<Product> First(ProductList list) {
  if (list.empty()) return nullptr;
  return std::move(list.front());
}

// The condition passed in must not be empty, since the filter is attached with "and". Mode 2
// writes no filter and leaves it unchanged.
std::string WithSubscription(std::string where, int mode) {
  std::ostringstream filter;
  AppendSubscriptionFilter(filter, mode);
  if (!filter.str().empty()) where += " and " + filter.str();
  return where;
}

}  // namespace

// The row id breaks ties, so products with equal keys keep a steady order. Codes not listed give
// no order at all; the finders for single products pass 1 for that.
std::string SortOrderText(int sortCode) {
  switch (sortCode) {
    case 4: return " order by p.titles asc, p.rowid asc";
    case 5: return " order by p.titles desc, p.rowid desc";
    case 7: return " order by p.published asc, p.rowid asc";
    case 8: return " order by p.published desc, p.rowid desc";
    case 11: return " order by p.contributor_sort asc, p.rowid asc";
    case 12: return " order by p.contributor_sort desc, p.rowid desc";
    case 17: return " order by p.created desc, p.rowid desc";
    case 18: return " order by p.created asc, p.rowid asc";
    case 19: return " order by ps.modified desc, p.rowid desc";
    case 20: return " order by ps.modified asc, p.rowid asc";
    // SQLite ranks null below other values, so products without a reading time come last here and
    // first under code 22.
    case 21: return " order by ps.reading_position_timestamp desc, ps.rowid desc";
    case 22: return " order by ps.reading_position_timestamp asc, ps.rowid asc";
    default: return "";
  }
}

// Writes nothing outside 1 to 3, so a caller that adds its own AND must do so only for those
// values. Products without a state row fail the comparison and drop out.
void AppendLockerStatusFilter(std::ostream& out, int lockerStatus) {
  if (lockerStatus >= 1 && lockerStatus <= 3) out << " ps.locker_status = " << lockerStatus;
}

void AppendSubscriptionFilter(std::ostream& out, int mode) {
  if (mode == 0) {
    // The null test is needed because a comparison with null is not true; "!= 1" alone would lose
    // rows whose flag was never set.
    out << " (p.subscription is null or p.subscription != 1)";
  } else if (mode == 1) {
    // An issue with subscription EAN S1 is hidden when a product with EAN S1 is stored, as the
    // count is then 1. Without that product the count is 0 and the issue is listed itself.
    out << " (p.subscription = 1 or ( ( select count(1) from tm_client_products q where q.ean = p.subscription_ean ) "
           "= 0 ) or p.type = 1)";
  }
}

void AppendSideloadedFilter(std::ostream& out, int mode) {
  if (mode == 0) {
    out << "(p.sideloaded is null or p.sideloaded != 1)";
  } else if (mode == 1) {
    out << " p.sideloaded = 1";
  }
}

// Writes the condition of the library query after the given prefix. Locker status must be 0 to 3
// and both modes 0 to 2, because a separator is written for values whose filter may write nothing.
// The lending condition is always part of the text, so the result is never empty.
void BuildLibraryWhereClause(std::ostream& out, const std::string& prefix, int lockerStatus,
                             int type, int sideloadedMode, int subscriptionMode,
                             const std::vector<std::string>* excludedEans, bool localFileOnly,
                             bool orphanIssues) {
  out << prefix;
  bool written = false;
  // Writes AND before each part except the first, and remembers that a part now exists.
  auto separator = [&] {
    if (written) out << " AND";
    written = true;
  };
  // For magazines or newspapers in mode 1, issues are represented by their subscription. Other
  // types use the plain subscription filter further down.
  const bool grouping = subscriptionMode == 1 && (type == 2 || type == 3);
  if (grouping) {
    if (orphanIssues) {
      out << " (p.subscription_ean IS null OR p.subscription_ean = '' OR (SELECT DISTINCT ean FROM tm_client_products "
             "WHERE ean = p.subscription_ean) IS null) ";
      // A complete condition has been written, so the next filter needs an AND in front.
      written = true;
    } else {
      // Opens a subquery that stays open until the GROUP BY below. The filters in between
      // therefore test issues, and the outer query lists their subscriptions: a matching issue
      // with subscription EAN S1 brings up the product with locker EAN S1. The flag stays false,
      // as the text ends in WHERE.
      out << "ps.product_ean = p.locker_item_ean AND p.locker_item_ean IN (SELECT p.subscription_ean FROM "
             "tm_client_products p JOIN tm_client_product_states ps ON p.locker_item_ean = ps.product_ean WHERE ";
    }
  }
  if (lockerStatus != 0) {
    separator();
    AppendLockerStatusFilter(out, lockerStatus);
  }
  if (type != 5) {
    separator();
    out << " p.type = " << type;
  }
  if (sideloadedMode != 2) {
    separator();
    AppendSideloadedFilter(out, sideloadedMode);
  }
  if (subscriptionMode != 2 && !grouping) {
    separator();
    AppendSubscriptionFilter(out, subscriptionMode);
    out << " AND ";
  } else if (written) {
    // With all filters off nothing has been written, and the lending condition stands first
    // without an AND.
    out << " AND ";
  }
  // A state without a lending state (a side-loaded book's) still belongs to the library.
  out << " (ps.lending_state IS NULL OR (ps.lending_state != 3 AND ps.lending_state != 6 )) ";
  // Compares the product's own EAN, not the locker EAN. A null or empty list is skipped, which
  // also avoids writing an empty IN list.
  if (excludedEans && !excludedEans->empty()) {
    out << " AND  (p.ean NOT IN (";
    for (size_t i = 0; i < excludedEans->size(); ++i)
      out << (i ? ", " : "") << Literal((*excludedEans)[i]);
    out << "))";
  }
  if (grouping) {
    out << " AND (p.subscription IS null OR p.subscription != 1)";
    // Names each subscription once and closes the subquery opened above. The orphan form opened
    // none, so it gets no closing parenthesis.
    if (!orphanIssues) out << " GROUP BY p.subscription_ean)";
  }
  // Stands after the subquery, so with grouping it tests the listed subscription row and not its
  // issues.
  if (localFileOnly) out << " AND (p.local_filename IS NOT null AND p.local_filename != '')";
}

void BuildLibraryFilterClause(std::ostream& out, int lockerStatus, int type, int sideloadedMode,
                              int subscriptionMode, const std::vector<std::string>* excludedEans,
                              bool localFileOnly) {
  BuildLibraryWhereClause(out, "", lockerStatus, type, sideloadedMode, subscriptionMode,
                          excludedEans, localFileOnly, false);
}

void Product::queryProducts(ProductList* list, const std::string& extraFrom,
                            const std::string& where, int sortCode, int limit, int64_t* count,
                            std::vector<std::string>* eans) {
  // Held until the function returns, so the contributor and state queries made for each row run
  // under it as well.
  ScopedLock lock;
  std::string sql = "select distinct ";
  if (count) {
    // Here distinct applies to the one result row, so the number counts joined rows.
    sql += "count(*)";
  } else if (eans) {
    sql += "p.ean, p.locker_item_ean";
  } else {
    sql += kColumns;
  }
  // Extra tables follow the join, so the text must start with a comma, as findByContributor does
  // it.
  sql += kJoin + extraFrom;
  if (!where.empty()) sql += " where " + where;
  sql += SortOrderText(sortCode);
  if (limit > 0) sql += " LIMIT " + std::to_string(limit);
  std::unique_ptr<SqliteStatement> stmt;
  // On failure the list, the count and the EANs stay as they were, which looks to the caller like
  // no match.
  if (SqliteDatabase::getInstance().prepare(sql, stmt) != 1000) return;
  if (count) {
    // Adds to the caller's number, so it must be set beforehand; several queries can be summed
    // this way.
    if (stmt->step()) *count += stmt->getInt64(0);
    return;
  }
  while (stmt->step()) {
    if (eans) {
      std::string ean = stmt->getText(std::string("locker_item_ean"));
      // The same choice as in the join: the locker EAN if there is one, else the product's own.
      eans->push_back(ean.empty() ? stmt->getText(std::string("ean")) : ean);
    } else if (list) {
      if (auto product = BuildProduct(*stmt)) list->push_back(std::move(product));
    }
  }
}

ProductList Product::findWhere(const std::string& extraFrom, const std::string& where, int sortCode,
                               int64_t* count, std::vector<std::string>* eans) {
  ProductList list;
  queryProducts(&list, extraFrom, where, sortCode, 0, count, eans);
  return list;
}

ProductList Product::findWhereLimited(const std::string& extraFrom, const std::string& where,
                                      int sortCode, int limit, int64_t* count,
                                      std::vector<std::string>* eans) {
  ProductList list;
  queryProducts(&list, extraFrom, where, sortCode, limit, count, eans);
  return list;
}

void Product::queryAll(ProductList& list, const std::string& extraFrom, const std::string& where,
                       int sortCode, int64_t* count, std::vector<std::string>* eans) {
  queryProducts(&list, extraFrom, where, sortCode, 0, count, eans);
}

std::unique_ptr<Product> Product::findByLockerEanWithMode(const std::string& lockerEan,
                                                          int subscriptionMode) {
  // A product without a locker item (a side-loaded book) stands under its own EAN.
  const std::string ean = Literal(lockerEan);
  // The outer parentheses hold both alternatives together before the subscription filter is added.
  // No order is asked for, so among several matches the first row the database returns wins.
  return First(findWhere(
      "",
      WithSubscription(
          " (p.locker_item_ean = " + ean +
              " OR ((p.locker_item_ean IS NULL OR p.locker_item_ean = '') AND p.ean = " + ean +
              ")) ",
          subscriptionMode),
      1));
}

std::unique_ptr<Product> Product::findByCoverImageWithMode(const std::string& text,
                                                           int subscriptionMode) {
  // In the LIKE pattern, % and _ inside the text act as wildcards. An empty text matches any cover
  // that is not null.
  return First(findWhere(
      "",
      WithSubscription(" p.cover_image like " + Literal("%" + text + "%") + " ", subscriptionMode),
      1));
}

std::unique_ptr<Product> Product::findByDeliveryId(int64_t deliveryId) {
  // A text column compared with a number: only exact decimal texts match.
  return First(
      findWhere("", " p.locker_item_delivery_id = " + Literal(Int64ToString(deliveryId)), 1));
}

std::unique_ptr<Product> Product::findByRowId(int64_t rowId) {
  return First(findWhere("", " p.rowid = " + Int64ToString(rowId), 1));
}

std::unique_ptr<Product> Product::findLastRead() { return First(findWhereLimited("", "", 21, 1)); }

ProductList Product::findIssuesOfLastDay() {
  return findWhere(
      "",
      "((p.subscription_ean is not null and p.subscription_ean != '') and  (type = 2 or type = 3) and  "
      "published >= " +
          Int64ToString(CurrentTime() - 86400) + " ) ",
      19);
}

ProductList Product::findLendOffers() { return findWhere("", LendOffersText(), 19); }
ProductList Product::findUnreadLendOffers() {
  return findWhere("", UnreadText() + LendOffersText(), 19);
}
ProductList Product::findRecentIssues() { return findWhere("", RecentIssuesText(), 19); }
ProductList Product::findRecentUnreadIssues() {
  return findWhere("", UnreadText() + RecentIssuesText(), 19);
}

// The span of 1209600 is 14 times the 86400 used for recent issues. The newest rows come first, by
// creation time and not by purchase date.
ProductList Product::findRecentPurchasedBooks() {
  return findWhere(
      "",
      " (p.type = 1) and  (p.locker_item_purchase_status = \"1\") and  (p.locker_item_date_added >= " +
          Int64ToString(CurrentTime() - 1209600) + " ) ",
      17);
}

ProductList Product::findFiltered(int lockerStatus, int type, int sortCode, int sideloadedMode,
                                  int subscriptionMode, bool localFileOnly) {
  std::ostringstream where;
  BuildLibraryFilterClause(where, lockerStatus, type, sideloadedMode, subscriptionMode, nullptr,
                           localFileOnly);
  return findWhere("", where.str(), sortCode);
}

// Switches every optional filter off and asks for no order. The lending condition remains, so
// products in state 3 or 6 are still missing.
ProductList Product::findAllLibraryProducts() { return findFiltered(0, 5, 1, 2, 2, false); }

ProductList Product::findByContributor(int lockerStatus, int64_t contributorId, int sortCode) {
  // Ties the extra tables to the product. A contributor linked twice to the same product still
  // yields it once in a list, since the selected columns are equal and distinct merges them.
  std::string where = " p.rowid = pc.product_id and pc.contributor_id = c.rowid";
  if (lockerStatus == 1 || lockerStatus == 3)
    where += " and ps.locker_status = " + std::to_string(lockerStatus);
  where += " and c.rowid = " + Int64ToString(contributorId);
  return findWhere(", tm_client_product_contributor pc, tm_client_contributor c ", where, sortCode);
}

}  // namespace TMClient_1_0
