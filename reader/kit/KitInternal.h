// Inside of the kit layer: MuPDF contexts, the book's character model and shared document state.
// Included only by the kit's own sources.
#pragma once

#include <mupdf/fitz.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "reader/kit/dpdoc.h"

namespace dpkit {

// Runs f, which makes MuPDF calls only (no objects with destructors live in it), and catches what
// MuPDF throws; false when it threw. Keeps setjmp out of the callers' frames.
template <class F>
bool Try(fz_context* ctx, F&& f) {
  fz_try(ctx) { f(); }
  fz_catch(ctx) { return false; }
  return true;
}

// The calling thread's MuPDF context, cloned from the process's base context on first use.
fz_context* Ctx();
// Messages MuPDF reported (warnings and errors) since the last call, for the load's error list.
std::vector<std::string> TakeMupdfMessages();
// The name a MuPDF message is reported under: "W_PKG_PAGEMAP_UNREADABLE" (a damaged PDF page
// tree), "F_PDF_T3_DOC_EXCEPTION" (a Type 3 font that fails), "E_STREAM_ERROR" (data that fails
// while it is read or inflated), else "W_KIT_MESSAGE".
std::string KitMessageName(const std::string& message);

std::string ToUtf8(const std::u32string& text);
std::u32string FromUtf8(const std::string& text);
bool IsWordChar(char32_t c);
char32_t FoldCase(char32_t c);

// MuPDF lets a document be used by one thread at a time. Every call on a document, and on the
// locations, iterators, renderers and contents made from it, takes that document's lock; calls
// on different documents run at once. Re-entrant: the kit's callbacks may call the kit again.
struct DocLock {
  std::recursive_mutex mutex;
  // Takes errors met after the load (painting, reading a page) while the document object lives;
  // used and changed under mutex.
  std::function<void(const std::string&)> report;
};

// MuPDF keeps one user style sheet for every document and reads it whenever it lays out a
// chapter, which any call on a reflowed book may do. While a hold is alive the applied style
// sheet is css; holds of the same text share it, another text waits until they are gone. A
// thread holds at most one: a hold inside another (a callback calling into a second book) takes
// over and gives the outer text back when it ends.
class StyleHold {
 public:
  explicit StyleHold(const std::string& css);
  ~StyleHold();
  StyleHold(const StyleHold&) = delete;
  StyleHold& operator=(const StyleHold&) = delete;

 private:
  const std::string* outer_;
};

// Non-white characters of one page in reading order, with their boxes and lines.
struct Glyph {
  char32_t c = 0;
  fz_rect box{};
  int line = 0;
  bool spaceBefore = false;
};
struct PageLink {
  fz_rect box{};
  std::string uri;
};
struct PageText {
  std::vector<Glyph> glyphs;
  std::vector<PageLink> links;
};

// A unit is a chapter of a reflowed book or a page of a PDF; a location is (unit, offset), the
// offset counting the unit's non-white characters before it.
struct UnitText {
  bool loaded = false;
  std::u32string chars;
  std::vector<uint8_t> spaceBefore;
  // Hyphens the layout drew where it broke a word at a soft hyphen: counted, but no text. Empty
  // when the unit has none.
  std::vector<uint8_t> hidden;
  int mapFirst = 0;  // first page of the fixed page map (reflowed books)
  int mapPages = 1;
};

// Layout parameters of a reflowed book: width, height, font size (em).
struct LayoutKey {
  float w = 0, h = 0, em = 0;
  bool operator<(const LayoutKey& o) const { return std::tie(w, h, em) < std::tie(o.w, o.h, o.em); }
  bool operator==(const LayoutKey& o) const { return w == o.w && h == o.h && em == o.em; }
};

// Characters of the fixed page map of reflowed books.
constexpr int kMapPageChars = 1500;
// The layout at which a reflowed book's character model is read when it loads.
constexpr LayoutKey kReferenceLayout{450, 600, 12};

struct Pos {
  int unit = 0;
  int offset = 0;
  bool operator<(const Pos& o) const { return std::tie(unit, offset) < std::tie(o.unit, o.offset); }
  bool operator==(const Pos& o) const { return unit == o.unit && offset == o.offset; }
  bool operator<=(const Pos& o) const { return !(o < *this); }
};

class DocState : public std::enable_shared_from_this<DocState> {
 public:
  DocState(fz_document* doc, bool reflowable, std::shared_ptr<DocLock> lock);
  ~DocState();

