/*
 * Builds small books for tests from plain spec structs and reads zip archives back so their
 * contents can be checked. MakePdf assembles a whole PDF in memory: it fixes all object numbers
 * first, fills one body per number, then joins them while noting byte offsets for the
 * cross-reference table. WriteEpub writes a zip archive straight to disk, gathering manifest,
 * spine and navigation text while it adds the chapters. The digest, cipher and escaping helpers at
 * the top hold no state, so results depend only on their arguments. SolidPng supplies the one
 * picture an EPUB may carry.
 */
#include "testsupport/BookFixtures.h"

#include <openssl/evp.h>
#include <unzip.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <functional>

namespace lumo::test {
namespace {

// Returns the 16 raw digest bytes, not hex text, because callers cut keys out of them with substr.
// The length is passed explicitly since the digest may contain zero bytes.
std::string Md5(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// The cipher is symmetric, so running it again with the same key restores the data. Its state is
// rebuilt on every call, so each string or stream starts at the beginning of the key stream. The
// key must not be empty, because the key index is taken modulo its size.
std::string Rc4(const std::string& key, const std::string& data) {
  unsigned char s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + static_cast<unsigned char>(key[i % key.size()])) & 255;
    std::swap(s[i], s[j]);
  }
  std::string out(data.size(), '\0');
  // Output has exactly the length of the input; the state is swapped before the key byte is
  // picked, and changing that order would give a different key stream.
  for (size_t n = 0, i = 0, j = 0; n < data.size(); ++n) {
    i = (i + 1) & 255;
    j = (j + s[i]) & 255;
    std::swap(s[i], s[j]);
    out[n] = static_cast<char>(data[n] ^ s[(s[i] + s[j]) & 255]);
  }
  return out;
}

// Used in two ways: it fills short passwords up to 32 bytes, and it is itself the plain text that
// is encrypted into the user entry.
const unsigned char kPad[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

// Always yields 32 bytes. "abc" gets the first 29 bytes of the table appended, an empty password
// becomes the whole table, and anything past byte 32 of a long password is ignored.
std::string Padded(const std::string& password) {
  std::string p = password.substr(0, 32);
  p.append(reinterpret_cast<const char*>(kPad), 32 - p.size());
  return p;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The bytes must be read as unsigned: a negative char would shift to a negative value and index
  // outside the digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// For PDF literal strings, where a bare parenthesis could end the string early. The backslash must
// be escaped too, or it would alter the character after it.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Fixed notation with two decimals, so 0.5 becomes 0.50; PDF numbers have no exponent form.
std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Each input character is mapped once, so the ampersand of an inserted entity is not escaped
// again. Double quotes are covered because the result also goes into attribute values such as
// href.
std::string Xml(const std::string& text) {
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

}  // namespace

std::string SolidPng(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  // The length field counts only the data, while the checksum covers type and data together. Both
  // are written high byte first.
  auto chunk = [](const std::string& type, const std::string& data) {
    std::string out;
    uint32_t n = static_cast<uint32_t>(data.size());
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>((n >> shift) & 0xFF);
    std::string body = type + data;
    out += body;
    uLong crc =
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>((crc >> shift) & 0xFF);
    return out;
  };
  std::string ihdr;
  for (uint32_t v : {static_cast<uint32_t>(width), static_cast<uint32_t>(height)})
    for (int shift : {24, 16, 8, 0}) ihdr += static_cast<char>((v >> shift) & 0xFF);
  // The explicit length 5 is needed because the literal contains zero bytes, at which a plain C
  // string would end.
  ihdr += std::string("\x08\x06\0\0\0", 5);  // 8 bits, RGBA
  std::string raw;
  for (int y = 0; y < height; ++y) {
    // Each row starts with a filter byte of 0, meaning unfiltered pixels. A 4 by 4 picture
    // therefore gives 4 * (1 + 16) = 68 raw bytes.
    raw += '\0';
    for (int x = 0; x < width; ++x) {
      raw += static_cast<char>(r);
      raw += static_cast<char>(g);
      raw += static_cast<char>(b);
      raw += static_cast<char>(a);
    }
  }
  // The buffer is sized for the worst case; compress then sets size to the bytes really used, and
  // the resize drops the rest so the chunk length is right.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(&packed[0]), &size, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  packed.resize(size);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", packed) +
         chunk("IEND", "");
}

namespace {

// A stored entry is written with method 0, hence uncompressed. False means the entry could not be
// opened, written or closed.
bool AddFile(zipFile zip, const std::string& name, const std::string& data, bool stored) {
  zip_fileinfo info{};
  if (zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                          stored ? 0 : Z_DEFLATED, stored ? 0 : Z_DEFAULT_COMPRESSION) != ZIP_OK)
    return false;
  bool ok = zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size())) == ZIP_OK;
  // The close call comes first in the condition so that it runs even after a failed write;
  // otherwise the entry would stay open in the archive.
  return zipCloseFileInZip(zip) == ZIP_OK && ok;
}

}  // namespace

