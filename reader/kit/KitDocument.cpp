// Documents, locations, content iterators, table of contents, text and search.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>

#include "reader/kit/KitInternal.h"

namespace dpkit {
namespace {

// Marks the text form of a location. ParseLocationText refuses text without it, so changing it
// makes bookmarks already stored unreadable.
constexpr const char* kTextPrefix = "LK1:";

class LocationImpl : public dpdoc::Location {
 public:
  LocationImpl(std::shared_ptr<DocState> state, Pos pos) : state_(std::move(state)), pos_(pos) {}
  // A location's state and place never change: no lock.
  int compare(dpdoc::Location* other) override {
    auto* o = dynamic_cast<LocationImpl*>(other);
    // A null location, or one of another class, makes this one compare as the later.
    if (!o) return 1;
    // Locations of different books keep a fixed order between them.
    if (o->state_ != state_)
      return std::less<const DocState*>()(state_.get(), o->state_.get()) ? -1 : 1;
    return pos_ < o->pos_ ? -1 : o->pos_ < pos_ ? 1 : 0;
  }
  dp::String getBookmark() override { return dp::String(LocationText(*state_, pos_)); }
  double getPositionValue() override {
    DocGuard guard(*state_);
    return state_->pagePosition(pos_);
  }
  dpdoc::ExactPosition getExactPosition() override {
    DocGuard guard(*state_);
    return {state_->pagePosition(pos_), pos_.unit, pos_.offset};
  }
  const std::shared_ptr<DocState>& state() const { return state_; }
  Pos pos() const { return pos_; }

 private:
  ~LocationImpl() override = default;
  // A strong reference: a location keeps its book's state alive even after the document has loaded
  // another book or is gone.
  std::shared_ptr<DocState> state_;
  Pos pos_;
};

// Walks the character stream: a position is (unit, offset) plus whether it lies before the white
// space that precedes the character at offset.
class IteratorImpl : public dpdoc::ContentIterator {
 public:
  IteratorImpl(std::shared_ptr<DocState> state, Pos pos) : state_(std::move(state)), pos_(pos) {}

  // Gives one unit of text and moves past it: a space, a character, or with the join flag a run of
  // word characters; a default String means the end. On "ab c" with the join and trailing-space
  // flags the calls give "ab " and then "c".
  dp::String next(int flags) override {
    DocGuard guard(*state_);
    std::u32string unit;
    if (flags & dpdoc::kIterSkipLeadingSpace)
      while (peekSpace()) stepSpace();
    char32_t c = 0;
    if (peekSpace()) {
      stepSpace();
      return dp::String(" ");
    }
    if (!peekChar(&c)) return dp::String();
    stepChar();
    unit += c;
    if ((flags & dpdoc::kIterJoinAlphanumeric) && IsWordChar(c)) {
      char32_t n = 0;
      // The space test comes first: white space is not a character of the stream but a mark on the
      // one after it, so without the test "ab cd" would join into "abcd".
      while (!peekSpace() && peekChar(&n) && IsWordChar(n)) {
        stepChar();
        unit += n;
      }
    }
    if ((flags & dpdoc::kIterTrailingSpace) && peekSpace()) {
      stepSpace();
      // With the bare flag the space is still stepped over, but it is left out of the answer.
      if (!(flags & dpdoc::kIterBareUnit)) unit += U' ';
    }
    return dp::String(ToUtf8(unit));
  }

  // The mirror of next(): white space right before the position comes first, then the character or
  // word before that. The trailing-space and bare flags have no effect here.
  dp::String previous(int flags) override {
    DocGuard guard(*state_);
    std::u32string unit;
    if (flags & dpdoc::kIterSkipLeadingSpace)
      while (backSpaceAvailable()) backSpace();
    if (backSpaceAvailable()) {
      backSpace();
      return dp::String(" ");
    }
    char32_t c = 0;
    if (!backChar(&c)) return dp::String();
    unit += c;
    if ((flags & dpdoc::kIterJoinAlphanumeric) && IsWordChar(c)) {
      char32_t p = 0;
      // Peeking before moving leaves the first character that is not part of the word for the
      // following call.
      while (!backSpaceAvailable() && peekBack(&p) && IsWordChar(p)) {
        backChar(&p);
        unit.insert(unit.begin(), p);
      }
    }
    return dp::String(ToUtf8(unit));
  }

  dp::ref<dpdoc::Location> currentPosition() override {
    // A location cannot say "before the white space", so that half of the position is lost: an
    // iterator opened at the result starts after the space.
    DocGuard guard(*state_);
    return MakeLocation(state_, state_->normalize(pos_));
  }

