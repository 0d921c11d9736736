// The book's character model over MuPDF: units, page texts, layouts, the page map and link
// targets.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "reader/kit/KitCounters.h"
#include "reader/kit/KitInternal.h"

#include <mupdf/pdf.h>

namespace dpkit {

namespace {
// Scripts written without spaces between words.
bool WithoutSpaces(char32_t c) {
  return (c >= 0x3000 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF);
}
}  // namespace

bool JoinsAcrossBreak(bool prevAttached, char32_t prev, char32_t next) {
  // MuPDF breaks a line after a hyphen only inside a run of characters; a hyphen standing alone
  // (" - ") breaks at the space after it.
  if ((prev == '-' || prev == 0x2010) && prevAttached) return true;
  return WithoutSpaces(prev) || WithoutSpaces(next);
}

namespace {
std::atomic<uint64_t> g_extractions{0};
}  // namespace

uint64_t PageTextExtractions() { return g_extractions.load(std::memory_order_relaxed); }

DocState::DocState(fz_document* doc, bool reflowable, std::shared_ptr<DocLock> lock)
    : doc_(doc), reflowable_(reflowable), lock_(std::move(lock)) {}

void DocState::reportMessages() {
  for (const std::string& m : TakeMupdfMessages()) {
    const std::string name = KitMessageName(m);
    if (name != "W_KIT_MESSAGE" && lock_->report) lock_->report(name + " " + m);
  }
}

// The last reference is gone, so no other thread can be using the document.
DocState::~DocState() {
  toc_ = {};
  pages_.clear();
  fz_context* ctx = Ctx();
  if (openPage_) fz_drop_page(ctx, openPage_);
  if (doc_) fz_drop_document(ctx, doc_);
}

std::shared_ptr<PageText> DocState::extract(fz_page* page) {
  fz_context* ctx = Ctx();
  auto out = std::make_shared<PageText>();
  fz_stext_page* text = nullptr;
  fz_link* links = nullptr;
  fz_stext_options options{};
  g_extractions.fetch_add(1, std::memory_order_relaxed);
  Try(ctx, [&] {
    text = fz_new_stext_page_from_page(ctx, page, &options);
    links = fz_load_links(ctx, page);
  });
  reportMessages();
  if (text) {
    int line = 0;
    for (fz_stext_block* b = text->first_block; b; b = b->next) {
      if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
      // A new block is a new paragraph; a new line inside one is only a place the layout broke.
      bool white = true, broke = false;
      const Glyph* prev = nullptr;
      for (fz_stext_line* l = b->u.t.first_line; l; l = l->next, ++line) {
        broke = true;
        for (fz_stext_char* ch = l->first_char; ch; ch = ch->next) {
          char32_t c = static_cast<char32_t>(ch->c);
          if (c == 0xAD) continue;  // a soft hyphen is neither a character nor a space
          if (c == ' ' || c == '\t' || c == 0xA0 || c == '\n' || c == '\r' || c == 0x3000 ||
              (c >= 0x2000 && c <= 0x200B)) {
            white = true;
            continue;
          }
          Glyph g;
          g.c = c;
          g.box = fz_rect_from_quad(ch->quad);
          g.line = line;
          g.spaceBefore = white;
          if (!white && broke && prev) {
            // The same visual line split in two (a raised or lowered run) goes on without a gap.
            float h = prev->box.y1 - prev->box.y0;
            bool sameLine = g.box.x0 >= prev->box.x1 - 0.5f &&
                            g.box.x0 - prev->box.x1 < 0.25f * h && g.box.y0 < prev->box.y1 &&
                            prev->box.y0 < g.box.y1;
            g.spaceBefore = !sameLine && !JoinsAcrossBreak(!prev->spaceBefore, prev->c, c);
          }
          white = broke = false;
          out->glyphs.push_back(g);
          prev = &out->glyphs.back();
        }
      }
    }
    fz_drop_stext_page(ctx, text);
  }
  for (fz_link* l = links; l; l = l->next)
    if (l->uri) out->links.push_back({l->rect, l->uri});
  if (links) fz_drop_link(ctx, links);
  return out;
}

fz_page* DocState::loadPage(const LayoutKey& key, int u, int page) {
  fz_context* ctx = Ctx();
  fz_page* p = nullptr;
  if (!reflowable_) {
    if (page != 0) return nullptr;
    if (!openPage_ || openUnit_ != u) {
      if (!Try(ctx, [&] { p = fz_load_page(ctx, doc_, u); }) || !p) return nullptr;
      if (openPage_) fz_drop_page(ctx, openPage_);
      openPage_ = p;
      openUnit_ = u;
    }
    return fz_keep_page(ctx, openPage_);
  }
  applyLayout(key);
  // A chapter MuPDF cannot lay out fails in the count without a page to leak (MuPDF's page load
  // loses its page when the layout throws).
  int pages = 0;
  if (!Try(ctx, [&] { pages = fz_count_chapter_pages(ctx, doc_, u); })) pages = 0;
  if (page >= pages) return nullptr;
  if (!Try(ctx, [&] { p = fz_load_chapter_page(ctx, doc_, u, page); })) p = nullptr;
  return p;
}

void DocState::applyLayout(const LayoutKey& key) {
  if (!reflowable_) return;
  if (applied_ && appliedKey_ == key) return;
  fz_context* ctx = Ctx();
  Try(ctx, [&] { fz_layout_document(ctx, doc_, key.w, key.h, key.em); });
  applied_ = true;
  appliedKey_ = key;
}

std::shared_ptr<PageText> DocState::pageText(const LayoutKey& rawKey, int u, int page) {
  LayoutKey key = reflowable_ ? rawKey : LayoutKey{};
  auto id = std::make_tuple(key, u, page);
  auto it = pages_.find(id);
  if (it != pages_.end()) return it->second;
  if (pages_.size() > 48) pages_.clear();
  fz_page* p = loadPage(key, u, page);
  std::shared_ptr<PageText> text = p ? extract(p) : std::make_shared<PageText>();
  if (p) fz_drop_page(Ctx(), p);
  pages_[id] = text;
  return text;
}

fz_rect DocState::pageBounds(int u) {
  auto known = bounds_.find(u);
  if (known != bounds_.end()) return known->second;
  if (bounds_.size() > 4096) bounds_.clear();
  fz_rect box{};  // a page that cannot be read has no size
  if (fz_page* p = loadPage({}, u, 0)) {
    fz_context* ctx = Ctx();
    if (!Try(ctx, [&] { box = fz_bound_page(ctx, p); })) box = fz_rect{};
    fz_drop_page(ctx, p);
  }
  bounds_[u] = box;
  return box;
}

namespace {

// Stops a page's run at the first character that the page's text would hold.
struct TextProbe {
  fz_device super;
  fz_cookie* cookie;
  bool found;
};

void ProbeText(fz_device* dev, const fz_text* text) {
  auto* probe = reinterpret_cast<TextProbe*>(dev);
  for (const fz_text_span* span = text->head; span && !probe->found; span = span->next) {
    for (int i = 0; i < span->len && !probe->found; ++i) {
      int c = span->items[i].ucs;
      // As extract() reads it: no white space, no soft hyphen; control characters are left to
      // the page's text.
      probe->found =
          c > 0x20 && c != 0xA0 && c != 0xAD && c != 0x3000 && !(c >= 0x2000 && c <= 0x200B);
    }
  }
  if (probe->found) probe->cookie->abort = 1;
}
void ProbeFill(fz_context*, fz_device* dev, const fz_text* text, fz_matrix, fz_colorspace*,
               const float*, float, fz_color_params) {
  ProbeText(dev, text);
}
void ProbeStroke(fz_context*, fz_device* dev, const fz_text* text, const fz_stroke_state*,
                 fz_matrix, fz_colorspace*, const float*, float, fz_color_params) {
  ProbeText(dev, text);
}
void ProbeClip(fz_context*, fz_device* dev, const fz_text* text, fz_matrix, fz_rect) {
  ProbeText(dev, text);
}
void ProbeClipStroke(fz_context*, fz_device* dev, const fz_text* text, const fz_stroke_state*,
                     fz_matrix, fz_rect) {
  ProbeText(dev, text);
}
void ProbeIgnore(fz_context*, fz_device* dev, const fz_text* text, fz_matrix) {
  ProbeText(dev, text);
}

}  // namespace

bool DocState::hasText(int u) {
  if (u < 0 || u >= unitCount()) return false;
  if (reflowable_ || units_[u].loaded) return unitLength(u) > 0;
  auto known = withText_.find(u);
  if (known != withText_.end()) return known->second;
  bool found = false;
  if (fz_page* p = loadPage({}, u, 0)) {
    fz_context* ctx = Ctx();
    TextProbe* probe = nullptr;
    fz_cookie cookie{};
    Try(ctx, [&] {
      probe = fz_new_derived_device(ctx, TextProbe);
      probe->cookie = &cookie;
      probe->super.fill_text = ProbeFill;
      probe->super.stroke_text = ProbeStroke;
      probe->super.clip_text = ProbeClip;
      probe->super.clip_stroke_text = ProbeClipStroke;
      probe->super.ignore_text = ProbeIgnore;
      fz_run_page(ctx, p, &probe->super, fz_identity, &cookie);
      fz_close_device(ctx, &probe->super);
    });
    reportMessages();
    if (probe) {
      found = probe->found;
      fz_drop_device(ctx, &probe->super);
    }
    fz_drop_page(ctx, p);
  }
  if (!found) return unitLength(u) > 0;  // the page's text decides
  if (withText_.size() > 4096) withText_.clear();
  withText_[u] = true;
  return true;
}

bool DocState::blankPage(const LayoutKey& key, int u, int page) {
  if (!reflowable_ || u < 0 || u >= unitCount()) return false;
  const auto& starts = pageStarts(key, u);
  if (page < 0 || page + 1 >= static_cast<int>(starts.size()) || starts[page] != starts[page + 1])
    return false;
  auto id = std::make_tuple(key, u, page);
  auto known = blank_.find(id);
  if (known != blank_.end()) return known->second;
  if (blank_.size() > 256) blank_.clear();
  bool blank = !skipped(u);  // a passed-over unit's page is not a page one turns to anyway
  if (blank) {
    // Drawn small in grey: a page that leaves every pixel white shows nothing (a white page
    // background is still drawing).
    fz_page* p = loadPage(key, u, page);
    fz_context* ctx = Ctx();
    fz_pixmap* pix = nullptr;
    fz_device* dev = nullptr;
    bool drawn = false;
    if (p && Try(ctx, [&] {
          fz_matrix scale = fz_scale(0.25f, 0.25f);
          fz_irect box = fz_round_rect(fz_transform_rect(fz_bound_page(ctx, p), scale));
          pix = fz_new_pixmap_with_bbox(ctx, fz_device_gray(ctx), box, nullptr, 0);
          fz_clear_pixmap_with_value(ctx, pix, 255);
          dev = fz_new_draw_device(ctx, fz_identity, pix);
          fz_run_page(ctx, p, dev, scale, nullptr);
          fz_close_device(ctx, dev);
        })) {
      const unsigned char* samples = fz_pixmap_samples(ctx, pix);
      size_t n = static_cast<size_t>(fz_pixmap_stride(ctx, pix)) * fz_pixmap_height(ctx, pix);
      for (size_t i = 0; i < n && !drawn; ++i) drawn = samples[i] != 255;
    } else {
      drawn = true;  // when in doubt, show it
    }
    if (dev) fz_drop_device(ctx, dev);
    if (pix) fz_drop_pixmap(ctx, pix);
    if (p) fz_drop_page(ctx, p);
    blank = !drawn;
  }
  blank_[id] = blank;
  return blank;
}

// Each layout draws hyphens at the soft hyphens it breaks at; characters are counted as the
// reference layout drew them. Walks one page from the offset of its first glyph and answers the
// offset after it; offsets receives each glyph's (a hyphen drawn only here: the next one's).
int DocState::alignPage(const LayoutKey& key, int u, int page, int offset,
                        std::vector<int>* offsets) {
  const UnitText& t = unit(u);
  int length = static_cast<int>(t.chars.size());
  auto text = pageText(key, u, page);
  const auto& glyphs = text->glyphs;
  for (size_t k = 0; k < glyphs.size(); ++k) {
    char32_t c = glyphs[k].c;
    while (offset < length && !t.hidden.empty() && t.hidden[offset] && t.chars[offset] != c)
      ++offset;
    if (offsets) offsets->push_back(std::min(offset, length));
    if (offset < length && t.chars[offset] == c) {
      ++offset;
      continue;
    }
    bool lineEnd = k + 1 == glyphs.size() || glyphs[k + 1].line != glyphs[k].line;
    if (c == '-' && lineEnd) continue;  // drawn by this layout only
    ++offset;
  }
  return offset;
}

std::vector<int> DocState::glyphOffsets(const LayoutKey& rawKey, int u, int page) {
  LayoutKey key = reflowable_ ? rawKey : LayoutKey{};
  const auto& starts = pageStarts(key, u);
  page = std::clamp(page, 0, static_cast<int>(starts.size()) - 1);
  int base = starts[page];
  std::vector<int> offsets;
  if (softUnit(u)) {
    int after = alignPage(key, u, page, base, &offsets);
    offsets.push_back(after);
  } else {
    size_t n = pageText(key, u, page)->glyphs.size();
    for (size_t i = 0; i <= n; ++i) offsets.push_back(base + static_cast<int>(i));
  }
  return offsets;
}

const std::vector<int>& DocState::pageStarts(const LayoutKey& rawKey, int u) {
  LayoutKey key = reflowable_ ? rawKey : LayoutKey{};
  auto& perUnit = pageStarts_[key];
  if (perUnit.size() != units_.size()) perUnit.assign(units_.size(), {});
  std::vector<int>& starts = perUnit[u];
  if (!starts.empty()) return starts;
  int length = unitLength(u);
  if (!reflowable_ || skipped(u)) {
    starts = {0, length};
    return starts;
  }
  applyLayout(key);
  int pages = 0;
  fz_context* ctx = Ctx();
  if (!Try(ctx, [&] { pages = fz_count_chapter_pages(ctx, doc_, u); })) pages = 0;
  int offset = 0;
  for (int i = 0; i < pages; ++i) {
    starts.push_back(std::min(offset, length));
    if (softUnit(u)) {
      offset = alignPage(key, u, i, offset, nullptr);
    } else {
      offset += static_cast<int>(pageText(key, u, i)->glyphs.size());
    }
  }
  if (starts.empty()) starts.push_back(0);
  starts.push_back(length);
  if (pageStarts_.size() > 6) {
    auto keep = std::move(perUnit);
    pageStarts_.clear();
    pageStarts_[key] = std::move(keep);
    return pageStarts_[key][u];
  }
  return starts;
}

const UnitText& DocState::unit(int u) {
  UnitText& t = units_[u];
  if (t.loaded) return t;
  t.loaded = true;
  if (skipped(u)) return t;
  std::vector<uint8_t> lineEnd;
  auto add = [&](const PageText& page) {
    for (size_t i = 0; i < page.glyphs.size(); ++i) {
      bool space = page.glyphs[i].spaceBefore;
      // A page break is a line break too: a word broken there goes on without a space.
      if (i == 0)
        space = t.chars.empty() ||
                !JoinsAcrossBreak(!t.spaceBefore.back(), t.chars.back(), page.glyphs[0].c);
      t.chars += page.glyphs[i].c;
      t.spaceBefore.push_back(space ? 1 : 0);
      lineEnd.push_back(i + 1 == page.glyphs.size() ||
                        page.glyphs[i + 1].line != page.glyphs[i].line);
    }
  };
  if (reflowable_) {
    applyLayout(kReferenceLayout);
    int pages = 0;
    fz_context* ctx = Ctx();
    if (!Try(ctx, [&] { pages = fz_count_chapter_pages(ctx, doc_, u); })) pages = 0;
    for (int i = 0; i < pages; ++i) add(*pageText(kReferenceLayout, u, i));
    if (u < static_cast<int>(softHyphens_.size()) && softHyphens_[u])
      findLayoutHyphens(u, t, lineEnd);
  } else {
    add(*pageText({}, u, 0));
  }
  return t;
}

// MuPDF draws a plain hyphen where it breaks a line at a soft hyphen and nothing elsewhere. A
// hyphen at a line end of the reference layout that a much wider layout of the same chapter does
// not have is such a drawn one.
void DocState::findLayoutHyphens(int u, UnitText& t, const std::vector<uint8_t>& lineEnd) {
  auto candidate = [&](size_t i) {
    return t.chars[i] == '-' && lineEnd[i] && i + 1 < t.chars.size() && !t.spaceBefore[i + 1];
  };
  bool any = false;
  for (size_t i = 0; i < t.chars.size() && !any; ++i) any = candidate(i);
  if (!any) return;
  LayoutKey wide{kReferenceLayout.w * 40, kReferenceLayout.h, kReferenceLayout.em};
  applyLayout(wide);
  int pages = 0;
  fz_context* ctx = Ctx();
  if (!Try(ctx, [&] { pages = fz_count_chapter_pages(ctx, doc_, u); })) pages = 0;
  std::vector<char32_t> other;
  std::vector<uint8_t> otherLineEnd;
  for (int p = 0; p < pages; ++p) {
    auto page = pageText(wide, u, p);
    for (size_t i = 0; i < page->glyphs.size(); ++i) {
      other.push_back(page->glyphs[i].c);
      otherLineEnd.push_back(i + 1 == page->glyphs.size() ||
                             page->glyphs[i + 1].line != page->glyphs[i].line);
    }
  }
  applyLayout(kReferenceLayout);
  std::vector<uint8_t> hidden(t.chars.size(), 0);
  size_t j = 0;
  for (size_t i = 0; i < t.chars.size();) {
    if (j < other.size() && other[j] == t.chars[i]) {
      ++i, ++j;
    } else if (candidate(i)) {
      hidden[i++] = 1;
    } else if (j < other.size() && other[j] == '-' && otherLineEnd[j]) {
      ++j;  // drawn by the wide layout at its own break
    } else {
      return;  // the two layouts do not show the same text: leave every hyphen as it is
    }
  }
  t.hidden = std::move(hidden);
}

bool DocState::buildModel(dpdoc::DocumentClient* client) {
  fz_context* ctx = Ctx();
  int count = 0;
  if (reflowable_) applyLayout(kReferenceLayout);
  bool reflow = reflowable_;
  if (!Try(ctx, [&] { count = reflow ? fz_count_chapters(ctx, doc_) : fz_count_pages(ctx, doc_); }))
    return false;
  if (count <= 0) return false;
  // The count is the file's claim; the model is sized by what the file can hold.
  count = BoundUnitCount(doc_, count);
  if (count <= 0) return false;
  units_.assign(count, {});
  // A plan that does not fit the chapters MuPDF made, or that would leave nothing, is not used.
  if (static_cast<int>(skipped_.size()) != count ||
      std::find(skipped_.begin(), skipped_.end(), 0) == skipped_.end())
    skipped_.clear();
  if (static_cast<int>(softHyphens_.size()) != count) softHyphens_.clear();
  if (reflowable_) {
    int page = 0;
    for (int u = 0; u < count; ++u) {
      if (client && !client->mayContinue(dpdoc::kWorkLayout)) return false;
      UnitText& t = const_cast<UnitText&>(unit(u));
      t.mapFirst = page;
      t.mapPages =
          std::max(1, (static_cast<int>(t.chars.size()) + kMapPageChars - 1) / kMapPageChars);
      page += t.mapPages;
    }
  }
  return true;
}

int DocState::shownAfter(int u) const {
  for (int v = std::max(u + 1, 0); v < unitCount(); ++v)
    if (!skipped(v)) return v;
  return -1;
}

int DocState::shownBefore(int u) const {
  for (int v = std::min(u, unitCount()) - 1; v >= 0; --v)
    if (!skipped(v)) return v;
  return -1;
}

Pos DocState::normalize(Pos p) {
  int n = unitCount();
  if (n == 0) return {0, 0};
  if (p.unit < 0) p = {0, 0};
  if (p.unit >= n) return end();
  // A unit that is passed over reads as the place after it: the next shown unit's start.
  if (skipped(p.unit)) {
    int next = shownAfter(p.unit);
    return next < 0 ? end() : Pos{next, 0};
  }
  // A unit's start needs no text: a PDF page is not read for it.
  if (p.offset <= 0) return {p.unit, 0};
  int length = unitLength(p.unit);
  p.offset = std::clamp(p.offset, 0, length);
  // The end of a chapter with text is the start of the next one; an empty chapter keeps its own
  // place so that image-only chapters can be shown.
  if (length > 0 && p.offset == length) {
    int next = shownAfter(p.unit);
    if (next >= 0) p = {next, 0};
  }
  return p;
}

bool DocState::valid(Pos p) {
  if (p.unit < 0 || p.unit >= unitCount() || p.offset < 0) return false;
  // A place inside a unit that is passed over now (it showed nothing before) is still a place.
  return skipped(p.unit) || p.offset == 0 || p.offset <= unitLength(p.unit);
}

Pos DocState::end() {
  int n = unitCount();
  if (n == 0) return Pos{};
  int last = skipped(n - 1) ? shownBefore(n - 1) : n - 1;
  if (last < 0) last = n - 1;
  return Pos{last, unitLength(last)};
}

double DocState::pagePosition(Pos p) {
  p = normalize(p);
  if (unitCount() == 0) return 0;
  if (!reflowable_ && p.offset == 0) return p.unit;  // a page's start: its text is not needed
  const UnitText& t = unit(p.unit);
  if (reflowable_) return t.mapFirst + static_cast<double>(p.offset) / kMapPageChars;
  int n = static_cast<int>(t.chars.size());
  return p.unit +
         (n > 0 ? static_cast<double>(p.offset) / n : 0.0) * (p.offset < n ? 1.0 : 0.999999);
}

Pos DocState::fromPagePosition(double position) {
  int n = unitCount();
  if (n == 0 || std::isnan(position)) return {0, 0};
  // Past the last page means the end; the clamp also keeps the casts below defined.
  position = std::clamp(position, 0.0, pageCount());
  if (reflowable_) {
    int page = static_cast<int>(position);
    int u = n - 1;
    for (int i = 0; i < n; ++i) {
      if (page < units_[i].mapFirst + units_[i].mapPages) {
        u = i;
        break;
      }
    }
    // Positions are offset / kMapPageChars: the product may fall a hair short of the offset.
    double offset = (position - units_[u].mapFirst) * kMapPageChars + 1e-6;
    int length = unitLength(u);
    // A page of the map past the chapter's text shows the chapter's last character.
    int at = static_cast<int>(std::clamp(offset, 0.0, 2e9));
    if (length > 0 && at >= length && position < units_[u].mapFirst + units_[u].mapPages)
      at = length - 1;
    return normalize({u, at});
  }
  int u = std::min(static_cast<int>(position), n - 1);
  double frac = std::clamp(position - u, 0.0, 1.0);
  return normalize({u, static_cast<int>(frac * unitLength(u))});
}

double DocState::pageCount() {
  int n = unitCount();
  if (n == 0) return 0;
  if (!reflowable_) return n;
  return units_[n - 1].mapFirst + units_[n - 1].mapPages;
}

Pos DocState::posOnPage(const LayoutKey& key, int u, int page, float y) {
  const auto& starts = pageStarts(key, u);
  int base = starts[std::min<size_t>(page, starts.size() - 1)];
  auto text = pageText(key, u, page);
  int index = 0;
  for (size_t i = 0; i < text->glyphs.size(); ++i) {
    if (text->glyphs[i].box.y1 > y + 0.5f) break;
    index = static_cast<int>(i) + 1;
  }
  // A target above the page's first line is its first character.
  if (!text->glyphs.empty() && text->glyphs[0].box.y0 >= y - 0.5f) index = 0;
  if (index == static_cast<int>(text->glyphs.size()) && index > 0) {
    // Below the last line: the start of the line that contains y, else the page end.
    index = static_cast<int>(text->glyphs.size());
  }
  return normalize({u, base + index});
}

int DocState::unitByFileName(const char* uri) const {
  auto nameOf = [](const std::string& path) {
    std::string file = path.substr(0, path.find('#'));
    size_t slash = file.find_last_of('/');
    return slash == std::string::npos ? file : file.substr(slash + 1);
  };
  std::vector<char> decoded(uri, uri + std::strlen(uri) + 1);
  std::string name = nameOf(fz_urldecode(decoded.data()));
  if (name.empty()) return -1;
  int found = -1;
  for (int u = 0; u < static_cast<int>(members_.size()) && u < unitCount(); ++u) {
    if (skipped(u) || nameOf(members_[u]) != name) continue;
    // Spine items that name places inside one file are one file.
    if (found >= 0 && members_[found] != members_[u]) return -1;
    if (found < 0) found = u;
  }
  return found;
}

bool DocState::pdfTarget(const char* uri, int* page, float* y) {
  if (!uri || reflowable_) return false;
  applyLayout({});
  fz_context* ctx = Ctx();
  fz_location loc{-1, -1};
  float x = 0;
  int count = 0, u = -1;
  // fz_resolve_link gives a chapter and page; for a PDF the page number is global.
  if (!Try(ctx, [&] {
        if (fz_is_external_link(ctx, uri)) fz_throw(ctx, FZ_ERROR_GENERIC, "external");
        loc = fz_resolve_link(ctx, doc_, uri, &x, y);
        if (loc.chapter < 0 || loc.page < 0) return;
        count = fz_count_pages(ctx, doc_);
        u = fz_page_number_from_location(ctx, doc_, loc);
      }))
    return false;
  if (u < 0 || u >= count) return false;
  *page = u;
  return true;
}

bool DocState::resolveUri(const LayoutKey& rawKey, const char* uri, Pos* out) {
  if (!uri) return false;
  LayoutKey key = reflowable_ ? rawKey : LayoutKey{};
  if (!reflowable_) {
    int u = 0;
    float y = 0;
    if (!pdfTarget(uri, &u, &y)) return false;
    *out = std::isnan(y) ? normalize({u, 0}) : posOnPage(key, u, 0, y);
    return true;
  }
  applyLayout(key);
  fz_context* ctx = Ctx();
  fz_location loc{-1, -1};
  float x = 0, y = 0;
  if (!Try(ctx, [&] {
        if (fz_is_external_link(ctx, uri)) fz_throw(ctx, FZ_ERROR_GENERIC, "external");
        loc = fz_resolve_link(ctx, doc_, uri, &x, &y);
      }))
    return false;
  if (loc.chapter < 0 || loc.page < 0) {
    // A place the file does not have (a target id that is missing): the file's start.
    const char* hash = std::strchr(uri, '#');
    if (hash && hash != uri) return resolveUri(rawKey, std::string(uri, hash).c_str(), out);
    // A file the package does not hold at that path: the one file of that name elsewhere in it
    // (contents written for another folder layout).
    int u = unitByFileName(uri);
    if (u < 0) return false;
    *out = normalize({u, 0});
    return true;
  }
  int u = loc.chapter;
  if (u >= unitCount()) return false;
  *out = std::isnan(y) ? normalize({u, pageStarts(key, u)[0]}) : posOnPage(key, u, loc.page, y);
  if (loc.page > 0 && std::isnan(y)) *out = normalize({u, pageStarts(key, u)[loc.page]});
  if (!std::isnan(y)) *out = onAnchor(u, uri, *out);
  return true;
}

Pos DocState::onAnchor(int u, const char* uri, Pos near) {
  const char* hash = std::strchr(uri, '#');
  if (!hash || !hash[1] || u < 0 || u >= static_cast<int>(members_.size())) return near;
  auto file = anchors_.find(members_[u]);
  if (file == anchors_.end()) return near;
  std::vector<char> decoded(hash + 1, hash + std::strlen(hash) + 1);
  auto anchor = file->second.find(fz_urldecode(decoded.data()));
  if (anchor == file->second.end() || anchor->second.empty()) return near;
  const std::u32string& chars = unit(u).chars;
  const std::u32string& wanted = anchor->second;
  // The nearest place whose text is the element's, within a few pages either way.
  constexpr int kWindow = 6000;
  int from = near.unit == u ? near.offset : 0;
  int best = -1;
  for (size_t at = chars.find(wanted, static_cast<size_t>(std::max(0, from - kWindow)));
       at != std::u32string::npos && static_cast<int>(at) <= from + kWindow;
       at = chars.find(wanted, at + 1)) {
    if (best < 0 || std::abs(static_cast<int>(at) - from) < std::abs(best - from))
      best = static_cast<int>(at);
    if (static_cast<int>(at) >= from) break;
  }
  return best < 0 ? near : normalize({u, best});
}

namespace {

std::string Roman(int n, bool upper) {
  static const std::pair<int, const char*> kDigits[] = {
      {1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"}, {90, "xc"}, {50, "l"},
      {40, "xl"},  {10, "x"},   {9, "ix"},  {5, "v"},    {4, "iv"},  {1, "i"}};
  std::string out;
  for (auto [value, text] : kDigits)
    while (n >= value && out.size() < 64) out += text, n -= value;
  if (upper)
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string Letters(int n, bool upper) {
  // 1 → a, 26 → z, 27 → aa, 53 → aaa: the letter repeated.
  if (n < 1) return "";
  char c = static_cast<char>((upper ? 'A' : 'a') + (n - 1) % 26);
  return std::string(std::min((n - 1) / 26 + 1, 64), c);
}

}  // namespace

std::string DocState::pageLabel(int page) {
  if (reflowable_) return "";
  if (!labelsRead_) {
    labelsRead_ = true;
    fz_context* ctx = Ctx();
    pdf_document* pdf = pdf_specifics(ctx, doc_);
    pdf_obj* tree = nullptr;
    if (pdf)
      Try(ctx, [&] {
        tree = pdf_dict_gets(ctx, pdf_dict_gets(ctx, pdf_trailer(ctx, pdf), "Root"), "PageLabels");
      });
    // A number tree: /Nums pairs in leaves, /Kids below; depth and size are bounded.
    std::vector<std::pair<pdf_obj*, int>> nodes;
    if (tree) nodes.push_back({tree, 0});
    while (!nodes.empty() && labels_.size() < 10000) {
      pdf_obj* node = nodes.back().first;  // no structured binding: lambdas below capture it
      int depth = nodes.back().second;
      nodes.pop_back();
      pdf_obj *nums = nullptr, *kids = nullptr;
      int numCount = 0, kidCount = 0;
      Try(ctx, [&] {
        nums = pdf_dict_gets(ctx, node, "Nums");
        kids = pdf_dict_gets(ctx, node, "Kids");
        numCount = pdf_array_len(ctx, nums);
        kidCount = pdf_array_len(ctx, kids);
      });
      for (int i = 0; i + 1 < numCount; i += 2) {
        int start = 0, first = 1;
        const char *style = nullptr, *prefix = nullptr;
        if (!Try(ctx, [&] {
              start = pdf_to_int(ctx, pdf_array_get(ctx, nums, i));
              pdf_obj* d = pdf_array_get(ctx, nums, i + 1);
              style = pdf_to_name(ctx, pdf_dict_gets(ctx, d, "S"));
              prefix = pdf_to_text_string(ctx, pdf_dict_gets(ctx, d, "P"));
              pdf_obj* st = pdf_dict_gets(ctx, d, "St");
              if (st) first = pdf_to_int(ctx, st);
            }))
          continue;
        labels_.push_back({start, style ? style : "", prefix ? prefix : "", first});
      }
      for (int i = 0; i < kidCount && depth < 16; ++i) {
        pdf_obj* kid = nullptr;
        if (Try(ctx, [&] { kid = pdf_array_get(ctx, kids, i); }) && kid)
          nodes.push_back({kid, depth + 1});
      }
    }
    std::stable_sort(labels_.begin(), labels_.end(),
                     [](const LabelRange& a, const LabelRange& b) { return a.start < b.start; });
  }
  const LabelRange* range = nullptr;
  for (const auto& l : labels_)
    if (l.start <= page) range = &l;
  if (!range) return "";
  int n = range->first + (page - range->start);
  std::string number;
  if (range->style == "D")
    number = std::to_string(n);
  else if (range->style == "R" || range->style == "r")
    number = Roman(n, range->style == "R");
  else if (range->style == "A" || range->style == "a")
    number = Letters(n, range->style == "A");
  return range->prefix + number;
}

}  // namespace dpkit
