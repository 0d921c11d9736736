/*
 * Reads annotations from the local store and hands them to the library search as plain structs.
 * AllAnnotations is the base: it loads the records, drops deleted ones and converts the rest, and
 * AnnotationsOf filters its result. The library questions go straight to the library helpers.
 */
#include "scriptservices/StoreAnnotationSource.h"

#include "cloudops/UniqueObject.h"
#include "cloudops/ProductWrappers.h"
#include "library/LibraryProducts.h"
#include "reader/DocExtras.h"
#include "store/FieldAccessors.h"

namespace {

LibrarySearch::StoredAnnotation FromRecord(const TMClient::Annotation& record) {
  LibrarySearch::StoredAnnotation a;
  a.uid = record.GetUid();
  a.ean = GetAnnotationEan(record);
  a.note = GetAnnotationNote(record);
  a.style = GetAnnotationStyle(record);
  a.tags = GetAnnotationTags(record);
  TMClient::Link link = record.link();
  a.linkUrl = GetRecordUrl(link);
  if (a.linkUrl == "[none]") a.linkUrl.clear();  // the stored stand-in for no link
  // The link's name holds the page range and the link's title and description.
  const std::string name = GetAnnotationName(link);
  TitleDescription_FromText(name, a.linkTitle, a.linkDescription);
  // Page -1 with zero sub-positions is what the annotation keeps for an end that the parse leaves
  // untouched.
  PositionKey start{-1.0, 0, 0}, end{-1.0, 0, 0};
  PageRange_FromText(name, start, end, a.pageName, a.chapterName);
  a.start = {start.p, static_cast<int64_t>(start.sp1), static_cast<int64_t>(start.sp2)};
  a.end = {end.p, static_cast<int64_t>(end.sp1), static_cast<int64_t>(end.sp2)};
  return a;
}

}  // namespace

std::vector<LibrarySearch::StoredAnnotation> StoreAnnotationSource::AllAnnotations() {
  std::vector<TMClient::Annotation> records;
  std::vector<LibrarySearch::StoredAnnotation> out;
  // A failed read gives an empty list, which the caller can't tell from a store without
  // annotations.
  if (!TMClient::Annotation::GetAllAnnotations(records).IsCode(kReturnCode_OK)) return out;
  for (const auto& record : records) {
    if (record.GetField("tm_deleted").getInt() == 1) continue;
    out.push_back(FromRecord(record));
  }
  return out;
}

bool StoreAnnotationSource::IsProductInLibrary(const std::string& ean) {
  std::string found;
  // An empty EAN is answered here without asking the library.
  return !ean.empty() && TMRVCL_IsProductInLibrary(ean, found);
}

std::vector<std::string> StoreAnnotationSource::SearchableProducts(
    const std::vector<std::string>& eans, const std::function<bool()>& stopped) {
  std::vector<std::string> out;
  // The stop test runs once, before the selection; stopped is not asked again after that.
  if (stopped()) return out;
  TMRVU_SelectSearchableProducts(eans, out, nullptr);
  return out;
}

std::vector<LibrarySearch::StoredAnnotation> StoreAnnotationSource::AnnotationsOf(
    const std::string& ean) {
  std::vector<LibrarySearch::StoredAnnotation> out;
  // Each call reads and converts the whole store, so the cost does not shrink with the number of
  // matches.
  for (auto& a : AllAnnotations())
    if (a.ean == ean) out.push_back(std::move(a));
  return out;
}
