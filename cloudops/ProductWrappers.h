// The product wrappers: store details, purchase, side-loaded content and deletion, the fixed
// library queries, the book state the page shows and archiving. The queries and the book state
// only read the local store and write no failure record.
// The cloud calls run on the caller's thread, report a failure once (log line and analytics
// record on "GLUE") and hand the operation's code back unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cloudops/Product.h"
#include "cloudops/Products.h"
#include "cloudops/UniqueObject.h"
#include "foundation/ReturnCode.h"
#include "store/SqlBuilder.h"

// Page-event name -> EANs.
using ProductEventMap = std::map<std::string, std::set<std::string>>;

ReturnCode TMRVCL_FetchProductDetails(const std::string& ean, TMClient::StoreProduct& out);
ReturnCode TMRVCL_PurchaseProduct(const std::string& ean, const std::string& receiptId);
ReturnCode TMRVCL_AddSideLoadedContent(const std::string& path, int64_t dateAdded,
                                       std::string& ean);
ReturnCode TMRVCL_DeleteProduct(const std::string& ean);
ReturnCode TMRVCL_DeleteLocalProduct(const std::string& ean);

// --- library queries ---------------------------------------------------------------------------

// Library books not deleted and not pending lend offers.
int32_t TMRVCL_FetchAllProducts(std::vector<std::string>& eans);
// The same books in the given order (a field of the item state or of a class linked to it).
int32_t TMRVCL_FetchAllProducts(const TMClient::SortCriteria& order,
                                std::vector<std::string>& eans);
int32_t TMRVCL_GetLendOffers(std::vector<std::string>& eans);
// Side-loaded books not deleted.
int32_t TMRVCL_FetchPurchasedProducts(std::vector<std::string>& eans);
// The library item (not deleted, not a subscription) that owns an image of exactly this url;
// false leaves ean as it was.
bool TMRVCL_GetSubscriptionProducts(const std::string& imageUrl, std::string& ean);
bool TMRVCL_FindLibraryItemByImageUrl(const std::string& imageUrl, std::string& ean);
// Annotations that are not page notes (their link's name lacks "startPagePos").
int32_t GetPageNoteAnnotationCriteria(std::vector<TMClient::Annotation>& out);
bool TMRVCL_IsProductInLibrary(const std::string& ean, std::string& outEan);

// --- book state for the page -------------------------------------------------------------------

bool TMRVCL_AssetFileExists(const TMClient::Product& product);
// 0 none, 1 borrowed, 2 rental, 3 free-trial rental.
int32_t TMRVCL_GetRentalKind(const TMClient::Product& product);
int64_t TMRVCL_GetRentalExpirationDate(const TMClient::Product& product);
// 0 not lendable, 1 lendable, 2 lent or offered, 3 borrowed, 4 returned.
int32_t TMRVCL_GetLendState(const TMClient::Product& product);
ReturnCode TMRVCL_ArchiveProducts(const std::vector<std::string>& eans, ProductEventMap& events);
ReturnCode TMRVCL_UnArchiveProducts(const std::vector<std::string>& eans, ProductEventMap& events);
// Clears the product's "AssetPath" and deletes its book file with the derived files.
bool TMRVU_DeleteProductContent(const TMClient::Product& product);