double PdfLineBaseline(const PdfSpec& spec, int line) {
  return spec.height - 72 - line * spec.fontSize * 1.5;
}

std::string MakePdf(const PdfSpec& spec) {
  // Only the user password turns encryption on; an owner password alone leaves the file plain.
  const bool encrypt = !spec.userPassword.empty();
  // These raw bytes go into the file key and are repeated as hex in the trailer. The two must
  // agree, or a reader derives a different key.
  const std::string id = "0123456789ABCDEF";
  std::string fileKey, ownerEntry, userEntry;
  const int32_t permissions = -4;
  if (encrypt) {
    // Order matters here: the owner entry is an input to the file key, and the file key then
    // encrypts the user entry. Keys are cut to 5 bytes, which is 40 bits.
    std::string ownerKey = Md5(Padded(spec.ownerPassword)).substr(0, 5);
    ownerEntry = Rc4(ownerKey, Padded(spec.userPassword));
    std::string p(4, '\0');
    // The permission value is hashed low byte first: -4 gives FC FF FF FF. The encryption
    // dictionary must print the same number.
    for (int i = 0; i < 4; ++i)
      p[i] = static_cast<char>((static_cast<uint32_t>(permissions) >> (8 * i)) & 0xFF);
    fileKey = Md5(Padded(spec.userPassword) + ownerEntry + p + id).substr(0, 5);
    userEntry = Rc4(fileKey, std::string(reinterpret_cast<const char*>(kPad), 32));
  }
  // Each object has its own key: the 5 byte file key, three bytes of object number and two zero
  // bytes for generation 0 are hashed, and 10 bytes are kept. Text must thus be encrypted with the
  // number of the object that contains it.
  auto objectKey = [&](int num) {
    std::string k = fileKey;
    k += static_cast<char>(num & 0xFF);
    k += static_cast<char>((num >> 8) & 0xFF);
    k += static_cast<char>((num >> 16) & 0xFF);
    k += std::string(2, '\0');
    return Md5(k).substr(0, 10);
  };
  // Object numbers: 1 catalog, 2 pages, 3 font, 4 info, 5 outline root, then per page (page,
  // content), then outline items, then the encryption dictionary.
  const int pageCount = static_cast<int>(spec.pages.size());
  // With two pages, the pages are objects 6 and 8, their contents 7 and 9, and outline items begin
  // at 10.
  auto pageObj = [](int i) { return 6 + 2 * i; };
  auto contentObj = [](int i) { return 7 + 2 * i; };
  // Depth-first numbering of outline items.
  std::vector<const PdfOutlineItem*> order;
  // A parent is numbered before its children and these before its next sibling: A with child B,
  // followed by C, gives A, B, C. std::function is used because the lambda has to call itself.
  std::function<void(const std::vector<PdfOutlineItem>&)> number =
      [&](const std::vector<PdfOutlineItem>& items) {
        for (const auto& item : items) {
          order.push_back(&item);
          number(item.children);
        }
      };
  number(spec.outline);
  const int firstOutline = 6 + 2 * pageCount;
  // Items are found by address, not by title, so equal titles stay distinct. Callers must pass
  // elements of spec.outline itself; a copy would not be found and would yield 0.
  auto outlineNum = [&](const PdfOutlineItem* item) {
    for (size_t i = 0; i < order.size(); ++i)
      if (order[i] == item) return firstOutline + static_cast<int>(i);
    return 0;
  };
  const int encryptObj = firstOutline + static_cast<int>(order.size());
  const int objectCount = encryptObj + (encrypt ? 1 : 0);

  // Encrypted text is written as hex, which needs no escaping; plain text is escaped into a
  // literal string.
  auto str = [&](int num, const std::string& text) {
    if (!encrypt) return "(" + Escape(text) + ")";
    return "<" + Hex(Rc4(objectKey(num), text)) + ">";
  };
  // Indexed by object number, so slot 0 stays unused.
  std::vector<std::string> bodies(objectCount + 1);
  std::string labels;
  for (const auto& l : spec.pageLabels) {
    labels += std::to_string(l.startPage) + " <<";
    if (!l.style.empty()) labels += " /S /" + l.style;
    // The label dictionaries sit inside the catalog, so their prefixes are encrypted as part of
    // object 1. A first number of 1 is the default and is left out.
    if (!l.prefix.empty()) labels += " /P " + str(1, l.prefix);
    if (l.first != 1) labels += " /St " + std::to_string(l.first);
    labels += " >> ";
  }
  bodies[1] = "<< /Type /Catalog /Pages 2 0 R" +
              std::string(order.empty() ? "" : " /Outlines 5 0 R /PageMode /UseOutlines") +
              (labels.empty() ? "" : " /PageLabels << /Nums [" + labels + "] >>") + " >>";
  std::string kids;
  for (int i = 0; i < pageCount; ++i) kids += std::to_string(pageObj(i)) + " 0 R ";
  bodies[2] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pageCount) + " >>";
  bodies[3] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
  bodies[4] = "<< /Title " + str(4, spec.title) + " /Author " + str(4, spec.author) + " >>";
  // The check guards front() and back(), which must not be called on an empty outline.
  if (!order.empty()) {
    bodies[5] = "<< /Type /Outlines /First " + std::to_string(outlineNum(&spec.outline.front())) +
                " 0 R /Last " + std::to_string(outlineNum(&spec.outline.back())) + " 0 R /Count " +
                std::to_string(order.size()) + " >>";
  } else {
    bodies[5] = "<< /Type /Outlines /Count 0 >>";
  }
  std::function<void(const std::vector<PdfOutlineItem>&, int)> outlineBodies =
      [&](const std::vector<PdfOutlineItem>& items, int parent) {
        for (size_t i = 0; i < items.size(); ++i) {
          const auto& item = items[i];
          int num = outlineNum(&item);
          std::string b =
              "<< /Title " + str(num, item.title) + " /Parent " + std::to_string(parent) +
              " 0 R /Dest [" + std::to_string(pageObj(item.page)) + " 0 R /XYZ 0 " +
              Num(item.line < 0 ? spec.height : PdfLineBaseline(spec, item.line) + spec.fontSize) +
              " 0]";
          if (i > 0) b += " /Prev " + std::to_string(outlineNum(&items[i - 1])) + " 0 R";
          if (i + 1 < items.size())
            b += " /Next " + std::to_string(outlineNum(&items[i + 1])) + " 0 R";
          if (!item.children.empty())
            b += " /First " + std::to_string(outlineNum(&item.children.front())) + " 0 R /Last " +
                 std::to_string(outlineNum(&item.children.back())) + " 0 R /Count " +
                 std::to_string(item.children.size());
          bodies[num] = b + " >>";
          outlineBodies(item.children, num);
        }
      };
  outlineBodies(spec.outline, 5);
  for (int i = 0; i < pageCount; ++i) {
    const PdfPage& page = spec.pages[i];
    std::string annots;
    for (const auto& link : page.links) {
      annots += "<< /Type /Annot /Subtype /Link /Border [0 0 0] /Rect [" + Num(link.x0) + " " +
                Num(link.y0) + " " + Num(link.x1) + " " + Num(link.y1) + "]";
      // A target page of 0 or more makes an internal jump and must be below the page count; a
      // negative one uses the URI. That string is encrypted under the page's number because the
      // annotation is written inside the page object.
      if (link.targetPage >= 0)
        annots += " /Dest [" + std::to_string(pageObj(link.targetPage)) + " 0 R /XYZ 0 " +
                  Num(spec.height) + " 0]";
      else
        annots += " /A << /S /URI /URI " + str(pageObj(i), link.uri) + " >>";
      annots += " >> ";
    }
    bodies[pageObj(i)] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + Num(spec.width) + " " +
                         Num(spec.height) + "] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                         std::to_string(contentObj(i)) + " 0 R" +
                         (annots.empty() ? "" : " /Annots [" + annots + "]") + " >>";
    std::string content;
    // Every line is its own text object, which resets the text position, so the coordinates count
    // from the page origin and not from the line before.
    for (size_t l = 0; l < page.lines.size(); ++l)
      content += "BT /F1 " + Num(spec.fontSize) + " Tf " + Num(kPdfLeft) + " " +
                 Num(PdfLineBaseline(spec, static_cast<int>(l))) + " Td (" + Escape(page.lines[l]) +
                 ") Tj ET\n";
    // Encryption covers the finished stream, after escaping, and must come before the body is
    // built so that the stream holds the encrypted bytes.
    if (encrypt) content = Rc4(objectKey(contentObj(i)), content);
    bodies[contentObj(i)] =
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream";
  }
  // The two entries bypass str() on purpose: a reader needs them to derive the key, so they cannot
  // be encrypted with it.
  if (encrypt)
    bodies[encryptObj] = "<< /Filter /Standard /V 1 /R 2 /O <" + Hex(ownerEntry) + "> /U <" +
                         Hex(userEntry) + "> /P " + std::to_string(permissions) + " >>";

  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets(objectCount + 1, 0);
  for (int n = 1; n <= objectCount; ++n) {
    // The offset is taken just before the object is appended. Anything later inserted ahead of the
    // objects must go in before this loop, or the table would point to wrong places.
    offsets[n] = out.size();
    out += std::to_string(n) + " 0 obj\n" + bodies[n] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objectCount + 1) + "\n0000000000 65535 f \n";
  for (int n = 1; n <= objectCount; ++n) {
    char line[24];
    // Each table entry must be exactly 20 bytes, including the space before the newline, because
    // readers find entries by multiplying.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offsets[n]);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objectCount + 1) +
         " /Root 1 0 R /Info 4 0 R /ID [<" + Hex(id) + "> <" + Hex(id) + ">]" +
         (encrypt ? " /Encrypt " + std::to_string(encryptObj) + " 0 R" : std::string()) +
         " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// Makes repeatable filler text. Since 7 and 12 share no factor, all twelve words appear before one
// repeats; Words(3, 0) is "river silver light". Seeds that differ by 4 give the same text, and the
// seed must not be negative, as the index would be too.
std::string Words(int n, int seed) {
  static const char* kWords[] = {"river",    "stone",  "light",   "garden", "window",  "letter",
                                 "mountain", "silver", "morning", "harbor", "lantern", "meadow"};
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[(i * 7 + seed * 3) % 12];
  }
  return out;
}