 private:
  ~IteratorImpl() override = default;
  // Skips units without characters so that pos_ names a character or the book's end.
  void settle() {
    // The two steps feed each other: passing a hidden character may reach a unit's end, and a new
    // unit may begin with a hidden one. In the last unit the offset may rest at the unit's length,
    // which means the book's end.
    for (;;) {
      while (pos_.unit + 1 < state_->unitCount() && pos_.offset >= state_->unitLength(pos_.unit))
        pos_ = {pos_.unit + 1, 0};
      if (!state_->hidden(pos_.unit, pos_.offset)) break;
      ++pos_.offset;  // a hyphen drawn at a soft hyphen is no text
    }
  }
  bool hasSpaceBefore() {
    settle();
    if (pos_.offset == 0) {
      // No white space before the book's first character, whatever units hold nothing before it.
      bool textBefore = false;
      for (int u = 0; u < pos_.unit && !textBefore; ++u) textBefore = state_->unitLength(u) > 0;
      if (!textBefore) return false;
    }
    const UnitText& t = state_->unit(pos_.unit);
    // At the book's end the offset equals the number of characters, so the bound is tested before
    // spaceBefore is read.
    return pos_.offset < static_cast<int>(t.chars.size()) && t.spaceBefore[pos_.offset];
  }
  // The flag says on which side of a possible space the iterator stands, and hasSpaceBefore says
  // whether there is one. Passing a space in either direction flips the flag and leaves the offset
  // alone.
  bool peekSpace() { return beforeSpace_ && hasSpaceBefore(); }
  void stepSpace() { beforeSpace_ = false; }
  bool peekChar(char32_t* c) {
    settle();
    const UnitText& t = state_->unit(pos_.unit);
    if (pos_.offset >= static_cast<int>(t.chars.size())) return false;
    *c = t.chars[pos_.offset];
    return true;
  }
  void stepChar() {
    ++pos_.offset;
    settle();
    // Set after every character, whether or not a space follows; peekSpace finds that out later.
    beforeSpace_ = true;
  }
  // Position just before the previous character, skipping empty units backwards.
  bool prevPos(Pos* out) {
    // Works on a copy, so at the start of the book it returns false with pos_ and *out unchanged.
    // Entering an earlier unit sets the offset to that unit's length, one past its last character,
    // and the decrement below then lands on it.
    Pos p = pos_;
    do {
      while (p.offset == 0) {
        if (p.unit == 0) return false;
        --p.unit;
        p.offset = state_->unitLength(p.unit);
      }
      --p.offset;
    } while (state_->hidden(p.unit, p.offset));
    *out = p;
    return true;
  }
  bool backSpaceAvailable() { return !beforeSpace_ && hasSpaceBefore(); }
  void backSpace() { beforeSpace_ = true; }
  bool peekBack(char32_t* c) {
    Pos p;
    if (!prevPos(&p)) return false;
    *c = state_->unit(p.unit).chars[p.offset];
    return true;
  }
  bool backChar(char32_t* c) {
    Pos p;
    if (!prevPos(&p)) return false;
    *c = state_->unit(p.unit).chars[p.offset];
    pos_ = p;
    // The iterator now stands right before the character it gave, after any space there, so the
    // next backward step meets that space first.
    beforeSpace_ = false;
    return true;
  }

  std::shared_ptr<DocState> state_;
  Pos pos_;
  // A location names the place right before its character, after any white space in front of
  // it; stepping past a character leaves the iterator before the white space that follows.
  bool beforeSpace_ = false;
};

class TocItemImpl : public dpdoc::TOCItem {
 public:
  dp::String getTitle() override { return title; }
  dp::ref<dpdoc::Location> getLocation() override {
    // The item gives no location once the book's state is gone, or when its outline entry had no
    // target that could be resolved.
    std::shared_ptr<DocState> shared = state.lock();
    if (!hasTarget || !shared) return {};
    DocGuard guard(*shared);
    return MakeLocation(shared, target);
  }
  int getChildCount() override { return static_cast<int>(children.size()); }
  dp::ref<dpdoc::TOCItem> getChild(int index) override {
    if (index < 0 || index >= getChildCount()) return {};
    return children[index];
  }
  dp::String title;
  bool hasTarget = false;
  Pos target;
  // Weak because the state owns the tree through toc_: a strong reference would form a cycle and
  // neither would be freed.
  std::weak_ptr<DocState> state;
  std::vector<dp::ref<dpdoc::TOCItem>> children;
};

// The text of [from, to) of one unit with white space as single spaces; map[i] is the offset of
// the character at text[i] (for a space, the character after it).
void UnitWindow(DocState& state, int unit, int from, int to, std::u32string* text,
                std::vector<int>* map) {
  // For characters 0 "a" and 1 "b" with a space before "b", the window [0, 2) gives the text "a b"
  // and the map 0, 1, 1. Both outputs are appended to, so a caller can gather several units in one
  // text.
  const UnitText& t = state.unit(unit);
  to = std::min(to, static_cast<int>(t.chars.size()));
  for (int i = std::max(from, 0); i < to; ++i) {
    if (!t.hidden.empty() && t.hidden[i]) continue;
    // White space before the window's first character lies outside the window and is left out.
    if (i > from && t.spaceBefore[i]) {
      *text += U' ';
      map->push_back(i);
    }
    *text += t.chars[i];
    map->push_back(i);
  }
}

// Brings a pattern to the form UnitWindow gives book text, or the two could not match: runs of
// white space become one space. Without matchCase, "  Foo \n bar " becomes "foo bar".
std::u32string NormalizePattern(const std::u32string& in, bool matchCase) {
  std::u32string out;
  bool space = false;
  for (char32_t c : in) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xA0) {
      // A space is noted here and written when another character follows, which drops white space
      // at both ends.
      space = !out.empty();
      continue;
    }
    if (space) out += U' ';
    space = false;
    out += matchCase ? c : FoldCase(c);
  }
  return out;
}

