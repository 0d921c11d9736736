// The reader object, its kit callbacks and timers, opening and closing, navigation and the
// reading position.
#include "reader/Reader.h"

#include <atomic>
#include <mutex>

#include "cloud/ObjectHooks.h"
#include "foundation/Log.h"
#include "platform/AppDataLayout.h"
#include "platform/Platform.h"
#include "platform/Settings.h"
#include "platform/SystemInfo.h"
#include "port/Locks.h"
#include "reader/Document.h"
#include "reader/PagePosition.h"

namespace {

using KitLock = TMUtil::MutexLock;

// Guards g_factory, which is replaced and copied only while this is held.
std::mutex g_factoryLock;
TMRVU_ReaderProviderFactory g_factory;

// The record the kit's renderer takes through setRenderingOptions: four doubles, four words.
struct RenderingOptions {
  double values[4] = {8.0, 1.0, 1.5, 2.5};
  uint32_t words[4] = {0xFFFFFFFF, 0x0066645C, 0x0066645C, 0};
};
// The record is passed by address and size, so its layout must not drift: four doubles take 32
// bytes and four words 16, with no padding.
static_assert(sizeof(RenderingOptions) == 48);

bool IsWebOrMailLink(const std::string& url) {
  std::string lower;
  for (char ch : url)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0 ||
         lower.rfind("mailto:", 0) == 0;
}

}  // namespace

void TMRVU_SetReaderProviderFactory(TMRVU_ReaderProviderFactory factory) {
  std::lock_guard<std::mutex> g(g_factoryLock);
  g_factory = std::move(factory);
}

TMRVUI_IReaderProvider* TMRVU_CreateReaderProvider(TMRVU_Reader& reader) {
  TMRVU_ReaderProviderFactory factory;
  {
    // The factory is copied under the lock and called after its release, so a factory that sets
    // another one does not deadlock on this non-recursive mutex.
    std::lock_guard<std::mutex> g(g_factoryLock);
    factory = g_factory;
  }
  if (!factory || reader.GetBookIdRef().empty()) return nullptr;
  return factory(reader);
}

// Drops the two ends only; findAllMode keeps its value, and NavigateToKitLocation relies on that
// to resume a find-all search.
void KitRange_Clear(KitRange& range) {
  KitLock lock(TMRVU_ReaderKitLock);
  range.start = {};
  range.end = {};
}

TMRVU_MouseSettings TMRVU_MouseSettings::Load() {
  TMRVU_MouseSettings s;
  // The desktop's double-click time, which the program hears at its start; a setting may
  // still override it.
  int64_t desktop = TMRVP_GetDoubleClickTime();
  s.doubleClickMs = TMRVU_GetTypedSetting("reader.doubleClickTime", desktop);
  s.dragDistance = TMRVU_GetTypedSetting("reader.dragDistance", 4);
  // A negative time falls back to the desktop's value, while zero is accepted. The drag distance
  // must be at least 1, so 0 becomes 4.
  if (s.doubleClickMs < 0) s.doubleClickMs = desktop;
  if (s.dragDistance < 1) s.dragDistance = 4;
  return s;
}

// --- Construction -------------------------------------------------------------------------------

TMRVU_Reader::TMRVU_Reader(TMRVU_ISurfaceProxy* surfaceProxy, std::string readerId,
                           std::string productEan, bool isPrimary, std::string documentPassword,
                           bool isAuxiliary)
    : readerId_(std::move(readerId)),
      productEan_(std::move(productEan)),
      surfaceProxy_(surfaceProxy),
      isPrimary_(isPrimary),
      documentPassword_(std::move(documentPassword)),
      isAuxiliary_(isAuxiliary),
      clock_(&lumo::SystemClock()) {
  // A second copy of the key, because Close empties productEan_ and OpenSharedDocument takes it
  // back from here.
  documentKey_ = productEan_;
  annotationAuthorFilter_.push_back("");
  mouse_ = TMRVU_MouseSettings::Load();
  if (!isAuxiliary_) TMRVU_DeletePendingFiles();
}

