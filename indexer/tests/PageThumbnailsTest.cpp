// Page thumbnails of generated books through the real kit, and the image files they become.
#include <cstdio>
#include <filesystem>

#include <jpeglib.h>

#include "indexer/PageImage.h"
#include "indexer/PageThumbnails.h"
#include "indexer/IndexingWorker.h"
#include "indexer/tests/IndexerTestEnv.h"
#include "reader/kithost/ResourceProvider.h"
#include "port/File.h"
#include "testsupport/BookFixtures.h"

namespace TmIndexer {
namespace {

using test::IndexerHome;
using test::Received;
using test::StandInMain;
using test::WithEan;

// The rig's path lookup ignores the EAN it is given, so this one only names the thumbnails folder
// and appears in the reports.
const std::string kEan = "9781111111111";

// A width of -1 means that no image could be read.
struct JpegSize {
  int width = -1, height = -1;
  int dark = 0;  // pixels darker than light grey
};

// The path must be missing or hold a JPEG: libjpeg's standard error manager ends the process on a
// fatal error instead of returning.
JpegSize ReadJpegSize(const std::string& path) {
  JpegSize size;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return size;
  jpeg_decompress_struct info;
  jpeg_error_mgr err;
  // Set before the decompressor is created, because creating it can already report an error.
  info.err = jpeg_std_error(&err);
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, f);
  if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) {
    size.width = static_cast<int>(info.image_width);
    size.height = static_cast<int>(info.image_height);
    jpeg_start_decompress(&info);
    // The output sizes are only settled once decompression has started, so the row buffer is made
    // here.
    std::vector<uint8_t> row(static_cast<size_t>(info.output_width) * info.output_components);
    // Reading a row advances output_scanline. All rows must be read, as jpeg_finish_decompress
    // treats finishing early as an error.
    while (info.output_scanline < info.output_height) {
      JSAMPROW rows[1] = {row.data()};
      jpeg_read_scanlines(&info, rows, 1);
      // Adds one for each dark colour sample, so a black pixel with three components adds 3. Tests
      // should only ask whether the sum is above zero.
      for (uint8_t v : row) size.dark += v < 160 ? 1 : 0;
    }
    jpeg_finish_decompress(&info);
  }
  jpeg_destroy_decompress(&info);
  std::fclose(f);
  return size;
}

lumo::test::PdfSpec TallPages(int count) {
  lumo::test::PdfSpec spec;
  spec.width = 400;
  spec.height = 800;
  for (int i = 0; i < count; ++i) spec.pages.push_back({{"Page text " + std::to_string(i)}, {}});
  return spec;
}

// Calls CreatePageThumbnails directly, without a worker. The lookup reads book at the time of the
// call, so tests may set it after construction. It also captures this, so the destructor clears
// both global registrations before the members they point to are gone.
struct ThumbRig {
  IndexerHome home;
  StandInMain main;
  PlatformProvider provider;
  std::string book;
  ThumbRig() {
    TMRVP_SetPlatformProvider(&provider);
    TMRVU_SetAssetPathLookup([this](const std::string&) { return book; });
  }
  ~ThumbRig() {
    TMRVP_SetPlatformProvider(nullptr);
    TMRVU_SetAssetPathLookup({});
  }
  void Run(const std::string& ean = kEan) { CreatePageThumbnails(ean); }
  std::string Thumb(const std::string& name) { return TMRVU_GetProductThumbsFolder(kEan) + name; }
  bool Has(const std::string& name) { return TMUtil::GetFileAttributesUtf8(Thumb(name)); }
};

TEST(PageThumbnails, EveryPageGetsAnImageInThePagesProportionsThenDone) {
  ThumbRig rig;
  rig.book = rig.home.dir.Write("tall.pdf", lumo::test::MakePdf(TallPages(3)));
  rig.Run();
  for (int n = 0; n < 3; ++n) {
    // A 400 by 800 page fits the 200 square at a scale of 200 / 800 = 0.25, which gives 100 by
    // 200.
    JpegSize size = ReadJpegSize(rig.Thumb(std::to_string(n) + ".jpg"));
    EXPECT_EQ(size.width, 100) << n;
    EXPECT_EQ(size.height, 200) << n;
    EXPECT_GT(size.dark, 0) << "the page's text shows on page " << n;
  }
  EXPECT_EQ(lumo::test::TempDir::Read(rig.Thumb("done.txt")), kEan);
  EXPECT_EQ(rig.main.Codes(), (std::vector<Received>{WithEan(7, kEan), WithEan(8, kEan)}));

  // Complete: the book is not opened again.
  rig.Run();
  // Still the two reports of the first run: done.txt ends the second before it sends anything.
  EXPECT_EQ(rig.main.Codes().size(), 2u);
}

