/*
 * Deletes a library product together with its files, filters contributors, counts tags and picks
 * the products a search may read. The functions keep no state between calls; they work on the
 * store or on containers the caller passes in. Deleting has a fixed order: read the record, delete
 * it, and touch the files only when that succeeded.
 */
#include "library/LibraryProducts.h"

#include <set>

#include "cloudops/Products.h"
#include "cloudops/ProductWrappers.h"
#include "foundation/OSSystem.h"
#include "foundation/StringHelpers.h"
#include "platform/AppDataLayout.h"
#include "platform/Platform.h"
#include "store/FieldAccessors.h"

namespace {

// The book file goes only when the program owns it (inside the library folders); a file
// registered where the user keeps it, or the user guide, stays. The derived files are ours.
void DeleteFilesOf(const std::string& path, const std::string& ean) {
  const bool ownFile = TMClient::Products::IsInLibraryFolders(path);
  TMRVU_DeleteProductFiles(ownFile ? path : std::string(), ean, false);
}

}  // namespace

ReturnCode TMRVU_DeleteProduct(const std::string& ean) {
  TMClient::Product product(ean);
  // Both values are read before the deletion, while the record can still supply them. The flag
  // chooses between the two delete calls.
  const bool sideloaded = product.GetProperty("tm_sideloaded").getBool();
  const std::string path = product.GetProperty("AssetPath").getString();
  // The record goes first: a book that stays in the library keeps its files.
  ReturnCode rc = sideloaded ? TMRVCL_DeleteProduct(ean) : TMRVCL_DeleteLocalProduct(ean);
  if (!rc.IsError()) DeleteFilesOf(path, ean);
  return rc;
}

void TMRVU_GetAuthorsList(std::vector<TMClient::UniqueObject>& contributors) {
  std::vector<TMClient::UniqueObject> kept;
  for (const TMClient::UniqueObject& c : contributors) {
    const std::string role = TMClient::GetContributorRole(c);
    if (role.empty() || StringEqualsNoCase(role, "author")) kept.push_back(c);
  }
  contributors.swap(kept);
}

ReturnCode TMRVU_SetProductAuthors(const TMClient::Product& product,
                                   const std::vector<TMClient::UniqueObject>& authors) {
  std::vector<TMClient::UniqueObject> list;
  GetProductContributorRecords(product, list);
  TMRVU_GetAuthorsList(list);
  GetProductSideloadedContributors(product, list);
  return GetProductContributors(product, authors);
}

// Adds to what the map already holds, so several batches can be summed. Annotations tagged "a,b"
// and "b" give a = 1 and b = 2; empty pieces are not counted.
void TMRVU_CountTags(const std::vector<TMClient::Annotation>& annotations,
                     std::map<std::string, int32_t>& counts) {
  for (const TMClient::Annotation& a : annotations) {
    std::vector<std::string> pieces;
    SplitText(GetAnnotationTags(a), pieces, ",");
    for (const std::string& piece : pieces) {
      if (!piece.empty()) ++counts[piece];
    }
  }
}

void TMRVU_SelectSearchableProducts(const std::vector<std::string>& eans,
                                    std::vector<std::string>& output,
                                    const std::atomic<bool>* stop) {
  // A single EAN is looked up directly instead of walking the whole library, and the stop flag is
  // not consulted.
  if (eans.size() == 1) {
    std::string found;
    if (TMRVCL_IsProductInLibrary(eans.front(), found)) output.push_back(eans.front());
    return;
  }
  const std::set<std::string> wanted(eans.begin(), eans.end());
  std::vector<std::string> products;
  TMRVCL_FetchAllProducts(products);
  for (const std::string& ean : products) {
    // Stopping keeps the matches found so far. The flag may be null, and the output is appended to
    // without being cleared first.
    if (stop && stop->load()) break;
    if (wanted.count(ean)) output.push_back(ean);
  }
}
