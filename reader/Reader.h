// One view on one book: the kit renderer over a document, its drawing target, the view geometry
// and screen cache, mouse input and selection, highlights, find, annotations and bookmarks on
// screen, and the reading position.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "foundation/ReturnCode.h"
#include "platform/PlatformProvider.h"
#include "platform/Speech.h"
#include "reader/kithost/Surface.h"
#include "port/Clock.h"
#include "reader/Collections.h"
#include "reader/DocumentManager.h"
#include "reader/OverlayRect.h"
#include "reader/PagePosition.h"
#include "reader/ReaderProvider.h"
#include "reader/SurfaceProxy.h"
#include "reader/kit/dpdoc.h"

class TMRVU_Reader;

// The find state: search text and options, find-all mode, and the current match (or the last
// range highlighted by AddHighlight).
struct KitRange {
  bool isFresh = true;
  std::string text;
  bool startOnCurrentPage = false, caseSensitive = false, wholeWord = false;
  bool findAllMode = false;
  dp::ref<dpdoc::Location> start;
  dp::ref<dpdoc::Location> end;
};
void KitRange_Clear(KitRange& range);

// One incremental hit search over the current screen. Bookmark texts, not locations, so that a
// re-layout between steps does no harm.
class ReaderSearchState {
 public:
  ReaderSearchState(TMRVU_Reader* reader, std::string startText, std::string endText,
                    std::string pattern, int flags);
  void Stop();
  bool IsRunning() const { return running_ && reader_; }
  bool IsStopped() const { return stopped_; }
  // One timer tick: false ends the timer.
  bool TimerTick();
  bool Step();

 private:
  TMRVU_Reader* reader_;
  std::string startText_, endText_, currentText_;
  std::string pattern_;
  int flags_;
  bool running_ = true, stopped_ = false;
};

// Mouse timing; the double-click time and the drag distance are settings.
struct TMRVU_MouseSettings {
  int64_t doubleClickMs = 500;  // Load() takes the desktop's
  int dragDistance = 4;         // a move this far starts a drag; presses closer count as one place
  static TMRVU_MouseSettings Load();
};

// A cursor: a desktop cursor name or an image.
struct TMRVU_Cursor {
  std::string name;
  std::shared_ptr<TMRVP_CursorImage> image;
  bool empty() const { return name.empty() && !image; }
};

// The kit mouse event handed to the renderer.
class TMRVU_ReaderMouseEvent : public dpdoc::MouseEvent {
 public:
  TMRVU_ReaderMouseEvent(int type, int modifiers, int x, int y)
      : type_(type), modifiers_(modifiers), x_(x), y_(y) {}
  void* queryOptionalInterface(const char*) override { return nullptr; }
  int getEventType() override { return type_; }
  void setHandled() override { handled_ = true; }
  int getButton() override { return 0; }
  int getModifiers() override { return modifiers_; }
  int getX() override { return x_; }
  int getY() override { return y_; }
  bool handled() const { return handled_; }

 private:
  bool handled_ = false;
  int type_, modifiers_, x_, y_;
};

// The chunk being read aloud: the units one after the other, and for each unit the byte offset
// in text where it starts with the book location where it starts.
struct SpeechText {
  std::string text;
  std::map<int, dp::ref<dpdoc::Location>> offsets;
  void Clear();
  bool IsEmpty() const { return text.empty(); }
  // Nothing but space, tab, carriage return and line feed, or nothing at all.
  bool IsBlank() const;
  void Append(const std::string& unit, dpdoc::Location* location);
};

