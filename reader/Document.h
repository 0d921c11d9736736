// One opened book file (EPUB or PDF) in the rendering kit: loading with its errors and
// password, metadata, page names, text, search, location conversions, bookmarks by location,
// resources and style sheets, the table of contents and the page information.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloudops/Product.h"
#include "foundation/ReturnCode.h"
#include "port/Clock.h"
#include "reader/DocExtras.h"
#include "reader/PagePosition.h"
#include "reader/RmsdkErrorList.h"
#include "reader/kit/dpdoc.h"

struct TMRVU_BookmarkItem;

class TMRVU_Document : public dpdoc::DocumentClient {
 public:
  using ResourceOverride = std::function<dpio::Stream*(const dp::String& url, unsigned caps)>;

  static constexpr const char* kUserStyleUrl = "res:///userStyle.css";
  static constexpr const char* kPageTemplateUrl = "res:///page-template.xpgt";
  static constexpr const char* kPageTemplateMime = "application/vnd.adobe-page-template+xml";
  static constexpr const char* kBuiltInUserCss =
      "body { background-color:#ffffff !important; } body, div, p, span, h1, h2, h3, h4, h5, h6 {}";

  explicit TMRVU_Document(const std::string& ean);
  ~TMRVU_Document() override;
  TMRVU_Document(const TMRVU_Document&) = delete;
  TMRVU_Document& operator=(const TMRVU_Document&) = delete;

  // The MIME type of a path's extension; empty when none applies.
  static std::string MimeTypeForPath(const std::string& path);

  // Checks the path and chooses the MIME type (1005 missing, 1018 not a book type). typeChecked:
  // the caller already knows the path names a library file type.
  ReturnCode PrepareFile(const std::string& path, bool quiet, bool typeChecked = false);
  ReturnCode Load();
  ReturnCode Reload();

  bool IsOpen() const { return loaded_ && kitDocument_; }
  dpdoc::Document* GetKitDocument() const { return kitDocument_.get(); }
  std::string GetEan() const { return product_.GetEan(); }
  const TMClient::Product& GetProduct() const { return product_; }
  std::string GetTitle() const { return title_; }
  std::string GetAuthor() const { return author_; }
  bool IsReflowable() const { return reflowable_; }
  const std::string& GetMimeType() const { return mimeType_; }
  const std::string& GetFileName() const { return fileName_; }
  const dp::String& GetDocumentUrl() const { return documentUrl_; }
  const TMRVU_RmsdkErrorList& GetErrors() const { return errors_; }

  int GetPageCount();
  std::string GetPageName(double p);
  std::string GetPageLabel(const PositionKey& key);
  void GetMetadata();
  std::string GetMetadataValue(const std::string& name);
  // maxBytes 0: no limit. A cut never ends inside a UTF-8 character.
  void GetText(std::string& out, size_t maxBytes, dpdoc::Location* start, dpdoc::Location* end);
  bool FindText(dpdoc::Location* start, dpdoc::Location* end, int flags, const std::string& text,
                dpdoc::Range* found, int64_t limitMs);
  void CancelSearch() { searchCancelled_ = true; }
  // Copy with citation: the citation of a page range (empty when the book or the user is not
  // known), and the range's text with the short citation on the clipboard (1009 when it fails).
  std::string BuildCitation(const std::string& pages, bool longForm);
  // pageNames, when given, names the pages instead of the names of the range's ends.
  ReturnCode CopySelectionToClipboard(dpdoc::Location* start, dpdoc::Location* end,
                                      const std::string& pageNames = {});
  bool IsSearchCancelled() const { return searchCancelled_; }

  dp::ref<dpdoc::Location> GetLocationForPosition(double p);
  dp::ref<dpdoc::Location> GetLocationFromString(const std::string& text);
  dp::ref<dpdoc::Location> GetLocationFromKitString(const dp::String& text);
  dp::ref<dpdoc::Location> ResolveLocation(dpdoc::Location* location);
  int CompareLocationTexts(const std::string& a, const std::string& b);
  dp::ref<dpdoc::ContentIterator> CreateTextIterator(dpdoc::Location* location);
  static std::string GetStringForLocation(TMRVU_Document* document, PagePosition& position);

  bool GetBookmarksInRange(dpdoc::Location* start, dpdoc::Location* end,
                           std::vector<TMRVU_BookmarkItem>& out);
  ReturnCode AddBookmarkAtLocation(dpdoc::Location* location, const std::string& name,
                                   TMRVU_BookmarkItem& out);