  DocLock& lock() const { return *lock_; }
  // Hands this thread's MuPDF messages that carry a mapped name to the document's report.
  void reportMessages();
  fz_document* doc() const { return doc_; }
  bool reflowable() const { return reflowable_; }
  int unitCount() const { return static_cast<int>(units_.size()); }
  // Units that read as nothing and are passed over (see PlanPackage); set before buildModel.
  void setSkipped(std::vector<uint8_t> skipped) { skipped_ = std::move(skipped); }
  void setSoftHyphens(std::vector<uint8_t> units) { softHyphens_ = std::move(units); }
  void setMembers(std::vector<std::string> members) { members_ = std::move(members); }
  void setAnchors(std::map<std::string, std::map<std::string, std::u32string>> anchors) {
    anchors_ = std::move(anchors);
  }
  bool hidden(int u, int offset) {
    const UnitText& t = unit(u);
    return offset >= 0 && offset < static_cast<int>(t.hidden.size()) && t.hidden[offset];
  }
  bool skipped(int u) const {
    return u >= 0 && u < static_cast<int>(skipped_.size()) && skipped_[u];
  }
  // The nearest unit after (before) u that is not passed over; -1 when there is none.
  int shownAfter(int u) const;
  int shownBefore(int u) const;
  // Reads every chapter at the reference layout (reflowed books) and builds the page map.
  bool buildModel(dpdoc::DocumentClient* client);

  const UnitText& unit(int u);
  int unitLength(int u) { return static_cast<int>(unit(u).chars.size()); }
  // (unit, length) becomes (unit + 1, 0) so that every place has one form.
  Pos normalize(Pos p);
  bool valid(Pos p);
  Pos beginning() { return normalize({0, 0}); }
  Pos end();
  double pagePosition(Pos p);
  Pos fromPagePosition(double position);
  double pageCount();

  void applyLayout(const LayoutKey& key);
  // Layout pages of a unit: start offsets of each page plus the unit's length at the end.
  const std::vector<int>& pageStarts(const LayoutKey& key, int unit);
  std::shared_ptr<PageText> pageText(const LayoutKey& key, int unit, int page);
  // A PDF page's box, from the page itself: no text is read for it.
  fz_rect pageBounds(int unit);
  // Whether a unit holds a character. A PDF page is run only up to its first character; its
  // text is read only when that run finds none.
  bool hasText(int unit);
  // The offset of each glyph of a layout page, then the offset after the page's last glyph.
  std::vector<int> glyphOffsets(const LayoutKey& key, int unit, int page);
  // A layout page of a reflowed book without characters that draws nothing (MuPDF leaves one
  // where a block does not fit the rest of a page): page turns pass over it.
  bool blankPage(const LayoutKey& key, int unit, int page);
  fz_page* loadPage(const LayoutKey& key, int unit, int page);  // caller drops
  // A location for a link or outline target inside the book; false when it names none.
  bool resolveUri(const LayoutKey& key, const char* uri, Pos* out);

  dp::ref<dpdoc::TOCItem> tocRoot();
  // The PDF page label of a page (its /PageLabels entry); empty when the file has none.
  std::string pageLabel(int page);
  // Set before the first call that lays out; a StyleHold of it is alive around every call.
  std::string userCss;

 private:
  std::shared_ptr<PageText> extract(fz_page* page);
  void findLayoutHyphens(int u, UnitText& t, const std::vector<uint8_t>& lineEnd);
  bool softUnit(int u) const {
    return u >= 0 && u < static_cast<int>(softHyphens_.size()) && softHyphens_[u];
  }
  int alignPage(const LayoutKey& key, int u, int page, int offset, std::vector<int>* offsets);
  Pos posOnPage(const LayoutKey& key, int unit, int page, float y);
  // The page a PDF link or outline target leads to and the height on it (NaN: none); false when
  // it names no page of the file.
  bool pdfTarget(const char* uri, int* page, float* y);

