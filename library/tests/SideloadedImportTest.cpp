// Side-loaded import against a real store, real files and the real kit.
#include <regex>
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "cloudops/Product.h"
#include "cloudops/UniqueObject.h"
#include "foundation/StringHelpers.h"
#include "platform/AppDataLayout.h"
#include "port/File.h"
#include "reader/Document.h"
#include "library/LibraryChanges.h"
#include "library/LibraryHooks.h"
#include "library/SideloadedImport.h"
#include "library/tests/UtilsTestSupport.h"
#include "testsupport/HostileFiles.h"
#include "testsupport/SmallDisk.h"

namespace utils_test {
namespace {

namespace fs = std::filesystem;
using TMClient::Product;

// Reads the header of a PNG file and gives its real size, against which the tests hold the
// recorded one. On failure it returns false, and the caller must not use w and h.
bool PngSize(const std::string& path, int& w, int& h) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  bool ok = false;
  // libpng reports an error by jumping back to this point with a nonzero value, which skips the
  // block and goes on to the clean-up. ok is set last, after the calls that can jump.
  if (!setjmp(png_jmpbuf(png))) {
    png_init_io(png, f);
    png_read_info(png, info);
    w = static_cast<int>(png_get_image_width(png, info));
    h = static_cast<int>(png_get_image_height(png, info));
    ok = true;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return ok;
}

// Looks the book up in the store by its EAN, so it shows what the import recorded and not merely
// what it returned.
std::string AssetPath(const std::string& ean) {
  return Product(ean).GetProperty("AssetPath").getString();
}

class SideloadedImportTest : public UtilsFixture {};

TEST_F(SideloadedImportTest, CopiesOutsideFilesUnderFreeNumberedNames) {
  const std::string outside = home_.File("downloads/");
  WritePdf(outside + "book.pdf", 0);
  WritePdf(outside + "other/book.pdf", 1);
  WritePdf(outside + "third/book.pdf", 2);

  // The order matters: the first import takes the plain name, and the later ones find it in use
  // and get "_1" and "_2" before the extension. The seeds differ, so the three files have
  // different hashes and none counts as a duplicate.
  std::string a = Import(outside + "book.pdf");
  std::string b = Import(outside + "other/book.pdf");
  std::string c = Import(outside + "third/book.pdf");
  EXPECT_EQ(a.size(), 64u);
  // The EAN of a side-loaded book is the SHA-256 of its bytes as 64 hex digits, so the same
  // content gives the same EAN whatever the file is called.
  EXPECT_EQ(a, GetFileSha256Hex(outside + "book.pdf"));
  EXPECT_EQ(AssetPath(a), Sideloaded() + "book.pdf");
  EXPECT_EQ(AssetPath(b), Sideloaded() + "book_1.pdf");
  EXPECT_EQ(AssetPath(c), Sideloaded() + "book_2.pdf");
  // The sources stay when the caller did not ask for their deletion.
  EXPECT_TRUE(fs::exists(outside + "book.pdf"));
  // Title from the document, author record with the document's author.
  std::vector<std::string> titles;
  Product(a).GetTitles(titles);
  EXPECT_EQ(titles, std::vector<std::string>{"A Generated Paper"});
  std::vector<TMClient::UniqueObject> contributors;
  Product(a).GetContributorRecords(contributors);
  ASSERT_EQ(contributors.size(), 1u);
  EXPECT_EQ(TMClient::GetContributorLastName(contributors[0]), "Pat Writer");
  EXPECT_EQ(TMClient::GetContributorRole(contributors[0]), "Author");
}

TEST_F(SideloadedImportTest, FilesInTheLibraryOrHtmlFoldersAreRegisteredInPlace) {
  WritePdf(Sideloaded() + "here.pdf", 0);
  WriteEpub(Main() + "main.epub", 1);
  WritePdf(Html() + "guide.pdf", 2);
  int64_t created = 0;
  // Read before the import, because the book's dateAdded must be the time of the file itself and
  // not the moment of the import.
  ASSERT_TRUE(TMUtil::GetFileTimeSeconds(Sideloaded() + "here.pdf", created));

  std::string a = Import(Sideloaded() + "here.pdf");
  std::string b = Import(Main() + "main.epub");
  std::string c = Import("guide.pdf");  // relative: under the "HTML" folder
  EXPECT_EQ(AssetPath(a), Sideloaded() + "here.pdf");
  EXPECT_EQ(AssetPath(b), Main() + "main.epub");
  EXPECT_EQ(AssetPath(c), Html() + "guide.pdf");
  // A numbered neighbour would mean that the file had been copied onto its own folder instead of
  // being registered where it is.
  EXPECT_FALSE(fs::exists(Sideloaded() + "here_1.pdf"));
  EXPECT_EQ(Product(a).item().GetField("dateAdded").getTime(), created);
}

TEST_F(SideloadedImportTest, DeleteAfterImportRemovesACopiedSourceButNeverAnInPlaceFile) {
  const std::string outside = home_.File("downloads/copied.pdf");
  WritePdf(outside, 0);
  // The second argument asks for the source to be deleted. That is done here since the library now
  // holds a copy of its own.
  std::string a = Import(outside, true);
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(AssetPath(a)));