bool WriteEpub(const std::string& path, const EpubSpec& spec) {
  zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
  if (!zip) return false;
  // The mimetype entry has to be first and uncompressed, so that readers can recognise the format
  // from the start of the file. After a failed entry the later ones are skipped, but the archive
  // is still closed.
  bool ok = AddFile(zip, "mimetype", "application/epub+zip", true);
  ok = ok && AddFile(zip, "META-INF/container.xml",
                     "<?xml version=\"1.0\"?>\n<container version=\"1.0\" "
                     "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>"
                     "<rootfile full-path=\"OEBPS/content.opf\" "
                     "media-type=\"application/oebps-package+xml\"/></rootfiles></container>\n",
                     false);
  std::string manifest, spine, navPoints, navItems;
  for (size_t i = 0; i < spec.chapters.size(); ++i) {
    std::string id = "ch" + std::to_string(i + 1);
    std::string file = id + ".xhtml";
    manifest +=
        "<item id=\"" + id + "\" href=\"" + file + "\" media-type=\"application/xhtml+xml\"/>\n";
    // Chapters form the reading order only when the spec gives no spine of its own. They stay in
    // the manifest and the navigation either way.
    if (spec.spine.empty()) spine += "<itemref idref=\"" + id + "\"/>\n";
    const std::string& title = spec.chapters[i].title;
    navPoints += "<navPoint id=\"np" + std::to_string(i + 1) + "\" playOrder=\"" +
                 std::to_string(i + 1) + "\"><navLabel><text>" + Xml(title) +
                 "</text></navLabel><content src=\"" + file + "\"/></navPoint>\n";
    navItems += "<li><a href=\"" + file + "\">" + Xml(title) + "</a></li>\n";
    std::string image = spec.withImage && i == 0 ? "<p><img src=\"pic.png\" alt=\"pic\"/></p>" : "";
    std::string xhtml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>" +
                        Xml(title) +
                        "</title><link rel=\"stylesheet\" type=\"text/css\" href=\"style.css\"/>"
                        "</head><body>" +
                        image + spec.chapters[i].body + "</body></html>\n";
    // A full page given by the spec replaces everything built above, including title and picture;
    // the navigation still shows the chapter's title.
    if (!spec.chapters[i].xhtml.empty()) xhtml = spec.chapters[i].xhtml;
    ok = ok && AddFile(zip, "OEBPS/" + file, xhtml, false);
  }
  // These entries are only listed, no file is written for them, so a href may name a chapter file
  // or one that is absent from the archive.
  for (size_t i = 0; i < spec.spine.size(); ++i) {
    std::string id = "sp" + std::to_string(i + 1);
    manifest += "<item id=\"" + id + "\" href=\"" + Xml(spec.spine[i].href) + "\" media-type=\"" +
                spec.spine[i].mediaType + "\"/>\n";
    spine += "<itemref idref=\"" + id + "\"/>\n";
  }
  for (size_t i = 0; i < spec.extraNavPoints.size(); ++i) {
    const EpubNavPoint& point = spec.extraNavPoints[i];
    // Numbering continues after the chapters: with three chapters the first extra point is np4.
    size_t order = spec.chapters.size() + i + 1;
    navPoints += "<navPoint id=\"np" + std::to_string(order) + "\" playOrder=\"" +
                 std::to_string(order) + "\"><navLabel><text>" + Xml(point.title) +
                 "</text></navLabel><content src=\"" + Xml(point.src) + "\"/></navPoint>\n";
    navItems += "<li><a href=\"" + Xml(point.src) + "\">" + Xml(point.title) + "</a></li>\n";
  }
  manifest += "<item id=\"css\" href=\"style.css\" media-type=\"text/css\"/>\n"
              "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>\n";
  if (spec.withImage) manifest += "<item id=\"pic\" href=\"pic.png\" media-type=\"image/png\"/>\n";
  if (spec.version >= 3)
    manifest +=
        "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>\n";
  std::string opf =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"" +
      std::string(spec.version >= 3 ? "3.0" : "2.0") +
      "\" unique-identifier=\"bookid\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
      "<dc:identifier id=\"bookid\">urn:uuid:12345678-1234-1234-1234-123456789abc</dc:identifier>"
      "<dc:title>" +
      Xml(spec.title) + "</dc:title><dc:creator>" + Xml(spec.author) +
      "</dc:creator><dc:language>en</dc:language></metadata>\n<manifest>\n" + manifest +
      "</manifest>\n<spine toc=\"ncx\">\n" + spine +
      "</spine>\n"
      "<guide><reference type=\"text\" title=\"Start\" href=\"ch1.xhtml\"/></guide>\n</package>\n";
  ok = ok && AddFile(zip, "OEBPS/content.opf", opf, false);
  std::string ncx =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\">"
      "<head><meta name=\"dtb:uid\" content=\"urn:uuid:12345678-1234-1234-1234-123456789abc\"/></head>"
      "<docTitle><text>" +
      Xml(spec.title) + "</text></docTitle><navMap>\n" + navPoints + "</navMap></ncx>\n";
  // The manifest names toc.ncx in any case, so this option yields a book whose listed table of
  // contents is absent.
  if (!spec.ncxMissing) ok = ok && AddFile(zip, "OEBPS/toc.ncx", ncx, false);
  if (spec.version >= 3) {
    std::string nav =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" "
        "xmlns:epub=\"http://www.idpf.org/2007/ops\"><head><title>Contents</title></head><body>"
        "<nav epub:type=\"toc\"><ol>\n" +
        navItems + "</ol></nav></body></html>\n";
    ok = ok && AddFile(zip, "OEBPS/nav.xhtml", nav, false);
  }
  ok = ok && AddFile(zip, "OEBPS/style.css", spec.css, false);
  if (spec.withImage) ok = ok && AddFile(zip, "OEBPS/pic.png", SolidPng(4, 4, 255, 0, 0), false);
  // zipClose stands first so that the archive is closed even when an entry failed. A failed run
  // can leave an incomplete file at the path.
  return zipClose(zip, nullptr) == ZIP_OK && ok;
}