// Matches of pattern in text; returns the start index of the first (or, backward, last) match.
int FindIn(const std::u32string& text, const std::u32string& pattern, bool matchCase,
           bool wholeWord, bool backward) {
  if (pattern.empty() || text.size() < pattern.size()) return -1;
  std::u32string hay = text;
  if (!matchCase)
    for (auto& c : hay) c = FoldCase(c);
  int found = -1;
  size_t at = 0;
  // Advancing by one finds overlapping matches too: for "aa" in "aaa" the forward search returns 0
  // and the backward one 1.
  while ((at = hay.find(pattern, at)) != std::u32string::npos) {
    bool ok = true;
    if (wholeWord) {
      size_t endAt = at + pattern.size();
      // An edge fails when the characters on both of its sides are word characters. So "cat" is
      // refused in "cats", while "-x" is accepted in "a-x", since the hyphen is no word character.
      if (at > 0 && IsWordChar(hay[at - 1]) && IsWordChar(hay[at])) ok = false;
      if (endAt < hay.size() && IsWordChar(hay[endAt]) && IsWordChar(hay[endAt - 1])) ok = false;
    }
    if (ok) {
      found = static_cast<int>(at);
      if (!backward) break;
    }
    ++at;
  }
  return found;
}

class DocumentImpl : public dpdoc::Document {
 public:
  DocumentImpl(dpdoc::DocumentClient* client, std::string mime)
      : client_(client), mime_(std::move(mime)) {
    // The lock object is shared with the book's state and can outlive this document, so the
    // destructor takes this callback out again.
    lock_->report = [this](const std::string& text) { error(text); };
  }

  void setURL(const dp::String& url) override;
  void setDocumentPassword(const dp::String& password) override {
    DocGuard guard(*lock_, state_);
    // Meant to be called from within onPasswordRequest, while setURL is still running. The flag
    // tells setURL's loop that the client answered, right or wrong; outside that loop pending_ is
    // null and nothing else happens.
    passwordGiven_ = true;
    if (!pending_) return;
    fz_context* ctx = Ctx();
    int ok = 0;
    const char* text = password.str().c_str();
    if (!Try(ctx, [&] { ok = fz_authenticate_password(ctx, pending_, text); })) ok = 0;
    if (ok) unlocked_ = true;
  }
  std::vector<dp::String> getErrorList() override {
    DocGuard guard(*lock_, state_);
    return errors_;
  }
  double getPageCount() override {
    DocGuard guard(*lock_, state_);
    return state_ ? state_->pageCount() : 0;
  }
  dp::String getPageName(double position) override {
    DocGuard guard(*lock_, state_);
    // Written as !(position >= 0) so that NaN is refused along with negative values. Position 3.7
    // asks for the label of the page with index 3.
    if (!state_ || state_->reflowable() || !(position >= 0) || position >= state_->unitCount())
      return dp::String();
    std::string label = state_->pageLabel(static_cast<int>(position));
    return label.empty() ? dp::String() : dp::String(label);
  }
  dp::String getMetadata(const dp::String& name, int index) override;
  dp::ref<dpdoc::Location> getBeginning() override {
    DocGuard guard(*lock_, state_);
    return state_ ? MakeLocation(state_, state_->beginning()) : dp::ref<dpdoc::Location>();
  }
  dp::ref<dpdoc::Location> getEnd() override {
    DocGuard guard(*lock_, state_);
    return state_ ? MakeLocation(state_, state_->end()) : dp::ref<dpdoc::Location>();
  }
  dp::ref<dpdoc::Location> getLocationFromBookmark(const dp::String& text) override {
    DocGuard guard(*lock_, state_);
    Pos pos;
    if (!state_ || text.isNull() || !ParseLocationText(*state_, text.str(), &pos)) return {};
    return MakeLocation(state_, pos);
  }
  dp::ref<dpdoc::Location> getLocationFromPagePosition(double position) override {
    DocGuard guard(*lock_, state_);
    if (!state_) return {};
    return MakeLocation(state_, state_->fromPagePosition(position));
  }
  dp::ref<dpdoc::ContentIterator> getContentIterator(int variety, dpdoc::Location* at) override {
    DocGuard guard(*lock_, state_);
    // The start must be a location of this very book, since LocationPos refuses one that belongs
    // to another state.
    Pos pos;
    if (!state_ || variety != dpdoc::kIteratorVarietyText || !LocationPos(at, state_.get(), &pos))
      return {};
    return dp::ref<dpdoc::ContentIterator>(new IteratorImpl(state_, pos));
  }
  bool findText(dpdoc::Location* start, dpdoc::Location* end, int flags, const dp::String& pattern,
                dpdoc::Range* found) override;
  dp::String getText(dpdoc::Location* start, dpdoc::Location* end) override;
  dp::ref<dpdoc::TOCItem> getTOCRoot() override {
    DocGuard guard(*lock_, state_);
    return state_ ? state_->tocRoot() : dp::ref<dpdoc::TOCItem>();
  }
  dp::ref<dpdoc::Renderer> createRenderer(dpdoc::RendererClient* client) override {
    DocGuard guard(*lock_, state_);
    if (!state_ || !client) return {};
    return MakeRenderer(state_, client);
  }

 private:
  ~DocumentImpl() override {
    // Waits for work under way on another thread before the callback, which holds a pointer to
    // this object, is removed.
    std::lock_guard<std::recursive_mutex> hold(lock_->mutex);
    lock_->report = nullptr;
  }
  void error(const std::string& text) {
    errors_.emplace_back(text);
    if (client_) client_->onDocumentError(dp::String(text));
  }
  // Hands the EPUB's package file and its style sheets to the client's filter (it reads the guide
  // from the first and may rewrite the others); answers the package path of the start of the text
  // (the guide's "text" entry, else the first chapter). When a style sheet was rewritten or
  // members are given to replace, *rebuilt receives a copy of the package with the new texts.
  std::string PreparePackage(fz_context* ctx, const std::string& path, const dp::String& url,
                             std::map<std::string, std::string> replaced, fz_buffer** rebuilt);
  bool searchUnit(int unit, int from, int to, const std::u32string& pattern, bool matchCase,
                  bool wholeWord, bool backward, dpdoc::Range* found);

