/*
 * Answers questions about the local library with product lists, EAN lists and counts. Calls that
 * accept a folder or excluded EANs end in QueryLibrary, which builds the condition and fills the
 * one output the caller supplied; the shorter variants just fix some arguments and pass the rest
 * on. Other lists come from finders on Product and Contributor. Product lists leave through Wrap,
 * which records the offset but skips no rows, so a caller gets the full result. Many functions
 * return 1000 even when nothing was found, so the output has to be inspected.
 */
#include "legacyclient/services/LibraryQueries.h"

#include <algorithm>
#include <sstream>

#include "legacyclient/store/Folder.h"
#include "legacyclient/store/ProductQueries.h"

namespace TMClient_1_0 {

namespace {

// Turns a result into the answer form. Forty products with offset 20 give total 40, page size 40
// and offset 20, and all forty products are still in the list.
std::unique_ptr<ProductList> Wrap(ProductList products, int offset) {
  auto list = std::make_unique<ProductList>(std::move(products));
  // The size is read from the new list, because the parameter has already been moved from.
  list->total = list->pageSize = static_cast<int32_t>(list->size());
  list->offset = offset;
  return list;
}

// A null member means that output is not wanted. The callers here each set exactly one.
struct Outputs {
  ProductList* list = nullptr;
  int64_t* count = nullptr;
  std::vector<std::string>* eans = nullptr;
};

// Shared core of the folder and exclusion queries. Subscription mode 1 is split into several
// queries; the other modes need one.
void QueryLibrary(int lockerStatus, int type, int sort, int sideloadedMode, int subscriptionMode,
                  const std::string& folderId, const std::vector<std::string>* excluded,
                  Outputs out) {
  std::string extraFrom, prefix;
  // An empty or unknown folder id adds no condition, so the query then covers the whole library. A
  // caller that wants nothing for an unknown folder must check first, as GetFolderProductCount
  // does.
  if (!folderId.empty() && Folder::findByFolderId(folderId)) {
    extraFrom = ", tm_client_folder_product fa ";
    prefix =
        " ( (p.locker_item_ean = fa.product_ean OR p.ean = fa.product_ean) AND fa.folder_id = '" +
        EscapeSqlQuotes(folderId) + "') AND ";
  }
  // Zeroed once here and not inside run, because up to five runs share the same counter.
  if (out.count) *out.count = 0;
  auto run = [&](int t, int subscription, bool localOnly) {
    std::ostringstream where;
    BuildLibraryWhereClause(where, prefix, lockerStatus, t, sideloadedMode, subscription, excluded,
                            localOnly, false);
    Product::queryProducts(out.list, extraFrom, where.str(), sort, 0, out.count, out.eans);
  };
  if (subscriptionMode != 1) {
    run(type, subscriptionMode, false);
    return;
  }
  // In mode 1, types 2 and 3 are each queried twice, first with localOnly false and then true,
  // while type 1 needs one run. Type 2 thus makes two runs, type 5 makes five (2, 2, 3, 3, 1), and
  // type 4 none, which leaves a count at 0. The sort code goes to each run separately, so it does
  // not order products across runs.
  for (int periodical : {2, 3}) {
    if (type == periodical || type == 5) {
      run(periodical, 1, false);
      run(periodical, 1, true);
    }
  }
  if (type == 1 || type == 5) run(1, 1, false);
}

}  // namespace

// The unnamed int after offset is not read.
ReturnCode QueryLibraryPage(int lockerStatus, int type, int sort, int offset, int,
                            int sideloadedMode, int subscriptionMode, const std::string& folderId,
                            const std::vector<std::string>* excludedEans,
                            std::unique_ptr<ProductList>& list) {
  ProductList products;
  QueryLibrary(lockerStatus, type, sort, sideloadedMode, subscriptionMode, folderId, excludedEans,
               Outputs{&products, nullptr, nullptr});
  list = Wrap(std::move(products), offset);
  return 1000;
}

ReturnCode QueryLibraryPageInFolder(int lockerStatus, int type, int sort, int offset, int ignored,
                                    int sideloadedMode, int subscriptionMode,
                                    const std::string& folderId,
                                    std::unique_ptr<ProductList>& list) {
  return QueryLibraryPage(lockerStatus, type, sort, offset, ignored, sideloadedMode,
                          subscriptionMode, folderId, nullptr, list);
}

// Neither the offset nor the int after it is read: the EANs of all matching products are
// delivered.
ReturnCode QueryLibraryEans(int lockerStatus, int type, int sort, int, int, int sideloadedMode,
                            int subscriptionMode, const std::string& folderId,
                            const std::vector<std::string>* excludedEans,
                            std::vector<std::string>& eans) {
  QueryLibrary(lockerStatus, type, sort, sideloadedMode, subscriptionMode, folderId, excludedEans,
               Outputs{nullptr, nullptr, &eans});
  return 1000;
}

ReturnCode QueryLibraryEansInFolder(int lockerStatus, int type, int sort, int offset, int ignored,
                                    int sideloadedMode, int subscriptionMode,
                                    const std::string& folderId, std::vector<std::string>& eans) {
  return QueryLibraryEans(lockerStatus, type, sort, offset, ignored, sideloadedMode,
                          subscriptionMode, folderId, nullptr, eans);
}

ReturnCode QueryLibraryWhere(int type, int lockerStatus, int sideloadedMode, int subscriptionMode,
                             const std::string& folderId,
                             const std::vector<std::string>* excludedEans, int64_t& count) {
  // QueryLibrary wants a sort code, and the order makes no difference to a count, so a fixed 1 is
  // passed.
  QueryLibrary(lockerStatus, type, 1, sideloadedMode, subscriptionMode, folderId, excludedEans,
               Outputs{nullptr, &count, nullptr});
  return 1000;
}

ReturnCode CountLibraryProductsInFolder(int type, int lockerStatus, int sideloadedMode,
                                        int subscriptionMode, const std::string& folderId,
                                        int64_t& count) {
  return QueryLibraryWhere(type, lockerStatus, sideloadedMode, subscriptionMode, folderId, nullptr,
                           count);
}

ReturnCode QueryLibraryAll(int type, int lockerStatus, int sideloadedMode, int subscriptionMode,
                           const std::vector<std::string>* excludedEans, int64_t& count) {
  // The empty folder id makes QueryLibrary leave out the folder condition.
  return QueryLibraryWhere(type, lockerStatus, sideloadedMode, subscriptionMode, "", excludedEans,
                           count);
}

ReturnCode CountLibraryProducts(int type, int lockerStatus, int sideloadedMode,
                                int subscriptionMode, int64_t& count) {
  return QueryLibraryAll(type, lockerStatus, sideloadedMode, subscriptionMode, nullptr, count);
}

ReturnCode CountLibraryProductsBySideload(int type, int lockerStatus, int sideloadedMode,
                                          int64_t& count) {
  // Fixes the subscription mode at 2, which avoids the split runs of mode 1.
  return CountLibraryProducts(type, lockerStatus, sideloadedMode, 2, count);
}

ReturnCode CountLibraryProductsOfType(int type, int lockerStatus, int64_t& count) {
  return CountLibraryProducts(type, lockerStatus, 2, 2, count);
}

int64_t Product::GetLibraryCount(int lockerStatus, int type, int sideloadedMode,
                                 int subscriptionMode,
                                 const std::vector<std::string>* excludedEans) {
  // The code returned by the query is dropped, so the starting 0 is what a caller gets if nothing
  // is counted.
  int64_t count = 0;
  QueryLibraryAll(type, lockerStatus, sideloadedMode, subscriptionMode, excludedEans, count);
  return count;
}

int64_t Product::GetFolderProductCount(int lockerStatus, int type, int sideloadedMode,
                                       int subscriptionMode, const std::string& folderId) {
  // Without this check an unknown folder would be counted as the whole library: with 120 matching
  // products the answer would be 120 and not 0.
  if (!Folder::findByFolderId(folderId)) return 0;
  int64_t count = 0;
  QueryLibraryWhere(type, lockerStatus, sideloadedMode, subscriptionMode, folderId, nullptr, count);
  return count;
}

int64_t Product::CountLibraryBooks(int lockerStatus, int sideloadedMode, int subscriptionMode,
                                   const std::vector<std::string>* excludedEans) {
  // Type 1 restricts the count to one product type, while CountAllLibraryProducts passes 5 for all
  // of them.
  return GetLibraryCount(lockerStatus, 1, sideloadedMode, subscriptionMode, excludedEans);
}

int64_t Product::CountAllLibraryProducts(int lockerStatus, int sideloadedMode,
                                         int subscriptionMode) {
  return GetLibraryCount(lockerStatus, 5, sideloadedMode, subscriptionMode, nullptr);
}

ReturnCode GetLibraryProducts(int lockerStatus, int type, int sort, int offset, int,
                              int sideloadedMode, std::unique_ptr<ProductList>& list) {
  // Goes through Product::findFiltered and not QueryLibrary, so neither a folder nor excluded EANs
  // can be applied here.
  list = Wrap(Product::findFiltered(lockerStatus, type, sort, sideloadedMode, 2, false), offset);
  return 1000;
}

ReturnCode GetLibraryProductsAnySource(int lockerStatus, int type, int sort, int offset,
                                       int ignored, std::unique_ptr<ProductList>& list) {
  return GetLibraryProducts(lockerStatus, type, sort, offset, ignored, 2, list);
}

ReturnCode GetLibraryProductsFiltered(int lockerStatus, int type, int sort, int offset, int,
                                      int sideloadedMode, int subscriptionMode,
                                      std::unique_ptr<ProductList>& list) {
  list =
      Wrap(Product::findFiltered(lockerStatus, type, sort, sideloadedMode, subscriptionMode, false),
           offset);
  return 1000;
}

ReturnCode GetSubscriptionIssues(int lockerStatus, int, int sort,
                                 const std::string& subscriptionEan, int offset, int,
                                 std::unique_ptr<ProductList>& list) {
  std::ostringstream where;
  // A status outside 1 to 3 adds no condition, so 0 lists the subscription's issues whatever their
  // status. The joining "and" is written only together with the status filter, since the clause
  // must not begin with it.
  if (lockerStatus >= 1 && lockerStatus <= 3) {
    AppendLockerStatusFilter(where, lockerStatus);
    where << " and";
  }
  where << " p.subscription_ean = '" << EscapeSqlQuotes(subscriptionEan) << "' ";
  list = Wrap(Product::findWhere("", where.str(), sort), offset);
  return 1000;
}

ReturnCode SearchLibrary(const std::string& text, int fieldMask, int sort, int offset, int,
                         int type, int, int, std::unique_ptr<ProductList>& list) {
  // Types 1 to 4 become a condition, 5 means no type condition, and anything else is refused.
  if (type <= 0 || type > 5) return 1007;
  static const std::pair<int, const char*> kFields[] = {{2, "titles"},
                                                        {4, "contributor_sort"},
                                                        {8, "categories"},
                                                        {16, "publisher"},
                                                        {32, "synopsis"}};
  std::string patterns;
  for (const auto& [bit, field] : kFields) {
    // Bit 1 selects all five fields. A mask of 6 (2 + 4) with the text sea searches titles or
    // contributor_sort for sea.
    if (!(fieldMask & bit) && !(fieldMask & 1)) continue;
    if (!patterns.empty()) patterns += " or ";
    // Quotes are escaped because the text is placed inside an SQL literal. In a LIKE pattern two
    // percent signs in a row match the same as one.
    patterns += std::string(" ") + field + " like '%%" + EscapeSqlQuotes(text) + "%%'";
  }
  std::string where;
  // AND binds tighter than OR in SQL. Without the parentheses the type condition would apply only
  // to the last field searched.
  if (!patterns.empty()) where = " ( " + patterns + " ) ";
  // With no field selected the text plays no part, so the type condition stands alone, without a
  // leading "and". With type 5 as well, the clause is empty.
  if (type != 5)
    where +=
        (patterns.empty() ? "" : " and ") + std::string(" type = ") + std::to_string(type) + " ";
  list = Wrap(Product::findWhere("", where, sort), offset);
  return 1000;
}

ReturnCode GetContributorProducts(int lockerStatus, int, int64_t contributorId, int sort,
                                  int offset, int, std::unique_ptr<ProductList>& list) {
  list = Wrap(Product::findByContributor(lockerStatus, contributorId, sort), offset);
  return 1000;
}

ReturnCode GetLibraryContributorsPage(int lockerStatus, int, int sort, int, int,
                                      std::vector<std::unique_ptr<Contributor>>& list) {
  list = Contributor::findLibraryContributors(lockerStatus, sort);
  return 1000;
}

ReturnCode GetRecentIssuesPage(int offset, int, std::unique_ptr<ProductList>& list) {
  list = Wrap(Product::findRecentIssues(), offset);
  return 1000;
}

ReturnCode CountRecentUnreadIssues(int& count) {
  // Loads the issues and takes the size of the list, so it costs as much as fetching them.
  count = static_cast<int>(Product::findRecentUnreadIssues().size());
  return 1000;
}

// Sorts in place; a code other than 19, 11 or 4 leaves the order as it was. std::sort is not
// stable, so products with equal keys may change places. Names and titles compare byte by byte,
// which puts Zebra before apple.
void SortProductList(ProductList& list, int sortCode) {
  auto firstTitle = [](const Product& p) {
    // A product without titles gets an empty key and sorts before titled ones.
    return p.titles().empty() ? std::string() : p.titles().front();
  };
  auto firstSortName = [](const Product& p) {
    return p.contributors().empty() ? std::string() : p.contributors().front()->sortName();
  };
  if (sortCode == 19) {
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      return CompareByStateModified(a.get(), b.get());
    });
  } else if (sortCode == 11) {
    std::sort(list.begin(), list.end(), [&](const auto& a, const auto& b) {
      // Products without contributors come first, even before one whose sort name is empty. When
      // both have none, the keys below are equal and the result is false, as std::sort requires
      // for equal elements.
      if (a->contributors().empty() != b->contributors().empty()) return a->contributors().empty();
      return firstSortName(*a) < firstSortName(*b);
    });
  } else if (sortCode == 4) {
    std::sort(list.begin(), list.end(),
              [&](const auto& a, const auto& b) { return firstTitle(*a) < firstTitle(*b); });
  }
}

