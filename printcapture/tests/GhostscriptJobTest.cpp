// What makes a conversion's PDF usable: finished by its writer, titled by the job, and written
// where there is room for it.
#include "printcapture/GhostscriptJob.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <mupdf/fitz.h>

#include "printcapture/PrintCapture.h"
#include "printcapture/tests/FakeRecords.h"
#include "port/File.h"
#include "testsupport/SmallDisk.h"
#include "testsupport/TempDir.h"

namespace lumo::printcapture {
namespace {

using lumo::test::TempDir;

const char* kPage = "%!PS-Adobe-3.0\n"
                    "/Helvetica findfont 24 scalefont setfont\n"
                    "72 720 moveto (A printed page) show showpage\n";

std::string PdfInfo(const std::string& path, const char* key) {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_UNLIMITED);
  if (!ctx) return "<no context>";
  std::string title = "<cannot open>";
  fz_document* doc = nullptr;
  fz_var(doc);
  fz_try(ctx) {
    fz_register_document_handlers(ctx);
    doc = fz_open_document(ctx, path.c_str());
    char buffer[512] = {};
    title = fz_lookup_metadata(ctx, doc, key, buffer, sizeof buffer) >= 0 ? buffer : "<none>";
  }
  fz_always(ctx) { fz_drop_document(ctx, doc); }
  fz_catch(ctx) { title = "<cannot open>"; }
  fz_drop_context(ctx);
  return title;
}

std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WholePdf, OnlyAPdfItsWriterFinishedCounts) {
  TempDir dir;
  SimpleFileLog log;
  std::string spool = dir.Write("job.ps", kPage);
  ASSERT_EQ(RunGhostscriptToPdf(spool, dir.File("job.pdf"), "", {}, log).jobResult, 0);
  const std::string whole = TempDir::Read(dir.File("job.pdf"));
  const size_t at = whole.rfind("startxref");
  ASSERT_NE(at, std::string::npos);
  // A PDF whose cross-reference table is a stream: its offset names "n g obj".
  const std::string streamed =
      "%PDF-1.5\n7 0 obj\n<< /Type /XRef >>\nstream\nendstream\nendobj\nstartxref\n9\n%%EOF\n";
  struct Case {
    const char* what;
    std::string bytes;
    bool whole;
  };
  const Case cases[] = {
      {"as written", whole, true},
      {"with a blank line after it", whole + "\r\n", true},
      {"with a cross-reference stream", streamed, true},
      {"cut in half", whole.substr(0, whole.size() / 2), false},
      {"without its last line", whole.substr(0, whole.rfind("%%EOF")), false},
      {"cut inside the trailer", whole.substr(0, at + 4), false},
      {"pointing at no table", whole.substr(0, at) + "startxref\n0\n%%EOF\n", false},
      {"pointing past its end", whole.substr(0, at) + "startxref\n99999999\n%%EOF\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsWholePdf(dir.Write("case.pdf", c.bytes)), c.whole);
  }
  EXPECT_FALSE(IsWholePdf(dir.File("missing.pdf")));
}

TEST(JobTitle, TheHeaderTitleIsReadAsItsText) {
  TempDir dir;
  struct Case {
    std::string header;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {"%%Title: (libtasn1.pdf)\n", "libtasn1.pdf"},
      {"%%Title: (two pages.pdf)\r\n", "two pages.pdf"},
      {"%%Title: (notes \\(draft\\) \\\\ v2)\n", "notes (draft) \\ v2"},
      {"%%Title: (a (nested) title)\n", "a (nested) title"},
      {"%%Title: (r\\303\\251sum\\303\\251)\n", "r\xC3\xA9sum\xC3\xA9"},
      {"%%Title: Plain words \n", "Plain words"},
      {"%%Title: (not closed\n", std::nullopt},
      {"%%Title: ()\n", std::nullopt},
      {"%%Creator: x\n", std::nullopt},
      // Past the header comments a title is the job's own text, not its title.
      {"%%EndComments\n%%Title: (late)\n", std::nullopt},
      {"/x 1 def\n%%Title: (late)\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(
        ReadJobHeader(dir.Write("job.ps", "%!PS-Adobe-3.0\n%%Creator: test\n" + c.header + kPage),
                      "%%Title:"),
        c.title);
  }
  EXPECT_EQ(ReadJobHeader(dir.File("missing.ps"), "%%Title:"), std::nullopt);
  // The user who printed, as the queue names it.
  DocumentInfo info = ReadJobInfo(dir.Write(
      "job.ps", std::string("%!PS-Adobe-3.0\n%%For: (jdoe)\n%%Title: (a.pdf)\n") + kPage));
  EXPECT_EQ(info.title, "a.pdf");
  EXPECT_EQ(info.author, "jdoe");
}

TEST(JobTitle, ThePdfCarriesTheJobsTitleAndUserAsText) {
  TempDir dir;
  SimpleFileLog log;
  // The job's own header says "(header.pdf)" and "(root)": what is given replaces them.
  const std::string header =
      "%!PS-Adobe-3.0\n%%Title: (header.pdf)\n%%For: (root)\n%%EndComments\n";
  struct Case {
    DocumentInfo info;
    std::string title, author;
  };
  const Case cases[] = {
      {{"libtasn1.pdf", "jdoe"}, "libtasn1.pdf", "jdoe"},
      {{"r\xC3\xA9sum\xC3\xA9 (draft).pdf", "J\xC3\xB6rg"},
       "r\xC3\xA9sum\xC3\xA9 (draft).pdf",
       "J\xC3\xB6rg"},
      // Read as PostScript these would end the string and run what follows.
      {{"a) /Title (b> /DOCINFO pdfmark", ") quit ("},
       "a) /Title (b> /DOCINFO pdfmark",
       ") quit ("},
      {{"", ""}, "(header.pdf)", "(root)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::string spool = dir.Write("job.ps", header + kPage);
    ASSERT_EQ(RunGhostscriptToPdf(spool, dir.File("job.pdf"), "", c.info, log).jobResult, 0);
    EXPECT_EQ(PdfInfo(dir.File("job.pdf"), FZ_META_INFO_TITLE), c.title);
    EXPECT_EQ(PdfInfo(dir.File("job.pdf"), FZ_META_INFO_AUTHOR), c.author);
  }
}

// A page of incompressible pixels: its PDF is far larger than the job, and the interpreter's
// own files fill a small disk while the job runs.
const char* kNoisyPage =
    "%!PS-Adobe-3.0\n%%Title: (noise.pdf)\n%%EndComments\n"
    "/buf 3000 string def\n"
    "/noise { 0 1 2999 { buf exch rand -7 bitshift 255 and put } for buf } def\n"
    "72 72 translate 400 400 scale\n"
    "300 300 8 [300 0 0 -300 0 300] {noise} false 3 colorimage\n"
    "showpage\n";

// Pages of text in several fonts: the PDF is finished (fonts, cross-reference table) only when
// the interpreter closes it, so a disk that fills then leaves a PDF cut short with exit code 0.
std::string TextPages() {
  std::string ps = "%!PS-Adobe-3.0\n%%Title: (text.pdf)\n%%EndComments\n";
  const char* fonts[] = {"Times-Roman", "Helvetica",         "Courier",
                         "Times-Bold",  "Helvetica-Oblique", "Courier-Bold"};
  for (int page = 0; page < 40; ++page) {
    ps += "/" + std::string(fonts[page % 6]) + " findfont 9 scalefont setfont\n";
    for (int line = 0; line < 70; ++line)
      ps += "40 " + std::to_string(760 - line * 10) + " moveto (Page " + std::to_string(page) +
            " line " + std::to_string(line) +
            " the quick brown fox jumps over the lazy dog 0123456789) show\n";
    ps += "showpage\n";
  }
  return ps;
}

size_t PdfSizeWithRoom(const TempDir& dir, const std::string& job) {
  std::string spool = dir.Write("roomy/job.ps", job);
  SimpleFileLog log;
  if (RunGhostscriptToPdf(spool, dir.File("roomy/job.pdf"), "", {}, log).jobResult != 0) return 0;
  return std::filesystem::file_size(dir.File("roomy/job.pdf"));
}

TEST(FullDisk, APdfWithoutRoomFailsSaysTheDiskIsFullAndLeavesNoPdf) {
  TempDir dir;
  const std::string text = TextPages();
  const size_t textPdf = PdfSizeWithRoom(dir, text);
  ASSERT_GT(textPdf, 0u);
  const size_t noisyPdf = PdfSizeWithRoom(dir, kNoisyPage);
  ASSERT_GT(noisyPdf, 0u);
  constexpr size_t kPage = 4096;
  struct Case {
    const char* what;
    std::string job;
    size_t room;  // bytes of the disk beside the job itself
  };
  const Case cases[] = {
      {"room for the text PDF alone, not for the files it is made of", text,
       (textPdf + kPage - 1) / kPage * kPage},
      {"room for half the text PDF", text, textPdf / 2 / kPage * kPage},
      {"room for a quarter of the picture's PDF", kNoisyPage, noisyPdf / 4 / kPage * kPage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = dir.File("small-" + std::to_string(c.room) + "/");
    const size_t jobPages = (c.job.size() + kPage - 1) / kPage;
    lumo::test::SmallDisk disk(folder, jobPages * kPage + c.room);
    if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
    std::string spool = folder + "job.ps";
    std::ofstream(spool, std::ios::binary) << c.job;
    SimpleFileLog log;
    log.open(dir.File("capture.log"));
    test::FakeRecords records;
    records.Set(kMainProductKey, "Install_Dir", InstallValue::Text(dir.path()));
    CaptureContext context;
    context.records = &records;
    context.log = &log;
    std::string problem;
    context.problem = &problem;
    JobArguments job{spool, "jdoe", "portrait", folder + "job.pdf"};
    EXPECT_EQ(ConvertSpoolFileToPdf(job, context), -1);
    EXPECT_EQ(problem, lumo::port::DiskFullText(folder));
    // The spool file stays for another try; nothing of the PDF is left.
    EXPECT_EQ(NamesIn(folder), std::vector<std::string>{"job.ps"});
    EXPECT_NE(TempDir::Read(dir.File("capture.log")).find("NormalizerServerRunJob failed"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace lumo::printcapture
