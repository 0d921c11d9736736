// The page's side of a reader: makes its "Reader" object, announces it, and turns every report
// of the reader into a page event named after the reader. UI thread only.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <memory>
#include <string>

#include "reader/ReaderProvider.h"
#include "scriptbridge/JSReader.h"
#include "scriptbridge/JSValueVariant.h"

class ReaderProvider : public TMRVUI_IReaderProvider {
 public:
  // Null without a reader or for a reader without a name.
  static ReaderProvider* Create(TMRVU_Reader* reader);
  ReaderProvider(const std::string& name, TMRVU_Reader* reader);
  ~ReaderProvider() override;

  std::string GetEventName(const std::string& base) const { return prefix_ + base; }

  void Release() override;
  void OnPageInfos(const std::vector<PageInfo>& infos) override;
  std::string OnDocumentCustomCss(const std::string& text) override;
  std::string OnDocumentCss(const std::string& text) override;
  void OnClick(int x, int y, bool left) override;
  void OnMouseEvent(int x, int y, bool annotationClick, bool selectionEnd, TMRVU_MouseButton button,
                    dpdoc::Location* start, dpdoc::Location* end, const std::string& text,
                    int clickCount, const std::vector<TMRVU_AnnotationItem>& notes) override;
  void OnBookmarkUpdate(const TMRVU_BookmarkItem& item, int action) override;
  void OnBookOpen(const ReturnCode& result) override;
  void OnBouncingBallUpdate(const std::vector<OverlayRect>& boxes) override;
  void OnBookClose() override;
  void OnAnnotationUpdate(const std::vector<std::string>& uids, int action) override;
  void OnNaturalSizeChange(double width, double height) override;
  bool OnInternalNavigation(dpdoc::Location* location) override;
  void OnScreenEnd() override;
  bool OnScrollUpdate(const PagePosition& start, const PagePosition& end,
                      const std::vector<int>& tocIndexes,
                      const std::vector<TMRVU_AnnotationItem>& notes,
                      const std::vector<TMRVU_BookmarkItem>& bookmarks, const ClickInfo& range,
                      const std::string& guideType) override;

  // The reader object of the current page context (made again after the page reloaded); null
  // without a context.
  JSObjectRef ReaderObject();

 private:
  // The current page context, with the reader object made for it; false without one.
  bool Follow();
  std::string Fire(const std::string& base, const JSValueVariantList& arguments);
  void Drop();

  std::string prefix_;
  TMRVU_Reader* reader_;
  std::shared_ptr<JSReaderSlot> slot_;
  JSGlobalContextRef context_ = nullptr;  // retained while the object is kept
  JSObjectRef object_ = nullptr;          // protected while kept
  std::vector<PageInfo> pageInfos_;
};

// Makes every named book-window reader's provider a ReaderProvider.
void JSInstallReaderProviderFactory();