  // Not owned and may be null, so each use tests it first.
  dpdoc::DocumentClient* client_;
  std::string mime_;
  std::shared_ptr<DocLock> lock_ = std::make_shared<DocLock>();
  std::shared_ptr<DocState> state_;
  std::vector<dp::String> errors_;
  // The opened but still locked book; set during setURL's password loop and null otherwise.
  fz_document* pending_ = nullptr;
  bool passwordGiven_ = false;
  bool unlocked_ = false;
};

// Loads in stages: check the package, let the client filter it, open, unlock, choose the style
// sheet, lay out. Each stage can end the load through fail, and state_ is set at the very end, so
// a failed load leaves a document without a book.
void DocumentImpl::setURL(const dp::String& url) {
  DocGuard guard(*lock_, nullptr);  // the book's style sheet is held once it is known
  fz_context* ctx = Ctx();
  // The old book goes first, so a failed load does not leave it in place. Locations made from it
  // still hold its state.
  state_.reset();
  errors_.clear();
  if (client_) client_->onLoadingState(dpdoc::kLoadingStarted);
  auto fail = [&](const std::string& text) {
    error(text);
    if (client_) client_->onLoadingState(dpdoc::kLoadingFailed);
  };
  if (!ctx) return fail("E_KIT_NO_CONTEXT");
  std::string path = dpio::fileURLToPath(url);
  if (path.empty()) return fail("E_IO_UNSUPPORTED_URL " + url.str());
  bool reflowable = mime_ != "application/pdf";
  // Messages left by earlier work on this thread are thrown away, so those gathered below belong
  // to this load.
  TakeMupdfMessages();
  if (reflowable) {
    // The package is checked before MuPDF opens it, and a refusal text becomes the error.
    std::string refused = CheckBookPackage(path);
    if (!refused.empty()) return fail(refused);
  }
  // An EPUB's package file and style sheets go through the client first; a style sheet the client
  // rewrites is read from a copy of the package that holds the new text.
  std::string referrer;
  fz_buffer* rebuilt = nullptr;
  PackagePlan plan;
  if (reflowable) {
    plan = PlanPackage(ctx, path);
    referrer = PreparePackage(ctx, path, url, plan.replaced, &rebuilt);
  }
  fz_document* doc = nullptr;
  fz_stream* file = nullptr;
  std::string failure;
  const char* filePath = path.c_str();
  const char* mime = mime_.c_str();
  if (!Try(ctx, [&] {
        // Both pointers live outside the lambda, so a stream opened before a throw can still be
        // dropped. The document keeps its own reference to the stream, which is why the drops
        // below are right on success too.
        file = rebuilt ? fz_open_buffer(ctx, rebuilt) : fz_open_file(ctx, filePath);
        doc = fz_open_document_with_stream(ctx, mime, file);
      })) {
    doc = nullptr;
    // Read at once, before another MuPDF call can replace the caught message.
    failure = fz_caught_message(ctx);
  }
  if (file) fz_drop_stream(ctx, file);
  if (rebuilt) fz_drop_buffer(ctx, rebuilt);
  if (!doc) {
    bool missing = failure.find("cannot open") != std::string::npos;
    // What MuPDF met on the way names the failure where the host has a name for it.
    for (auto& m : TakeMupdfMessages()) errors_.emplace_back(KitMessageName(m) + " " + m);
    // Adds a line under the specific name when there is one. A failure text with "zlib" in it
    // gives an E_STREAM_ERROR line here and then the general E_DOC_CORRUPT from fail.
    if (!missing && KitMessageName(failure) != "W_KIT_MESSAGE") {
      errors_.emplace_back(KitMessageName(failure) + " " + failure);
    }
    return fail(std::string(missing ? "E_IO_FILE_NOT_FOUND " : "E_DOC_CORRUPT ") + failure);
  }
  int needs = 0;
  if (!Try(ctx, [&] { needs = fz_needs_password(ctx, doc); })) needs = 0;
  if (needs) {
    pending_ = doc;
    unlocked_ = false;
    // Up to three tries. A client that gives no password ends the loop at once, as does having no
    // client.
    for (int attempt = 0; attempt < 3 && !unlocked_; ++attempt) {
      passwordGiven_ = false;
      if (client_) client_->onPasswordRequest();
      if (!passwordGiven_) break;
    }
    pending_ = nullptr;
    if (!unlocked_) {
      // Until DocState takes the book, this function owns it, so early returns from here on must
      // drop it.
      fz_drop_document(ctx, doc);
      return fail("E_SECURITY_PASSWORD_REQUIRED");
    }
  }
  BoundClaimedPageCount(doc);
  std::string css;
  if (reflowable && client_) {
    // After the package file, so that the client knows the guide when it picks the style sheet
    // for the start of the text.
    dp::String from(referrer.empty() ? url.str() : url.str() + "/" + referrer);
    if (dpio::Stream* s = client_->openResourceStreamFor("res:///userStyle.css", from, 0)) {
      dpio::CollectingClient collect;
      collect.readAll(s);
      s->release();
      css = collect.bytes();
    }
  }
  // The hold lasts until the function returns, so the layout in buildModel happens under this
  // book's sheet. It keeps the address of css, which therefore has to be declared before it.
  std::optional<StyleHold> style;
  if (reflowable) style.emplace(css);
  // Every chapter is laid out while the book loads: a spine of many small chapters (or one
  // chapter listed many times) would keep the load busy for minutes.
  int chapters = 0;
  // When counting throws, chapters stays 0 and the load goes on.
  if (reflowable && Try(ctx, [&] { chapters = fz_count_chapters(ctx, doc); }) &&
      chapters > kMaxChapters) {
    fz_drop_document(ctx, doc);
    return fail("E_DOC_LIMIT the book has more than " + std::to_string(kMaxChapters) + " chapters");
  }
  auto state = std::make_shared<DocState>(doc, reflowable, lock_);
  state->userCss = css;
  state->setSkipped(std::move(plan.skipped));
  state->setSoftHyphens(std::move(plan.softHyphens));
  state->setMembers(std::move(plan.members));
  state->setAnchors(std::move(plan.anchors));
  if (!state->buildModel(client_)) {
    for (auto& m : TakeMupdfMessages()) errors_.emplace_back(KitMessageName(m) + " " + m);
    // Every PDF has a page: none means its page tree could not be read.
    if (!reflowable) errors_.emplace_back("W_PKG_PAGEMAP_UNREADABLE the page tree gives no pages");
    return fail("E_DOC_CORRUPT the document has no pages");
  }
  for (auto& m : TakeMupdfMessages()) errors_.emplace_back(KitMessageName(m) + " " + m);
  // Set once the model is complete: calls the client makes from its callbacks during the load find
  // no book instead of a half-built one.
  state_ = state;
  if (client_) client_->onLoadingState(dpdoc::kLoadingFinished);
}

