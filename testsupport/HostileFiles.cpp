/*
 * Builds zip, EPUB and PDF bytes by hand, in memory, so that single fields can be false while the
 * rest stays well formed. The EPUB makers assemble a member list and hand it to the zip writer,
 * which records where each member starts and ends with the directory. The PDF makers list object
 * bodies whose position gives their number, and a shared writer adds the cross-reference table
 * with true offsets, so a reader gets as far as the intended damage.
 */
#include "testsupport/HostileFiles.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace lumo::test {
namespace {

// Little-endian, as zip requires. Put32 writes the low half first, so 0x04034b50 comes out as the
// bytes 50 4b 03 04.
void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// Raw deflate of data, or of count copies of fill; the CRC and true size come back.
std::string Deflate(const RawZipMember& m, uint32_t* crc, uint64_t* size) {
  z_stream z{};
  // Negative window bits give a raw stream without zlib header or trailer, the form zip members
  // use. Level 1 favours speed, which matters for large fills.
  deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  std::vector<unsigned char> buffer(1 << 16);
  uLong c = crc32(0, nullptr, 0);
  auto pump = [&](const unsigned char* in, size_t n, int flush) {
    z.next_in = const_cast<unsigned char*>(in);
    z.avail_in = static_cast<uInt>(n);
    // A full output buffer may mean that more is pending, so deflate runs again until it leaves
    // room.
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  if (m.fillCount) {
    // The fill goes through in 1 MiB blocks, so memory does not grow with the unpacked size. The
    // CRC of a full block is computed once and combined: 2.5 MiB takes two combines and one direct
    // CRC over the last 524288 bytes.
    std::vector<unsigned char> block(1 << 20, static_cast<unsigned char>(m.fill));
    uLong blockCrc = crc32(0, block.data(), static_cast<uInt>(block.size()));
    uint64_t left = m.fillCount;
    while (left > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
      c = n == block.size() ? crc32_combine(c, blockCrc, static_cast<z_off_t>(n))
                            : crc32(c, block.data(), static_cast<uInt>(n));
      pump(block.data(), n, Z_NO_FLUSH);
      left -= n;
    }
    *size = m.fillCount;
  } else {
    c = crc32(c, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size()));
    pump(reinterpret_cast<const unsigned char*>(m.data.data()), m.data.size(), Z_NO_FLUSH);
    *size = m.data.size();
  }
  // Writes out what deflate still holds and the end of the stream; without it the member would be
  // cut short.
  pump(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  *crc = static_cast<uint32_t>(c);
  return out;
}

}  // namespace

// Local headers and data go to out while the matching directory entries gather in a second string,
// appended at the end.
std::string MakeRawZip(const std::vector<RawZipMember>& members) {
  std::string out, directory;
  for (const RawZipMember& m : members) {
    uint32_t crc = 0;
    uint64_t size = 0;
    std::string packed;
    // A fill is deflated even when the deflate flag is false; the method below uses the same test
    // and must stay in step.
    if (m.deflate || m.fillCount) {
      packed = Deflate(m, &crc, &size);
    } else {
      packed = m.data;
      size = m.data.size();
      crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.data.data()),
                                        static_cast<uInt>(m.data.size())));
    }
    // Zero is a valid claim; only a negative value selects the true size. The claim goes into both
    // the local header and the directory entry, while the CRC and packed size stay true.
    uint32_t claimed = static_cast<uint32_t>(m.claimedSize >= 0 ? m.claimedSize : size);
    uint32_t method = m.deflate || m.fillCount ? 8 : 0;
    // Taken before the local header is written, since the directory entry must point at that
    // header.
    uint32_t offset = static_cast<uint32_t>(out.size());
    // These fields have the same order in both records. Writing them from one place keeps the two
    // copies equal.
    auto common = [&](std::string& s) {
      Put16(s, 20);
      Put16(s, 0);
      Put16(s, method);
      Put16(s, 0);
      Put16(s, 0x21);
      Put32(s, crc);
      Put32(s, static_cast<uint32_t>(packed.size()));
      Put32(s, claimed);
      Put16(s, static_cast<uint32_t>(m.name.size()));
      Put16(s, 0);
    };
    Put32(out, 0x04034b50);
    common(out);
    out += m.name;
    out += packed;
    // A directory entry adds the writer's version in front, and behind the shared fields the
    // comment length, disk number, attributes and header offset. The name comes last.
    Put32(directory, 0x02014b50);
    Put16(directory, 20);
    common(directory);
    Put16(directory, 0);
    Put16(directory, 0);
    Put16(directory, 0);
    Put32(directory, 0);
    Put32(directory, offset);
    directory += m.name;
  }
  uint32_t at = static_cast<uint32_t>(out.size());
  out += directory;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  // The count is written for this disk and for the whole archive. Each is 16 bits wide, so the
  // list may hold at most 65535 members.
  Put16(out, static_cast<uint32_t>(members.size()));
  Put16(out, static_cast<uint32_t>(members.size()));
  Put32(out, static_cast<uint32_t>(directory.size()));
  Put32(out, at);
  Put16(out, 0);
  return out;
}