TMRVU_Reader::~TMRVU_Reader() {
  // First, so that no speech event reaches a reader being taken apart.
  ReleaseSpeech();
  readerProvider_.reset();
  CancelTimer(clickTimer_);
  if (searchTask_) searchTask_->Stop();
  searchTask_.reset();
  TMRVP_IPlatformProvider* provider = TMRVP_GetPlatformProvider();
  // Each record is the context pointer of its platform timer, so the timer is stopped before its
  // record is deleted.
  for (auto& [handle, record] : timers_) {
    if (provider && handle) provider->StopUiTimer(handle);
    delete record;
  }
  timers_.clear();
  if (!isAuxiliary_) TMRVU_DeletePendingFiles();
  customCursors_.clear();
  ClearSurfaceCache();
  // The kit references are emptied here because the members' own destructors run after this body,
  // when the lock is no longer held.
  KitLock lock(TMRVU_ReaderKitLock);
  ReleaseSelectionLocations();
  findRange_.start = {};
  findRange_.end = {};
  highlightStarts_.clear();
  highlightEnds_.clear();
}

bool TMRVU_Reader::IsReflowable() const { return document_ && document_->IsReflowable(); }

// --- Timers -------------------------------------------------------------------------------------

TMRVP_TimerHandle TMRVU_Reader::ScheduleTimer(int64_t delayMs, TimerCallback callback,
                                              bool repeat) {
  TMRVP_IPlatformProvider* provider = TMRVP_GetPlatformProvider();
  if (!provider) return nullptr;
  // The record is the tick's context and stays at one address until the timer ends. From the
  // insertion below, timers_ owns it; if the platform refuses the timer, it is deleted here and
  // the caller gets null.
  auto* record = new TimerRecord{this, std::move(callback), nullptr};
  record->handle = provider->StartUiTimer(static_cast<uint64_t>(delayMs < 0 ? 0 : delayMs),
                                          &TMRVU_Reader::TimerTick, record, repeat);
  if (!record->handle) {
    delete record;
    return nullptr;
  }
  timers_[record->handle] = record;
  return record->handle;
}

void TMRVU_Reader::TimerTick(void* context) {
  auto* record = static_cast<TimerRecord*>(context);
  // Owner and handle are copied out first, since a callback that cancels its own timer deletes the
  // record.
  TMRVU_Reader* owner = record->owner;
  TMRVP_TimerHandle handle = record->handle;
  // The callback may cancel its own timer: keep the record until it has returned.
  TimerCallback callback = record->callback;
  bool keep = callback && callback();
  // Looked up by handle and not through the record, which may be gone by now.
  auto it = owner->timers_.find(handle);
  if (it == owner->timers_.end()) return;  // cancelled inside the callback
  // A callback that returns false ends its timer, even a repeating one; true leaves the timer and
  // its record in place.
  if (!keep) {
    if (TMRVP_IPlatformProvider* provider = TMRVP_GetPlatformProvider())
      provider->StopUiTimer(handle);
    delete it->second;
    owner->timers_.erase(it);
  }
}

// The caller's handle is set to null, so cancelling again through the same variable does nothing.
// It must not be called with a copy if the original is to be used later.
void TMRVU_Reader::CancelTimer(TMRVP_TimerHandle& handle) {
  if (handle) {
    if (TMRVP_IPlatformProvider* provider = TMRVP_GetPlatformProvider())
      provider->StopUiTimer(handle);
    auto it = timers_.find(handle);
    if (it != timers_.end()) {
      delete it->second;
      timers_.erase(it);
    }
  }
  handle = nullptr;
}

// --- Kit callbacks ------------------------------------------------------------------------------