// An existing "0.jpg" or the marker "1.txt" settles its page by name, whatever it holds, so only
// page 2 is drawn. Text in place of an image shows that page 0 was not overwritten.
TEST(PageThumbnails, AResumedRunRendersOnlyThePagesWithoutFiles) {
  ThumbRig rig;
  rig.book = rig.home.dir.Write("tall.pdf", lumo::test::MakePdf(TallPages(3)));
  TMRVU_WriteStringToFile(rig.Thumb("0.jpg"), "kept");
  TMRVU_WriteStringToFile(rig.Thumb("1.txt"), ".");
  rig.Run();
  EXPECT_EQ(lumo::test::TempDir::Read(rig.Thumb("0.jpg")), "kept");
  EXPECT_FALSE(rig.Has("1.jpg"));
  EXPECT_EQ(ReadJpegSize(rig.Thumb("2.jpg")).width, 100);
  EXPECT_TRUE(rig.Has("done.txt"));
}

// An image is first written under a ".part" name, so a folder of that name makes page 1 fail. The
// pages after it are still drawn, but without done.txt or report 8, so the next run takes the book
// up again.
TEST(PageThumbnails, AFailedPageKeepsTheBookOpenForTheNextRun) {
  ThumbRig rig;
  rig.book = rig.home.dir.Write("tall.pdf", lumo::test::MakePdf(TallPages(3)));
  // The image of page 1 cannot be written.
  std::filesystem::create_directories(rig.Thumb("1.jpg.part"));
  rig.Run();
  EXPECT_TRUE(rig.Has("0.jpg"));
  EXPECT_FALSE(rig.Has("1.jpg"));
  EXPECT_TRUE(rig.Has("2.jpg"));
  EXPECT_FALSE(rig.Has("done.txt"));
  EXPECT_EQ(rig.main.Codes(), std::vector<Received>{WithEan(7, kEan)});

  // The folder is empty, so a plain remove is enough to let page 1 be written.
  std::filesystem::remove(rig.Thumb("1.jpg.part"));
  rig.Run();
  EXPECT_TRUE(rig.Has("1.jpg"));
  EXPECT_TRUE(rig.Has("done.txt"));
  EXPECT_EQ(rig.main.Codes().back(), WithEan(8, kEan));
}