namespace {
// The bytes of an archive member; false when it is missing.
bool ReadMember(fz_context* ctx, fz_archive* archive, const char* name, std::string* out) {
  fz_buffer* buffer = nullptr;
  // A member that throws while being read counts as missing.
  if (!Try(ctx, [&] { buffer = fz_read_archive_entry(ctx, archive, name); }) || !buffer)
    return false;
  unsigned char* data = nullptr;
  size_t n = fz_buffer_storage(ctx, buffer, &data);
  out->assign(reinterpret_cast<const char*>(data), n);
  fz_drop_buffer(ctx, buffer);
  return true;
}
}  // namespace

// The value of attribute name inside the element text tag ("" when absent).
std::string Attribute(const std::string& tag, const std::string& name) {
  for (char quote : {'"', '\''}) {
    // The leading space keeps "id" from matching inside xml:id="x", and the equals sign keeps it
    // from matching idref. This relies on Elements having turned line breaks and tabs into spaces.
    std::string key = " " + name + "=" + quote;
    auto at = tag.find(key);
    if (at == std::string::npos) continue;
    auto end = tag.find(quote, at + key.size());
    if (end != std::string::npos) return tag.substr(at + key.size(), end - at - key.size());
  }
  return "";
}

// The elements <name ...> of an XML text, as their tag texts.
std::vector<std::string> Elements(const std::string& xml, const std::string& name) {
  std::vector<std::string> out;
  for (size_t at = 0;
       (at = xml.find("<" + name, at)) != std::string::npos && out.size() < 100000;) {
    auto end = xml.find('>', at);
    if (end == std::string::npos) break;
    // A ">" was found after the name, so this index lies inside the text. The test keeps "<item"
    // from matching "<itemref".
    char next = xml[at + 1 + name.size()];
    if (next == ' ' || next == '/' || next == '>' || next == '\n' || next == '\t' || next == '\r') {
      std::string tag = xml.substr(at, end - at);
      for (auto& c : tag)
        if (c == '\n' || c == '\t' || c == '\r') c = ' ';
      out.push_back(tag);
    }
    at = end;
  }
  return out;
}

// Only text is lowered, so tail must be given in lower case.
bool EndsWithNoCase(const std::string& text, const std::string& tail) {
  if (text.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[text.size() - tail.size() + i])) != tail[i])
      return false;
  return true;
}

// A copy of the archive's members with some replaced, as a zip in memory; null when it fails.
fz_buffer* RebuildArchive(fz_context* ctx, fz_archive* archive,
                          const std::map<std::string, std::string>& replaced) {
  int count = 0;
  Try(ctx, [&] { count = fz_count_archive_entries(ctx, archive); });
  fz_buffer* out = nullptr;
  fz_zip_writer* zip = nullptr;
  if (!Try(ctx, [&] {
        out = fz_new_buffer(ctx, 1 << 16);
        zip = fz_new_zip_writer_with_output(ctx, fz_new_output_with_buffer(ctx, out));
      })) {
    if (out) fz_drop_buffer(ctx, out);
    return nullptr;
  }
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    const char* entry = nullptr;
    Try(ctx, [&] { entry = fz_list_archive_entry(ctx, archive, i); });
    if (!entry) continue;
    std::string name = entry;
    std::string bytes;
    auto it = replaced.find(name);
    if (it != replaced.end()) {
      bytes = it->second;
    } else if (!ReadMember(ctx, archive, name.c_str(), &bytes)) {
      // A member that cannot be read is left out of the copy; it does not fail the whole rebuild.
      continue;
    }
    const char* n = name.c_str();
    const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t length = bytes.size();
    // EPUB wants the mimetype member stored without compression; the rest is compressed.
    int compress = name == "mimetype" ? 0 : 1;
    fz_buffer* member = nullptr;
    ok = Try(ctx, [&] {
      member = fz_new_buffer_from_copied_data(ctx, data, length);
      fz_write_zip_entry(ctx, zip, n, member, compress);
    });
    if (member) fz_drop_buffer(ctx, member);
  }
  // Closing writes the zip's directory. It stands before "&& ok" so that it runs even after a
  // failed entry, while the earlier failure still decides the result.
  ok = Try(ctx, [&] { fz_close_zip_writer(ctx, zip); }) && ok;
  fz_drop_zip_writer(ctx, zip);
  if (!ok) {
    fz_drop_buffer(ctx, out);
    return nullptr;
  }
  return out;
}