void TMRVU_Reader::openLink(const dp::String& url, const dp::String&) {
  if (url.isNull() || !document_) return;
  // The link is tried as a place in this book first; only what the document cannot resolve is
  // considered as an outside address.
  dp::ref<dpdoc::Location> target = document_->GetLocationFromKitString(url);
  if (target) {
    screenChanged_ = true;
    NavigateToKitLocation(target.get());
    return;
  }
  // Only web and mail links leave the book; a file or program link from a book is never opened.
  std::string normalised = TMRVP_NormalizeUrl(url.str());
  if (normalised.empty() || !IsWebOrMailLink(normalised)) {
    TMUtil::Log("GLUE", 3, __FILE__, __LINE__, __func__, "link not opened: %s", url.utf8());
    return;
  }
  TMRVP_ShellOpen(normalised);
}

// The provider decides whether the jump may happen. Without a provider or a document, or when the
// place does not resolve, the answer is no.
bool TMRVU_Reader::confirmInternalJump(const dp::String& location) {
  if (!readerProvider_ || !document_) return false;
  dp::ref<dpdoc::Location> target = document_->GetLocationFromKitString(location);
  if (!target) return false;
  return readerProvider_->OnInternalNavigation(target.get());
}

void TMRVU_Reader::showCursorInfo(const dpdoc::CursorInfo& info) {
  if (surfaceProxy_) ShowCursorKind(info.kind);
}

void TMRVU_Reader::documentSizeChanged() {
  // Size changes are ignored while painting is suspended.
  if (paintSuspended_) return;
  screenChanged_ = true;
  UpdateViewport();
}

std::string TMRVU_Reader::GetDocumentCustomCss(const std::string& argument) {
  return readerProvider_ ? readerProvider_->OnDocumentCustomCss(argument) : std::string();
}

std::string TMRVU_Reader::GetDocumentCss(const std::string& argument) {
  return readerProvider_ ? readerProvider_->OnDocumentCss(argument) : std::string();
}

// --- Opening and closing ------------------------------------------------------------------------

bool TMRVU_Reader::IsDocumentOpen() const { return document_ && renderer_ && document_->IsOpen(); }

// The provider is made before the document is opened, because opening already calls it with the
// page infos and to approve the restored position. Without a provider nothing is opened, yet the
// result is OK. OnBookOpen is told of failure as well as success.
ReturnCode TMRVU_Reader::OpenForBookWindow() {
  ReturnCode result(kReturnCode_OK);
  readerProvider_.reset(TMRVU_CreateReaderProvider(*this));
  if (!readerProvider_) return result;
  result = OpenSharedDocument("");
  readerProvider_->OnBookOpen(ReturnCode(result));
  return result;
}

ReturnCode TMRVU_Reader::OpenSharedDocument(const std::string& styleSheet) {
  ReturnCode result(kReturnCode_OK);
  // A reader closed before keeps the key of its book.
  if (productEan_.empty()) productEan_ = documentKey_;
  documentKey_ = productEan_;
  // An auxiliary reader loads a private document that it owns. Any other reader borrows one from
  // the document manager, which must get it back through CloseShared.
  if (isAuxiliary_) {
    ownDocument_ = TMRVU_Document_CreateAndLoad(productEan_, styleSheet, documentPassword_,
                                                isAuxiliary_, result);
    if (ownDocument_) {
      document_ = ownDocument_.get();
      AttachDocument();
      result = IsDocumentOpen() ? ReturnCode(kReturnCode_OK)
                                : ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
    }
  } else {
    document_ = TMRVU_DocumentManager::OpenShared(documentPassword_, productEan_, this, result);
    if (document_) {
      // The order matters from here: the primary flag is settled first, and the renderer must
      // exist before the position is restored, since RestoreReadingPosition does nothing unless
      // the document counts as open.
      TMRVU_DocumentManager::SetPrimary(isPrimary_, productEan_, this);
      AttachDocument();
      RefreshAnnotationHighlights();
      RestoreReadingPosition();
      result = IsDocumentOpen() ? ReturnCode(kReturnCode_OK)
                                : ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
    }
  }
  // Every failure goes through Close, which also empties productEan_; documentKey_ still allows
  // another attempt.
  if (!result.IsCode(kReturnCode_OK)) Close();
  return result;
}