// Names come in archive order. An archive that cannot be opened gives an empty list, just like one
// without entries.
std::vector<std::string> ZipMemberNames(const std::string& path) {
  std::vector<std::string> names;
  unzFile zip = unzOpen(path.c_str());
  if (!zip) return names;
  for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    // Names have to be shorter than this buffer to arrive whole and with their terminating zero.
    char name[1024];
    unz_file_info info{};
    if (unzGetCurrentFileInfo(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) == UNZ_OK)
      names.emplace_back(name);
  }
  unzClose(zip);
  return names;
}

// The name must match in case as well. If the archive or member cannot be opened, out is left as
// it was.
bool ReadZipMember(const std::string& path, const std::string& name, std::string* out) {
  unzFile zip = unzOpen(path.c_str());
  if (!zip) return false;
  bool ok = unzLocateFile(zip, name.c_str(), 1) == UNZ_OK && unzOpenCurrentFile(zip) == UNZ_OK;
  if (ok) {
    out->clear();
    char buffer[65536];
    int n = 0;
    while ((n = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0) out->append(buffer, n);
    // The loop ends with 0 at the end of the data and with a negative value on an error. In the
    // error case out keeps the part read so far.
    ok = n == 0;
    unzCloseCurrentFile(zip);
  }
  unzClose(zip);
  return ok;
}

}  // namespace lumo::test
