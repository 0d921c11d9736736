// Small books written at test time: PDF files (text pages, outline, links, a user password) and
// EPUB 2 and 3 packages (OCF, OPF, NCX or nav, XHTML chapters, CSS, an image).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumo::test {

struct PdfLink {
  // Rectangle in PDF user space (origin bottom-left).
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::string uri;      // external target, or
  int targetPage = -1;  // page index inside the file
};

struct PdfPage {
  std::vector<std::string> lines;  // Latin-1 text, one line each
  std::vector<PdfLink> links;
};

struct PdfOutlineItem {
  std::string title;
  int page = 0;
  std::vector<PdfOutlineItem> children;
  int line = -1;  // the target is the top of this line of the page; -1: the page's top
};

struct PdfPageLabel {
  int startPage = 0;
  std::string style;  // "D", "R", "r", "A", "a" or empty (prefix only)
  std::string prefix;
  int first = 1;
};

struct PdfSpec {
  std::vector<PdfPage> pages;
  std::vector<PdfPageLabel> pageLabels;
  std::vector<PdfOutlineItem> outline;
  std::string title, author;
  // A non-empty user password encrypts the file (standard handler, RC4 40-bit).
  std::string userPassword, ownerPassword = "owner";
  double width = 612, height = 792, fontSize = 12;
};

// Geometry of the text the PDF writer places: line i of a page has its baseline here.
double PdfLineBaseline(const PdfSpec& spec, int line);
constexpr double kPdfLeft = 72;

std::string MakePdf(const PdfSpec& spec);

struct EpubChapter {
  std::string title;
  std::string body;   // XHTML inside <body>
  std::string xhtml;  // when set, the whole chapter file instead of one made around body
};

// A spine item of its own: the href (relative to the package folder) may carry a fragment, name a
// file the package does not hold, or name a file that is not XHTML.
struct EpubSpineItem {
  std::string href;
  std::string mediaType = "application/xhtml+xml";
};

struct EpubNavPoint {
  std::string title, src;
};

struct EpubSpec {
  int version = 3;  // 2: NCX table of contents; 3: nav document (and an NCX for old readers)
  std::string title = "Generated Book", author = "Test Author";
  std::vector<EpubChapter> chapters;
  std::string css = "body { margin: 0; } p { margin: 0 0 0.5em 0; }";
  bool withImage = true;  // a PNG in the package, shown by the first chapter
  // When set, the spine in this order instead of one item per chapter (chapter i stays the file
  // "ch<i+1>.xhtml").
  std::vector<EpubSpineItem> spine;
  std::vector<EpubNavPoint> extraNavPoints;  // appended to the NCX and the nav document
  bool ncxMissing = false;                   // the manifest names an NCX the package lacks
};

// Writes the package to path; false when the file cannot be written.
bool WriteEpub(const std::string& path, const EpubSpec& spec);
// The names of a zip file's members, and one member's bytes (false when it is missing).
std::vector<std::string> ZipMemberNames(const std::string& path);
bool ReadZipMember(const std::string& path, const std::string& name, std::string* out);
// A PNG file of one colour (RGBA).
std::string SolidPng(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255);

// Paragraph text of n generated words ("word0 word1 ...") with a seed for variety.
std::string Words(int n, int seed = 0);

}  // namespace lumo::test