  WritePdf(Sideloaded() + "mine.pdf", 1);
  // Deletion is asked for again, but this file is the library's only copy: removing it would leave
  // the stored AssetPath pointing at nothing.
  std::string b = Import(Sideloaded() + "mine.pdf", true);
  EXPECT_TRUE(fs::exists(Sideloaded() + "mine.pdf"));
  EXPECT_EQ(AssetPath(b), Sideloaded() + "mine.pdf");

  WritePdf(Html() + "guide.pdf", 2);
  std::string c = Import("guide.pdf", true);
  EXPECT_TRUE(fs::exists(Html() + "guide.pdf"));
  EXPECT_EQ(AssetPath(c), Html() + "guide.pdf");
}

TEST_F(SideloadedImportTest, RefusalsLeaveTheLibraryAsItWas) {
  const std::string outside = home_.File("downloads/");
  WritePdf(outside + "twice.pdf", 0);
  // Imported without deletion and without remembering, so the file is still there for the
  // duplicate case and the pending set stays empty for the last check.
  Import(outside + "twice.pdf");
  WriteText(outside + "notes.txt", "plain text");
  // This file does exist, one level above the "HTML" folder. The not-found answer expected for
  // "../secret.pdf" therefore comes from the name leading outside and not from a file that is
  // absent.
  WriteText(html_ + "../secret.pdf", "%PDF-1.4");
  // Files that only look like books: each says why, and none is taken for a duplicate.
  WriteText(outside + "empty.epub", "");
  WriteText(outside + "empty.pdf", "");
  WriteText(outside + "renamed.epub", "plain text, renamed");
  WritePdf(outside + "whole.pdf", 1);
  // The first 100 bytes of a whole PDF: the beginning is genuine, but the end of the document is
  // cut off.
  WriteText(outside + "cut.pdf", TMRVU_ReadFileToString(outside + "whole.pdf").substr(0, 100));
  // A page tree without pages.
  WriteText(outside + "nopages.pdf",
            "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
            "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n"
            "trailer\n<< /Size 3 /Root 1 0 R >>\n%%EOF\n");

  // One refusal: the source as the caller gives it, the expected code, and the beginning of the
  // expected text. An empty reason leaves the text unchecked.
  struct Case {
    std::string source;
    int code;
    bool signedIn;
    std::string reason = {};
  } cases[] = {
      {outside + "twice.pdf", kReturnCode_FilesExistsException, true},
      {outside + "notes.txt", kReturnCode_FileTypeNotSupported, true},
      {outside + "missing.pdf", kReturnCode_NotFoundException, true},
      {"../secret.pdf", kReturnCode_NotFoundException, true},  // a relative name stays in "HTML"
      {outside + "empty.epub", kReturnCode_FileTypeNotSupported, true, "The file is empty."},
      {outside + "empty.pdf", kReturnCode_FileTypeNotSupported, true, "The file is empty."},
      {outside + "renamed.epub", kReturnCode_FileTypeNotSupported, true,
       "The file does not open as an EPUB book: the package is not a readable zip file."},
      {outside + "cut.pdf", kReturnCode_FileTypeNotSupported, true,
       "The file does not open as a PDF document: "},
      {outside + "nopages.pdf", kReturnCode_FileTypeNotSupported, true,
       "The file does not open as a PDF document: "},
      {outside + "twice.pdf", kReturnCode_NotRegisteredException, false},
  };
  for (const Case& c : cases) {
    // Nothing in the loop signs in again, so the signed-out case has to be the last row.
    if (!c.signedIn) SignOut();
    // Starts with a value that must not survive: a refusal has to clear the output, or a caller
    // could take it for an imported book.
    std::string ean = "stale";
    // Both flags are true, so deletion and remembering are asked for. Only then do the checks for
    // kept files and an empty pending set prove anything.
    ReturnCode rc = TMRVU_CopyFileToSideloadedLibrary(c.source, true, true, ean);
    EXPECT_EQ(rc.GetCode(), c.code) << c.source;
    if (!c.reason.empty()) {
      // rfind with position 0 matches at the beginning only, so this is a prefix test. The rest of
      // a PDF reason may vary.
      EXPECT_EQ(rc.GetErrorText().rfind(c.reason, 0), 0u) << c.source << ": " << rc.GetErrorText();
      // The reason is words; the kit's error names stay in the log.
      EXPECT_FALSE(std::regex_search(rc.GetErrorText(), std::regex("\\b[EWF]_[A-Z0-9_]+")))
          << c.source << ": " << rc.GetErrorText();
      EXPECT_TRUE(fs::exists(c.source)) << c.source;
    }
    if (c.code != kReturnCode_FilesExistsException) {
      EXPECT_TRUE(ean.empty()) << c.source;
    } else {
      // A duplicate is the one refusal that names a book: the caller gets the EAN of the content
      // that is already in the library.
      EXPECT_EQ(ean, GetFileSha256Hex(c.source));
    }
  }
  // Nothing deleted, nothing copied, nothing remembered.
  EXPECT_TRUE(fs::exists(outside + "twice.pdf"));
  EXPECT_TRUE(fs::exists(html_ + "../secret.pdf"));
  EXPECT_FALSE(fs::exists(Sideloaded() + "twice_1.pdf"));
  TMRVU_EanSet pending;
  TMRVU_TakePendingAddedProducts(pending);
  EXPECT_TRUE(pending.empty());
}

TEST_F(SideloadedImportTest, AMigratedEanIsUsedOnce) {
  const std::string path = home_.File("downloads/old.pdf");
  WritePdf(path, 3);
  int taken = 0;
  // The hook captures local variables by reference, so it must not be called after this test. The
  // fixture's TearDown replaces all hooks before that could happen.
  TMRVU_GetLibraryHooks().takeMigratedValue = [&](const std::string& p) {
    // taken is counted only when the path matches, as && stops at the first false. The first
    // matching call gives 64 times 'a', which has the form of a content hash, and later ones give
    // nothing.
    return (p == path && taken++ == 0) ? std::string(64, 'a') : std::string();
  };
  std::string ean = Import(path, false, true);
  // The migrated value takes the place of the file's hash, so a book keeps the EAN it was known by
  // before.
  EXPECT_EQ(ean, std::string(64, 'a'));
  TMRVU_EanSet pending;
  TMRVU_TakePendingAddedProducts(pending);
  // The import was asked to remember, so the pending set holds the adopted EAN and nothing else.
  EXPECT_EQ(pending, TMRVU_EanSet{ean});
}

TEST_F(SideloadedImportTest, MetadataFallsBackToTheFileNameAndUnknownAuthor) {
  // An empty title in the document, while its author stays: the two fall back independently of
  // each other.
  WritePdf(home_.File("untitled.pdf"), 0, "");
  WriteText(home_.File("notes.txt"), "text");
  struct Case {
    std::string path, title, author;
  } cases[] = {
      {home_.File("untitled.pdf"), "untitled.pdf", "Pat Writer"},
      {home_.File("notes.txt"), "notes.txt", "Unknown Author"},
      {home_.File("missing.epub"), "missing.epub", "Unknown Author"},
  };
  // The read fills in both fields for an unsupported type and for a file that does not exist, so
  // callers have something to show without checking first.
  for (const Case& c : cases) {
    TMRVU_BookMetadata metadata;
    TMRVU_ReadBookMetadata(c.path, metadata);
    EXPECT_EQ(metadata.title, c.title) << c.path;
    EXPECT_EQ(metadata.author, c.author) << c.path;
    EXPECT_TRUE(metadata.isbn.empty());
  }
}

TEST_F(SideloadedImportTest, CoversAreAtMost200By200AndRecordedInTheLargeImage) {
  WritePdf(home_.File("downloads/cover.pdf"), 0);
  WriteEpub(home_.File("downloads/cover.epub"), 0);
  for (const char* name : {"downloads/cover.pdf", "downloads/cover.epub"}) {
    std::string ean = Import(home_.File(name));
    Product product(ean);
    ASSERT_TRUE(product.HasLargeImage()) << name;
    TMClient::UniqueObject image = product.largeImage();
    EXPECT_EQ(image.GetField("imageType").getInt(), 5);
    const std::string url = image.GetField("url").getString();
    ASSERT_EQ(url.rfind("file://", 0), 0u) << url;
    const std::string file = url.substr(7);
    EXPECT_EQ(file.rfind(TMRVU_GetCachedImagesFolder(), 0), 0u) << file;
    int w = 0, h = 0;
    ASSERT_TRUE(PngSize(file, w, h)) << file;
    EXPECT_GT(w, 0);
    EXPECT_LE(w, 200);
    EXPECT_LE(h, 200);
    // One side is exactly 200 and neither is more: the page is fitted into the square with its
    // proportions kept, and a smaller result would be a failure as well.
    EXPECT_TRUE(w == 200 || h == 200) << w << "x" << h;
    EXPECT_EQ(image.GetField("width").getInt(), w);
    EXPECT_EQ(image.GetField("height").getInt(), h);
  }
  int w = 0, h = 0;
  std::string image;
  WriteText(home_.File("broken.pdf"), "not a pdf");
  EXPECT_FALSE(TMRVU_CreateCoverImage(w, h, home_.File("broken.pdf"), image));
}

// Counts the entries of the image folder. The error-code overloads are used, so a folder that
// cannot be read ends the loop instead of throwing, and a missing one counts as 0.
size_t CachedImageCount() {
  std::error_code failed;
  size_t count = 0;
  for (fs::directory_iterator it(TMRVU_GetCachedImagesFolder(), failed), end; !failed && it != end;
       it.increment(failed))
    ++count;
  return count;
}

// One load of the book gives the readability check, the title and author and the cover, which
// is the one a cover made on its own would be; a duplicate is loaded once and gets no cover file.
TEST_F(SideloadedImportTest, AnImportLoadsItsBookOnce) {
  WritePdf(home_.File("downloads/once.pdf"), 2, "Loaded Once");
  WriteEpub(home_.File("downloads/once.epub"), 2);
  for (const char* name : {"downloads/once.pdf", "downloads/once.epub"}) {
    const std::string path = home_.File(name);
    // The load counter runs on through the whole process, so only the difference between two
    // readings means anything.
    const uint64_t before = TMRVU_Document_LoadCount();
    const std::string ean = Import(path);
    EXPECT_EQ(TMRVU_Document_LoadCount() - before, 1u) << name;
    Product product(ean);
    std::vector<std::string> titles;
    product.GetTitles(titles);
    EXPECT_FALSE(titles.empty() || titles.front().empty()) << name;
    ASSERT_TRUE(product.HasLargeImage()) << name;
    int w = 0, h = 0;
    std::string alone;
    // Made after the count has been checked, so a load of its own does not disturb the result. It
    // serves as the measure for the cover the import stored.
    ASSERT_TRUE(TMRVU_CreateCoverImage(w, h, path, alone)) << name;
    EXPECT_EQ(product.largeImage().GetField("width").getInt(), w) << name;
    EXPECT_EQ(product.largeImage().GetField("height").getInt(), h) << name;
    int pw = 0, ph = 0;
    const std::string url = product.largeImage().GetField("url").getString();
    ASSERT_TRUE(PngSize(url.substr(7), pw, ph)) << url;
    EXPECT_EQ(pw, w);
    EXPECT_EQ(ph, h);
    std::remove(alone.c_str());

    const size_t images = CachedImageCount();
    // Taken anew, after the separate cover was made, so that the next difference belongs to the
    // duplicate import alone.
    const uint64_t again = TMRVU_Document_LoadCount();
    std::string duplicate;
    EXPECT_EQ(TMRVU_CopyFileToSideloadedLibrary(path, false, false, duplicate).GetCode(),
              kReturnCode_FilesExistsException)
        << name;
    EXPECT_EQ(TMRVU_Document_LoadCount() - again, 1u) << name;
    EXPECT_EQ(CachedImageCount(), images) << name;
  }
}

// Books made to break readers go through the open, the metadata read and the cover: each fails
// with an error (or opens), and the process goes on to the next.
TEST_F(SideloadedImportTest, HostileBooksFailCleanlyThroughOpenMetadataAndCover) {
  // The only row that must open is count.pdf, which claims 2147483647 pages, the largest signed
  // 32-bit number. The other three have to be stopped by a limit.
  struct Case {
    const char* name;
    std::string bytes;
    bool opens;
  } cases[] = {
      {"count.pdf", lumo::test::PdfClaimingPages(2147483647LL), true},
      {"deep.epub", lumo::test::MakeRawEpub({"", lumo::test::NestedChapter(200000)}), false},
      {"deepopf.epub",
       lumo::test::MakeRawEpub({"", lumo::test::NestedChapter(2)},
                               {{"OEBPS/more.opf", lumo::test::NestedMarkup(100000, "package")}}),
       false},
      {"bomb.epub", lumo::test::MakeRawEpub({"", "", true, -1, 1ull << 30, 'a'}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = home_.Write(c.name, c.bytes);
    TMRVU_BookMetadata metadata;
    TMRVU_ReadBookMetadata(path, metadata);
    // A book that does not open still gets a title, namely its file name, as in the fallback test.
    if (!c.opens) {
      EXPECT_EQ(metadata.title, c.name);
    }
    ReturnCode rc = TMRVU_OpenBookForPrinting(path);
    EXPECT_EQ(rc.IsCode(kReturnCode_OK), c.opens) << rc.Describe();
    if (!c.opens) {
      // The print check keeps the kit's error name in its text, unlike the reasons given by an
      // import, where such names are not allowed.
      EXPECT_NE(rc.GetErrorText().find("E_DOC_LIMIT"), std::string::npos) << rc.Describe();
    }
    int w = 0, h = 0;
    std::string image;
    bool cover = TMRVU_CreateCoverImage(w, h, path, image);
    // A book that opens must also give a cover. With the check below, the cover succeeds exactly
    // when the book opens.
    EXPECT_TRUE(cover || !c.opens);
    if (!c.opens) {
      EXPECT_FALSE(cover);
    }
  }
}

// The kit opens absolute paths only: a relative one is taken from the current folder.
// A library folder on a full disk: the import says so and names the folder, and leaves no part
// of the file behind. A small file system of its own needs root to be mounted.
TEST_F(SideloadedImportTest, AFullDiskIsNamedWithItsFolder) {
  const std::string outside = home_.File("downloads/");
  WritePdf(outside + "big.pdf", 0);
  {
    // Appends 256 KiB behind a '%', which begins a comment in PDF, so the file grows past the 64
    // KiB disk without new content. The block closes the stream, and with it writes everything
    // out, before the import reads the file.
    std::ofstream pad(outside + "big.pdf", std::ios::app | std::ios::binary);
    pad << "\n%" << std::string(256 * 1024, 'x') << "\n";
  }
  const std::string folder = Sideloaded();
  // The small disk is mounted over the library folder itself, so its path must be taken beforehand
  // and appears unchanged in the error text.
  lumo::test::SmallDisk disk(folder, 64 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
  std::string ean;
  ReturnCode rc = TMRVU_CopyFileToSideloadedLibrary(outside + "big.pdf", 0, false, ean);
  std::vector<std::string> left;
  // Listed while the disk is still mounted: after Unmount the folder would show what lies beneath,
  // and a leftover part would go unnoticed.
  for (auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename());
  disk.Unmount();
  EXPECT_EQ(rc.GetCode(), kReturnCode_ErrorCopyingFile);
  EXPECT_EQ(rc.GetErrorText(), "The disk is full: there is no room left in " + folder + ".")
      << rc.Describe();
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(SideloadedImportTest, RelativePathsOpenFromTheCurrentFolder) {
  WritePdf(home_.File("rel/print.pdf"), 0);
  // The current folder belongs to the whole process. It is put back before the results are
  // checked, so that later tests resolve their paths as before.
  fs::path before = fs::current_path();
  fs::current_path(home_.File("rel"));
  ReturnCode here = TMRVU_OpenBookForPrinting("print.pdf");
  ReturnCode dotted = TMRVU_OpenBookForPrinting("./../rel/print.pdf");
  ReturnCode missing = TMRVU_OpenBookForPrinting("absent.pdf");
  fs::current_path(before);
  EXPECT_EQ(here.GetCode(), kReturnCode_OK) << here.Describe();
  EXPECT_EQ(dotted.GetCode(), kReturnCode_OK) << dotted.Describe();
  // A failed load says why in its text.
  EXPECT_EQ(missing.GetCode(), kReturnCode_GenericErrorException);
  EXPECT_NE(missing.GetErrorText().find("1005"), std::string::npos) << missing.Describe();
}

TEST_F(SideloadedImportTest, PrintCheckOpensTheFile) {
  WritePdf(home_.File("print.pdf"), 0);
  WriteText(home_.File("print.txt"), "x");
  WriteText(home_.File("broken.pdf"), "not a pdf");
  EXPECT_EQ(TMRVU_OpenBookForPrinting(home_.File("print.pdf")).GetCode(), kReturnCode_OK);
  // Refused for its type, with the code for that; the broken PDF has an accepted type and fails
  // only when it is opened.
  EXPECT_EQ(TMRVU_OpenBookForPrinting(home_.File("print.txt")).GetCode(),
            kReturnCode_FileTypeNotSupported);
  EXPECT_NE(TMRVU_OpenBookForPrinting(home_.File("broken.pdf")).GetCode(), kReturnCode_OK);
}

}  // namespace
}  // namespace utils_test
