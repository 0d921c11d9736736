// Feeds arbitrary bytes as a book to the reader's open (with its table of contents), the
// side-loaded import's metadata read and the cover: each must open or refuse, never crash, hang or run out of memory. A ZIP start
// ("PK") is taken as an EPUB, anything else as a PDF. BOOK_FUZZ_SEEDS=<folder> writes generated
// books and hostile ones there as first seeds.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "library/SideloadedImport.h"
#include "reader/Document.h"
#include "testsupport/BookFixtures.h"
#include "testsupport/HostileFiles.h"
#include "testsupport/PrivateHome.h"
#include "testsupport/TempDir.h"

namespace {

std::string g_root;

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void WriteSeeds(const std::string& folder) {
  std::filesystem::create_directories(folder);
  lumo::test::PdfSpec pdf;
  pdf.title = "Seed";
  pdf.pages = {{{"One line of text"}, {}}, {{"Second page"}, {}}};
  pdf.outline = {{"First", 0, {}}};
  WriteFile(folder + "/book.pdf", lumo::test::MakePdf(pdf));
  lumo::test::EpubSpec epub;
  epub.chapters = {{"One", "<p>" + lumo::test::Words(30) + "</p>"},
                   {"Two", "<h1>Two</h1><p>x</p>"}};
  lumo::test::WriteEpub(folder + "/book.epub", epub);
  WriteFile(folder + "/count.pdf", lumo::test::PdfClaimingPages(2147483647LL));
  WriteFile(folder + "/count-outline.pdf", lumo::test::PdfClaimingPages(2147483647LL, true));
  WriteFile(folder + "/deep.epub", lumo::test::MakeRawEpub({"", lumo::test::NestedChapter(300)}));
  using lumo::test::OutlineShape;
  WriteFile(folder + "/outline.pdf", lumo::test::PdfWithOutline(OutlineShape::kDeep, 1500));
  WriteFile(folder + "/outline-wide.pdf", lumo::test::PdfWithOutline(OutlineShape::kWide, 2000));
  WriteFile(folder + "/outline-next-loop.pdf",
            lumo::test::PdfWithOutline(OutlineShape::kNextLoop, 300));
  WriteFile(folder + "/outline-first-loop.pdf",
            lumo::test::PdfWithOutline(OutlineShape::kFirstLoop, 300));
  WriteFile(folder + "/lying.epub",
            lumo::test::MakeRawEpub({"", "<html><body>x</body></html>", true, 3}));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Under TMPDIR (the test script gives one and removes it), in a home of its own whose data,
  // settings and cache folders exist, as a user's do; removed at exit.
  static lumo::test::TempDir root;
  static lumo::test::PrivateHome home(root);
  for (const char* folder : {"home/.local/share", "home/.config", "home/.cache"})
    std::filesystem::create_directories(root.File(folder));
  g_root = root.path();
  if (const char* seeds = std::getenv("BOOK_FUZZ_SEEDS")) WriteSeeds(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool zip = size >= 2 && data[0] == 'P' && data[1] == 'K';
  std::string path = g_root + (zip ? "input.epub" : "input.pdf");
  WriteFile(path, std::string(reinterpret_cast<const char*>(data), size));
  TMRVU_BookMetadata metadata;
  TMRVU_ReadBookMetadata(path, metadata);
  {
    // The reader's own open, with its table of contents and page information.
    ReturnCode rc;
    auto document = TMRVU_Document_CreateAndLoadOwn(path, false, rc);
  }
  int width = 0, height = 0;
  std::string image;
  if (TMRVU_CreateCoverImage(width, height, path, image) && !image.empty())
    std::remove(image.c_str());
  std::remove(path.c_str());
  return 0;
}
