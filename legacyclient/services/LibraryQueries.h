// What the legacy library answers about the products it holds.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "legacyclient/services/ReturnCodes.h"
#include "legacyclient/store/Annotation.h"
#include "legacyclient/store/Contributor.h"
#include "legacyclient/store/Product.h"

namespace TMClient_1_0 {

// Every list answer carries its count as total and page size and the caller's offset.
ReturnCode QueryLibraryPage(int lockerStatus, int type, int sort, int offset, int,
                            int sideloadedMode, int subscriptionMode, const std::string& folderId,
                            const std::vector<std::string>* excludedEans,
                            std::unique_ptr<ProductList>& list);
// QueryLibraryPage without excluded EANs.
ReturnCode QueryLibraryPageInFolder(int lockerStatus, int type, int sort, int offset, int,
                                    int sideloadedMode, int subscriptionMode,
                                    const std::string& folderId,
                                    std::unique_ptr<ProductList>& list);
// Gives only the EANs, without building a product list. The offset has no effect here.
ReturnCode QueryLibraryEans(int lockerStatus, int type, int sort, int offset, int,
                            int sideloadedMode, int subscriptionMode, const std::string& folderId,
                            const std::vector<std::string>* excludedEans,
                            std::vector<std::string>& eans);
ReturnCode QueryLibraryEansInFolder(int lockerStatus, int type, int sort, int offset, int,
                                    int sideloadedMode, int subscriptionMode,
                                    const std::string& folderId, std::vector<std::string>& eans);
// Counts matching products in a folder. The type comes before the locker status, the reverse of
// the list queries above; both are plain ints, so a swap compiles unnoticed. An empty or unknown
// folder id counts the whole library.
ReturnCode QueryLibraryWhere(int type, int lockerStatus, int sideloadedMode, int subscriptionMode,
                             const std::string& folderId,
                             const std::vector<std::string>* excludedEans, int64_t& count);
ReturnCode CountLibraryProductsInFolder(int type, int lockerStatus, int sideloadedMode,
                                        int subscriptionMode, const std::string& folderId,
                                        int64_t& count);
// Same count without a folder; excludedEans may be null when nothing is to be left out.
ReturnCode QueryLibraryAll(int type, int lockerStatus, int sideloadedMode, int subscriptionMode,
                           const std::vector<std::string>* excludedEans, int64_t& count);
// Same count again with nothing excluded. The two variants below fix further arguments at 2.
ReturnCode CountLibraryProducts(int type, int lockerStatus, int sideloadedMode,
                                int subscriptionMode, int64_t& count);
ReturnCode CountLibraryProductsBySideload(int type, int lockerStatus, int sideloadedMode,
                                          int64_t& count);
ReturnCode CountLibraryProductsOfType(int type, int lockerStatus, int64_t& count);

// Subscription mode is fixed at 2; use GetLibraryProductsFiltered to choose it.
ReturnCode GetLibraryProducts(int lockerStatus, int type, int sort, int offset, int,
                              int sideloadedMode, std::unique_ptr<ProductList>& list);
// Fixes the sideloaded mode at 2 as well, leaving status, type and sort to the caller.
ReturnCode GetLibraryProductsAnySource(int lockerStatus, int type, int sort, int offset, int,
                                       std::unique_ptr<ProductList>& list);
ReturnCode GetLibraryProductsFiltered(int lockerStatus, int type, int sort, int offset, int,
                                      int sideloadedMode, int subscriptionMode,
                                      std::unique_ptr<ProductList>& list);
// The locker status filters only when it is 1, 2 or 3. The unnamed ints are not used.
ReturnCode GetSubscriptionIssues(int lockerStatus, int, int sort,
                                 const std::string& subscriptionEan, int offset, int,
                                 std::unique_ptr<ProductList>& list);
// Field mask: 1 all, 2 titles, 4 contributor sort names, 8 categories, 16 publisher, 32 synopsis.
ReturnCode SearchLibrary(const std::string& text, int fieldMask, int sort, int offset, int,
                         int type, int, int, std::unique_ptr<ProductList>& list);
// Of the plain numbers here, only status, contributor id and sort choose and order the products;
// the offset is merely copied into the answer.
ReturnCode GetContributorProducts(int lockerStatus, int, int64_t contributorId, int sort,
                                  int offset, int, std::unique_ptr<ProductList>& list);
// Returns the contributors as a bare vector, so there is no total or offset in the answer, and the
// offset passed in is not used.
ReturnCode GetLibraryContributorsPage(int lockerStatus, int, int sort, int offset, int,
                                      std::vector<std::unique_ptr<Contributor>>& list);
ReturnCode GetRecentIssuesPage(int offset, int, std::unique_ptr<ProductList>& list);
// Sets count to the number of issues found, also when that is 0.
ReturnCode CountRecentUnreadIssues(int& count);
// 19 state modified (newest first), 11 first contributor's sort name, 4 first title.
void SortProductList(ProductList& list, int sortCode);

// This and the three lookups after it return 1000 even without a match. Test the pointer, not the
// code, and note that any product it held before is released.
ReturnCode FindProductByLockerEanWithMode(const std::string& ean, int subscriptionMode,
                                          std::unique_ptr<Product>& product);
ReturnCode FindProductByLockerEan(const std::string& ean, std::unique_ptr<Product>& product);
ReturnCode FindProductByCoverImage(const std::string& text, std::unique_ptr<Product>& product);
ReturnCode FindLastReadProduct(std::unique_ptr<Product>& product);
// The first int is ignored and the locker status comes second, so a status passed first has no
// effect.
ReturnCode CountLibraryContributors(int, int lockerStatus, int64_t& count);
// Like GetProductBookmarks below, returns 1000 in any case, so an empty list cannot be told from a
// failed lookup.
ReturnCode GetProductAnnotations(const Product* product,
                                 std::vector<std::unique_ptr<TextAnnotation>>& list);
ReturnCode GetProductBookmarks(const Product* product,
                               std::vector<std::unique_ptr<Bookmark>>& list);
// Unlike the two calls above, its return code comes from the tag search itself.
ReturnCode GetAllTags(std::vector<std::unique_ptr<Tag>>& list);

}  // namespace TMClient_1_0