// With attach false the document is loaded but gets no renderer, so the result can be OK while
// IsDocumentOpen is still false.
ReturnCode TMRVU_Reader::OpenDocument(const std::string& path, bool attach) {
  ReturnCode result(kReturnCode_OK);
  ownDocument_ = TMRVU_Document_CreateAndLoadOwn(path, isAuxiliary_, result);
  document_ = ownDocument_.get();
  if (!document_) {
    // 1009 for every failed load, carrying the load's own code (missing file, type, the kit's
    // error) in its text.
    result = ReturnCode(kReturnCode_GenericErrorException, 0, true,
                        "the document did not load: " + result.Describe(), "", __FILE__, __LINE__);
  } else if (attach) {
    AttachDocument();
    result = IsDocumentOpen() ? ReturnCode(kReturnCode_OK)
                              : ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
  }
  if (!result.IsCode(kReturnCode_OK)) Close();
  return result;
}

// Takes ownership of the document whatever the outcome: on failure Close destroys it. A null
// document gives the generic error.
ReturnCode TMRVU_Reader::OpenLoadedDocument(std::unique_ptr<TMRVU_Document> document) {
  ownDocument_ = std::move(document);
  document_ = ownDocument_.get();
  ReturnCode result(kReturnCode_OK);
  if (!document_) {
    result = ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
  } else {
    AttachDocument();
    result = IsDocumentOpen() ? ReturnCode(kReturnCode_OK)
                              : ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
  }
  if (!result.IsCode(kReturnCode_OK)) Close();
  return result;
}

void TMRVU_Reader::AttachDocument() {
  // The old renderer goes first, so when there is no kit document below, the reader is left
  // without one and counts as not open.
  if (renderer_) {
    KitLock lock(TMRVU_ReaderKitLock);
    renderer_ = {};
  }
  if (!document_ || !document_->GetKitDocument()) return;
  {
    KitLock lock(TMRVU_ReaderKitLock);
    // The reader passes itself as the renderer's host, so the kit can call it back from here on.
    renderer_ = document_->GetKitDocument()->createRenderer(this);
    if (renderer_) {
      RenderingOptions options;
      renderer_->setRenderingOptions(&options, sizeof(options));
    }
  }
  // Without a valid view the renderer stays attached and the document counts as open, but surface,
  // page infos and layout are left alone.
  if (!surfaceProxy_ || !surfaceProxy_->IsViewValid()) return;
  surfaceProxy_->ResetSurface();
  ResizeToSurface();
  if (!isAuxiliary_ && readerProvider_) readerProvider_->OnPageInfos(document_->GetPageInfos());
  RefreshLayout(false);
}

void TMRVU_Reader::Close() {
  // The provider is told and the position saved while the renderer still exists; both steps depend
  // on IsDocumentOpen, which turns false once the renderer is released.
  if (IsDocumentOpen() && readerProvider_) readerProvider_->OnBookClose();
  if (!productEan_.empty() && IsDocumentOpen() && !isAuxiliary_) SaveReadingPosition();
  KitRange_Clear(findRange_);
  ClearHighlights();
  ClearSurfaceCache();
  ResetSpeechState();
  ClearSelection();
  if (searchTask_) searchTask_->Stop();
  searchTask_.reset();
  if (surfaceProxy_) surfaceProxy_->ReleaseSurface();
  // The renderer is released before the document it was created from.
  if (renderer_) {
    KitLock lock(TMRVU_ReaderKitLock);
    renderer_ = {};
  }
  if (document_) {
    // Only a borrowed document is handed back to the manager. This needs productEan_, which is why
    // the key is emptied last.
    if (!productEan_.empty() && !isAuxiliary_ && !ownDocument_) {
      TMRVU_DocumentManager::CloseShared(productEan_, this);
    }
    ownDocument_.reset();
    document_ = nullptr;
  }
  {
    KitLock lock(TMRVU_ReaderKitLock);
    annotationRects_.clear();
    drawnAnnotationRects_.clear();
    searchRects_.clear();
  }
  // Blocks SaveReadingPosition until the next open has tried to restore the position.
  positionRestored_ = false;
  // The key stays in documentKey_, so that this reader can open its book again.
  productEan_.clear();
}

