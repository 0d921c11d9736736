// Limits a book from outside must keep before MuPDF reads it: MuPDF reads an archive member
// whole into a buffer of the size the archive's directory claims, and lays out markup by
// recursion over its elements.
#include <minizip/unzip.h>
#include <mupdf/pdf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "reader/kit/KitInternal.h"

namespace dpkit {
namespace {

bool EndsWith(const std::string& name, const char* tail) {
  size_t n = std::strlen(tail);
  if (name.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(name[name.size() - n + i])) != tail[i])
      return false;
  return true;
}

// Pictures, fonts and sound: read whole when shown, never parsed as markup.
bool BinaryName(const std::string& name) {
  static const char* const kTails[] = {
      ".png",  ".jpg",   ".jpeg", ".gif", ".bmp", ".tif", ".tiff", ".webp", ".jxr", ".ttf", ".otf",
      ".woff", ".woff2", ".mp3",  ".mp4", ".m4a", ".ogg", ".webm", ".wav",  ".jp2", ".ico"};
  for (const char* tail : kTails)
    if (EndsWith(name, tail)) return true;
  return false;
}

bool NameChar(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.' || c >= 0x80;
}

bool VoidElement(const std::string& name) {
  static const char* const kNames[] = {"area",  "base", "br",   "col",   "embed",  "hr",    "img",
                                       "input", "link", "meta", "param", "source", "track", "wbr"};
  for (const char* n : kNames)
    if (name == n) return true;
  return false;
}

// Elements an HTML parser closes when the same element starts again ("<p>a<p>b").
bool ClosedByItself(const std::string& name) {
  static const char* const kNames[] = {"p", "li", "dt", "dd", "tr", "td", "th", "option"};
  for (const char* n : kNames)
    if (name == n) return true;
  return false;
}

std::string Lower(const char* from, const char* to) {
  std::string out(from, to);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The deepest nesting of elements in markup, as an XML or a forgiving HTML parser would see it;
// stops counting past limit.
int NestingDepth(const std::string& raw, int limit) {
  std::string narrowed;
  const std::string* text = &raw;
  // UTF-16 markup: its ASCII bytes are what nest.
  auto u8 = [&](size_t i) { return static_cast<unsigned char>(raw[i]); };
  if (raw.size() >= 2 && ((u8(0) == 0xFF && u8(1) == 0xFE) || (u8(0) == 0xFE && u8(1) == 0xFF) ||
                          (u8(0) == '<' && u8(1) == 0) || (u8(0) == 0 && u8(1) == '<'))) {
    size_t first = (u8(0) == 0xFE || u8(0) == 0) ? 1 : 0;
    narrowed.reserve(raw.size() / 2);
    for (size_t i = first; i < raw.size(); i += 2) narrowed += raw[i];
    text = &narrowed;
  }
  const char* p = text->data();
  const char* end = p + text->size();
  std::vector<std::string> open;
  int deepest = 0;
  auto skipPast = [&](const char* what) {
    const char* at = std::search(p, end, what, what + std::strlen(what));
    p = at == end ? end : at + std::strlen(what);
  };
  while (p < end) {
    p = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p)));
    if (!p) break;
    if (end - p >= 4 && std::memcmp(p, "<!--", 4) == 0) {
      skipPast("-->");
    } else if (end - p >= 9 && std::memcmp(p, "<![CDATA[", 9) == 0) {
      skipPast("]]>");
    } else if (end - p >= 2 && (p[1] == '!' || p[1] == '?')) {
      skipPast(">");
    } else if (end - p >= 2 && p[1] == '/') {
      const char* n = p + 2;
      const char* e = n;
      while (e < end && NameChar(static_cast<unsigned char>(*e))) ++e;
      std::string name = Lower(n, e);
      p = e;
      skipPast(">");
      auto it = std::find(open.rbegin(), open.rend(), name);
      if (it != open.rend()) open.erase(std::next(it).base(), open.end());
    } else if (end - p >= 2 && NameChar(static_cast<unsigned char>(p[1]))) {
      const char* n = p + 1;
      const char* e = n;
      while (e < end && NameChar(static_cast<unsigned char>(*e))) ++e;
      std::string name = Lower(n, e);
      // To the end of the tag, past quoted attribute values.
      const char* q = e;
      char quote = 0;
      for (; q < end; ++q) {
        if (quote) {
          if (*q == quote) quote = 0;
        } else if (*q == '"' || *q == '\'') {
          quote = *q;
        } else if (*q == '>') {
          break;
        }
      }
      bool selfClosing = q < end && q > e && q[-1] == '/';
      p = q < end ? q + 1 : end;
      if (selfClosing || VoidElement(name)) continue;
      if (ClosedByItself(name)) {
        auto it = std::find(open.rbegin(), open.rbegin() + std::min<size_t>(open.size(), 4), name);
        if (it != open.rbegin() + std::min<size_t>(open.size(), 4))
          open.erase(std::next(it).base(), open.end());
      }
      open.push_back(std::move(name));
      deepest = std::max(deepest, static_cast<int>(open.size()));
      if (deepest > limit) return deepest;
    } else {
      ++p;
    }
  }
  return deepest;
}