  fz_document* doc_;
  bool reflowable_;
  std::shared_ptr<DocLock> lock_;
  // The PDF page loaded last, kept open: a page turn asks for its box, then draws it.
  fz_page* openPage_ = nullptr;
  int openUnit_ = -1;
  std::unordered_map<int, fz_rect> bounds_;
  std::unordered_map<int, bool> withText_;
  std::vector<UnitText> units_;
  std::vector<uint8_t> skipped_, softHyphens_;
  std::vector<std::string> members_;
  std::map<std::string, std::map<std::string, std::u32string>> anchors_;
  // A target's place moved onto the text of the element its fragment names, near the place the
  // layout gives (MuPDF's height of it lacks the page's top margin).
  Pos onAnchor(int unit, const char* uri, Pos near);
  // The unit whose file alone in the package has the file name of uri's file; -1 when none or
  // several have it.
  int unitByFileName(const char* uri) const;
  bool applied_ = false;
  LayoutKey appliedKey_{};
  std::map<LayoutKey, std::vector<std::vector<int>>> pageStarts_;
  std::map<std::tuple<LayoutKey, int, int>, std::shared_ptr<PageText>> pages_;
  std::map<std::tuple<LayoutKey, int, int>, bool> blank_;
  dp::ref<dpdoc::TOCItem> toc_;
  bool tocBuilt_ = false;
  struct LabelRange {
    int start = 0;
    std::string style, prefix;
    int first = 1;
  };
  std::vector<LabelRange> labels_;
  bool labelsRead_ = false;
};

// The kit's reading of an EPUB package: per chapter whether it is passed over (a second spine item
// for the same file, a missing file, a spine item that is not XHTML), and package members to read
// in place of the archive's (a package file MuPDF can read whole).
struct PackagePlan {
  std::vector<uint8_t> skipped;
  std::vector<uint8_t> softHyphens;  // the chapter's file holds soft hyphens
  std::vector<std::string> members;  // the chapter's file in the package
  std::map<std::string, std::string> replaced;
  // Per chapter file, the first characters each id names (see AnchorTexts).
  std::map<std::string, std::map<std::string, std::u32string>> anchors;
};
// A place inside a file is known by this many of its first characters.
constexpr size_t kAnchorChars = 24;
constexpr size_t kMaxAnchors = 100000;
PackagePlan PlanPackage(fz_context* ctx, const std::string& path);

// Whether a line or page break between prev and next, inside one paragraph, joins them without a
// space: after a hyphen written onto the text before it, and between characters of scripts
// written without spaces. prevAttached: no white space came before prev.
bool JoinsAcrossBreak(bool prevAttached, char32_t prev, char32_t next);

// What a book from outside may claim before the kit reads it (doc/kit.md, "Limits").
constexpr uint64_t kMaxBookMembers = 65536;
constexpr uint64_t kMaxBookMemberBytes = 256ull << 20;
constexpr uint64_t kMaxBookBytes = 2048ull << 20;
constexpr uint64_t kMaxMarkupBytes = 16ull << 20;
constexpr uint64_t kMaxBookMarkupBytes = 128ull << 20;
constexpr int kMaxElementDepth = 256;
constexpr int kMaxUnits = 1 << 20;
constexpr int kMaxChapters = 5000;
// Checks an EPUB file against those limits before MuPDF opens it; empty when it keeps them,
// else the error text.
std::string CheckBookPackage(const std::string& path);
// A PDF's outline is read by the kit, not by MuPDF's loader (which recurses once per level): at
// most this deep and this many entries, each object once.
constexpr int kMaxOutlineDepth = kMaxElementDepth;
constexpr int kMaxOutlineEntries = 16384;
// Places inside the pages the outline leads to come from those pages' text, each page read once,
// until this many characters have been read; later targets are their page's start.
constexpr size_t kMaxOutlineTextChars = 4u << 20;
struct OutlineEntry {
  std::string title;
  std::string uri;
  bool hasUri = false;
  int parent = -1;  // index of the entry it is under; -1 at the top
};
// The outline's entries in reading order (each after its parent); empty for other documents.
std::vector<OutlineEntry> ReadPdfOutline(fz_document* doc);
// The number of units to keep for a document claiming claimed pages or chapters: no more than
// the file can hold.
int BoundUnitCount(fz_document* doc, int claimed);
// Holds a PDF's claimed page count to what the file can hold, before MuPDF sizes anything by it.
void BoundClaimedPageCount(fz_document* doc);

// Holds a document's lock, and for a reflowed book its style sheet, for one call.
class DocGuard {
 public:
  explicit DocGuard(DocState& state) : lock_(state.lock().mutex) {
    if (state.reflowable()) style_.emplace(state.userCss);
  }
  // For the document object: state is its member, read once the lock is held.
  DocGuard(DocLock& lock, const std::shared_ptr<DocState>& state) : lock_(lock.mutex) {
    if (state && state->reflowable()) style_.emplace(state->userCss);
  }

 private:
  std::lock_guard<std::recursive_mutex> lock_;
  std::optional<StyleHold> style_;
};

// Location, iterator and renderer objects over a document's state.
dp::ref<dpdoc::Location> MakeLocation(const std::shared_ptr<DocState>& state, Pos pos);
// The document state and position of a kit location; false for a foreign one.
bool LocationPos(dpdoc::Location* location, const DocState* state, Pos* pos);
std::string LocationText(const DocState& state, Pos pos);
bool ParseLocationText(const DocState& state, const std::string& text, Pos* pos);
dp::ref<dpdoc::Renderer> MakeRenderer(const std::shared_ptr<DocState>& state,
                                      dpdoc::RendererClient* client);

}  // namespace dpkit