void TMRVU_Reader::Reload() {
  if (!document_) return;
  std::string startText, endText;
  {
    KitLock lock(TMRVU_ReaderKitLock);
    // The ends of the find range are kept as bookmark texts, because the location objects belong
    // to the document as loaded now; they are looked up again after the reload.
    if (findRange_.start) startText = findRange_.start->getBookmark().str();
    if (findRange_.end) endText = findRange_.end->getBookmark().str();
    findRange_.start = {};
    findRange_.end = {};
  }
  ClearHighlights();
  if (IsDocumentOpen()) SaveReadingPosition();
  dp::ref<dpdoc::Location> current = GetCurrentLocation();
  // The place on screen is also kept as plain data, and the kit location is dropped before the
  // document reloads.
  PagePosition kept = PagePosition_FromLocation(document_, current.get());
  current = {};
  KitRange_Clear(findRange_);
  ClearHighlights();
  ClearSurfaceCache();
  ResetSpeechState();
  ClearSelection();
  TMRVU_Document* document = document_;
  // With document_ null, IsDocumentOpen is false and callbacks such as openLink return early while
  // the document is being replaced. The pointer is put back only after Reload has returned.
  document_ = nullptr;
  {
    KitLock lock(TMRVU_ReaderKitLock);
    renderer_ = {};
  }
  document->Reload();
  document_ = document;
  AttachDocument();
  if (!isAuxiliary_) {
    if (IsDocumentOpen()) UpdateAnnotationBoundingBoxes();
    // Does nothing if the position was already restored, as the flag is not reset here. The place
    // kept above is applied afterwards, so it decides where the reader ends up.
    RestoreReadingPosition();
  }
  // The jump clears the find range, so it is rebuilt after it.
  NavigateToLocation(kept);
  if (!startText.empty()) findRange_.start = document_->GetLocationFromString(startText);
  if (!endText.empty()) findRange_.end = document_->GetLocationFromString(endText);
  RefreshLayout(true);
}

void TMRVU_Reader::RefreshAfterDocumentChange() {
  if (!IsDocumentOpen()) return;
  layoutChanged_ = true;
  ClearSelection();
  // Clearing the flag makes the restore below run again, so a primary reader moves to the position
  // now stored for the book.
  positionRestored_ = false;
  if (!isAuxiliary_) {
    RestoreReadingPosition();
    if (IsDocumentOpen()) UpdateAnnotationBoundingBoxes();
  }
}

// --- Navigation ---------------------------------------------------------------------------------

int TMRVU_Reader::GetPageIndex() {
  if (!IsDocumentOpen()) return 0;
  KitLock lock(TMRVU_ReaderKitLock);
  dp::ref<dpdoc::Location> current = renderer_->getCurrentLocation();
  if (!current) return 0;
  // The page number is 1-based and the index 0-based: position 4.7 is page 5 and gives index 4. A
  // closed document also gives 0, the same as the first page. The helper takes the kit lock again,
  // so that lock must allow re-entry by its holder.
  return TMRVU_PageNumberOfLocation(current.get()) - 1;
}

int TMRVU_Reader::GetPageCount() { return document_ ? document_->GetPageCount() : -1; }

std::string TMRVU_Reader::GetCurrentPageName() {
  if (!IsDocumentOpen()) return "";
  double position;
  {
    KitLock lock(TMRVU_ReaderKitLock);
    dp::ref<dpdoc::Location> current = renderer_->getCurrentLocation();
    if (!current) return "";
    // Only the number is read under the lock; the page name is looked up after it is released.
    position = current->getPositionValue();
  }
  return document_->GetPageName(position);
}

dp::ref<dpdoc::Location> TMRVU_Reader::GetCurrentLocation() {
  if (!IsDocumentOpen()) return {};
  KitLock lock(TMRVU_ReaderKitLock);
  return renderer_->getCurrentLocation();
}

