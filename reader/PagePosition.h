// Places in a book independent of any renderer: the numeric position, the book's EAN and the
// kit's location text; table-of-contents entries, which carry the same numeric position.
#pragma once

#include <cstdint>
#include <string>

#include "reader/kit/dpdoc.h"
#include "store/FieldAccessors.h"

class TMRVU_Document;

struct PagePosition {
  // Unset: p -1.0 with zero sub-positions.
  PagePosition() : position{-1.0, 0, 0} {}
  PagePosition(const PositionKey& key, std::string eanText, std::string locationText)
      : position(key), ean(std::move(eanText)), location(std::move(locationText)) {}
  // Any part of the place is known.
  bool IsSet() const {
    return position.p != -1.0 || position.sp1 != 0 || position.sp2 != 0 || !location.empty();
  }

  PositionKey position;
  std::string ean;
  std::string location;
};

struct TocItem {
  TocItem() = default;
  TocItem(int32_t itemLevel, const PositionKey& key, std::string itemTitle,
          std::string itemLocation, int32_t itemIndex)
      : level(itemLevel),
        position(key),
        title(std::move(itemTitle)),
        location(std::move(itemLocation)),
        index(itemIndex) {}

  int32_t level = 0;
  PositionKey position{0.0, 0, 0};
  std::string title;
  std::string location;
  int32_t index = 0;
};

// The 1-based page of a kit location (the whole part of its page position, plus one); 0 for none.
int32_t TMRVU_PageNumberOfLocation(dpdoc::Location* location);

// The numeric position of a kit location: page position, unit and offset.
PositionKey PositionKeyOfLocation(dpdoc::Location* location);

PagePosition PagePosition_FromLocation(TMRVU_Document* document, dpdoc::Location* location);
void PagePosition_destroy(PagePosition& position);
bool PagePosition_IsNumericSet(const PagePosition& position);
bool PagePosition_CanResolve(const PagePosition& position, TMRVU_Document* document);
bool PagePosition_EnsureNumeric(TMRVU_Document* document, PagePosition& position);
bool PagePosition_EnsureLocationText(TMRVU_Document* document, PagePosition& position);
dp::ref<dpdoc::Location> PagePosition_GetKitLocation(const PagePosition& position,
                                                     TMRVU_Document* document);
// The integer page index (0-based); -1 when no page can be found.
int PagePosition_GetNumericPosition(const PagePosition& position);
// -1 when a lies before b, 1 after, 0 at the same place. Positions that resolve order before
// those that do not; two that do not resolve order by their location texts, so the answer is a
// total order that sorting can rely on.
int PagePosition_Compare(PagePosition& a, PagePosition& b);

// (b - a) in pages: (b.p - a.p) + (b.sp1 - a.sp1) / 1e20 + (b.sp2 - a.sp2) / 1e37.
double PagePosition_Difference(const PositionKey& a, const PositionKey& b);
