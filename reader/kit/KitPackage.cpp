// How the kit reads a real EPUB's spine: MuPDF makes one chapter per spine item that names a
// manifest entry, taking the entry's href as a member name as it stands. Real books break that in
// a few common ways; this reads the package the same way MuPDF does and plans around each, always
// keeping one chapter per spine item so that chapter numbers (and the locations stored with them)
// stay what they were.
#include <cstring>
#include <cwctype>

#include "reader/kit/KitInternal.h"

namespace dpkit {
namespace {

struct Buffer {
  fz_buffer* b = nullptr;
  ~Buffer() {
    if (b) fz_drop_buffer(Ctx(), b);
  }
};
struct Xml {
  fz_xml* x = nullptr;
  ~Xml() {
    if (x) fz_drop_xml(Ctx(), x);
  }
};

bool ReadXml(fz_context* ctx, fz_archive* archive, const std::string& name, Xml* out) {
  Buffer buffer;
  const char* n = name.c_str();
  return Try(ctx,
             [&] {
               buffer.b = fz_read_archive_entry(ctx, archive, n);
               out->x = fz_parse_xml(ctx, buffer.b, 0);
             }) &&
         out->x;
}

bool HasMember(fz_context* ctx, fz_archive* archive, const std::string& name) {
  int has = 0;
  const char* n = name.c_str();
  if (!Try(ctx, [&] { has = fz_has_archive_entry(ctx, archive, n); })) return false;
  return has != 0;
}

// The member name MuPDF reads for an href: the package folder joined, percent escapes decoded,
// the path cleaned.
std::string MemberName(const std::string& base, const std::string& href) {
  std::string joined = base + "/" + href;
  std::vector<char> buffer(joined.begin(), joined.end());
  buffer.push_back(0);
  fz_cleanname(fz_urldecode(buffer.data()));
  return buffer.data();
}

std::string Att(fz_xml* node, const char* name) {
  const char* v = node ? fz_xml_att(node, name) : nullptr;
  return v ? v : "";
}

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

std::string Text(fz_xml* metadata, const char* tag) {
  const char* t = fz_xml_text(fz_xml_down(fz_xml_find_down(metadata, tag)));
  return t ? t : "";
}

bool ReadText(fz_context* ctx, fz_archive* archive, const std::string& name, std::string* text) {
  Buffer buffer;
  const char* n = name.c_str();
  if (!Try(ctx, [&] { buffer.b = fz_read_archive_entry(ctx, archive, n); }) || !buffer.b)
    return false;
  unsigned char* data = nullptr;
  size_t size = fz_buffer_storage(ctx, buffer.b, &data);
  text->assign(reinterpret_cast<const char*>(data), size);
  return true;
}

// Whether a chapter file holds a soft hyphen, as a character or as a reference to one.
bool HasSoftHyphen(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* form : {"\xc2\xad", "&shy;", "&#173;", "&#xad;", "&#x00ad;"})
    if (text.find(form) != std::string::npos) return true;
  return false;
}

// MuPDF reads a chapter that is not well-formed XML with its HTML5 parser, which crashes on an
// end tag without a name ("</>") right before an element whose name it does not know. HTML drops
// such an end tag, and reads "</ >" as an empty comment: written so, the chapter reads the same,
// by the same parser. False when there is none.
bool RewriteNamelessEndTags(std::string* text) {
  size_t at = text->find("</><");
  if (at == std::string::npos) return false;
  std::string out;
  size_t from = 0;
  for (; at != std::string::npos; at = text->find("</><", at + 3)) {
    out.append(*text, from, at + 2 - from).append(" >");
    from = at + 3;
  }
  out.append(*text, from, std::string::npos);
  *text = std::move(out);
  return true;
}

bool IsXhtml(const std::string& mediaType, const std::string& member) {
  if (mediaType == "application/xhtml+xml" || mediaType == "text/html") return true;
  if (!mediaType.empty()) return false;
  auto dot = member.rfind('.');
  std::string ext = dot == std::string::npos ? "" : member.substr(dot + 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "xhtml" || ext == "html" || ext == "htm" || ext == "xml";
}


// The first characters a place inside a chapter file shows: an element's text, or what follows
// an empty one (an anchor before a heading). Entities other than the five of XML and numeric ones
// end the text, as does a file cut short.
std::u32string TextFrom(const std::string& text, size_t at) {
  std::u32string out;
  size_t limit = std::min(text.size(), at + 8192);
  std::string pending;
  auto flush = [&] {
    for (char32_t c : FromUtf8(pending))
      if (!std::iswspace(static_cast<wint_t>(c)) && c != 0xA0 && c != 0xAD &&
          out.size() < kAnchorChars)
        out += c;
    pending.clear();
  };
  while (at < limit && out.size() + pending.size() / 4 < kAnchorChars) {
    char c = text[at];
    if (c == '<') {
      flush();
      // Script, style and comments show nothing.
      for (const char* skip : {"<script", "<style", "<!--"}) {
        if (text.compare(at, std::strlen(skip), skip) != 0) continue;
        const char* close = skip[1] == '!' ? "-->" : skip[2] == 'c' ? "</script" : "</style";
        size_t end = text.find(close, at);
        at = end == std::string::npos ? limit : end;
        break;
      }
      size_t end = text.find('>', at);
      if (end == std::string::npos) break;
      at = end + 1;
      continue;
    }
    if (c == '&') {
      size_t semi = text.find(';', at);
      if (semi == std::string::npos || semi - at > 10) break;
      std::string ref = text.substr(at + 1, semi - at - 1);
      uint32_t cp = 0;
      if (ref == "amp")
        cp = '&';
      else if (ref == "lt")
        cp = '<';
      else if (ref == "gt")
        cp = '>';
      else if (ref == "quot")
        cp = '"';
      else if (ref == "apos")
        cp = '\'';
      else if (ref == "nbsp")
        cp = ' ';
      else if (ref.size() > 1 && ref[0] == '#')
        cp = static_cast<uint32_t>(
            std::strtoul(ref.c_str() + (ref[1] == 'x' || ref[1] == 'X' ? 2 : 1), nullptr,
                         ref[1] == 'x' || ref[1] == 'X' ? 16 : 10));
      if (!cp || cp > 0x10FFFF) break;
      flush();
      std::u32string one(1, static_cast<char32_t>(cp));
      pending = ToUtf8(one);
      flush();
      at = semi + 1;
      continue;
    }
    pending += c;
    ++at;
  }
  flush();
  return out;
}

// Every id (and anchor name) of a chapter file with the text it begins.
std::map<std::string, std::u32string> AnchorTexts(const std::string& text) {
  std::map<std::string, std::u32string> anchors;
  for (size_t at = text.find('<'); at != std::string::npos && anchors.size() < kMaxAnchors;
       at = text.find('<', at + 1)) {
    if (at + 1 >= text.size() || !std::isalpha(static_cast<unsigned char>(text[at + 1]))) continue;
    size_t end = at + 1;
    std::vector<std::string> names;
    // Attributes up to the tag's end, quoted values read whole.
    while (end < text.size() && text[end] != '>') {
      if (!std::isspace(static_cast<unsigned char>(text[end]))) {
        ++end;
        continue;
      }
      while (end < text.size() && std::isspace(static_cast<unsigned char>(text[end]))) ++end;
      size_t nameStart = end;
      while (end < text.size() && text[end] != '=' && text[end] != '>' &&
             !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '/')
        ++end;
      std::string name = text.substr(nameStart, end - nameStart);
      if (end >= text.size() || text[end] != '=') {
        if (end < text.size() && text[end] == '/') ++end;
        continue;
      }
      ++end;
      char quote = end < text.size() ? text[end] : 0;
      if (quote != '"' && quote != '\'') continue;
      size_t close = text.find(quote, end + 1);
      if (close == std::string::npos) return anchors;
      if (name == "id" || name == "name" || name == "xml:id")
        names.push_back(text.substr(end + 1, close - end - 1));
      end = close + 1;
    }
    if (end >= text.size()) break;
    if (names.empty()) continue;
    std::u32string shown = TextFrom(text, end + 1);
    for (std::string& name : names) anchors.emplace(std::move(name), shown);
    at = end;
  }
  return anchors;
}

}  // namespace

PackagePlan PlanPackage(fz_context* ctx, const std::string& path) {
  PackagePlan plan;
  fz_archive* archive = nullptr;
  const char* file = path.c_str();
  if (!Try(ctx, [&] { archive = fz_open_archive(ctx, file); }) || !archive) return plan;
  Xml container, opf;
  std::string opfName;
  if (ReadXml(ctx, archive, "META-INF/container.xml", &container)) {
    fz_xml* rootfile = fz_xml_find_down(
        fz_xml_find_down(fz_xml_find(fz_xml_root(container.x), "container"), "rootfiles"),
        "rootfile");
    opfName = Att(rootfile, "full-path");
  }
  if (opfName.empty() || !ReadXml(ctx, archive, opfName, &opf)) {
    fz_drop_archive(ctx, archive);
    return plan;
  }
  std::vector<char> dir(opfName.size() + 2, 0);
  fz_dirname(dir.data(), opfName.c_str(), dir.size());
  std::string base = dir.data();

  fz_xml* package = fz_xml_find(fz_xml_root(opf.x), "package");
  fz_xml* manifest = fz_xml_find_down(package, "manifest");
  fz_xml* spine = fz_xml_find_down(package, "spine");
  // The first manifest item of an id, as MuPDF looks them up.
  auto item = [&](const std::string& id) -> fz_xml* {
    if (id.empty()) return nullptr;
    for (fz_xml* i = fz_xml_find_down(manifest, "item"); i; i = fz_xml_find_next(i, "item"))
      if (Att(i, "id") == id) return i;
    return nullptr;
  };

  struct Chapter {
    std::string href;  // as the rewritten package gives it
  };
  std::vector<Chapter> chapters;
  bool rewrite = false;
  std::string previousFile;
  for (fz_xml* ref = fz_xml_find_down(spine, "itemref"); ref;
       ref = fz_xml_find_next(ref, "itemref")) {
    fz_xml* entry = item(Att(ref, "idref"));
    if (!entry || !fz_xml_att(entry, "href")) continue;  // MuPDF makes no chapter of these
    std::string href = Att(entry, "href");
    auto hash = href.find('#');
    std::string fileHref = href.substr(0, hash);
    std::string member = MemberName(base, fileHref);
    bool skip = false;
    if (hash != std::string::npos) {
      // A spine item naming a place inside a file reads that file, once.
      if (member == previousFile) {
        skip = true;
      } else {
        rewrite = true;
        href = fileHref;
      }
    }
    if (!skip && (!HasMember(ctx, archive, member) || !IsXhtml(Att(entry, "media-type"), member)))
      skip = true;
    if (!skip) previousFile = member;
    plan.skipped.push_back(skip ? 1 : 0);
    std::string text;
    bool read = !skip && ReadText(ctx, archive, member, &text);
    plan.softHyphens.push_back(read && HasSoftHyphen(text) ? 1 : 0);
    if (read && !plan.anchors.count(member)) plan.anchors[member] = AnchorTexts(text);
    if (read && RewriteNamelessEndTags(&text)) plan.replaced[member] = std::move(text);
    plan.members.push_back(member);
    chapters.push_back({href});
  }

  // A table of contents MuPDF cannot read fails the whole book there; without it the book opens.
  std::string toc = Att(spine, "toc");
  if (fz_xml* tocItem = item(toc)) {
    Xml ncx;
    if (!fz_xml_att(tocItem, "href") ||
        !ReadXml(ctx, archive, MemberName(base, Att(tocItem, "href")), &ncx)) {
      toc.clear();
      rewrite = true;
    }
  }

  if (rewrite) {
    // Only what MuPDF reads of the package: version, title, creator, the chapters and the NCX.
    fz_xml* metadata = fz_xml_find_down(package, "metadata");
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package version=\"" +
                      Escape(Att(package, "version")) + "\"><metadata>";
    std::string title = Text(metadata, "title"), creator = Text(metadata, "creator");
    if (!title.empty()) out += "<title>" + Escape(title) + "</title>";
    if (!creator.empty()) out += "<creator>" + Escape(creator) + "</creator>";
    out += "</metadata><manifest>\n";
    std::string spineOut;
    for (size_t i = 0; i < chapters.size(); ++i) {
      std::string id = "c" + std::to_string(i);
      out += "<item id=\"" + id + "\" href=\"" + Escape(chapters[i].href) + "\"/>\n";
      spineOut += "<itemref idref=\"" + id + "\"/>\n";
    }
    std::string tocRef;
    if (fz_xml* tocItem = item(toc)) {
      out += "<item id=\"toc\" href=\"" + Escape(Att(tocItem, "href")) + "\"/>\n";
      tocRef = " toc=\"toc\"";
    }
    out += "</manifest><spine" + tocRef + ">\n" + spineOut + "</spine></package>\n";
    plan.replaced[opfName] = out;
  }
  fz_drop_archive(ctx, archive);
  return plan;
}

}  // namespace dpkit