void TMRVU_Reader::GetCurrentScreenLocations(dp::ref<dpdoc::Location>& start,
                                             dp::ref<dpdoc::Location>& end) {
  start = {};
  end = {};
  if (!IsDocumentOpen()) return;
  KitLock lock(TMRVU_ReaderKitLock);
  start = renderer_->getScreenBeginning();
  end = renderer_->getScreenEnd();
}

dp::ref<dpdoc::Location> TMRVU_Reader::GetNearestLocation(double x, double y) {
  if (!IsDocumentOpen()) return {};
  KitLock lock(TMRVU_ReaderKitLock);
  return renderer_->hitTest(x, y, 6);
}

void TMRVU_Reader::GetScreenTocIndexes(std::vector<int>& out) {
  dp::ref<dpdoc::Location> start, end;
  GetCurrentScreenLocations(start, end);
  // When the screen's ends are unknown, the caller's list is left as it was.
  if (!start || !end) return;
  document_->GetTocIndexesInRange(start.get(), end.get(), out);
}

int TMRVU_Reader::GetChapterIndex() {
  dp::ref<dpdoc::Location> current = GetCurrentLocation();
  if (!current) return -1;
  return document_->GetTocIndexForLocation(current.get(), nullptr);
}

std::vector<TocItem> TMRVU_Reader::GetToc() {
  if (!document_) return {};
  // Loaded on first need. A book whose table of contents stays empty is tried again on each call.
  if (document_->GetTocCount() == 0) document_->EnsureTocAndPageInfo(true);
  return document_->GetToc();
}

int TMRVU_Reader::SetChapterIndex(unsigned index) {
  if (!IsDocumentOpen()) return -1;
  std::vector<TocItem> toc = GetToc();
  // The index is unsigned, so a caller's -1 arrives as a huge value and fails this test.
  if (index < toc.size()) {
    dp::ref<dpdoc::Location> target = document_->GetLocationFromString(toc[index].location);
    if (target) {
      screenChanged_ = true;
      NavigateToKitLocation(target.get());
    }
  }
  return -1;
}

void TMRVU_Reader::NavigateToPage(int index) {
  // The find range survives a jump to the page that was last asked for, and is dropped only when
  // the index changes.
  if (index != lastPageIndex_) {
    KitRange_Clear(findRange_);
    layoutChanged_ = true;
    lastPageIndex_ = index;
  }
  ClearSelection();
  if (!IsDocumentOpen()) return;
  dp::ref<dpdoc::Location> target;
  {
    KitLock lock(TMRVU_ReaderKitLock);
    // A reflowed page's screens are cut by the layout, not by the page map: its middle can lie a
    // screen after the one it begins on, so a reflowed page is entered at its beginning.
    double at = IsReflowable() ? index : index + 0.5;
    // For index 3 this asks for 3.5 in a fixed-layout book and 3 in a reflowed one; the middle
    // keeps clear of the boundary between two pages.
    target = document_->GetKitDocument()->getLocationFromPagePosition(at);
  }
  if (target) {
    screenChanged_ = true;
    NavigateToKitLocation(target.get());
  }
}

void TMRVU_Reader::NavigateToLocation(const PagePosition& position) {
  if (!IsDocumentOpen()) return;
  dp::ref<dpdoc::Location> target = PagePosition_GetKitLocation(position, document_);
  if (target) NavigateToKitLocation(target.get());
}

void TMRVU_Reader::NavigateToKitLocation(dpdoc::Location* location) {
  if (!IsDocumentOpen() || !location) return;
  ClearHighlights();
  ClearSelection();
  {
    KitLock lock(TMRVU_ReaderKitLock);
    dp::ref<dpdoc::Location> end = renderer_->getScreenEnd();
    dp::ref<dpdoc::Location> begin = renderer_->getScreenBeginning();
    // Without both screen ends the jump is given up, though highlights and selection are already
    // cleared.
    if (!end || !begin) return;
    renderer_->navigateToLocation(location);
  }
  // Runs after the lock's block has ended and the renderer has moved, so find-all starts from the
  // new screen.
  if (findRange_.findAllMode) EnterFindAllMode();
}