std::string DocumentImpl::PreparePackage(fz_context* ctx, const std::string& path,
                                         const dp::String& url,
                                         std::map<std::string, std::string> replaced,
                                         fz_buffer** rebuilt) {
  fz_archive* archive = nullptr;
  const char* file = path.c_str();
  // With no archive to read *rebuilt stays null, and setURL opens the file itself and reports what
  // is wrong with it.
  if (!Try(ctx, [&] { archive = fz_open_archive(ctx, file); }) || !archive) return "";
  std::string container, opf, start;
  if (ReadMember(ctx, archive, "META-INF/container.xml", &container)) {
    std::vector<std::string> roots = Elements(container, "rootfile");
    std::string name = roots.empty() ? "" : Attribute(roots[0], "full-path");
    if (!name.empty() && ReadMember(ctx, archive, name.c_str(), &opf)) {
      // For "OEBPS/content.opf" this is "OEBPS/". Without a slash, npos + 1 wraps to 0 and the
      // base is empty, which is right for a package file at the top level.
      std::string base = name.substr(0, name.rfind('/') + 1);
      for (const std::string& ref : Elements(opf, "reference")) {
        std::string type = Attribute(ref, "type");
        // The first matching reference wins, whichever of the three types it has.
        if (start.empty() && (type == "text" || type == "start" || type == "beginreading"))
          start = Attribute(ref, "href");
      }
      if (start.empty()) {
        std::vector<std::string> spine = Elements(opf, "itemref");
        std::string first = spine.empty() ? "" : Attribute(spine[0], "idref");
        // The spine names the first chapter by id and the manifest gives its file. An empty id is
        // excluded because Attribute also returns "" for items without one, and those would match.
        for (const std::string& item : Elements(opf, "item"))
          if (!first.empty() && Attribute(item, "id") == first) start = Attribute(item, "href");
      }
      if (!start.empty()) start = base + start;
      if (client_) {
        dpio::Stream* stream =
            dpio::Stream::createDataStream("application/oebps-package+xml", opf, nullptr, 0);
        // The client is shown the package file so that it can learn the guide; the stream it
        // returns is released unread, so changes to this file have no effect.
        dpio::Stream* kept =
            client_->filterResourceStream(dp::String(url.str() + "/" + name), stream);
        if (kept) kept->release();
      }
    }
  }
  int count = 0;
  // Without a client the count stays 0 and no style sheet is filtered.
  if (client_) Try(ctx, [&] { count = fz_count_archive_entries(ctx, archive); });
  for (int i = 0; i < count; ++i) {
    const char* entry = nullptr;
    Try(ctx, [&] { entry = fz_list_archive_entry(ctx, archive, i); });
    std::string name = entry ? entry : "", css;
    if (!EndsWithNoCase(name, ".css") || !ReadMember(ctx, archive, name.c_str(), &css)) continue;
    dpio::Stream* stream = dpio::Stream::createDataStream("text/css", css, nullptr, 0);
    dpio::Stream* kept = client_->filterResourceStream(dp::String(url.str() + "/" + name), stream);
    if (!kept) continue;
    dpio::CollectingClient collect;
    collect.readAll(kept);
    kept->release();
    // An unchanged sheet or a failed read adds nothing, so a client that alters nothing does not
    // by itself cause a rebuild.
    if (!collect.failed() && collect.bytes() != css) replaced[name] = collect.bytes();
  }
  // A copy is made when something differs; otherwise *rebuilt stays null and setURL reads the
  // original file.
  if (!replaced.empty()) *rebuilt = RebuildArchive(ctx, archive, replaced);
  fz_drop_archive(ctx, archive);
  return start;
}

dp::String DocumentImpl::getMetadata(const dp::String& name, int index) {
  DocGuard guard(*lock_, state_);
  // Each name has a single value here, so indices other than 0 give nothing.
  if (!state_ || index != 0) return dp::String();
  static const std::pair<const char*, const char*> kNames[] = {
      {"DC.title", FZ_META_INFO_TITLE}, {"DC.creator", FZ_META_INFO_AUTHOR},
      {"DC.subject", "info:Subject"},   {"DC.publisher", "info:Producer"},
      {"DC.date", "info:CreationDate"}, {"DC.format", FZ_META_FORMAT},
  };
  std::string key;
  for (auto& [ours, theirs] : kNames)
    if (name.str() == ours) key = theirs;
  if (key.empty()) return dp::String();
  fz_context* ctx = Ctx();
  char buffer[2048];
  int n = -1;
  fz_document* doc = state_->doc();
  const char* k = key.c_str();
  // A key the book lacks gives -1, and so does a throw; both end as a default String.
  if (!Try(ctx, [&] { n = fz_lookup_metadata(ctx, doc, k, buffer, sizeof buffer); })) n = -1;
  if (n <= 0 || buffer[0] == 0) return dp::String();
  return dp::String(std::string(buffer));
}

