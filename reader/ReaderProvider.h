// The sink through which a reader tells its page what happens (the script bridge's reader
// provider implements it), and the records that travel with those reports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ReturnCode.h"
#include "reader/Collections.h"
#include "reader/DocExtras.h"
#include "reader/PagePosition.h"
#include "reader/kit/dpdoc.h"

class TMRVU_Reader;

// One click, selection or find report on its way to the page.
struct ClickInfo {
  ClickInfo() = default;
  ClickInfo(TMRVU_Reader* r, dpdoc::Location* s, dpdoc::Location* e, std::string t,
            std::vector<TMRVU_AnnotationItem> n)
      : reader(r),
        start(dp::ref<dpdoc::Location>::share(s)),
        end(dp::ref<dpdoc::Location>::share(e)),
        text(std::move(t)),
        notes(std::move(n)) {}

  TMRVU_Reader* reader = nullptr;
  dp::ref<dpdoc::Location> start;
  dp::ref<dpdoc::Location> end;
  std::string text;
  std::vector<TMRVU_AnnotationItem> notes;
  std::vector<OverlayRect> rects;  // the find range's rectangles in the screen report
};

enum TMRVU_MouseButton : int { kMouseLeft = 0, kMouseRight = 1 };

class TMRVUI_IReaderProvider {
 public:
  virtual ~TMRVUI_IReaderProvider() = default;
  // Gives the provider up; the default deletes it.
  virtual void Release() { delete this; }
  virtual void OnPageInfos(const std::vector<PageInfo>&) {}
  virtual std::string OnDocumentCustomCss(const std::string&) { return ""; }
  virtual std::string OnDocumentCss(const std::string&) { return ""; }
  virtual void OnClick(int /*x*/, int /*y*/, bool /*left*/) {}
  virtual void OnMouseEvent(int /*x*/, int /*y*/, bool /*annotationClick*/, bool /*selectionEnd*/,
                            TMRVU_MouseButton, dpdoc::Location* /*start*/, dpdoc::Location* /*end*/,
                            const std::string& /*text*/, int /*clickCount*/,
                            const std::vector<TMRVU_AnnotationItem>&) {}
  virtual void OnBookmarkUpdate(const TMRVU_BookmarkItem&, int /*action*/) {}
  virtual void OnBookOpen(const ReturnCode&) {}
  virtual void OnBookClose() {}
  virtual void OnAnnotationUpdate(const std::vector<std::string>& /*uids*/, int /*action*/) {}
  virtual void OnNaturalSizeChange(double /*width*/, double /*height*/) {}
  // False vetoes the jump.
  virtual bool OnInternalNavigation(dpdoc::Location*) { return true; }
  // Read aloud: the rectangles of the word being spoken, and the end of the screen's reading.
  virtual void OnBouncingBallUpdate(const std::vector<OverlayRect>& /*rects*/) {}
  virtual void OnScreenEnd() {}
  virtual bool OnScrollUpdate(const PagePosition& /*start*/, const PagePosition& /*end*/,
                              const std::vector<int>& /*tocIndexes*/,
                              const std::vector<TMRVU_AnnotationItem>& /*notes*/,
                              const std::vector<TMRVU_BookmarkItem>& /*bookmarks*/,
                              const ClickInfo& /*findRange*/, const std::string& /*guideType*/) {
    return false;
  }
};

// Makes the provider of a book window's reader (null for a reader without a name). The script
// bridge installs it; without one no reader gets a provider.
using TMRVU_ReaderProviderFactory = std::function<TMRVUI_IReaderProvider*(TMRVU_Reader&)>;
void TMRVU_SetReaderProviderFactory(TMRVU_ReaderProviderFactory factory);
TMRVUI_IReaderProvider* TMRVU_CreateReaderProvider(TMRVU_Reader& reader);