std::string MakeRawEpub(RawZipMember chapter, const std::vector<RawZipMember>& extra) {
  std::vector<RawZipMember> members;
  // EPUB wants this member first and stored uncompressed, hence the false.
  members.push_back({"mimetype", "application/epub+zip", false});
  members.push_back({"META-INF/container.xml",
                     "<?xml version=\"1.0\"?><container version=\"1.0\" "
                     "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>"
                     "<rootfile full-path=\"OEBPS/content.opf\" "
                     "media-type=\"application/oebps-package+xml\"/></rootfiles></container>"});
  members.push_back({"OEBPS/content.opf",
                     "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" "
                     "version=\"2.0\" unique-identifier=\"id\"><metadata "
                     "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Hostile</dc:title>"
                     "<dc:identifier id=\"id\">x</dc:identifier></metadata><manifest>"
                     "<item id=\"c1\" href=\"c1.xhtml\" media-type=\"application/xhtml+xml\"/>"
                     "</manifest><spine><itemref idref=\"c1\"/></spine></package>"});
  // Overwrites the caller's name, because the manifest above refers to this path. Extra members
  // are only put in the archive, not in the manifest, and their names are not checked for
  // duplicates.
  chapter.name = "OEBPS/c1.xhtml";
  members.push_back(std::move(chapter));
  members.insert(members.end(), extra.begin(), extra.end());
  return MakeRawZip(members);
}

// The repetition is in the spine alone: a count of 3 gives three references to c1, but the archive
// still has four members. Zero gives an empty spine.
std::string MakeRepeatedSpineEpub(int count) {
  std::string spine;
  for (int i = 0; i < count; ++i) spine += "<itemref idref=\"c1\"/>";
  std::vector<RawZipMember> members;
  members.push_back({"mimetype", "application/epub+zip", false});
  members.push_back({"META-INF/container.xml",
                     "<?xml version=\"1.0\"?><container version=\"1.0\" "
                     "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>"
                     "<rootfile full-path=\"OEBPS/content.opf\" "
                     "media-type=\"application/oebps-package+xml\"/></rootfiles></container>"});
  members.push_back({"OEBPS/content.opf",
                     "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" "
                     "version=\"2.0\" unique-identifier=\"id\"><metadata "
                     "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Spine</dc:title>"
                     "<dc:identifier id=\"id\">x</dc:identifier></metadata><manifest>"
                     "<item id=\"c1\" href=\"c1.xhtml\" media-type=\"application/xhtml+xml\"/>"
                     "</manifest><spine>" +
                         spine + "</spine></package>"});
  members.push_back({"OEBPS/c1.xhtml", NestedChapter(1)});
  return MakeRawZip(members);
}

// Depth 2 gives <div><div>deep</div></div> and depth 0 just the text. Depth must not be negative,
// as it is converted to an unsigned size for the reserve.
std::string NestedMarkup(int depth, const std::string& name) {
  std::string open = "<" + name + ">", close = "</" + name + ">";
  std::string out;
  out.reserve(static_cast<size_t>(depth) * (open.size() + close.size()) + 8);
  for (int i = 0; i < depth; ++i) out += open;
  out += "deep";
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

std::string NestedChapter(int depth) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\">"
         "<head><title>Deep</title></head><body>" +
         NestedMarkup(depth) + "</body></html>";
}