bool DocumentImpl::searchUnit(int unit, int from, int to, const std::u32string& pattern,
                              bool matchCase, bool wholeWord, bool backward, dpdoc::Range* found) {
  std::u32string text;
  std::vector<int> map;
  // One unit is searched at a time, so a match cannot run across two units.
  UnitWindow(*state_, unit, from, to, &text, &map);
  int at = FindIn(text, pattern, matchCase, wholeWord, backward);
  if (at < 0) return false;
  // map turns text indices back into character offsets. In the text "a b" with map 0, 1, 1 the
  // pattern "b" is found at 2, so first and last are both 1 and the range is [1, 2). The pattern
  // must not be empty, which findText checks.
  int first = map[at];
  int last = map[at + pattern.size() - 1];
  found->beginning = MakeLocation(state_, state_->normalize({unit, first}));
  found->end = MakeLocation(state_, state_->normalize({unit, last + 1}));
  return true;
}

bool DocumentImpl::findText(dpdoc::Location* start, dpdoc::Location* end, int flags,
                            const dp::String& pattern, dpdoc::Range* found) {
  DocGuard guard(*lock_, state_);
  Pos s, e;
  if (!state_ || !found || !LocationPos(start, state_.get(), &s)) return false;
  // An end that is missing or from another book falls back to the start. With the wrap flag that
  // means the whole book; without it the range is empty and nothing is found.
  if (!LocationPos(end, state_.get(), &e)) e = s;
  bool matchCase = flags & dpdoc::kFindMatchCase;
  bool backward = flags & dpdoc::kFindBackward;
  bool wholeWord = flags & dpdoc::kFindWholeWord;
  std::u32string needle = NormalizePattern(FromUtf8(pattern.str()), matchCase);
  // A pattern of nothing but white space becomes empty and finds nothing.
  if (needle.empty()) return false;
  // Ranges of (unit, from, to) to search, in search order.
  struct Span {
    int unit, from, to;
  };
  std::vector<Span> spans;
  auto addRange = [&](Pos a, Pos b) {  // [a, b)
    if (!(a < b)) return;
    std::vector<Span> forward;
    // One span per unit. From (1, 5) to (3, 2), with unit 1 of length 9 and unit 2 of length 4,
    // the spans are 1: 5 to 9, 2: 0 to 4 and 3: 0 to 2.
    for (int u = a.unit; u <= b.unit && u < state_->unitCount(); ++u) {
      int f = u == a.unit ? a.offset : 0;
      int t = u == b.unit ? b.offset : state_->unitLength(u);
      if (f < t) forward.push_back({u, f, t});
    }
    // This turns round the order of the units; inside a unit FindIn picks the last match.
    if (backward) std::reverse(forward.begin(), forward.end());
    spans.insert(spans.end(), forward.begin(), forward.end());
  };
  Pos begin{0, 0}, last = state_->end();
  // Equal ends with the wrap flag cover the book in two parts, beginning with the part that lies
  // ahead in the search direction.
  if (s == e && (flags & dpdoc::kFindWrap)) {
    if (backward) {
      addRange(begin, s);
      addRange(s, last);
    } else {
      addRange(s, last);
      addRange(begin, s);
    }
  } else {
    // The two ends may come in either order; the backward flag alone sets the direction.
    if (e < s) std::swap(s, e);
    addRange(s, e);
  }
  for (const Span& span : spans) {
    // The client is asked before each unit, and its stop looks to the caller like a search without
    // a match.
    if (client_ && !client_->mayContinue(dpdoc::kWorkSearch)) return false;
    if (searchUnit(span.unit, span.from, span.to, needle, matchCase, wholeWord, backward, found))
      return true;
  }
  return false;
}

dp::String DocumentImpl::getText(dpdoc::Location* start, dpdoc::Location* end) {
  DocGuard guard(*lock_, state_);
  Pos s, e;
  // Unlike findText, both ends must belong to this book.
  if (!state_ || !LocationPos(start, state_.get(), &s) || !LocationPos(end, state_.get(), &e))
    return dp::String();
  if (e < s) std::swap(s, e);
  std::u32string text;
  for (int u = s.unit; u <= e.unit && u < state_->unitCount(); ++u) {
    int f = u == s.unit ? s.offset : 0;
    int t = u == e.unit ? e.offset : state_->unitLength(u);
    if (f >= t) continue;
    std::vector<int> map;
    // Units are joined by one space, so the last word of one does not run into the first of the
    // next.
    if (!text.empty()) text += U' ';
    UnitWindow(*state_, u, f, t, &text, &map);
  }
  return dp::String(ToUtf8(text));
}

// Entries below the depth limit are left out: a book's outline may nest without end.
void BuildToc(DocState& state, const std::shared_ptr<DocState>& shared, fz_outline* node,
              TocItemImpl* parent, int depth = 0) {
  if (depth >= kMaxElementDepth) return;
  // Siblings are walked in this loop and only children recurse, so a long flat outline does not
  // deepen the stack.
  for (; node; node = node->next) {
    auto* item = new TocItemImpl;
    item->title = dp::String(node->title ? node->title : "");
    item->state = shared;
    Pos pos;
    // An entry whose target cannot be resolved stays in the tree as a title without a location.
    if (node->uri && state.resolveUri(kReferenceLayout, node->uri, &pos)) {
      item->hasTarget = true;
      item->target = pos;
    }
    BuildToc(state, shared, node->down, item, depth + 1);
    parent->children.emplace_back(item);
  }
}

}  // namespace