struct Member {
  std::string name;
  uint64_t size = 0;  // as the archive's directory claims it; what MuPDF allocates
};

// The members of a zip file with their claimed sizes; false when it is no readable zip or has
// more members than a book needs.
bool ListMembers(const std::string& path, std::vector<Member>* out, std::string* why) {
  unzFile zip = unzOpen64(path.c_str());
  if (!zip) {
    *why = "E_DOC_CORRUPT the package is not a readable zip file";
    return false;
  }
  bool ok = true;
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) {
    *why = "E_DOC_CORRUPT the package directory cannot be read";
    ok = false;
  } else if (global.number_entry > kMaxBookMembers) {
    *why = "E_DOC_LIMIT the package has more than " + std::to_string(kMaxBookMembers) + " members";
    ok = false;
  }
  std::vector<char> name(4096);
  for (int status = ok ? unzGoToFirstFile(zip) : UNZ_END_OF_LIST_OF_FILE; status == UNZ_OK;
       status = unzGoToNextFile(zip)) {
    if (out->size() >= kMaxBookMembers) {
      *why =
          "E_DOC_LIMIT the package has more than " + std::to_string(kMaxBookMembers) + " members";
      ok = false;
      break;
    }
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip, &info, name.data(), name.size() - 1, nullptr, 0, nullptr, 0) !=
        UNZ_OK) {
      *why = "E_DOC_CORRUPT a package member cannot be read";
      ok = false;
      break;
    }
    out->push_back(
        {std::string(name.data(), strnlen(name.data(), name.size() - 1)), info.uncompressed_size});
  }
  unzClose(zip);
  return ok;
}