namespace {

// The first body becomes object 1, which the trailer names as the root, so callers must put the
// catalog first and write references by position.
std::string PdfOf(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // The offset must be noted before the object is appended. The first is 9, the length of the
    // header line.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  // The table has one entry more than there are objects, because entry 0 is the head of the free
  // list.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[32];
    // Each entry must be exactly 20 bytes, including the space before the newline, since readers
    // find entries by multiplication.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace

// Objects 1 to 4 are fixed and entry i is object 5 + i. With a count of 3, the deep shape chains
// 5, 6, 7 through /First, and the wide one links them through /Next and /Prev. The count must be
// at least 1, because the outline root names object 5 in any case.
std::string PdfWithOutline(OutlineShape shape, int count) {
  auto ref = [](int n) { return std::to_string(n) + " 0 R "; };
  bool nested = shape == OutlineShape::kDeep || shape == OutlineShape::kFirstLoop;
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R /Outlines 4 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
      "<< /Type /Outlines /First 5 0 R /Last " + ref(nested ? 5 : 4 + count) + ">>"};
  for (int i = 0; i < count; ++i) {
    int n = 5 + i;
    bool last = i + 1 == count;
    // For the first nested entry n - 1 is 4, the outline root, so it needs no case of its own.
    std::string links = "/Parent " + ref(nested ? n - 1 : 4);
    if (nested && !last) links += "/First " + ref(n + 1) + "/Last " + ref(n + 1);
    if (!nested && i > 0) links += "/Prev " + ref(n - 1);
    if (!nested && !last) links += "/Next " + ref(n + 1);
    // Both loop shapes are the plain chain plus one link from the last entry back to object 5.
    // With a count of 1 the entry points at itself.
    if (last && shape == OutlineShape::kNextLoop) links += "/Next " + ref(5);
    if (last && shape == OutlineShape::kFirstLoop) links += "/First " + ref(5) + "/Last " + ref(5);
    objects.push_back("<< /Title (" + std::to_string(i + 1) + ") " + links +
                      "/Dest [3 0 R /Fit] >>");
  }
  return PdfOf(objects);
}

// The claimed count is written as given, while /Kids keeps its single page.
std::string PdfClaimingPages(long long count, bool outline) {
  std::vector<std::string> objects = {
      outline ? "<< /Type /Catalog /Pages 2 0 R /Outlines 5 0 R >>"
              : "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count " + std::to_string(count) + " >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
      "<< /Length 0 >>\nstream\n\nendstream"};
  // These become objects 5 and 6, the numbers the catalog and the outline root refer to.
  if (outline) {
    objects.push_back("<< /Type /Outlines /First 6 0 R /Last 6 0 R /Count 1 >>");
    objects.push_back("<< /Title (One) /Parent 5 0 R /Dest [3 0 R /Fit] >>");
  }
  return PdfOf(objects);
}

std::string PdfWithDamagedPageTree(bool malformed) {
  if (malformed) {
    // The catalog points at object 3, a string, and nothing refers to the page in object 2.
    return PdfOf({"<< /Type /Catalog /Pages 3 0 R >>", "<< /Type /Page /MediaBox [0 0 200 200] >>",
                  "(not a page tree)"});
  }
  // The count of 2 agrees with /Kids, but the second child, object 4, is the bare number 42.
  return PdfOf({"<< /Type /Catalog /Pages 2 0 R >>",
                "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>", "42"});
}

std::string PdfWithFailingType3Font() {
  const std::string content = "BT /F1 12 Tf 10 10 Td (a) Tj ET";
  // A Type 3 glyph should begin with d0 or d1; this one goes straight to drawing. Code 97 reaches
  // it through /Differences and /CharProcs, as object 7.
  const std::string glyph = "0 0 1 1 re f";
  return PdfOf(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R"
       " /Resources << /Font << /F1 5 0 R >> >> >>",
       "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
       "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1 1] /FontMatrix [0.01 0 0 0.01 0 0]"
       " /CharProcs 6 0 R /Encoding << /Type /Encoding /Differences [97 /a] >> /FirstChar 97"
       " /LastChar 97 /Widths [1] >>",
       "<< /a 7 0 R >>",
       "<< /Length " + std::to_string(glyph.size()) + " >>\nstream\n" + glyph + "\nendstream"});
}

}  // namespace lumo::test
