/*
 * Exercises unpacking, archive creation, thumbnail lookup and URL helpers on real files in the
 * fixture's temporary folders. The zip tests build an archive, with minizip or from raw members,
 * unpack it, and then compare the return code, the reported file list and what is on disk. Code
 * 1000 stands for success and 1026 for a refusal. Unpack limits and the progress callback outlast
 * the call that sets them, so the fixture resets both after each test.
 */
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <filesystem>
#include <fstream>

#include "foundation/ByteCrypto.h"
#include "platform/AppDataLayout.h"
#include "platform/Platform.h"
#include "platform/tests/PlatformFixture.h"
#include "reader/ResourceUrls.h"
#include "reader/ZipArchive.h"
#include "testsupport/HostileFiles.h"

namespace fs = std::filesystem;

namespace {

class ZipTest : public lumo::test::PlatformFixture {
 protected:
  // Progress callbacks in these tests capture local vectors by reference, so the callback has to
  // be dropped once the test body is done. Limits go back to their defaults so that a small limit
  // cannot fail the next test.
  void TearDown() override {
    TMRVU_SetUnzipLimits({});
    TMRVU_SetUnzipProgress(nullptr);
    lumo::test::PlatformFixture::TearDown();
  }
  // Writes an archive with raw entry names.
  std::string Archive(const std::vector<std::pair<std::string, std::string>>& entries) {
    // The counter goes up before use, so archives of one test get separate names: in1.zip, in2.zip
    // and so on.
    std::string path = home_.File("in" + std::to_string(++n_) + ".zip");
    zipFile z = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    for (auto& [name, bytes] : entries) {
      zip_fileinfo info{};
      // minizip stores the name as given, so "../evil.txt" or a backslash reaches the unpacker
      // unchanged. The final 1 asks for zip64 fields, 9 is the strongest deflate level.
      zipOpenNewFileInZip64(z, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9,
                            1);
      // An empty body still leaves an entry behind, which is how "a/" becomes a folder entry.
      if (!bytes.empty()) zipWriteInFileInZip(z, bytes.data(), static_cast<unsigned>(bytes.size()));
      zipCloseFileInZip(z);
    }
    // Closing writes the central directory; until then the file cannot be read as an archive.
    zipClose(z, nullptr);
    return path;
  }
  int n_ = 0;
};

TEST_F(ZipTest, UnpacksFoldersAndFiles) {
  std::vector<int> phases;
  TMRVU_SetUnzipProgress(
      [&](int phase, ReturnCode, int64_t, int64_t, void*) { phases.push_back(phase); });
  std::string path =
      Archive({{"a/", ""}, {"a/b.txt", "bee"}, {"/abs.txt", "abs"}, {"c\\d.txt", "dee"}});
  std::vector<std::string> files;
  ReturnCode rc;
  TMRVU_UnZipFile(path, files, nullptr, rc);
  ASSERT_EQ(rc.GetCode(), 1000);
  // Each unpacked archive gets a numbered folder below the session folder, the first one being
  // "1/".
  std::string target = TMRVU_GetSessionTempFolder() + "1/";
  // An absolute name lands under the target like a relative one.
  EXPECT_EQ(files,
            (std::vector<std::string>{target + "a/b.txt", target + "abs.txt", target + "c/d.txt"}));
  EXPECT_EQ(lumo::test::TempDir::Read(target + "a/b.txt"), "bee");
  // Four entries give four calls with phase 2, the folder "a/" included although it is not in the
  // file list, and then a single closing 5.
  EXPECT_EQ(phases, (std::vector<int>{2, 2, 2, 2, 5}));
  // A second archive goes into a new folder.
  TMRVU_UnZipFile(path, files, nullptr, rc);
  // The vector still held the paths under "1/" before this call, so this also shows that the list
  // is replaced and not appended to.
  EXPECT_EQ(files[0], TMRVU_GetSessionTempFolder() + "2/a/b.txt");
}

// Everything a refused archive would have written is gone, and the next archive takes the
// folder number the refused one had.
static void ExpectNothingLeft(const std::vector<std::string>& files) {
  EXPECT_TRUE(files.empty());
  EXPECT_FALSE(fs::exists(TMRVU_GetSessionTempFolder() + "1"));
  // The walk reports folders as well as files. It only works while the calling test keeps its own
  // archives outside the session folder, which is why they are made through home_.
  for (const auto& e : fs::recursive_directory_iterator(TMRVU_GetSessionTempFolder()))
    ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(ZipTest, ArchivesWithNamesThatLeaveTheFolderAreRefusedWhole) {
  std::vector<int> phases;
  TMRVU_SetUnzipProgress(
      [&](int phase, ReturnCode, int64_t, int64_t, void*) { phases.push_back(phase); });
  // Not all of these names really escape: "./x/./y" would end up as x/y inside the target. A "."
  // or ".." part is enough for a refusal, and backslashes separate parts just as slashes do.
  for (const char* bad :
       {"../evil.txt", "a/../../evil2.txt", "..\\..\\evil3.txt", "./x/./y", "a//..", "."}) {
    SCOPED_TRACE(bad);
    phases.clear();
    std::vector<std::string> files;
    ReturnCode rc;
    // The bad entry sits between two good ones, so a refusal must also cover the entry listed
    // before it.
    TMRVU_UnZipFile(Archive({{"a/b.txt", "bee"}, {bad, "x"}, {"c.txt", "see"}}), files, nullptr,
                    rc);
    EXPECT_EQ(rc.GetCode(), 1026);
    EXPECT_NE(rc.GetErrorText().find(std::string("\"") + bad + "\""), std::string::npos)
        << rc.GetErrorText();
    // No phase 2 appears even though a/b.txt comes first, so the refusal precedes the unpacking of
    // any entry.
    EXPECT_EQ(phases, (std::vector<int>{5}));
    ExpectNothingLeft(files);
  }
  // The session path ends in a slash, so the first parent_path only strips that and the second
  // leaves the folder. ExpectNothingLeft has already covered the session folder itself.
  EXPECT_FALSE(
      fs::exists(fs::path(TMRVU_GetSessionTempFolder()).parent_path().parent_path() / "evil2.txt"));
}

TEST_F(ZipTest, HostileArchivesAreRefused) {
  std::vector<std::string> files;
  ReturnCode rc;
  // A bomb whose directory tells its size: refused before a byte is written.
  TMRVU_SetUnzipLimits({100, 1 << 20});
  TMRVU_UnZipFile(Archive({{"zeros.bin", std::string(4 << 20, '\0')}}), files, nullptr, rc);
  EXPECT_EQ(rc.GetCode(), 1026);
  ExpectNothingLeft(files);
  // One whose directory claims less than it holds: minizip stops at the claim, the check fails,
  // and what was written goes again.
  lumo::test::RawZipMember lying{"lying.bin", "", true, 1000, 4 << 20, 'z'};
  // The claimed 1000 bytes stay under the byte limit, so the directory alone gives no reason to
  // refuse. ok.txt comes first and must vanish too.
  TMRVU_UnZipFile(home_.Write("lying.zip", lumo::test::MakeRawZip({{"ok.txt", "fine"}, lying})),
                  files, nullptr, rc);
  EXPECT_EQ(rc.GetCode(), 1026);
  ExpectNothingLeft(files);
  // More entries than allowed.
  TMRVU_SetUnzipLimits({3, 1 << 20});
  TMRVU_UnZipFile(Archive({{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "d"}}), files, nullptr, rc);
  EXPECT_EQ(rc.GetCode(), 1026);
  ExpectNothingLeft(files);
  // An entry count in the directory end record far beyond the real entries.
  TMRVU_SetUnzipLimits({});
  std::string path = Archive({{"one.txt", "1"}});
  std::string bytes = lumo::test::TempDir::Read(path);
  // The search runs from the back because the end record closes the archive.
  size_t eocd = bytes.rfind(std::string("PK\x05\x06", 4));
  ASSERT_NE(eocd, std::string::npos);
  // Bytes 8 and 9 of the end record count the entries on this disk, 10 and 11 those of the whole
  // archive. Both become 65535 while one entry exists.
  bytes[eocd + 8] = bytes[eocd + 9] = bytes[eocd + 10] = bytes[eocd + 11] = '\xFF';
  std::string hostile = home_.Write("hostile.zip", bytes);
  TMRVU_UnZipFile(hostile, files, nullptr, rc);
  EXPECT_EQ(rc.GetCode(), 1026);
  ExpectNothingLeft(files);
  // Not an archive at all.
  TMRVU_UnZipFile(home_.Write("text.zip", "not a zip"), files, nullptr, rc);
  EXPECT_EQ(rc.GetCode(), 1026);
  ExpectNothingLeft(files);
}

TEST_F(ZipTest, CreatesArchivesFromElements) {
  std::string html = TMRVP_GetHtmlFolder();
  ASSERT_FALSE(html.empty());
  TMRVP_CreateDirectoryTree(html + "img/");
  { std::ofstream(html + "img/logo.txt") << "logo"; }
  std::string outside = home_.Write("secret.txt", "secret");

  ZipElement root;
  root.kind = ZipElement::kFolder;
  ZipElement folder{"docs", ZipElement::kFolder, "", {}};
  folder.children.push_back({"note.txt", ZipElement::kString, "hello", {}});
  folder.children.push_back({"bin", ZipElement::kBase64, "_-A", {}});
  root.children.push_back(folder);
  // A file element's data is a path relative to the HTML folder, not an absolute one.
  root.children.push_back({"logo.txt", ZipElement::kFile, "img/logo.txt", {}});
  std::string path = TMRVU_GetSessionTempFolder() + "out.zip";
  ASSERT_EQ(TMRVU_CreateZipFile(path, root).GetCode(), 1000);

  std::vector<std::string> files;
  ReturnCode rc;
  TMRVU_UnZipFile(path, files, nullptr, rc);
  ASSERT_EQ(rc.GetCode(), 1000);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(lumo::test::TempDir::Read(files[0]), "hello");
  // "_" is 62 and "-" is 63: 111110 111111 000000 → 0xFB 0xF0, leftover bits dropped.
  EXPECT_EQ(lumo::test::TempDir::Read(files[1]), std::string("\xFB\xF0", 2));
  EXPECT_EQ(lumo::test::TempDir::Read(files[2]), "logo");

  // Sources outside the HTML folder, missing sources and bad Base64 are failures.
  for (const ZipElement& bad : {ZipElement{"x", ZipElement::kFile, "../" + outside, {}},
                                ZipElement{"x", ZipElement::kFile, outside, {}},
                                ZipElement{"x", ZipElement::kFile, "img/missing.txt", {}},
                                ZipElement{"x", ZipElement::kBase64, "QUJD=", {}},
                                ZipElement{"x", ZipElement::kBase64, "QU JD", {}}}) {
    // Each bad element gets a root of its own, so one attempt has one possible cause. "QUJD=" has
    // a pad sign after a complete group of four, and "QU JD" contains a space.
    ZipElement r;
    r.kind = ZipElement::kFolder;
    r.children.push_back(bad);
    EXPECT_EQ(TMRVU_CreateZipFile(TMRVU_GetSessionTempFolder() + "bad.zip", r).GetCode(), 1026)
        << bad.data;
  }
  // The archive itself stays in the temporary folder.
  EXPECT_EQ(TMRVU_CreateZipFile(home_.File("home/elsewhere.zip"), root).GetCode(), 1026);
  // This path begins with the session folder as text but resolves outside it, so comparing
  // prefixes alone would let it through.
  EXPECT_EQ(TMRVU_CreateZipFile(TMRVU_GetSessionTempFolder() + "../up.zip", root).GetCode(), 1026);
  EXPECT_FALSE(fs::exists(home_.File("home/elsewhere.zip")));
  fs::remove_all(html);
}

TEST_F(ZipTest, ThumbnailsFallBackOverMarkers) {
  std::string ean = "9781234567897";
  auto touch = [&](const std::string& p) { std::ofstream(p) << "x"; };
  touch(TMRVU_GetThumbnailImagePath(3, ean));
  // A text path marks a size without an image. Here size 3 has the image, 4 and 5 have markers.
  // Note that the two path functions take their arguments in opposite order.
  touch(TMRVU_GetThumbnailTextPath(ean, 4));
  touch(TMRVU_GetThumbnailTextPath(ean, 5));
  std::string url3 = TMRVU_GetResourceStream(TMRVU_GetThumbnailImagePath(3, ean), "file").str();
  EXPECT_EQ(url3.rfind("file:///", 0), 0u);
  // Size 5 has a marker, and so does 4, so the lookup ends at the image of size 3.
  EXPECT_EQ(TMRVU_ResolveThumbUrl("thumb://" + ean + "/5"), url3);
  EXPECT_EQ(TMRVU_ResolveThumbUrl("thumb://" + ean + "/3"), url3);
  // Size 7 has neither image nor marker, and the smaller image is not used in its place.
  EXPECT_EQ(TMRVU_ResolveThumbUrl("thumb://" + ean + "/7"), "");
  for (const char* bad : {"thumb://9781234567897", "thumb:///5", "thumb://9781234567897/",
                          "thumb://../../x/1", "thumb://..%2F..%2Fx/1", "thumb://9781234567897/-1",
                          "thumb://9781234567897/5x", "thumb:/"}) {
    EXPECT_EQ(TMRVU_ResolveThumbUrl(bad), "") << bad;
  }
}

TEST_F(ZipTest, QueryValuesMatchWholeNames) {
  // "xpage=9" contains "page=9", so a plain text search would answer 9.
  EXPECT_EQ(TMRVU_GetUrlQueryValue("page", "xpage=9&page=3"), "3");
  EXPECT_EQ(TMRVU_GetUrlQueryValue("page", "xpage=9"), "");
  EXPECT_EQ(TMRVU_GetUrlQueryValue("location", "page=1&location=LK1%3AC0%3A5"), "LK1:C0:5");
  // An empty value ends at the "&" and does not run on into "top=2".
  EXPECT_EQ(TMRVU_GetUrlQueryValue("left", "left=&top=2"), "");
  EXPECT_EQ(TMRVU_GetUrlQueryValue("top", "left=&top=2"), "2");
  // A name without "=" answers the same empty text as an absent name, so callers cannot tell the
  // two apart.
  EXPECT_EQ(TMRVU_GetUrlQueryValue("a", "a"), "");
  EXPECT_EQ(TMRVU_GetResourceStream("C:\\Books\\a b.epub", "file").str(),
            "file:///C:/Books/a%20b.epub");
  EXPECT_EQ(TMRVU_GetResourceStream("/x/y.pdf", "file").str(), "file:///x/y.pdf");
}

}  // namespace