// The first bytes of a member, for telling markup from pictures.
std::string Head(fz_context* ctx, fz_archive* archive, const char* name) {
  unsigned char bytes[64];
  size_t n = 0;
  fz_stream* s = nullptr;
  if (!Try(ctx, [&] {
        s = fz_open_archive_entry(ctx, archive, name);
        n = fz_read(ctx, s, bytes, sizeof bytes);
      }))
    n = 0;
  if (s) fz_drop_stream(ctx, s);
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

bool LooksLikeMarkup(const std::string& head) {
  size_t i = 0;
  auto at = [&](size_t k) { return k < head.size() ? static_cast<unsigned char>(head[k]) : 0x100; };
  if (head.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;
  // UTF-16: a byte order mark, or a "<" beside a zero byte.
  else if ((at(0) == 0xFF && at(1) == 0xFE) || (at(0) == 0xFE && at(1) == 0xFF) ||
           (at(0) == '<' && at(1) == 0) || (at(0) == 0 && at(1) == '<'))
    return true;
  while (i < head.size() && std::isspace(static_cast<unsigned char>(head[i]))) ++i;
  return i < head.size() && head[i] == '<';
}

std::string Mib(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

std::string CheckBookPackage(const std::string& path) {
  // A missing file is reported as such by the open.
  if (FILE* f = std::fopen(path.c_str(), "rb"))
    std::fclose(f);
  else
    return "";
  std::vector<Member> members;
  std::string why;
  if (!ListMembers(path, &members, &why)) return why;
  uint64_t total = 0;
  for (const Member& m : members) {
    if (m.size > kMaxBookMemberBytes)
      return "E_DOC_LIMIT " + m.name + " unpacks to more than " + Mib(kMaxBookMemberBytes);
    total += m.size;
    if (total > kMaxBookBytes)
      return "E_DOC_LIMIT the book unpacks to more than " + Mib(kMaxBookBytes);
  }
  fz_context* ctx = Ctx();
  fz_archive* archive = nullptr;
  const char* file = path.c_str();
  if (!Try(ctx, [&] { archive = fz_open_archive(ctx, file); }) || !archive)
    return "E_DOC_CORRUPT the package is not a readable zip file";
  uint64_t markup = 0;
  for (const Member& m : members) {
    if (m.size == 0 || (m.name.empty() || m.name.back() == '/')) continue;
    const char* name = m.name.c_str();
    if (BinaryName(m.name) && !LooksLikeMarkup(Head(ctx, archive, name))) continue;
    if (m.size > kMaxMarkupBytes) {
      why = "E_DOC_LIMIT " + m.name + " holds more than " + Mib(kMaxMarkupBytes) + " of text";
      break;
    }
    markup += m.size;
    if (markup > kMaxBookMarkupBytes) {
      why = "E_DOC_LIMIT the book holds more than " + Mib(kMaxBookMarkupBytes) + " of text";
      break;
    }
    fz_buffer* buffer = nullptr;
    if (!Try(ctx, [&] { buffer = fz_read_archive_entry(ctx, archive, name); }) || !buffer)
      continue;  // MuPDF reports a member it cannot read when it needs it
    unsigned char* data = nullptr;
    size_t n = fz_buffer_storage(ctx, buffer, &data);
    std::string text(reinterpret_cast<const char*>(data), n);
    fz_drop_buffer(ctx, buffer);
    if (NestingDepth(text, kMaxElementDepth) > kMaxElementDepth) {
      why = "E_DOC_LIMIT " + m.name + " nests elements more than " +
            std::to_string(kMaxElementDepth) + " deep";
      break;
    }
  }
  fz_drop_archive(ctx, archive);
  return why;
}

std::vector<OutlineEntry> ReadPdfOutline(fz_document* doc) {
  std::vector<OutlineEntry> entries;
  fz_context* ctx = Ctx();
  pdf_document* pdf = pdf_specifics(ctx, doc);
  if (!pdf) return entries;
  pdf_obj* first = nullptr;
  int objects = 0;
  if (!Try(ctx, [&] {
        first = pdf_dict_getp(ctx, pdf_trailer(ctx, pdf), "Root/Outlines/First");
        objects = pdf_xref_len(ctx, pdf);
      }))
    return entries;
  if (!first) return entries;
  // No page map is loaded for the targets' page lookups: MuPDF loses page objects when a target
  // is read with one loaded in a file it repaired.
  // One level per nesting of the entry being read: the sibling to read next and its parent.
  struct Level {
    pdf_obj* node;
    int parent;
  };
  std::vector<Level> levels{{first, -1}};
  std::vector<bool> seen(static_cast<size_t>(std::max(objects, 1)), false);
  while (!levels.empty() && entries.size() < static_cast<size_t>(kMaxOutlineEntries)) {
    pdf_obj* node = levels.back().node;
    int parent = levels.back().parent;
    if (!node) {
      levels.pop_back();
      continue;
    }
    // Each object once: an entry reached again through /Next or /First closes a loop.
    int num = pdf_to_num(ctx, node);
    if (num > 0 && static_cast<size_t>(num) < seen.size()) {
      if (seen[static_cast<size_t>(num)]) {
        levels.pop_back();
        continue;
      }
      seen[static_cast<size_t>(num)] = true;
    }
    const char* title = nullptr;
    pdf_obj *down = nullptr, *next = nullptr, *dest = nullptr, *action = nullptr;
    bool dict = false;
    if (!Try(ctx,
             [&] {
               dict = pdf_is_dict(ctx, node);
               if (!dict) return;
               title = pdf_to_text_string(ctx, pdf_dict_get(ctx, node, PDF_NAME(Title)));
               dest = pdf_dict_get(ctx, node, PDF_NAME(Dest));
               action = dest ? nullptr : pdf_dict_get(ctx, node, PDF_NAME(A));
               down = pdf_dict_get(ctx, node, PDF_NAME(First));
               next = pdf_dict_get(ctx, node, PDF_NAME(Next));
             }) ||
        !dict) {
      levels.pop_back();
      continue;
    }
    OutlineEntry entry;
    entry.parent = parent;
    entry.title = title ? title : "";
    char* uri = nullptr;
    // A target that cannot be read leaves the entry without one.
    if ((dest || action) && !Try(ctx, [&] {
          uri = dest ? pdf_parse_link_dest(ctx, pdf, dest)
                     : pdf_parse_link_action(ctx, pdf, action, -1);
        }))
      uri = nullptr;
    if (uri) {
      entry.uri = uri;
      entry.hasUri = true;
      fz_free(ctx, uri);
    }
    entries.push_back(std::move(entry));
    levels.back().node = next;
    if (down && levels.size() < static_cast<size_t>(kMaxOutlineDepth))
      levels.push_back({down, static_cast<int>(entries.size()) - 1});
  }
  return entries;
}

void BoundClaimedPageCount(fz_document* doc) {
  fz_context* ctx = Ctx();
  pdf_document* pdf = pdf_specifics(ctx, doc);
  if (!pdf) return;
  // MuPDF sizes its page map by the page tree's claimed count before it walks the tree (for the
  // outline and for links): a file claiming two billion pages would have it ask for 16 GB. The
  // file cannot hold more pages than objects, so the claim is held to that, in memory only.
  Try(ctx, [&] {
    pdf_obj* pages = pdf_dict_getp(ctx, pdf_trailer(ctx, pdf), "Root/Pages");
    if (!pdf_is_dict(ctx, pages)) return;
    int objects = pdf_xref_len(ctx, pdf);
    if (pdf_dict_get_int(ctx, pages, PDF_NAME(Count)) > objects)
      pdf_dict_put_int(ctx, pages, PDF_NAME(Count), objects);
  });
}

int BoundUnitCount(fz_document* doc, int claimed) {
  fz_context* ctx = Ctx();
  int bound = claimed;
  // Every page is an object of its own: no more pages than the file has objects.
  if (pdf_document* pdf = pdf_specifics(ctx, doc)) {
    int objects = 0;
    if (Try(ctx, [&] { objects = pdf_xref_len(ctx, pdf); })) bound = std::min(bound, objects);
  }
  return std::min(bound, kMaxUnits);
}

}  // namespace dpkit
