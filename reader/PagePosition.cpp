/*
 * Converts a place in a book between its numeric key, its kit location text and a live kit
 * location. The Ensure functions fill in whichever half is missing and write it into the caller's
 * object, so later calls need no lookup. Where a lookup is needed, the caller's document is used
 * or, failing that, the one open in the first reader of the position's EAN. Comparison works on
 * the numeric keys and falls back to text when a place cannot be resolved.
 */
#include "reader/PagePosition.h"

#include <cmath>
#include <vector>

#include "port/Locks.h"
#include "reader/Document.h"
#include "reader/DocumentManager.h"

namespace {

using KitLock = TMUtil::MutexLock;

// The given document, or that of the first reader of the position's book.
TMRVU_Document* ResolvingDocument(const PagePosition& position, TMRVU_Document* document) {
  if (document) return document;
  if (position.ean.empty()) return nullptr;
  std::vector<TMRVU_ManagedReader*> readers;
  TMRVU_DocumentManager::GetReadersOfKey(readers, position.ean);
  if (readers.empty()) return nullptr;
  TMRVU_Document* open = readers.front()->GetOpenDocument();
  return open && open->IsOpen() ? open : nullptr;
}

}  // namespace

int32_t TMRVU_PageNumberOfLocation(dpdoc::Location* location) {
  if (!location) return 0;
  KitLock lock(TMRVU_ReaderKitLock);
  return static_cast<int32_t>(location->getExactPosition().position) + 1;
}

PositionKey PositionKeyOfLocation(dpdoc::Location* location) {
  if (!location) return {-1.0, 0, 0};
  KitLock lock(TMRVU_ReaderKitLock);
  dpdoc::ExactPosition exact = location->getExactPosition();
  return {exact.position, static_cast<uint64_t>(exact.sub1), static_cast<uint64_t>(exact.sub2)};
}

// Without a document or a location the result is page position 0.0 with empty texts, which
// PagePosition_IsNumericSet counts as set; it is not the -1.0 that marks an unset place.
PagePosition PagePosition_FromLocation(TMRVU_Document* document, dpdoc::Location* location) {
  PagePosition out({0.0, 0, 0}, "", "");
  if (!document || !location) return out;
  out.position = PositionKeyOfLocation(location);
  out.ean = document->GetEan();
  KitLock lock(TMRVU_ReaderKitLock);
  out.location = location->getBookmark().str();
  return out;
}

// Only the texts are emptied; the numeric key keeps its value.
void PagePosition_destroy(PagePosition& position) {
  position.ean.clear();
  position.location.clear();
}

bool PagePosition_IsNumericSet(const PagePosition& position) {
  return !(position.position.p == -1.0 && position.position.sp1 == 0 && position.position.sp2 == 0);
}

bool PagePosition_CanResolve(const PagePosition& position, TMRVU_Document* document) {
  return ResolvingDocument(position, document) != nullptr;
}

bool PagePosition_EnsureNumeric(TMRVU_Document* document, PagePosition& position) {
  // A place that already has its number needs no document, so this succeeds even when no reader
  // has the book open.
  if (PagePosition_IsNumericSet(position)) return true;
  if (position.location.empty()) return false;
  TMRVU_Document* doc = ResolvingDocument(position, document);
  if (!doc) return false;
  dp::ref<dpdoc::Location> location = doc->GetLocationFromString(position.location);
  if (!location) return false;
  position.position = PositionKeyOfLocation(location.get());
  return true;
}

bool PagePosition_EnsureLocationText(TMRVU_Document* document, PagePosition& position) {
  if (!position.location.empty()) return true;
  if (!PagePosition_IsNumericSet(position)) return false;
  TMRVU_Document* doc = ResolvingDocument(position, document);
  if (!doc || !doc->GetKitDocument()) return false;
  // Only p takes part in the lookup, so the text names the place the document gives for that page
  // position, without the sub-positions.
  dp::ref<dpdoc::Location> location = doc->GetLocationForPosition(position.position.p);
  if (!location) return false;
  KitLock lock(TMRVU_ReaderKitLock);
  position.location = location->getBookmark().str();
  return !position.location.empty();
}

dp::ref<dpdoc::Location> PagePosition_GetKitLocation(const PagePosition& position,
                                                     TMRVU_Document* document) {
  TMRVU_Document* doc = ResolvingDocument(position, document);
  if (!doc || !doc->GetKitDocument()) return {};
  // The text is preferred to the number when both are known. Below this line there is no text, so
  // only a place with its number set can still give a location.
  if (!position.location.empty()) return doc->GetLocationFromString(position.location);
  PagePosition copy = position;
  if (!PagePosition_EnsureNumeric(doc, copy)) return {};
  return doc->GetLocationForPosition(copy.position.p);
}

int PagePosition_GetNumericPosition(const PagePosition& position) {
  // The fraction is dropped, so 12.7 gives page index 12.
  if (PagePosition_IsNumericSet(position)) return static_cast<int>(std::trunc(position.position.p));
  TMRVU_Document* doc = ResolvingDocument(position, nullptr);
  if (!doc || position.location.empty()) return -1;
  dp::ref<dpdoc::Location> location = doc->GetLocationFromString(position.location);
  if (!location) return -1;
  KitLock lock(TMRVU_ReaderKitLock);
  return static_cast<int>(std::trunc(location->getPositionValue()));
}

int PagePosition_Compare(PagePosition& a, PagePosition& b) {
  // Both arguments may be changed here: a number found from the text stays in the caller's object,
  // which spares repeated lookups during a sort.
  bool numericA = PagePosition_EnsureNumeric(nullptr, a);
  bool numericB = PagePosition_EnsureNumeric(nullptr, b);
  if (numericA && numericB) return -ComparePositionKeys(a.position, b.position);
  // Resolvable positions come first; two that cannot be placed order by their texts, so the
  // order is total and a sort over such positions stays well defined.
  if (numericA != numericB) return numericA ? -1 : 1;
  TMRVU_Document* doc = ResolvingDocument(a, nullptr);
  if (doc && !a.location.empty() && !b.location.empty()) {
    dp::ref<dpdoc::Location> la = doc->GetLocationFromString(a.location);
    dp::ref<dpdoc::Location> lb = doc->GetLocationFromString(b.location);
    if (la && lb) {
      KitLock lock(TMRVU_ReaderKitLock);
      int c = la->compare(lb.get());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
  }
  int c = a.location.compare(b.location);
  if (c == 0) c = a.ean.compare(b.ean);
  // std::string::compare promises only a sign, so the result is brought to -1, 0 or 1.
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

double PagePosition_Difference(const PositionKey& a, const PositionKey& b) {
  // The sub-positions are unsigned, so the difference wraps and the cast restores its sign: from
  // sp1 5 to sp1 3 it wraps to 2^64 - 2, which reads as -2.
  return (b.p - a.p) + static_cast<double>(static_cast<int64_t>(b.sp1 - a.sp1)) / 1e20 +
         static_cast<double>(static_cast<int64_t>(b.sp2 - a.sp2)) / 1e37;
}
