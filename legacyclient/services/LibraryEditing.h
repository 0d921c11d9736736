// The legacy library's operations that change the local library. A change that must reach the
// service is queued in the same unit of work, and a failed write undoes the whole change.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "legacyclient/services/ReturnCodes.h"
#include "legacyclient/store/Annotation.h"
#include "legacyclient/store/Folder.h"
#include "legacyclient/store/Product.h"
#include "legacyclient/store/ProductState.h"

namespace TMClient_1_0 {

// Overwrites the annotation's product EAN with the product's locker EAN, so the caller's object
// changes too.
ReturnCode AddAnnotation(const Product* product, TextAnnotation& annotation);
ReturnCode UpdateAnnotation(TextAnnotation& annotation);
ReturnCode DeleteAnnotation(TextAnnotation& annotation);
ReturnCode RemoveAnnotationsByAuthor(const Product* product, const std::string& author);
ReturnCode AddBookmark(const Product* product, Bookmark& bookmark);
ReturnCode UpdateBookmark(Bookmark& bookmark);
ReturnCode DeleteBookmark(Bookmark& bookmark);
// Needs non-empty details, else 1007. The folder receives a new folder id.
ReturnCode CreateFolder(Folder& folder);
// A null folder is accepted and gives 1000, while DeleteFolder answers 1007 for it.
ReturnCode UpdateFolder(Folder* folder);
// Removes the folders below it as well; an unknown folder id gives 1005.
ReturnCode DeleteFolder(const Folder* folder);
// A null parent asks for the folders whose parent id is empty.
ReturnCode GetChildFolders(const Folder* parent, std::vector<std::unique_ptr<Folder>>& folders);
ReturnCode GetChildFoldersById(const std::string& parentId,
                               std::vector<std::unique_ptr<Folder>>& folders);
ReturnCode GetFolder(const std::string& folderId, Folder& folder);
ReturnCode AddProductToFolderById(const std::string& folderId, const Product* product);
ReturnCode AddProductToFolder(const Folder& folder, const Product* product);
ReturnCode RemoveProductFromFolderById(const std::string& folderId, const Product* product);
ReturnCode RemoveProductFromFolder(const Folder& folder, const Product* product);
// With queue false the state is written locally and nothing is sent later.
ReturnCode SaveProductState(ProductState& state, bool queue);
inline ReturnCode SaveProductStateAndQueue(ProductState& state) {
  return SaveProductState(state, true);
}
// Needs a registered device (1004) and a product that is not sideloaded (1007).
ReturnCode ArchiveProduct(Product* product);
ReturnCode AddSideloadedProduct(Product* product, ProductState* state);
// The four vectors run in parallel: index i describes one product in each. Sizes that differ give
// 1007 before anything is written.
ReturnCode ImportSideloadedProducts(std::vector<Product*> products,
                                    std::vector<ProductState*> states,
                                    std::vector<std::vector<Bookmark*>> bookmarks,
                                    std::vector<std::vector<TextAnnotation*>> annotations);
ReturnCode RemoveSideloadedProduct(Product* product);
ReturnCode ClearLocalFilename(Product& product);
// For changes the service need not hear about: the record is updated in a unit, but no queue entry
// is made.
ReturnCode UpdateRecordWithoutSync(ActiveRecord& record);
ReturnCode ImportProductListXml(const std::string& answer);
ReturnCode DeleteAllLocalData(bool keepSideloaded);

}  // namespace TMClient_1_0