  // Resources and style sheets.
  std::string GetGuideReference(const std::string& type) { return guideReferences_[type]; }
  std::string FindGuideTypeForPath(const std::string& path) const;
  std::string GetRelativeResourcePath(const dp::String& url) const;
  const std::map<std::string, std::string>& GetGuideReferences() const { return guideReferences_; }
  void SetResourceStreamOverride(ResourceOverride function) {
    resourceOverride_ = std::move(function);
  }
  void SetPlainResources(bool plain) { plainResources_ = plain; }
  void SetUserCss(const std::string& css) { userCss_ = css; }
  void SetPassword(const std::string& password) { password_ = password; }

  // Table of contents and page information.
  void EnsureTocAndPageInfo(bool write);
  void BuildTocAndPageInfo();
  void BuildToc(std::vector<TocItem>& list, int depth, dpdoc::TOCItem* node);
  const std::vector<TocItem>& GetToc();
  const std::vector<PageInfo>& GetPageInfos();
  int GetTocCount();
  void GetTocCopies(std::vector<TocItem>& toc, std::vector<TocItem>& byPosition);
  bool GetChapterForPosition(const PositionKey& position, TocItem& out);
  bool GetChapterForLocation(dpdoc::Location* location, TocItem& out);
  std::string GetChapterNameForPosition(const PositionKey& position, int* number);
  int GetTocIndexForLocation(dpdoc::Location* location, std::string* title);
  void GetTocIndexesInRange(dpdoc::Location* start, dpdoc::Location* end, std::vector<int>& out);
  bool WriteDocExtras(const std::string& path);

  // The kit's document client.
  int queryInterfaceVersion() override { return 1; }
  dpio::Stream* openResourceStream(const dp::String& url, unsigned caps) override;
  dpio::Stream* openResourceStreamFor(const dp::String& url, const dp::String& referrer,
                                      unsigned caps) override;
  dpio::Stream* filterResourceStream(const dp::String& url, dpio::Stream* stream) override;
  bool mayContinue(int kind) override;
  void onLoadingState(int state) override;
  void onDocumentError(const dp::String& error) override;
  void onErrorListChanged() override {}
  void onPasswordRequest() override;
  void onDocumentSerialized() override {}

  // The clock that times searches (steady); null restores the platform's clock.
  static void SetSearchClock(lumo::Clock* clock);

 private:
  dp::String documentUrl_;
  std::string fileName_;
  std::string mimeType_;
  TMClient::Product product_;
  std::string password_;
  bool passwordTried_ = false;
  dp::ref<dpdoc::Document> kitDocument_;
  TMRVU_RmsdkErrorList errors_;
  bool loaded_ = false;
  std::string title_;
  std::string author_;
  std::vector<TocItem> toc_;
  std::vector<TocItem> tocByPosition_;
  std::vector<PageInfo> pageInfos_;
  bool reflowable_ = true;
  bool quiet_ = false;
  lumo::Clock::TimePoint searchStart_{};
  int64_t searchLimitMs_ = 0;
  volatile bool searchCancelled_ = false;
  ResourceOverride resourceOverride_;
  std::string userCss_;
  std::map<std::string, std::string> cssCache_;
  std::map<std::string, std::string> guideReferences_;
  bool plainResources_ = false;
};

// A library book by EAN; null unless the code is 1000.
std::unique_ptr<TMRVU_Document> TMRVU_Document_CreateAndLoad(const std::string& ean,
                                                             const std::string& userCss,
                                                             const std::string& password,
                                                             bool quiet, ReturnCode& result);
// A book file by path. typeChecked: the caller already knows the path names a library file type.
std::unique_ptr<TMRVU_Document> TMRVU_Document_CreateAndLoadOwn(const std::string& path, bool quiet,
                                                                ReturnCode& result,
                                                                bool typeChecked = false);
// How many book loads this process has begun; tests count the opens of one operation by it.
uint64_t TMRVU_Document_LoadCount();
// What the document manager opens: no user style sheet, not quiet.
std::unique_ptr<TMRVU_Document> TMRVU_Document_CreateAndLoadDefault(const std::string& ean,
                                                                    const std::string& password,
                                                                    ReturnCode& result);
// The book file of an EAN: the product's "AssetPath" when it has a library item. Tests and the
// indexer may replace the look-up; empty restores it.
using TMRVU_AssetPathLookup = std::function<std::string(const std::string& ean)>;
void TMRVU_SetAssetPathLookup(TMRVU_AssetPathLookup lookup);

// The page-template text served for kPageTemplateUrl.
const std::string& TMRVU_PageTemplateText();