ReturnCode FindProductByLockerEanWithMode(const std::string& ean, int mode,
                                          std::unique_ptr<Product>& product) {
  // The code is 1000 whether or not a product was found, so callers must test the pointer.
  product = Product::findByLockerEanWithMode(ean, mode);
  return 1000;
}

ReturnCode FindProductByLockerEan(const std::string& ean, std::unique_ptr<Product>& product) {
  product = Product::findByLockerEan(ean);
  return 1000;
}

ReturnCode FindProductByCoverImage(const std::string& text, std::unique_ptr<Product>& product) {
  product = Product::findByCoverImage(text);
  return 1000;
}

ReturnCode FindLastReadProduct(std::unique_ptr<Product>& product) {
  product = Product::findLastRead();
  return 1000;
}

ReturnCode CountLibraryContributors(int, int lockerStatus, int64_t& count) {
  count = Contributor::countLibraryContributors(lockerStatus);
  return 1000;
}

ReturnCode GetProductAnnotations(const Product* product,
                                 std::vector<std::unique_ptr<TextAnnotation>>& list) {
  TextAnnotation::findByProduct(product, 17, list);
  return 1000;
}

ReturnCode GetProductBookmarks(const Product* product,
                               std::vector<std::unique_ptr<Bookmark>>& list) {
  Bookmark::findByProduct(product, 17, list);
  return 1000;
}

ReturnCode GetAllTags(std::vector<std::unique_ptr<Tag>>& list) {
  // Passes on the code of findMatching, where the functions above answer 1000 in any case.
  return Tag::findMatching("", 0, "", 0, list);
}

}  // namespace TMClient_1_0