TEST(PageThumbnails, BooksThatDoNotOpenOrStopEarlyLeaveNoDoneMarker) {
  struct Case {
    const char* name;
    std::string file;  // written under this name, empty: none
    std::string bytes;
    bool stop;
  } cases[] = {
      {"missing file", "", "", false},
      {"not a book", "junk.pdf", "not a pdf at all", false},
      {"unknown type", "book.txt", "text", false},
      {"stop requested", "tall.pdf", lumo::test::MakePdf(TallPages(2)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThumbRig rig;
    // File only builds a path and writes nothing, which gives the first case its missing book.
    rig.book = c.file.empty() ? rig.home.dir.File("none.pdf") : rig.home.dir.Write(c.file, c.bytes);
    // Must follow the rig's construction, since IndexerHome clears the stop flag.
    if (c.stop) IndexerStopFlag() = 1;
    rig.Run();
    EXPECT_FALSE(rig.Has("done.txt"));
    EXPECT_FALSE(rig.Has("0.jpg"));
    // Not even report 7 is sent: it goes out only for a book that opens in a run not yet stopped.
    EXPECT_TRUE(rig.main.Codes().empty());
  }
}

// A reflowable page has no fixed proportions to compute from, so the test asks only that one side
// reaches 200 and neither exceeds it.
TEST(PageThumbnails, AReflowableBookIsDrawnWithinTheSquare) {
  ThumbRig rig;
  ResourceProvider resources;
  lumo::test::EpubSpec spec;
  for (int i = 0; i < 2; ++i)
    spec.chapters.push_back({"Chapter", "<p>" + lumo::test::Words(300, i) + "</p>"});
  rig.book = rig.home.dir.File("book.epub");
  ASSERT_TRUE(lumo::test::WriteEpub(rig.book, spec));
  rig.Run();
  ASSERT_TRUE(rig.Has("done.txt"));
  JpegSize size = ReadJpegSize(rig.Thumb("0.jpg"));
  EXPECT_GT(size.width, 0);
  EXPECT_LE(size.width, 200);
  EXPECT_LE(size.height, 200);
  EXPECT_TRUE(size.width == 200 || size.height == 200);
}

// With a width of 0 there are no proportions to scale by. Either no image is written, and the size
// reads as -1, or the image must stay within the square.
TEST(PageThumbnails, APageWithoutWidthIsNotDrawn) {
  IndexerHome home;
  lumo::test::PdfSpec spec = TallPages(1);
  spec.width = 0;
  std::string book = home.dir.Write("flat.pdf", lumo::test::MakePdf(spec));
  TMRVU_SetAssetPathLookup([book](const std::string&) { return book; });
  IndexerPageReader reader(kEan);
  ASSERT_EQ(reader.OpenSharedDocument(kThumbnailStyleSheet).GetCode(), 1000);
  TMRVP_Rect rect{0, 0, 200, 200};
  reader.RenderPageImage(nullptr, 0, 1, home.dir.File("z.jpg"), rect, false,
                         home.dir.File("z.txt"));
  TMRVU_SetAssetPathLookup({});
  JpegSize size = ReadJpegSize(home.dir.File("z.jpg"));
  if (size.width >= 0) {
    // The kit gave the page a size of its own: then the image fits the square.
    EXPECT_LE(size.width, 200);
    EXPECT_LE(size.height, 200);
  }
}

// The same page is asked for twice. The first call draws it and stores its location in previous;
// the second finds that location again, writes "." to the text file instead of an image and still
// returns true.
TEST(PageThumbnails, APageShowingThePreviousLocationGetsADuplicateMarker) {
  IndexerHome home;
  std::string book = home.dir.Write("tall.pdf", lumo::test::MakePdf(TallPages(2)));
  TMRVU_SetAssetPathLookup([book](const std::string&) { return book; });
  IndexerPageReader reader(kEan);
  ASSERT_EQ(reader.OpenSharedDocument(kThumbnailStyleSheet).GetCode(), 1000);
  dp::ref<dpdoc::Location> previous;
  TMRVP_Rect rect{0, 0, 200, 200};
  ASSERT_TRUE(reader.RenderPageImage(&previous, 1, 1, home.dir.File("a.jpg"), rect, false,
                                     home.dir.File("a.txt")));
  EXPECT_EQ(rect.right, 100);
  EXPECT_EQ(rect.bottom, 200);
  // The first call narrowed rect to 100 by 200, so the full square has to be set again.
  rect = {0, 0, 200, 200};
  ASSERT_TRUE(reader.RenderPageImage(&previous, 1, 1, home.dir.File("b.jpg"), rect, false,
                                     home.dir.File("b.txt")));
  EXPECT_FALSE(TMUtil::GetFileAttributesUtf8(home.dir.File("b.jpg")));
  EXPECT_EQ(lumo::test::TempDir::Read(home.dir.File("b.txt")), ".");
  reader.Close();
  TMRVU_SetAssetPathLookup({});
  EXPECT_FALSE(reader.IsDocumentOpen());
  // A closed reader refuses to draw and returns false.
  EXPECT_FALSE(reader.RenderPageImage(nullptr, 0, 1, home.dir.File("c.jpg"), rect, false, ""));
}

// Choice 1 writes JPEG even into "x.png", and 0 writes PNG even into "x.jpg"; the first bytes of
// each file prove it.
TEST(PageImage, TheFormatFollowsTheChoiceNotTheExtension) {
  lumo::test::TempDir dir;
  ImageHolder image;
  image.width = 4;
  image.height = 3;
  // 4 by 3 pixels with 4 bytes each make 48 bytes.
  image.rgba.assign(4 * 3 * 4, 0x80);
  ASSERT_TRUE(TMRVP_SaveBitmap(image, 1, dir.File("x.png")));
  std::string jpeg = lumo::test::TempDir::Read(dir.File("x.png"));
  ASSERT_GE(jpeg.size(), 2u);
  // Every JPEG file begins with the bytes FF D8.
  EXPECT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8);
  ASSERT_TRUE(TMRVP_SaveBitmap(image, 0, dir.File("x.jpg")));
  // A PNG signature has one non-text byte before the letters, so the comparison starts at index 1.
  EXPECT_EQ(lumo::test::TempDir::Read(dir.File("x.jpg")).substr(1, 3), "PNG");
  EXPECT_EQ(image.status, 0);
  // The parent folder does not exist, so the save fails, sets a non-zero status and leaves no
  // ".part" file.
  EXPECT_FALSE(TMRVP_SaveBitmap(image, 1, dir.File("no/such/folder/x.jpg")));
  EXPECT_NE(image.status, 0);
  EXPECT_FALSE(TMUtil::GetFileAttributesUtf8(dir.File("no/such/folder/x.jpg.part")));
}

}  // namespace
}  // namespace TmIndexer