class TMRVU_Reader : public dpdoc::RendererClient,
                     public TMRVU_ManagedReader,
                     public TMRVP_SpeechOwner {
 public:
  using TimerCallback = std::function<bool()>;

  TMRVU_Reader(TMRVU_ISurfaceProxy* surfaceProxy, std::string readerId, std::string productEan,
               bool isPrimary, std::string documentPassword, bool isAuxiliary);
  ~TMRVU_Reader() override;
  TMRVU_Reader(const TMRVU_Reader&) = delete;
  TMRVU_Reader& operator=(const TMRVU_Reader&) = delete;

  // --- Kit callbacks ---
  int queryInterfaceId() override { return 39; }
  void* queryOptionalInterface(const char*) override { return nullptr; }
  int queryInterfaceVersion() override { return 1; }
  double screenDotsPerInch() override { return unitsPerInch_; }
  void repaintArea(int xMin, int yMin, int xMax, int yMax) override;
  void openLink(const dp::String& url, const dp::String& target) override;
  bool confirmInternalJump(const dp::String& location) override;
  void showCursorInfo(const dpdoc::CursorInfo& info) override;
  void documentSizeChanged() override;
  virtual bool InvalidateOverlays(bool full);

  // --- TMRVU_ManagedReader ---
  std::string GetReaderId() const override { return readerId_; }
  bool IsPrimary() const override { return isPrimary_; }
  void SetPrimary(bool primary) override { isPrimary_ = primary; }
  TMRVU_Document* GetOpenDocument() override { return document_; }
  bool HasRenderer() const override { return static_cast<bool>(renderer_); }
  std::string GetDocumentCustomCss(const std::string& argument) override;
  std::string GetDocumentCss(const std::string& argument) override;
  void SaveReadingPosition() override;
  void RefreshAfterDocumentChange() override;
  void OnNoteAdded(const TMRVU_AnnotationItem& item) override;
  void OnAnnotationUpdated(const TMRVU_AnnotationItem& item, int extra) override;
  void OnAnnotationRemoved(const TMRVU_AnnotationItem& item) override;
  void OnBookmarkAdded(const TMRVU_BookmarkItem& item) override;
  void OnBookmarkRemoved(const TMRVU_BookmarkItem& item) override;

  // --- Object ---
  bool IsReflowable() const;
  const std::string& GetBookIdRef() const { return readerId_; }
  void SetPrimaryFlag(bool primary) { isPrimary_ = primary; }
  TMRVU_Document* GetDocument() const { return document_; }
  dpdoc::Renderer* GetRenderer() const { return renderer_.get(); }
  TMRVUI_IReaderProvider* GetReaderProvider() const { return readerProvider_.get(); }
  // Timers run on the UI thread through the platform provider; 0 when none could start.
  TMRVP_TimerHandle ScheduleTimer(int64_t delayMs, TimerCallback callback, bool repeat);
  void CancelTimer(TMRVP_TimerHandle& handle);
  static void TimerTick(void* record);
  // The clock of double clicks; null restores the system clock.
  void SetClock(lumo::Clock* clock) { clock_ = clock ? clock : &lumo::SystemClock(); }
  void SetMouseSettings(const TMRVU_MouseSettings& settings) { mouse_ = settings; }

  // --- Opening and closing ---
  ReturnCode OpenForBookWindow();
  ReturnCode OpenSharedDocument(const std::string& styleSheet);
  ReturnCode OpenDocument(const std::string& path, bool attach);
  // Takes a book file's loaded document as this reader's own and attaches it, as
  // OpenDocument(path, true) does after its load.
  ReturnCode OpenLoadedDocument(std::unique_ptr<TMRVU_Document> document);
  void AttachDocument();
  bool IsDocumentOpen() const;
  void Close();
  void Reload();
  void ResetSpeechState();

  // --- Read aloud ---
  void StartSpeakingCurrentPage();
  void StartSpeakingSelection();
  void StartSpeakingFromLocation(const PagePosition& position);
  void StartSpeaking(dpdoc::Location* start, dpdoc::Location* end, bool pageMode);
  void StopSpeaking();
  void PauseSpeaking();
  void ContinueSpeaking();
  void SkipSpeakingForward(int count);
  void SkipSpeakingBackward(int count);
  // Made on first use; null when the platform cannot make one.
  TMRVP_Voice* GetVoice();
  // The next chunk to speak (count 0: the current one again); empty when there is none.
  std::string SpeakNextChunk(int count);
  static bool IsSentenceEnd(const std::string& unit);
  bool IsSpeaking() const { return speaking_; }
  // The voice's side, on the UI thread.
  void SpeakNextChunk(std::string& text, bool forward) override;
  void OnSpeechWordBoundary(uint32_t offset, uint32_t length) override;

  // --- Navigation and reading position ---
  int GetPageIndex();
  int GetPageCount();
  std::string GetCurrentPageName();
  dp::ref<dpdoc::Location> GetCurrentLocation();
  void GetCurrentScreenLocations(dp::ref<dpdoc::Location>& start, dp::ref<dpdoc::Location>& end);
  dp::ref<dpdoc::Location> GetNearestLocation(double x, double y);
  void GetScreenTocIndexes(std::vector<int>& out);
  int GetChapterIndex();
  std::vector<TocItem> GetToc();
  int SetChapterIndex(unsigned index);
  void NavigateToPage(int index);
  void NavigateToLocation(const PagePosition& position);
  void NavigateToKitLocation(dpdoc::Location* location);
  void NavigateToStartOrEnd(bool toStart);
  void AdvancePage(int count);
  std::string GetTitle();
  std::string GetAuthor();
  std::string GetDocumentKey() const { return productEan_; }
  void RestoreReadingPosition();
  bool IsPositionRestored() const { return positionRestored_; }

  // --- Mouse ---
  void HandleMouseDown(int x, int y, int modifiers);
  void HandleMouseMove(int x, int y, const TMRVP_Rect& viewRect, int modifiers, bool buttonHeld);
  void HandleMouseUp(int x, int y, int clientX, int clientY, const TMRVP_Rect& viewRect,
                     int modifiers);
  void HandleRightButtonDown(int, int, int, int, const TMRVP_Rect&) {}
  void HandleRightButtonUp(int x, int y, int clientX, int clientY, const TMRVP_Rect& viewRect);
  bool IsNoteClicked(unsigned long x, unsigned long y, std::vector<int>& indexes,
                     dp::ref<dpdoc::Location>* start = nullptr,
                     dp::ref<dpdoc::Location>* end = nullptr);
  void ShowCursorKind(int kind);
  void LoadCursorTable();
  // The cursor last shown, and a sink the window installs to show it.
  const TMRVU_Cursor& GetShownCursor() const { return shownCursor_; }
  void SetCursorSink(std::function<void(const TMRVU_Cursor&)> sink) {
    cursorSink_ = std::move(sink);
  }
  int GetClickCount() const { return clickCount_; }
  bool IsSelecting() const { return selecting_; }
  bool HasPendingClick() const { return clickTimer_ != nullptr; }

  // --- View and painting ---
  double SetFontSize(double size);
  double GetFontSize() const { return fontSize_; }
  int SetPageMargin(int margin);
  int GetPageMargin() const { return pageMargin_; }
  bool Rotate(int quarterTurns);
  int GetRotation() const { return rotation_; }
  double GetScale() const { return scale_; }
  void RefreshLayout(bool force);
  void ApplyViewSettings(bool repaint);
  void UpdateViewport();
  void ResizeToSurface();
  void ApplyScaleToRenderer();
  void GetViewSize(double& width, double& height);
  void PaintRect(int xMin, int yMin, int xMax, int yMax, dpdoc::Surface* surface);
  void RefreshOverlays();
  static void AddRectsToSet(const std::vector<OverlayRect>& rects,
                            std::set<std::tuple<int, int, int, int>>& set);
  void Repaint(bool force);
  TMRVU_Surface* GetSurface();
  void SetSurface(TMRVU_Surface* surface);
  size_t SurfaceCacheSize() const { return surfaceCache_.size(); }
  void ClearSurfaceCache();
  bool RenderPageImage(const std::string& path, TMRVP_Rect& rect);
  bool RenderSnapshotImage(const std::string& location, int page, const std::string& offset,
                           const std::string& file, const TMRVU_SnapshotCrop* crop) override;
  bool IsScreenChanged() const { return screenChanged_; }
  void MarkScreenChanged() { screenChanged_ = true; }
  void ClearScreenChanged() { screenChanged_ = false; }
  bool IsLayoutChanged() const { return layoutChanged_; }

  // --- Ranges, selection, highlights ---
  bool GetRangeRects(const std::string& id, dpdoc::Location* start, dpdoc::Location* end,
                     std::vector<OverlayRect>& out, uint32_t colour, int style);
  bool GetBoundingBoxes(const PagePosition& start, const PagePosition& end, const std::string& id,
                        std::vector<OverlayRect>& out);
  bool GetAnnotationItemRects(std::vector<OverlayRect>& out, const TMRVU_AnnotationItem& item);
  bool ClearSelection();
  void SelectRange(dpdoc::Location* start, dpdoc::Location* end);
  bool SetSelection(const PagePosition& start, const PagePosition& end);
  bool GetSelectionLocations(dp::ref<dpdoc::Location>* start, dp::ref<dpdoc::Location>* end);
  bool IsPointInSelection(int x, int y);
  bool IsSelectionOnScreen();
  bool RebuildSelectionRects();
  // pages: the selection's pages as the page's counter names them; empty: from the selection.
  ReturnCode CopySelectionToClipboard(const std::string& pages = {});
  bool AddHighlightRange(dpdoc::Location* start, dpdoc::Location* end, uint32_t colour);
  bool AddHighlight(const PagePosition& start, const PagePosition& end, uint32_t colour);
  void ClearHighlights();
  bool RebuildHighlightRects();
  void ClearOverlayRects() { searchRects_.clear(); }
  dp::ref<dpdoc::Location> GetLocationFromString(const std::string& text);
  dp::ref<dpdoc::Location> GetLocationForPosition(double position);
  bool IsAtStart();
  bool IsAtEnd();
  const std::vector<OverlayRect>& SelectionRects() const { return selectionRects_; }
  const std::vector<OverlayRect>& HighlightRects() const { return highlightRects_; }
  const std::vector<OverlayRect>& SearchRects() const { return searchRects_; }
  const std::vector<OverlayRect>& AnnotationRects() const { return annotationRects_; }

  // --- Annotations and bookmarks ---
  bool GetBookmarksOnCurrentScreen(std::vector<TMRVU_BookmarkItem>& out);
  ReturnCode AddBookmarkOnCurrentScreen(const std::string& name);
  // The location text of the current screen's beginning; empty without an open book.
  std::string GetScreenStartText();
  // A bookmark at a location text of the open book (one already there is left as it is).
  ReturnCode AddBookmarkAtText(const std::string& locationText, const std::string& name);
  bool RemoveBookmarksOnCurrentScreen();
  bool AddAnnotation(TMRVU_AnnotationItem& item);
  bool UpdateAnnotation(TMRVU_AnnotationItem& item);
  void GetNotesOnCurrentScreen(std::vector<TMRVU_AnnotationItem>& out);
  bool ReportScreen();
  ReturnCode SetCustomCursor(const std::string& fileName, int x, int y);

  // --- Annotation highlights ---
  void UpdateAnnotationBoundingBoxes();
  bool AuthorFilterAccepts(const TMRVU_AnnotationItem& item) const;
  void SetAnnotationAuthorFilter(const std::vector<std::string>& authors);
  const std::vector<std::string>& GetAnnotationAuthorFilter() const {
    return annotationAuthorFilter_;
  }
  void RefreshAnnotationHighlights();
  bool DarkenAnnotation(const std::string& uid);
  bool HoverAnnotations(int x, int y);
  bool GetAnnotationIdsAtPoint(std::set<std::string>& out, int x, int y);
  bool ApplyDarkening(const std::set<std::string>& uids);

  // --- Find ---
  KitRange& FindRange() { return findRange_; }
  bool FindText(bool backward, ClickInfo& out);
  bool EnterFindAllMode();
  void ExitFindAllMode();
  bool UpdateSearchHits();
  void AddSearchHitRects(dpdoc::Location* start, dpdoc::Location* end);
  void StartSearchTask(std::shared_ptr<ReaderSearchState> state);
  void StopSearchTask(ReaderSearchState* state);
  bool HasSearchTask() const { return searchTask_ != nullptr; }
  // A full-text result: its text, exact page position and word spans (UTF-16 offsets).
  struct SearchResultWords {
    std::u16string text;
    double position = 0;
    std::vector<std::pair<int16_t, int16_t>> spans;
  };
  void LocateSearchResult(const SearchResultWords& result, std::vector<ClickInfo>& out);
  bool GetFindRangeRects(std::vector<OverlayRect>& out);

 private:
  friend class ReaderSearchState;
  struct TimerRecord {
    TMRVU_Reader* owner;
    TimerCallback callback;
    TMRVP_TimerHandle handle = nullptr;
  };
  struct LocationLess {
    bool operator()(const dp::ref<dpdoc::Location>& a, const dp::ref<dpdoc::Location>& b) const;
  };

  // Read-aloud steps.
  bool IsAfterRangeEnd(dpdoc::Location* location);
  void ReleaseSpeech();

  // Mouse steps.
  int64_t NowMs();
  void RegisterPress(int kind, int x, int y);
  bool BeginPress(int x, int y);
  void DispatchMouseEvent(int x, int y, int modifiers, int type);
  bool ExtendDrag(int x, int y, dpdoc::Location* hint);
  bool EndDrag(int x, int y);
  bool SetSelectionFromAnchor(dpdoc::Location* location);
  void ExtendToUnit(bool startSide);
  void ReportClick(int x, int y, int clientX, int clientY, bool selectionMade,
                   TMRVU_MouseButton button);
  std::vector<TMRVU_AnnotationItem> CollectNoteItems(const std::vector<int>& indexes);
  bool OnDoubleClickTimeout();
  bool Near(int x, int y) const;
  void RebuildSelectionInColour();
  void ReleaseSelectionLocations();
  void RemoveCacheEntry(
      std::map<dp::ref<dpdoc::Location>, TMRVU_Surface*, LocationLess>::iterator it);

  // Fields, in the order the kit and the overlays rely on.
  double scale_ = 1.0;
  float unitsPerInch_ = 96.0f;
  bool selecting_ = false;
  dp::ref<dpdoc::Location> dragFocus_;
  dp::ref<dpdoc::Location> selectionAnchor_;
  dp::ref<dpdoc::Location> selectionStart_, selectionEnd_;
  std::vector<OverlayRect> selectionRects_, drawnSelectionRects_;
  bool layoutChanged_ = false;
  KitRange findRange_;
  std::vector<dp::ref<dpdoc::Location>> highlightStarts_, highlightEnds_;
  std::vector<OverlayRect> highlightRects_;
  std::vector<OverlayRect> searchRects_;
  std::vector<OverlayRect> annotationRects_, drawnAnnotationRects_;
  std::string readerId_;
  std::string productEan_;
  // The key of the shared document; kept past Close so that a reopen finds its book.
  std::string documentKey_;
  int pressX_ = -999999999, pressY_ = -999999999;
  TMRVU_Document* document_ = nullptr;
  std::unique_ptr<TMRVU_Document> ownDocument_;
  dp::ref<dpdoc::Renderer> renderer_;
  TMRVU_ISurfaceProxy* surfaceProxy_;
  struct ProviderRelease {
    void operator()(TMRVUI_IReaderProvider* p) const {
      if (p) p->Release();
    }
  };
  std::unique_ptr<TMRVUI_IReaderProvider, ProviderRelease> readerProvider_;
  std::shared_ptr<ReaderSearchState> searchTask_;
  bool screenChanged_ = false;
  bool paintSuspended_ = false;
  bool inRepaintRequest_ = false;
  bool positionRestored_ = false;
  double fontSize_ = 13.0;
  int pageMargin_ = 35;
  int lastPageIndex_ = 0;
  double naturalWidth_ = 0, naturalHeight_ = 0;
  double reportedWidth_ = -1, reportedHeight_ = -1;
  double lastNaturalWidth_ = -1, lastNaturalHeight_ = -1;
  int rotation_ = 0;
  bool rotationPending_ = false;
  bool isPrimary_;
  std::string documentPassword_;
  bool isAuxiliary_;
  int moveCount_ = 0;
  int lastPressX_ = 0, lastPressY_ = 0;
  int pendingClickX_ = 0, pendingClickY_ = 0;
  int64_t lastPressTime_ = -1;
  TMRVP_TimerHandle clickTimer_ = nullptr;
  bool pendingClickSelecting_ = false;
  int clickCount_ = 0;
  std::map<dp::ref<dpdoc::Location>, TMRVU_Surface*, LocationLess> surfaceCache_;
  std::map<dpdoc::Location*, uint64_t> surfaceStamps_;
  uint64_t surfaceCounter_ = 0;
  std::vector<std::string> annotationAuthorFilter_;
  std::vector<TMRVU_Cursor> cursors_, defaultCursors_;
  std::map<std::string, TMRVU_Cursor> customCursors_;
  TMRVU_Cursor shownCursor_;
  std::function<void(const TMRVU_Cursor&)> cursorSink_;
  std::map<TMRVP_TimerHandle, TimerRecord*> timers_;
  lumo::Clock* clock_;
  TMRVU_MouseSettings mouse_;

  // Read aloud.
  bool speaking_ = false;
  bool pageMode_ = true;
  bool reachedEnd_ = false;
  bool screenEndSent_ = false;  // the page hears of one screen's end once
  TMRVP_TimerHandle screenEndTimer_ = nullptr;
  dp::ref<dpdoc::Location> speechRangeStart_, speechRangeEnd_;
  dp::ref<dpdoc::Location> chunkStart_, unitStart_, unitEnd_, nextPosition_;
  dp::ref<dpdoc::ContentIterator> textIterator_;
  SpeechText speechText_;
  std::vector<SpeechText> spokenHistory_;
  std::vector<SpeechText> replayQueue_;
  TMRVP_Voice* voice_ = nullptr;
};

// Whether an annotation's range a..d meets the window b..c.
bool TMRVU_CompareLocationRanges(bool* startOnScreen, dpdoc::Location* a, dpdoc::Location* b,
                                 dpdoc::Location* c, dpdoc::Location* d, bool* endBeyond);
