/*
 * Opens one book in the reader kit, answers the kit's callbacks, and serves text, locations, style
 * sheets, bookmarks and the table of contents from it. PrepareFile must succeed before Load,
 * because it sets the type and URL handed to the kit; the callbacks leave their outcome in loaded_
 * and errors_, which Load turns into a result. Calls on the kit document are made under
 * TMRVU_ReaderKitLock, which one thread may take again in a nested call. Contents and page lists
 * are read from the extras file or computed when first needed, then kept.
 */
#include "reader/Document.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "foundation/Log.h"
#include "platform/AppDataLayout.h"
#include "platform/LogPlaces.h"
#include "platform/Platform.h"
#include "platform/SystemInfo.h"
#include "reader/kithost/ResourceProvider.h"
#include "port/File.h"
#include "port/Locks.h"
#include "port/Text.h"
#include "reader/Collections.h"
#include "reader/DocumentManager.h"
#include "reader/ResourceUrls.h"
#include "reader/kit/dpio.h"

namespace {

using KitLock = TMUtil::MutexLock;

// Guards the two hooks below, which replace the platform clock and the product's file path when
// they are set.
std::mutex g_hookMutex;
lumo::Clock* g_searchClock = nullptr;
TMRVU_AssetPathLookup g_assetPathLookup;

// The kit's own log, which the support bundle gathers with the programs' logs.
void WriteKitLog(const char* line) {
  static std::mutex lock;
  std::string path = TMRVP_GetLogPlace(TMRVP_LogPlace::kKitLog);
  if (path.empty()) return;
  int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(TMRVP_Clock().WallNow().time_since_epoch())
          .count();
  std::string text = TMRVP_GetTimeText(seconds) + "| " + line + "\r\n";
  // Threads write one at a time, and the file is opened in append mode for each line and closed
  // again. A line that cannot be written is dropped.
  std::lock_guard<std::mutex> hold(lock);
  if (FILE* f = std::fopen(path.c_str(), "ab")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

lumo::Clock& SearchClock() {
  std::lock_guard<std::mutex> g(g_hookMutex);
  // The reference is used after the mutex is released, so a clock given to SetSearchClock must
  // outlive the searches that use it.
  return g_searchClock ? *g_searchClock : TMRVP_Clock();
}

std::string AssetPath(const std::string& ean) {
  TMRVU_AssetPathLookup lookup;
  {
    std::lock_guard<std::mutex> g(g_hookMutex);
    // The lookup is copied and then called outside the mutex: it may run for long, and one that
    // set a hook itself would otherwise deadlock.
    lookup = g_assetPathLookup;
  }
  if (lookup) return lookup(ean);
  TMClient::Product product(ean);
  if (ean.empty() || !product.HasItem()) return "";
  return product.GetProperty("AssetPath").getString();
}

// The longest start of text of at most maxBytes that ends on a character boundary.
size_t Utf8Cut(const std::string& text, size_t maxBytes) {
  if (maxBytes >= text.size()) return text.size();
  // text[cut] is the first byte left out; while it is a continuation byte the cut would split a
  // character. For "a" followed by a two-byte character and a limit of 2, the cut moves back from
  // 2 to 1.
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// Reads the guide of a package file: guide type → resource path.
class OpfXMLParser : public TMRVU_XMLParser {
 public:
  // base is the folder of the package file, either empty or ending in a slash, because hrefs are
  // relative to it. The guide map is the caller's and is filled in place.
  OpfXMLParser(std::string base, std::map<std::string, std::string>& guide)
      : base_(std::move(base)), guide_(guide) {}
  void startElement(const xmlChar* name, const xmlChar** attributes) override {
    pushElement(reinterpret_cast<const char*>(name));
    if (!isPath("/package/guide/reference")) return;
    AttributeMap map;
    collectAttributes(map, attributes);
    std::string type = TMRVU_DecodeXmlReferences(map["type"]);
    std::string href = TMRVU_DecodeXmlReferences(map["href"]);
    // The names for the place where reading starts share one key. When several references end up
    // with the same key, the last one in the file wins.
    if (type == "start" || type == "beginreading") type = "text";
    guide_[type] = base_ + href;
  }
  void endElement(const xmlChar* name) override { popElement(reinterpret_cast<const char*>(name)); }
  void finish() {
    if (pushParser_) xmlParseChunk(pushParser_, nullptr, 0, 1);
  }

 private:
  std::string base_;
  std::map<std::string, std::string>& guide_;
};

// Counts calls of Load, failed ones and reloads included. Relaxed order is enough because no other
// data is published through it.
std::atomic<uint64_t> g_loadCount{0};

}  // namespace

uint64_t TMRVU_Document_LoadCount() { return g_loadCount.load(std::memory_order_relaxed); }

void TMRVU_Document::SetSearchClock(lumo::Clock* clock) {
  std::lock_guard<std::mutex> g(g_hookMutex);
  g_searchClock = clock;
}

void TMRVU_SetAssetPathLookup(TMRVU_AssetPathLookup lookup) {
  std::lock_guard<std::mutex> g(g_hookMutex);
  g_assetPathLookup = std::move(lookup);
}

const std::string& TMRVU_PageTemplateText() {
  static const std::string text = "<ade:template xmlns=\"http://www.w3.org/1999/xhtml\" "
                                  "xmlns:ade=\"http://ns.adobe.com/2006/ade\" "
                                  "xmlns:fo=\"http://www.w3.org/1999/XSL/Format\"></ade:template>";
  return text;
}

TMRVU_Document::TMRVU_Document(const std::string& ean) : product_(ean) {}

TMRVU_Document::~TMRVU_Document() {
  {
    // The last reference may destroy the kit's document, so it is dropped under the kit lock, and
    // before the lists and maps that its callbacks use.
    KitLock lock(TMRVU_ReaderKitLock);
    kitDocument_ = dp::ref<dpdoc::Document>();
  }
  toc_.clear();
  tocByPosition_.clear();
  pageInfos_.clear();
  cssCache_.clear();
  guideReferences_.clear();
}

// The extension is compared with its dot and without regard to case. An empty result means an
// unknown type, which PrepareFile refuses.
std::string TMRVU_Document::MimeTypeForPath(const std::string& path) {
  std::string ext = TMRVP_GetFileExtension(path);
  struct Row {
    const char* ext;
    const char* mime;
  } rows[] = {{".epub", "application/epub+zip"},
              {".pdf", "application/pdf"},
              {".psf", "application/psf"},
              {".ocf", "application/psf"},
              {".svg", "image/svg+xml"}};
  for (const Row& row : rows)
    if (TMRVU_ComparePathsNoCase(ext, row.ext) == 0) return row.mime;
  return "";
}

ReturnCode TMRVU_Document::PrepareFile(const std::string& givenPath, bool quiet, bool typeChecked) {
  quiet_ = quiet;
  // The kit opens "file:" URLs, which name absolute paths: a relative one is taken from the
  // process's current folder.
  std::string path = givenPath;
  if (!path.empty() && path[0] != '/') {
    std::error_code failed;
    std::filesystem::path absolute = std::filesystem::absolute(path, failed);
    // If no absolute path can be made, the given one goes on to the existence check below.
    if (!failed) path = absolute.lexically_normal().string();
  }
  if (path.empty() || !TMUtil::GetFileAttributesUtf8(path))
    return ReturnCode(kReturnCode_NotFoundException, "Document", __LINE__);
  // typeChecked spares a caller that has already tested the file type a second test; a file
  // without a known MIME type is still refused just below.
  if (!typeChecked && !TMRVU_IsLibraryFileType(path))
    return ReturnCode(kReturnCode_FileTypeNotSupported, "Document", __LINE__);
  mimeType_ = MimeTypeForPath(path);
  if (mimeType_.empty()) return ReturnCode(kReturnCode_FileTypeNotSupported, "Document", __LINE__);
  reflowable_ = mimeType_ != "application/pdf";
  fileName_ = TMRVP_GetFileName(path);
  documentUrl_ = TMRVU_GetResourceStream(path, "file");
  return ReturnCode(kReturnCode_OK);
}

ReturnCode TMRVU_Document::Load() {
  // The static makes this run once per process, before the first kit document is created.
  static const bool kitLogged = (dpdoc::setLogSink(WriteKitLog), true);
  (void)kitLogged;
  ReturnCode result(kReturnCode_GenericErrorException, "Document", __LINE__);
  g_loadCount.fetch_add(1, std::memory_order_relaxed);
  // onPasswordRequest offers the password once per load, so each load has to start with a fresh
  // flag.
  passwordTried_ = false;
  {
    KitLock lock(TMRVU_ReaderKitLock);
    kitDocument_ = dpdoc::Document::createDocument(this, dp::String(mimeType_));
  }
  if (!kitDocument_) return result;
  // Cleared before setURL, since the callbacks fill it during loading and only the errors of this
  // attempt may decide the result.
  errors_.Clear();
  {
    KitLock lock(TMRVU_ReaderKitLock);
    kitDocument_->setURL(documentUrl_);
  }
  // A document that finished loading counts as a success even if errors were reported on the way.
  if (loaded_) {
    result = ReturnCode(kReturnCode_OK);
  } else {
    result = errors_.Count() ? errors_.GetDecisiveCode() : ReturnCode(kReturnCode_OK);
    KitLock lock(TMRVU_ReaderKitLock);
    // Dropping the failed document lets the other methods, which test for null, answer with empty
    // results instead of asking a half-loaded book.
    kitDocument_ = dp::ref<dpdoc::Document>();
  }
  // Catches a load that neither finished nor reported an error: the code above calls that OK, and
  // here it becomes a generic error.
  if (result.IsCode(kReturnCode_OK) && !(loaded_ && kitDocument_))
    result = ReturnCode(kReturnCode_GenericErrorException, "Document", __LINE__);
  if (result.IsCode(kReturnCode_OK) && !quiet_) EnsureTocAndPageInfo(false);
  return result;
}

ReturnCode TMRVU_Document::Reload() {
  // Load takes loaded_ as the sign of success, so a value left from the earlier load would hide a
  // failure. Path, type and URL are kept from PrepareFile, and so are the contents and page lists.
  loaded_ = false;
  {
    KitLock lock(TMRVU_ReaderKitLock);
    kitDocument_ = dp::ref<dpdoc::Document>();
  }
  cssCache_.clear();
  return Load();
}

// Returns null on failure, with the reason in result. An empty ean leads to an empty path and so
// to the not-found code.
std::unique_ptr<TMRVU_Document> TMRVU_Document_CreateAndLoad(const std::string& ean,
                                                             const std::string& userCss,
                                                             const std::string& password,
                                                             bool quiet, ReturnCode& result) {
  auto document = std::make_unique<TMRVU_Document>(ean);
  // Password and style sheet have to be set before Load, because the kit's callbacks may ask for
  // both while it loads.
  document->SetPassword(password);
  document->SetUserCss(userCss);
  std::string path = ean.empty() ? std::string() : AssetPath(ean);
  result = document->PrepareFile(path, quiet);
  if (result.IsCode(kReturnCode_OK)) result = document->Load();
  if (!result.IsCode(kReturnCode_OK)) document.reset();
  return document;
}

std::unique_ptr<TMRVU_Document> TMRVU_Document_CreateAndLoadOwn(const std::string& path, bool quiet,
                                                                ReturnCode& result,
                                                                bool typeChecked) {
  // The empty key ties the document to no product: its contents are computed and not taken from an
  // extras file, and no open reader is asked for style sheets.
  auto document = std::make_unique<TMRVU_Document>("");
  result = document->PrepareFile(path, quiet, typeChecked);
  if (result.IsCode(kReturnCode_OK)) result = document->Load();
  if (!result.IsCode(kReturnCode_OK)) document.reset();
  return document;
}

std::unique_ptr<TMRVU_Document> TMRVU_Document_CreateAndLoadDefault(const std::string& ean,
                                                                    const std::string& password,
                                                                    ReturnCode& result) {
  return TMRVU_Document_CreateAndLoad(ean, "", password, false, result);
}

int TMRVU_Document::GetPageCount() {
  KitLock lock(TMRVU_ReaderKitLock);
  if (!kitDocument_) return 0;
  return static_cast<int>(kitDocument_->getPageCount());
}

std::string TMRVU_Document::GetPageName(double p) {
  KitLock lock(TMRVU_ReaderKitLock);
  if (!kitDocument_) return "";
  dp::String name = kitDocument_->getPageName(p);
  return name.isNull() ? std::string() : name.str();
}

std::string TMRVU_Document::GetPageLabel(const PositionKey& key) {
  std::string name = GetPageName(key.p);
  if (!name.empty()) return name;
  // Positions count pages from 0 and labels from 1, so a position of 4.7 on a page without a name
  // is labelled "5".
  return std::to_string(static_cast<int64_t>(key.p) + 1);
}

void TMRVU_Document::GetMetadata() {
  title_ = GetMetadataValue("DC.title");
  author_ = GetMetadataValue("DC.creator");
}

std::string TMRVU_Document::GetMetadataValue(const std::string& name) {
  KitLock lock(TMRVU_ReaderKitLock);
  if (!kitDocument_) return "";
  dp::String value = kitDocument_->getMetadata(dp::String(name), 0);
  return value.isNull() ? std::string() : value.str();
}

void TMRVU_Document::GetText(std::string& out, size_t maxBytes, dpdoc::Location* start,
                             dpdoc::Location* end) {
  out.clear();
  KitLock lock(TMRVU_ReaderKitLock);
  if (!kitDocument_ || !start || !end) return;
  out = kitDocument_->getText(start, end).str();
  // A limit of 0 means the whole text. The limit counts bytes, and the result may be a few bytes
  // shorter so that no character is split.
  if (maxBytes != 0 && maxBytes < out.size()) out.resize(Utf8Cut(out, maxBytes));
}

bool TMRVU_Document::FindText(dpdoc::Location* start, dpdoc::Location* end, int flags,
                              const std::string& text, dpdoc::Range* found, int64_t limitMs) {
  if (!kitDocument_) return false;
  // The cancel flag and start time are set before waiting for the kit lock, so that wait counts
  // towards the limit, and a cancel left from an earlier search does not stop this one.
  searchCancelled_ = false;
  searchStart_ = SearchClock().Now();
  searchLimitMs_ = limitMs;
  KitLock lock(TMRVU_ReaderKitLock);
  return kitDocument_->findText(start, end, flags, dp::String(text), found);
}

bool TMRVU_Document::mayContinue(int kind) {
  if (kind != dpdoc::kWorkSearch) return kind != 0;
  if (searchCancelled_) {
    // A cancel is used up by the check that sees it, so it stops one search.
    searchCancelled_ = false;
    return false;
  }
  // A steady clock: the limit is time the user waits, not processor time.
  return !(SearchClock().Now() > searchStart_ + std::chrono::milliseconds(searchLimitMs_));
}

void TMRVU_Document::onLoadingState(int state) {
  GetMetadata();
  if (state == dpdoc::kLoadingFinished) {
    loaded_ = true;
  } else if (state == dpdoc::kLoadingFailed) {
    // On failure the kit's error list is collected here so that Load has a code to return.
    KitLock lock(TMRVU_ReaderKitLock);
    if (!kitDocument_) return;
    for (const dp::String& text : kitDocument_->getErrorList()) errors_.AddErrorText(text.utf8());
  }
}

void TMRVU_Document::onDocumentError(const dp::String& error) {
  errors_.AddErrorText(error.utf8());
}

void TMRVU_Document::onPasswordRequest() {
  // The first request is answered with the stored password. A second one in the same load means
  // the password was not accepted, so it is recorded as invalid and not offered again, which could
  // go on for ever.
  if (!password_.empty() && !passwordTried_) {
    passwordTried_ = true;
    KitLock lock(TMRVU_ReaderKitLock);
    if (kitDocument_) kitDocument_->setDocumentPassword(dp::String(password_));
  } else if (!password_.empty()) {
    errors_.Add(ReturnCode(kReturnCode_InvalidPassword, "Document", __LINE__));
  } else {
    errors_.Add(ReturnCode(kReturnCode_PasswordRequired, "Document", __LINE__));
  }
}

dp::ref<dpdoc::Location> TMRVU_Document::GetLocationForPosition(double p) {
  KitLock lock(TMRVU_ReaderKitLock);
  if (!kitDocument_) return {};
  return kitDocument_->getLocationFromPagePosition(p);
}

dp::ref<dpdoc::Location> TMRVU_Document::GetLocationFromString(const std::string& text) {
  return GetLocationFromKitString(dp::String(text));
}

dp::ref<dpdoc::Location> TMRVU_Document::GetLocationFromKitString(const dp::String& text) {
  KitLock lock(TMRVU_ReaderKitLock);
  if (!kitDocument_ || text.isNull()) return {};
  return kitDocument_->getLocationFromBookmark(text);
}

// Goes through the bookmark text, so the result is a location of this document even when the one
// given came from another document of the same book.
dp::ref<dpdoc::Location> TMRVU_Document::ResolveLocation(dpdoc::Location* location) {
  if (!location) return {};
  dp::String text;
  {
    KitLock lock(TMRVU_ReaderKitLock);
    text = location->getBookmark();
  }
  return GetLocationFromKitString(text);
}

int TMRVU_Document::CompareLocationTexts(const std::string& a, const std::string& b) {
  dp::ref<dpdoc::Location> la = GetLocationFromString(a);
  dp::ref<dpdoc::Location> lb = GetLocationFromString(b);
  // 0 also stands for a text that cannot be resolved, so it does not prove that the two places are
  // equal.
  if (!la || !lb) return 0;
  KitLock lock(TMRVU_ReaderKitLock);
  return la->compare(lb.get());
}

dp::ref<dpdoc::ContentIterator> TMRVU_Document::CreateTextIterator(dpdoc::Location* location) {
  KitLock lock(TMRVU_ReaderKitLock);
  if (!kitDocument_) return {};
  return kitDocument_->getContentIterator(dpdoc::kIteratorVarietyText, location);
}

std::string TMRVU_Document::GetStringForLocation(TMRVU_Document* document, PagePosition& position) {
  PagePosition_EnsureLocationText(document, position);
  return position.location;
}

bool TMRVU_Document::GetBookmarksInRange(dpdoc::Location* start, dpdoc::Location* end,
                                         std::vector<TMRVU_BookmarkItem>& out) {
  out.clear();
  if (!start) return false;
  std::vector<TMRVU_BookmarkItem> items;
  TMRVU_DocumentManager::GetBookmarks(this, items);
  for (TMRVU_BookmarkItem& item : items) {
    dp::ref<dpdoc::Location> at = GetLocationFromString(item.bookmark.GetStartAbsRmsdk());
    if (!at) continue;
    KitLock lock(TMRVU_ReaderKitLock);
    // The range includes start and excludes end, so a bookmark on the border of two adjoining
    // ranges is reported once. Without an end, everything from start on matches. Bookmarks whose
    // text does not resolve are skipped.
    if (start->compare(at.get()) <= 0 && (!end || end->compare(at.get()) > 0)) out.push_back(item);
  }
  return !out.empty();
}

ReturnCode TMRVU_Document::AddBookmarkAtLocation(dpdoc::Location* location, const std::string& name,
                                                 TMRVU_BookmarkItem& out) {
  ReturnCode result(kReturnCode_IllegalArgumentException, "Document", __LINE__);
  if (!location) return result;
  std::string text;
  {
    KitLock lock(TMRVU_ReaderKitLock);
    text = location->getBookmark().str();
  }
  if (text.empty()) return result;
  TMClient::Bookmark existing;
  // Adding twice at one place gives back the stored bookmark and keeps its old name; the name
  // passed in is then not used.
  if (TMRVU_Notes().FindBookmarkAtLocation(product_, text, existing)) {
    out = TMRVU_BookmarkItem(existing);
    return ReturnCode(kReturnCode_OK);
  }
  out.bookmark.GetField("startAbsRmsdk").setString(text);
  out.bookmark.GetField("name").setString(name);
  if (TMRVU_DocumentManager::AddBookmark(this, location, out)) return ReturnCode(kReturnCode_OK);
  // A failed store ends here too, with the illegal-argument code; TMRVU_LastNoteStoreFailure tells
  // the actual reason.
  return result;
}

// --- resources and style sheets --------------------------------------------------------------

std::string TMRVU_Document::GetRelativeResourcePath(const dp::String& url) const {
  const std::string& text = url.str();
  // A resource URL is the document's URL, one separator and the path inside the book; with a
  // document URL of 20 bytes, 21 are skipped. Only the length is used, so the caller must know
  // that the URL belongs to this book.
  size_t skip = documentUrl_.str().size() + 1;
  return text.size() > skip ? text.substr(skip) : std::string();
}

std::string TMRVU_Document::FindGuideTypeForPath(const std::string& path) const {
  std::string cut = path;
  // Guide types belong to whole files, so a fragment in the asked path is ignored. If several
  // types name the same file, the first in alphabetical order is returned.
  size_t hash = cut.rfind('#');
  if (hash != std::string::npos) cut.erase(hash);
  for (const auto& [type, target] : guideReferences_)
    if (target == cut) return type;
  return "";
}

dpio::Stream* TMRVU_Document::openResourceStream(const dp::String& url, unsigned caps) {
  // The override gets each request first, including those for the page template.
  if (resourceOverride_) return resourceOverride_(url, caps);
  KitLock lock(TMRVU_ReaderKitLock);
  const std::string& text = url.str();
  std::string templateUrl = kPageTemplateUrl;
  if (text.compare(0, templateUrl.size(), templateUrl) == 0)
    return dpio::Stream::createDataStream(dp::String(kPageTemplateMime), TMRVU_PageTemplateText(),
                                          nullptr, caps);
  // Only the program's resource folders are served: a book never reaches other local files.
  return TMRVU_MapResourceUrl(url, caps);
}

dpio::Stream* TMRVU_Document::openResourceStreamFor(const dp::String& url,
                                                    const dp::String& referrer, unsigned caps) {
  KitLock lock(TMRVU_ReaderKitLock);
  // Only the user style sheet is made here; other URLs take the ordinary way.
  if (plainResources_ || url.str().rfind(kUserStyleUrl, 0) != 0)
    return openResourceStream(url, caps);
  std::string type;
  // The kit asks once for the whole book (the referrer is the book itself): the style sheet of
  // the empty guide type, which every resource that is no guide reference shares.
  if (referrer.str() != documentUrl_.str()) {
    std::string path = GetRelativeResourcePath(referrer);
    if (path.empty()) return openResourceStream(url, caps);
    type = FindGuideTypeForPath(path);
  }
  // A reference to the cache slot, created empty when the type is new. Empty means not yet made,
  // and the fallback below fills it, so a type's sheet is normally made once and kept until
  // Reload.
  std::string& css = cssCache_[type];
  if (css.empty()) {
    std::vector<TMRVU_ManagedReader*> readers;
    if (!GetEan().empty()) TMRVU_DocumentManager::GetReadersOfKey(readers, GetEan());
    if (!readers.empty()) {
      css = readers.front()->GetDocumentCustomCss(type);
      if (!css.empty()) {
        TMRVU_ReplaceAll(css, "__FONT_PATH__", TMRVP_GetFontsFolder());
        TMRVU_ReplaceAll(css, "__HTML_PATH__", TMRVP_GetHtmlFolder());
        // CSS reads a backslash as an escape, so the folder paths just inserted need forward
        // slashes. The whole sheet is passed, not only the paths.
        TMRVU_ToForwardSlashes(css);
      }
    }
    // The order of choice is the first reader's sheet for this type, then the user's sheet, then
    // the built-in one.
    if (css.empty()) css = userCss_.empty() ? std::string(kBuiltInUserCss) : userCss_;
  }
  return dpio::Stream::createDataStream(dp::String("text/css"), css, nullptr, caps);
}

dpio::Stream* TMRVU_Document::filterResourceStream(const dp::String& url, dpio::Stream* stream) {
  if (plainResources_ || !stream) return stream;
  KitLock lock(TMRVU_ReaderKitLock);
  dpio::CollectingClient collect;
  collect.readAll(stream);
  const std::string& text = url.str();
  if (TMRVU_EndsWith(".css", text)) {
    std::vector<TMRVU_ManagedReader*> readers;
    if (!GetEan().empty()) TMRVU_DocumentManager::GetReadersOfKey(readers, GetEan());
    if (!readers.empty()) {
      std::string css = readers.front()->GetDocumentCss(collect.bytes());
      if (!css.empty()) {
        // The replacement takes the place of the given stream, which is therefore released here;
        // in the other cases the given stream itself is handed back.
        stream->release();
        return dpio::Stream::createDataStream(dp::String("text/css"), css, nullptr, 0);
      }
    }
    return stream;
  }
  if (TMRVU_EndsWith(".opf", text) && text.rfind(documentUrl_.str(), 0) == 0) {
    // For "OEBPS/content.opf" the base is "OEBPS/", and for a package file at the top of the book
    // it is empty.
    std::string base = GetRelativeResourcePath(url);
    size_t slash = base.rfind('/');
    base = slash == std::string::npos ? std::string() : base.substr(0, slash + 1);
    OpfXMLParser parser(base, guideReferences_);
    parser.parseChunk(collect.bytes());
    parser.finish();
    // Entries read before the error are dropped as well. With no guide, each resource falls back
    // to the style sheet of the empty type.
    if (parser.hasError()) guideReferences_.clear();
  }
  return stream;
}

// --- table of contents and page information ----------------------------------------------------

void TMRVU_Document::EnsureTocAndPageInfo(bool write) {
  // One filled list is enough to count as done, so a book without a table of contents is not
  // computed again on each call.
  if (!toc_.empty() || !pageInfos_.empty()) return;
  if (GetEan().empty()) {
    BuildTocAndPageInfo();
    return;
  }
  std::string path = TMRVU_GetExtrasFilePath(GetEan());
  if (!path.empty() && TMRVU_DeserializeTocAndPageInfo(path, toc_, pageInfos_)) return;
  BuildTocAndPageInfo();
  if (write && !path.empty()) WriteDocExtras(path);
}

void TMRVU_Document::BuildTocAndPageInfo() {
  toc_.clear();
  tocByPosition_.clear();
  pageInfos_.clear();
  // The contents have to come first, because the chapter of each page below is looked up in them.
  BuildToc(toc_, 0, nullptr);
  double count = 0;
  {
    KitLock lock(TMRVU_ReaderKitLock);
    if (kitDocument_) count = kitDocument_->getPageCount();
  }
  for (int i = 0; i < count; ++i) {
    std::string name = GetPageName(i);
    std::string chapter;
    int number = -1;
    // The test for empty contents is essential: with both lists empty, GetChapterNameForPosition
    // would call EnsureTocAndPageInfo, which would come back here without end. A page before the
    // first chapter keeps an empty name and -1.
    if (!toc_.empty()) chapter = GetChapterNameForPosition({static_cast<double>(i), 0, 0}, &number);
    pageInfos_.emplace_back(name, i + 1, chapter, number);
  }
}

void TMRVU_Document::BuildToc(std::vector<TocItem>& list, int depth, dpdoc::TOCItem* node) {
  // Keeps the root alive while node points to it; child does the same for each level of the
  // recursion.
  dp::ref<dpdoc::TOCItem> root;
  if (!node) {
    KitLock lock(TMRVU_ReaderKitLock);
    if (!kitDocument_) return;
    root = kitDocument_->getTOCRoot();
    node = root.get();
    if (!node) return;
  }
  std::string title;
  dp::ref<dpdoc::Location> location;
  int children = 0;
  {
    KitLock lock(TMRVU_ReaderKitLock);
    dp::String t = node->getTitle();
    title = t.isNull() ? std::string() : t.str();
    location = node->getLocation();
    children = node->getChildCount();
  }
  // An entry without a location is not listed, but its children still are, one level deeper.
  if (location) {
    PositionKey key = PositionKeyOfLocation(location.get());
    std::string text;
    {
      KitLock lock(TMRVU_ReaderKitLock);
      text = location->getBookmark().str();
    }
    // The index is the list's size before the entry is added, so parents come before their
    // children and the third listed entry gets index 2.
    list.emplace_back(depth, key, title, text, static_cast<int32_t>(list.size()));
  }
  for (int i = 0; i < children; ++i) {
    dp::ref<dpdoc::TOCItem> child;
    {
      KitLock lock(TMRVU_ReaderKitLock);
      child = node->getChild(i);
    }
    if (child) BuildToc(list, depth + 1, child.get());
  }
}

const std::vector<TocItem>& TMRVU_Document::GetToc() {
  if (toc_.empty()) EnsureTocAndPageInfo(false);
  return toc_;
}

const std::vector<PageInfo>& TMRVU_Document::GetPageInfos() {
  if (pageInfos_.empty()) EnsureTocAndPageInfo(false);
  return pageInfos_;
}

int TMRVU_Document::GetTocCount() { return static_cast<int>(GetToc().size()); }

void TMRVU_Document::GetTocCopies(std::vector<TocItem>& toc, std::vector<TocItem>& byPosition) {
  GetToc();
  if (tocByPosition_.empty() && !toc_.empty()) {
    tocByPosition_ = toc_;
    // Sorts from the last position to the first, which GetTocIndexesInRange relies on. The stable
    // sort keeps entries at the same position in their contents order.
    std::stable_sort(tocByPosition_.begin(), tocByPosition_.end(),
                     [](const TocItem& a, const TocItem& b) {
                       return ComparePositionKeys(a.position, b.position) < 0;  // a after b
                     });
  }
  toc = toc_;
  byPosition = tocByPosition_;
}

bool TMRVU_Document::GetChapterForPosition(const PositionKey& position, TocItem& out) {
  GetToc();
  double best = 1000000.0;
  const TocItem* found = nullptr;
  for (const TocItem& item : toc_) {
    double d = PagePosition_Difference(item.position, position);
    // Takes the entry with the smallest difference that is not negative; among equals the first
    // one stays. If none qualifies, out is left untouched.
    if (d >= 0 && d < best) {
      best = d;
      found = &item;
    }
  }
  if (!found) return false;
  out = *found;
  return true;
}

bool TMRVU_Document::GetChapterForLocation(dpdoc::Location* location, TocItem& out) {
  if (!location) return false;
  return GetChapterForPosition(PositionKeyOfLocation(location), out);
}

std::string TMRVU_Document::GetChapterNameForPosition(const PositionKey& position, int* number) {
  if (toc_.empty() && pageInfos_.empty()) EnsureTocAndPageInfo(false);
  std::string name;
  for (const TocItem& item : toc_) {
    PositionKey key = item.position;
    PositionKey pageStart{std::trunc(position.p), 0, 0};
    // An entry that starts just after the top of the page counts as starting at the top. For
    // position 12.0, an entry at 12.005 gives page 12 its chapter, while one at 12.5 does not.
    if (PagePosition_Difference(pageStart, item.position) < 0.0099) key = pageStart;
    // Stopping at the first later entry relies on the contents being in book order. When no entry
    // qualifies, number keeps the value the caller gave it.
    if (ComparePositionKeys(position, key) > 0) break;  // position lies before key
    name = item.title;
    if (number) *number = item.index + 1;
  }
  return name;
}

int TMRVU_Document::GetTocIndexForLocation(dpdoc::Location* location, std::string* title) {
  GetToc();
  int result = -1;
  if (!location) return result;
  for (size_t i = 0; i < toc_.size(); ++i) {
    dp::ref<dpdoc::Location> at = GetLocationFromString(toc_[i].location);
    if (!at) continue;
    KitLock lock(TMRVU_ReaderKitLock);
    // There is no early exit: each entry at or before the location replaces the one before it, so
    // the last such entry wins. Without one the result is -1 and title is unchanged.
    if (location->compare(at.get()) >= 0) {
      result = static_cast<int>(i);
      if (title) *title = toc_[i].title;
    }
  }
  return result;
}

void TMRVU_Document::GetTocIndexesInRange(dpdoc::Location* start, dpdoc::Location* end,
                                          std::vector<int>& out) {
  std::vector<TocItem> toc, byPosition;
  GetTocCopies(toc, byPosition);
  if (!start || !end) return;
  PositionKey s = PositionKeyOfLocation(start), e = PositionKeyOfLocation(end);
  for (const TocItem& r : byPosition) {
    bool beforeStart = ComparePositionKeys(r.position, s) > 0;
    // Going backwards, this takes the entries before end, and one from before start only if
    // nothing was found yet: the chapter already running. With entries at 2, 5 and 8, the range 6
    // to 7 gives 5, and 4 to 9 gives 8 and then 5.
    if (ComparePositionKeys(r.position, e) > 0 && !(!out.empty() && beforeStart)) {
      for (const TocItem& t : toc) {
        if (ComparePositionKeys(t.position, r.position) == 0 && t.location == r.location) {
          out.push_back(t.index);
          break;
        }
      }
    }
    if (beforeStart) break;
  }
}

bool TMRVU_Document::WriteDocExtras(const std::string& path) {
  // Writes the lists as they stand and does not compute them, so they have to be filled
  // beforehand.
  return DocExtras_Write(path, toc_, pageInfos_);
}
