// The user's annotations and the library as the searches read them: the local store's
// annotation records with their link records, and the store's library items.
#pragma once

#include "search/LibrarySearch.h"

class StoreAnnotationSource : public LibrarySearch::AnnotationSource {
 public:
  // Deleted annotations are left out.
  std::vector<LibrarySearch::StoredAnnotation> AllAnnotations() override;
  bool IsProductInLibrary(const std::string& ean) override;
  std::vector<LibrarySearch::StoredAnnotation> AnnotationsOf(const std::string& ean) override;
  // The library's books of the list in the store's order, without the books only offered on
  // loan (a single book: when it is in the library).
  std::vector<std::string> SearchableProducts(const std::vector<std::string>& eans,
                                              const std::function<bool()>& stopped) override;
};