void TMRVU_Reader::NavigateToStartOrEnd(bool toStart) {
  if (!IsDocumentOpen()) return;
  dp::ref<dpdoc::Location> target;
  {
    KitLock lock(TMRVU_ReaderKitLock);
    target = toStart ? document_->GetKitDocument()->getBeginning()
                     : document_->GetKitDocument()->getEnd();
  }
  if (target) {
    screenChanged_ = true;
    NavigateToKitLocation(target.get());
  }
}

void TMRVU_Reader::AdvancePage(int count) {
  ClearSelection();
  ClearHighlights();
  ClearOverlayRects();
  layoutChanged_ = true;
  if (!IsDocumentOpen()) return;
  KitLock lock(TMRVU_ReaderKitLock);
  // A negative count goes back: -2 calls previousPage twice. Zero turns no page, but still marks
  // the screen as changed unless the reader is at the beginning.
  if (count <= 0) {
    if (!renderer_->isAtBeginning()) {
      screenChanged_ = true;
      for (int i = 0; i < -count; ++i) renderer_->previousPage();
    }
  } else if (!renderer_->isAtEnd()) {
    screenChanged_ = true;
    for (int i = 0; i < count; ++i) renderer_->nextPage();
  }
}

std::string TMRVU_Reader::GetTitle() { return document_ ? document_->GetTitle() : ""; }
std::string TMRVU_Reader::GetAuthor() { return document_ ? document_->GetAuthor() : ""; }

// --- Reading position ---------------------------------------------------------------------------

void TMRVU_Reader::RestoreReadingPosition() {
  // Only a primary, non-auxiliary reader of a book with an EAN is moved, and only once until the
  // flag is cleared.
  if (isPrimary_ && !isAuxiliary_ && IsDocumentOpen() && !document_->GetEan().empty() &&
      !positionRestored_) {
    std::string target =
        document_->GetProduct().readingPosition().GetField("offsetRmsdk").getString();
    // With no saved place, the book's guide reference "text" is used as the starting point.
    if (target.empty()) target = document_->GetGuideReference("text");
    if (!target.empty()) {
      dp::ref<dpdoc::Location> location = document_->GetLocationFromString(target);
      // The provider can refuse the jump, and without a provider there is none.
      if (location && readerProvider_ && readerProvider_->OnInternalNavigation(location.get())) {
        screenChanged_ = true;
        NavigateToKitLocation(location.get());
      }
    }
  }
  // Set even when nothing was restored, because from now on the place on screen may be saved.
  positionRestored_ = true;
}

void TMRVU_Reader::SaveReadingPosition() {
  // The last condition keeps the opening screen from overwriting the stored place before a restore
  // has been tried.
  if (!isPrimary_ || !IsDocumentOpen() || document_->GetEan().empty() || !positionRestored_) return;
  KitLock lock(TMRVU_ReaderKitLock);
  dp::ref<dpdoc::Location> current = renderer_->getCurrentLocation();
  if (!current) return;
  std::string text = current->getBookmark().str();
  TMClient::ReadPosition record = document_->GetProduct().readingPosition();
  // An unchanged place is not written again, so lastUpdated keeps the time of the last real move.
  if (record.GetField("offsetRmsdk").getString() == text) return;
  record.GetField("offsetRmsdk").setString(text);
  // This takes the kit lock a second time while it is held here, so it too relies on the lock
  // being re-entrant.
  PagePosition position = PagePosition_FromLocation(document_, current.get());
  record.GetField("pageNum").setString(document_->GetPageLabel(position.position));
  std::string chapter;
  document_->GetTocIndexForLocation(current.get(), &chapter);
  record.GetField("chapter").setString(chapter);
  record.GetField("lastUpdated").setTime(TMClient::AdjustedTimeSeconds());
}
