// The user's annotations and the library as the searches read them: the local store's
// annotation records with their link records, and the store's library items.
#pragma once

#include "scriptservices/LibrarySearch.h"

class StoreAnnotationSource : public LibrarySearch::AnnotationSource {
 public:
  // Deleted annotations are left out.
  std::vector<LibrarySearch::StoredAnnotation> AllAnnotations() override;
  bool IsProductInLibrary(const std::string& ean) override;
  std::vector<LibrarySearch::StoredAnnotation> AnnotationsOf(const std::string& ean) override;
};