dp::ref<dpdoc::TOCItem> DocState::tocRoot() {
  if (tocBuilt_) return toc_;
  // Set before the work: a tree is built once per state, and an outline that fails to load leaves
  // an empty root that is not tried again.
  tocBuilt_ = true;
  fz_context* ctx = Ctx();
  // Targets are positions in the reference layout, so it is applied before they are resolved.
  applyLayout(kReferenceLayout);
  auto* root = new TocItemImpl;
  toc_ = dp::ref<dpdoc::TOCItem>(root);
  // The items refer back to this state weakly, so the tree does not keep the document alive.
  std::shared_ptr<DocState> self = shared_from_this();
  if (reflowable_) {
    // From the nav or NCX, whose nesting the markup limits already bound.
    fz_outline* outline = nullptr;
    if (!Try(ctx, [&] { outline = fz_load_outline(ctx, doc_); })) outline = nullptr;
    BuildToc(*this, self, outline, root);
    if (outline) fz_drop_outline(ctx, outline);
    return toc_;
  }
  std::vector<OutlineEntry> entries = ReadPdfOutline(doc_);
  // Entries come as a flat list with parent indices, and items grows in step with it. A parent
  // therefore has to stand before its children, or the lookup below would run past the end.
  std::vector<TocItemImpl*> items;
  items.reserve(entries.size());
  struct Target {
    TocItemImpl* item;
    int page;
    float y;
  };
  // Kept apart from items, whose order the parent indices need, so that these can be sorted by
  // page.
  std::vector<Target> targets;
  for (const OutlineEntry& entry : entries) {
    auto* item = new TocItemImpl;
    item->title = dp::String(entry.title);
    item->state = self;
    int page = 0;
    float y = 0;
    if (entry.hasUri && pdfTarget(entry.uri.c_str(), &page, &y)) targets.push_back({item, page, y});
    items.push_back(item);
    (entry.parent < 0 ? root : items[static_cast<size_t>(entry.parent)])
        ->children.emplace_back(item);
  }
  // By page, so that each page's text is read once however the entries alternate between pages
  // (only the last pages read are kept), and within a budget of text.
  std::stable_sort(targets.begin(), targets.end(),
                   [](const Target& a, const Target& b) { return a.page < b.page; });
  size_t charsRead = 0;
  // With targets on pages 5, 2 and 5 the sorted order is 2, 5, 5, and page 5 is read once.
  int pageRead = -1;
  for (const Target& t : targets) {
    t.item->hasTarget = true;
    // The start of the page is the fallback, kept when the entry gives no height or the text
    // budget is spent.
    t.item->target = normalize({t.page, 0});
    if (std::isnan(t.y)) continue;
    if (t.page != pageRead) {
      // Tested before a page is read, so the last page read may go over the budget. Later pages
      // then keep their fallback, while entries on the page just read are still placed exactly.
      if (charsRead >= kMaxOutlineTextChars) continue;
      charsRead += pageText({}, t.page, 0)->glyphs.size();
      pageRead = t.page;
    }
    t.item->target = posOnPage({}, t.page, 0, t.y);
  }
  return toc_;
}

dp::ref<dpdoc::Location> MakeLocation(const std::shared_ptr<DocState>& state, Pos pos) {
  if (!state) return {};
  return dp::ref<dpdoc::Location>(new LocationImpl(state, state->normalize(pos)));
}

bool LocationPos(dpdoc::Location* location, const DocState* state, Pos* pos) {
  auto* impl = dynamic_cast<LocationImpl*>(location);
  // Tells a location of this book from one of another book, another class or null; on refusal *pos
  // is left as it was.
  if (!impl || impl->state().get() != state) return false;
  *pos = impl->pos();
  return true;
}

std::string LocationText(const DocState& state, Pos pos) {
  // Unit 12, offset 345 gives "LK1:C12:345" in a reflowable book and "LK1:P12:345" in a paged one.
  // ParseLocationText reads this form back, so the two must change together.
  return std::string(kTextPrefix) + (state.reflowable() ? "C" : "P") + std::to_string(pos.unit) +
         ":" + std::to_string(pos.offset);
}

bool ParseLocationText(const DocState& cstate, const std::string& text, Pos* pos) {
  auto& state = const_cast<DocState&>(cstate);
  size_t prefix = std::strlen(kTextPrefix);
  // The shortest valid text has four characters after the prefix, as in "LK1:C0:0".
  if (text.size() < prefix + 4 || text.compare(0, prefix, kTextPrefix) != 0) return false;
  char kind = text[prefix];
  if (kind != (state.reflowable() ? 'C' : 'P')) return false;
  auto digits = [](const std::string& s, size_t from, size_t to, int* out) {
    // Nine digits at most, so the largest value, 999999999, still fits an int.
    if (from >= to || to - from > 9) return false;
    int v = 0;
    for (size_t i = from; i < to; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  size_t colon = text.find(':', prefix + 1);
  if (colon == std::string::npos) return false;
  Pos p;
  if (!digits(text, prefix + 1, colon, &p.unit) || !digits(text, colon + 1, text.size(), &p.offset))
    return false;
  // The numbers come from stored text and may not fit this book, so they are checked before use.
  // *pos is written after every test has passed.
  if (!state.valid(p)) return false;
  *pos = state.normalize(p);
  return true;
}

}  // namespace dpkit

dp::ref<dpdoc::Document> dpdoc::Document::createDocument(DocumentClient* client,
                                                         const dp::String& mimeType) {
  const std::string& mime = mimeType.str();
  // setURL takes whatever is not PDF for a reflowable book, so a type added here has to be handled
  // there as well.
  if (mime != "application/pdf" && mime != "application/epub+zip") return {};
  // Without a MuPDF context for this thread no document is made, and the caller gets a null
  // reference.
  if (!dpkit::Ctx()) return {};
  return dp::ref<dpdoc::Document>(new dpkit::DocumentImpl(client, mime));
}
