/*
 * Runs the application's folder and file helpers against a real file tree in a temporary home and
 * compares the exact paths, the files on disk and the settings they leave behind. Each fixture
 * test starts with nothing remembered and with an in-memory settings store, which it fills or
 * reads directly through client_. Several tests are sequences: a call creates, remembers or stores
 * something that the following lines depend on, so their order matters. The name tests work on
 * text alone and need no fixture.
 */
#include "platform/AppDataLayout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/Settings.h"
#include "platform/tests/PlatformFixture.h"
#include "testsupport/FakeClock.h"

namespace fs = std::filesystem;

namespace lumo::test {
namespace {

// Two forms of identifier are accepted as a path part: 13 digits, as here, and 64 lower-case
// hexadecimal characters, as in kHashEan.
const std::string kEan = "9781234567897";
const std::string kHashEan(64, 'a');

class AppDataLayoutTest : public PlatformFixture {};

// Asking for a folder also creates it: nothing in this test makes the directories, yet they are
// expected on disk after the getters have run. The expected paths end in a slash, because callers
// append file names directly.
TEST_F(AppDataLayoutTest, BuildsTheFolderTreeUnderTheUsersDataFolder) {
  EXPECT_EQ(TMRVU_GetAppDataFolder(), AppData());
  EXPECT_EQ(TMRVU_GetLogsFolder(), AppData() + "logs/");
  EXPECT_EQ(TMRVU_GetIndicesFolder(), AppData() + "indices/");
  EXPECT_EQ(TMRVU_GetExtrasFolder(), AppData() + "extras/");
  EXPECT_EQ(TMRVU_GetCachedImagesFolder(), AppData() + "CachedImages/");
  EXPECT_EQ(TMRVU_GetProductThumbsFolder(kEan), AppData() + "thumbs/" + kEan + "/");
  for (const char* sub : {"logs", "indices", "extras", "CachedImages", "thumbs"}) {
    EXPECT_TRUE(fs::is_directory(AppData() + sub)) << sub;
  }
  // The earlier version's folder sits next to the current one, under Tallmark, not inside it.
  EXPECT_EQ(TMRVU_GetPreviousVersionFolder(), Home() + ".local/share/Tallmark/Pagewell.2.0/");
  EXPECT_EQ(TMRVU_GetSignedOutMarkerPath(), AppData() + "signedOut.txt");
  EXPECT_EQ(TMRVU_GetDatabasePath(), AppData() + "Cirrolink.db");

  // The "-11" is part of the index file name, so a change of that number makes existing index
  // files unfindable under the new name.
  EXPECT_EQ(IndexFileName(kEan), kEan + "-11.tmx");
  EXPECT_EQ(TMRVU_GetIndexFilePath(kEan), AppData() + "indices/" + kEan + "-11.tmx");
  EXPECT_EQ(TMRVU_GetIndexFilePath(kHashEan), AppData() + "indices/" + kHashEan + "-11.tmx");
  EXPECT_EQ(TMRVU_GetExtrasFilePath(kEan), AppData() + "extras/" + kEan + ".xml");
  // Index -1 selects the marker file done.txt; from 0 on the number is the picture's own name, as
  // in 0.jpg.
  EXPECT_EQ(TMRVU_GetThumbnailImagePath(-1, kEan), AppData() + "thumbs/" + kEan + "/done.txt");
  EXPECT_EQ(TMRVU_GetThumbnailImagePath(0, kEan), AppData() + "thumbs/" + kEan + "/0.jpg");
  EXPECT_EQ(TMRVU_GetThumbnailTextPath(kEan, 12), AppData() + "thumbs/" + kEan + "/12.txt");
}

// An identifier goes straight into a path, so anything but the two accepted forms has to give an
// empty path. The cases cover parent folders, a slash inside otherwise plausible text, 12 digits
// instead of 13, upper-case hexadecimal and a trailing line feed, which a loose pattern match
// would let through.
TEST_F(AppDataLayoutTest, TextsThatAreNoEanNeverBecomePaths) {
  for (const std::string& bad :
       {std::string(), std::string(".."), std::string("../../../home"),
        std::string("97812345/7897"), std::string("978123456789"), std::string(64, 'A'),
        std::string(63, 'a') + "/", std::string("9781234567897\n")}) {
    EXPECT_TRUE(IndexFileName(bad).empty()) << bad;
    EXPECT_TRUE(TMRVU_GetIndexFilePath(bad).empty()) << bad;
    EXPECT_TRUE(TMRVU_GetExtrasFilePath(bad).empty()) << bad;
    EXPECT_TRUE(TMRVU_GetProductThumbsFolder(bad).empty()) << bad;
    EXPECT_TRUE(TMRVU_GetThumbnailImagePath(-1, bad).empty()) << bad;
  }
  // Deleting the thumbnails of a non-EAN must not take the whole thumbs folder with it.
  std::string thumbs = TMRVU_GetThumbsFolder();
  // A file directly in the thumbs folder shows whether one of the two deletions reached the
  // parent: "" would resolve to the thumbs folder itself and ".." to the folder above it.
  std::ofstream(thumbs + "keep.txt") << "x";
  TMRVU_DeleteThumbnailFolder("");
  TMRVU_DeleteThumbnailFolder("..");
  EXPECT_TRUE(fs::exists(thumbs + "keep.txt"));
  // A refused identifier must not be queued for a later deletion either.
  EXPECT_TRUE(client_.List("dead").empty());
}

// Unsafe characters are dropped, not replaced, and dots and spaces at both ends are trimmed: "
// .My: Book?. " loses the colon and question mark, then its ends, leaving "My Book", or "MyBook"
// when spaces are not kept. Letters outside ASCII survive, while an emoji and bytes that are not
// valid UTF-8 are removed.
TEST(AppDataLayoutNamesTest, SafeFileNames) {
  struct Case {
    std::string text;
    bool keepSpaces;
    std::string safe;
  } cases[] = {
      {" .My: Book?. ", false, "MyBook"},
      {" .My: Book?. ", true, "My Book"},
      {". . .", true, ""},
      {"", false, ""},
      {"jane.doe+x@example.com", false, "jane.doex@example.com"},
      {"a/b\\c:d*e|f\"g<h>i", false, "abcdefghi"},
      {"..\\..\\etc", false, "etc"},
      // clang-format off
      {"\xC3\x9C" "ber Stra\xC3\x9F" "e", true, "\xC3\x9C" "ber Stra\xC3\x9F" "e"},
      {"\xE6\x97\xA5\xE6\x9C\xAC 1", false, "\xE6\x97\xA5\xE6\x9C\xAC" "1"},
      // clang-format on
      {"smile\xF0\x9F\x98\x80!", false, "smile"},
      {"bad\xFF\xC3(utf8", false, "badutf8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TMRVU_MakeSafeFileName(c.text, c.keepSpaces), c.safe) << c.text;
  }
  // The filter alone leaves the ends as they are; trimming is the extra step of
  // TMRVU_MakeSafeFileName.
  EXPECT_EQ(TMRVU_FilterFileNameChars(" .a. ", true), " .a. ");
}

// The title part is lowered, stripped of spaces and cut at 20 bytes: "The Very Long Title Of A
// Book" becomes "theverylongtitleofab". An empty title still keeps the underscore before the
// identifier.
TEST(AppDataLayoutNamesTest, ProductFileNamesAndLibraryTypes) {
  EXPECT_EQ(TMRVU_MakeProductFileName("The Very Long Title Of A Book", kEan),
            "theverylongtitleofab_" + kEan);
  EXPECT_EQ(TMRVU_MakeProductFileName("", kEan), "_" + kEan);
  // A cut never splits a character: 19 ASCII letters and a two-byte letter keep 19 bytes.
  EXPECT_EQ(TMRVU_MakeProductFileName(std::string(19, 'A') + "\xC3\x9C"
                                                             "X",
                                      kEan),
            std::string(19, 'a') + "_" + kEan);

  struct Case {
    const char* path;
    bool library;
  } cases[] = {{"/a/b.EPUB", true}, {"/a/b.Tm", true}, {"b.tmx", true},     {"b.pdf", true},
               {"b.txt", false},    {"noext", false},  {"/a.pdf/b", false}, {"b.pdf.part", false}};
  // The extension counts without regard to case and only in the last path component, so the dot in
  // the folder name of "/a.pdf/b" does not make b a library file, and "b.pdf.part" is judged by
  // "part".
  for (const Case& c : cases) EXPECT_EQ(TMRVU_IsLibraryFileType(c.path), c.library) << c.path;

  EXPECT_TRUE(TMRVU_IsSolidHighlightStyle("SOLID:#ff0"));
  EXPECT_FALSE(TMRVU_IsSolidHighlightStyle("underline:#ff0"));
  EXPECT_TRUE(TMRVU_IsUnderlineHighlightStyle("Underline:x"));
  EXPECT_EQ(TMRVU_GetAppVersion(), "1.0.0");
}

// The random part of the name is drawn once per run; a second call has to return the same folder,
// or files created earlier would be lost to later callers. File names inside it are drawn anew on
// each call.
TEST_F(AppDataLayoutTest, SessionTempFolderIsPrivateAndFixedForTheRun) {
  std::string temp = TMRVU_GetSessionTempFolder();
  EXPECT_TRUE(std::regex_match(temp, std::regex(home_.File("run/Pagewell[0-9A-F]{32}/")))) << temp;
  EXPECT_EQ(TMRVU_GetSessionTempFolder(), temp);
  struct stat st {};
  ASSERT_EQ(stat(temp.c_str(), &st), 0);
  // Only the owner may enter the folder, so other users of the machine cannot read the temporary
  // files.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string file = TMRVU_GetNewTempFilePath();
  EXPECT_TRUE(std::regex_match(file, std::regex(temp + "[0-9A-F]{32}\\.tmp"))) << file;
  EXPECT_NE(TMRVU_GetNewTempFilePath(), file);
}

// Follows one changing state from nobody signed in, through a stored folder and a sign-in, to a
// change of e-mail address. The user's folder is the main folder plus the address, and the
// side-loaded folder lies below it once a user is known.
TEST_F(AppDataLayoutTest, LibraryFoldersFollowTheStoredSettingAndTheSignedInUser) {
  std::string main = Home() + "Documents/My Tallmark eBooks/";
  // Nobody signed in: the side-loaded folder is the main library folder.
  EXPECT_EQ(TMRVU_GetUserLibraryFolder(), "");
  EXPECT_EQ(TMRVU_GetSideloadedFolder(), main);
  // Looking up the folder also stored the default in the settings.
  EXPECT_EQ(client_.List("mainLibraryFolderName"), std::vector<std::string>{main});
  EXPECT_TRUE(fs::is_directory(main));

  // A stored folder that still exists is used; a vanished one falls back and is replaced.
  std::string custom = home_.File("books/");
  fs::create_directories(custom);
  client_.values["mainLibraryFolderName"] = {custom};
  EXPECT_EQ(TMRVU_GetMainLibraryFolder(), custom);
  // With true the stored folder is passed over, although it still exists, and the default is
  // returned.
  EXPECT_EQ(TMRVU_GetMainLibraryFolder(true), main);
  client_.values["mainLibraryFolderName"] = {home_.File("gone/")};
  EXPECT_EQ(TMRVU_GetMainLibraryFolder(), main);

  // Drops the folder remembered so far, so the next call asks the client for the address again.
  TMRVU_ForgetUserLibraryFolder();
  client_.email = "Jane.Doe@Example.com";
  EXPECT_EQ(TMRVU_GetUserLibraryFolder(), main + "Jane.Doe@Example.com/");
  // An address passed in gives that user's folder without replacing the remembered one, as the
  // calls after it show.
  EXPECT_EQ(TMRVU_GetUserLibraryFolder("other@x.org"), main + "other@x.org/");
  // The store's new address goes unnoticed at first, because the folder is remembered until
  // something forgets it.
  client_.email = "changed@x.org";
  EXPECT_EQ(TMRVU_GetUserLibraryFolder(), main + "Jane.Doe@Example.com/");
  EXPECT_EQ(TMRVU_GetSideloadedFolder(), main + "Jane.Doe@Example.com/sideloaded/");
  EXPECT_EQ(TMRVU_GetPartialDownloadPath("book_1"), main + "Jane.Doe@Example.com/book_1.part");
  EXPECT_EQ(TMRVU_GetPartialDownloadPath(""), "");

  // An e-mail change forgets the folder; the old address is kept.
  TMRVU_SaveOldEmail("CHANGED@x.org", "changed@X.org");
  EXPECT_EQ(TMRVU_GetUserLibraryFolder(), main + "Jane.Doe@Example.com/");
  TMRVU_SaveOldEmail("changed@x.org", "Jane.Doe@Example.com");
  EXPECT_EQ(TMRVU_GetUserLibraryFolder(), main + "changed@x.org/");
  EXPECT_EQ(client_.List("oldEmailValue"), std::vector<std::string>{"Jane.Doe@Example.com"});

  // Only a.epub counts: notes.txt has no library extension, and b.pdf lies one level deeper, in
  // the side-loaded folder, which the listing does not enter.
  std::ofstream(main + "changed@x.org/a.epub") << "x";
  std::ofstream(main + "changed@x.org/notes.txt") << "x";
  std::ofstream(TMRVU_GetSideloadedFolder() + "b.pdf") << "x";
  // The old entry shows that the list is emptied before it is filled.
  std::list<std::string> contents = {"stale"};
  EXPECT_EQ(TMRVU_ListLibraryContents(contents), 1);
  EXPECT_EQ(contents, std::list<std::string>{main + "changed@x.org/a.epub"});
  EXPECT_EQ(TMRVU_CountLibraryFolderFiles(), 1);
  EXPECT_EQ(TMRVU_CountSideloadedFiles(), 1);
}

// The helper creates its own subfolder but never the Dropbox folder itself; without that folder
// the answer is empty.
TEST_F(AppDataLayoutTest, DropboxFolderOnlyWhenTheDropboxExists) {
  EXPECT_EQ(TMRVU_GetDropboxFolder(), "");
  fs::create_directories(Home() + "Documents/My Dropbox");
  EXPECT_EQ(TMRVU_GetDropboxFolder(), Home() + "Documents/My Dropbox/LUMOstudy/");
  EXPECT_TRUE(fs::is_directory(Home() + "Documents/My Dropbox/LUMOstudy"));
}

TEST_F(AppDataLayoutTest, WholeFilesAreReplacedOnlyWhenComplete) {
  std::string path = home_.File("f.txt");
  // The explicit length of 3 keeps the zero byte inside the text; a plain literal would end at it
  // and the test would miss a write that stops there.
  EXPECT_TRUE(TMRVU_WriteStringToFile(path, std::string("a\0b", 3)));
  EXPECT_EQ(TMRVU_ReadFileToString(path), std::string("a\0b", 3));
  EXPECT_EQ(TMRVU_GetFileSize(path), 3u);
  EXPECT_TRUE(TMRVU_WriteStringToFile(path, "second"));
  EXPECT_EQ(TMRVU_ReadFileToString(path), "second");

  // A target that cannot be replaced keeps what it had, and no temporary file is left.
  std::string blocked = home_.File("blocked/");
  // A folder with content cannot be replaced by a file, which makes the last step of the write
  // fail after the data has been prepared.
  fs::create_directories(blocked + "inside");
  EXPECT_FALSE(TMRVU_WriteStringToFile(home_.File("blocked"), "data"));
  EXPECT_TRUE(fs::is_directory(blocked + "inside"));
  EXPECT_FALSE(TMRVU_WriteStringToFile(home_.File("missing/f.txt"), "data"));
  // Looks at the top of the home only, which is where both failed targets had their names.
  for (const auto& e : fs::directory_iterator(home_.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
  // A missing file reads as empty text and size 0, so these two calls do not tell it from an empty
  // file.
  EXPECT_EQ(TMRVU_ReadFileToString(home_.File("none")), "");
  EXPECT_EQ(TMRVU_GetFileSize(home_.File("none")), 0u);

  EXPECT_TRUE(TMRVU_WriteSignedOutMarker());
  EXPECT_EQ(TMRVU_ReadFileToString(TMRVU_GetSignedOutMarkerPath()), "signed out");
  EXPECT_TRUE(TMRVU_IsSignedOutMarkerPresent());
  TMRVU_DeleteSignedOutMarker();
  EXPECT_FALSE(TMRVU_IsSignedOutMarkerPresent());
}

// Numbers start at 1 and go in front of the name; the first one not taken is used. For folders the
// number is the whole name, so the file 1x.pdf does not occupy folder 1.
TEST_F(AppDataLayoutTest, NumberedNamesAndUnzipFolders) {
  std::string folder = home_.File("n/");
  fs::create_directories(folder);
  EXPECT_EQ(TMRVU_GetFreeNumberedFilePath("x.pdf", folder), folder + "1x.pdf");
  std::ofstream(folder + "1x.pdf") << "x";
  EXPECT_EQ(TMRVU_GetFreeNumberedFilePath("x.pdf", folder), folder + "2x.pdf");
  EXPECT_EQ(TMRVU_CreateUnzipFolder(folder), folder + "1/");
  EXPECT_EQ(TMRVU_CreateUnzipFolder(folder), folder + "2/");
  EXPECT_TRUE(fs::is_directory(folder + "2"));

  std::string src = home_.File("src/");
  fs::create_directories(src);
  std::ofstream(src + "a.epub") << "x";
  std::ofstream(src + "b.doc") << "x";
  // Only library file types move. b.doc stays behind and the call still succeeds, while a missing
  // source folder is a failure.
  EXPECT_TRUE(TMRVU_MoveFolderFiles(src, folder));
  EXPECT_TRUE(fs::exists(folder + "a.epub"));
  EXPECT_TRUE(fs::exists(src + "b.doc"));
  EXPECT_FALSE(TMRVU_MoveFolderFiles(home_.File("nope/"), folder));

  std::ofstream(folder + "backup.db") << "backup";
  std::ofstream(folder + "live.db") << "broken";
  // The live file is named first and the backup second. The backup is moved over the live file, so
  // it is gone afterwards and the same call fails the second time.
  EXPECT_TRUE(TMRVU_MoveDatabaseFile(folder + "live.db", folder + "backup.db"));
  EXPECT_EQ(TMRVU_ReadFileToString(folder + "live.db"), "backup");
  EXPECT_FALSE(TMRVU_MoveDatabaseFile(folder + "live.db", folder + "backup.db"));
}

// Walks deletion through its two stages: what cannot be removed at once goes on the "dead" setting
// list, and a later pass works through that list and strikes what is gone.
TEST_F(AppDataLayoutTest, UndeletableFilesWaitOnTheDeadListUntilTheyCanGo) {
  FakeClock clock;
  TMRVP_SetClock(&clock);
  std::string indexFile = TMRVU_GetIndexFilePath(kEan);
  std::string extras = TMRVU_GetExtrasFilePath(kEan);
  std::string thumbs = TMRVU_GetProductThumbsFolder(kEan);
  std::ofstream(indexFile) << "x";
  std::ofstream(extras) << "x";
  std::ofstream(thumbs + "0.jpg") << "x";
  // A book "file" that cannot be removed as a file (a folder with content stands in for a
  // file held open elsewhere).
  std::string book = home_.File("library/book.epub");
  fs::create_directories(book + "/held");

  bool thumbsLocked = true;
  // Stands in for the removal of whole folders and refuses the thumbnails while thumbsLocked is
  // set. The path arrives without its trailing slash, hence the one added before the comparison.
  TMRVP_SetTreeRemover([&](const std::string& path) {
    if (thumbsLocked && path + "/" == thumbs) return false;
    std::error_code ec;
    fs::remove_all(path, ec);
    return !ec;
  });
  // One obstacle does not stop the rest: index and extras are deleted, and the false answer
  // reports that the book and thumbnails had to be queued.
  EXPECT_FALSE(TMRVU_DeleteProductFiles(book, kEan, false));
  EXPECT_FALSE(fs::exists(indexFile));
  EXPECT_FALSE(fs::exists(extras));
  EXPECT_TRUE(fs::exists(thumbs));
  EXPECT_EQ(client_.List("dead"), (std::vector<std::string>{book, thumbs}));

  // Listed twice: stored once, and the answer says it is listed.
  EXPECT_TRUE(TMRVU_AddToSettingList("dead", book, false));
  EXPECT_EQ(client_.List("dead").size(), 2u);

  thumbsLocked = false;
  std::string vanished = home_.File("vanished.pdf");
  // An entry whose file no longer exists must also leave the list, or it would be tried again on
  // every pass.
  client_.values["dead"].push_back(vanished);
  TMRVU_DeletePendingFiles();
  EXPECT_FALSE(fs::exists(book));
  EXPECT_FALSE(fs::exists(thumbs));
  EXPECT_TRUE(client_.List("dead").empty());

  // The book stays when derived files are kept.
  std::ofstream(book) << "x";
  std::ofstream(indexFile) << "x";
  // With true the book file itself is removed and the index stays, ready for use if the same book
  // returns.
  EXPECT_TRUE(TMRVU_DeleteProductFiles(book, kEan, true));
  EXPECT_FALSE(fs::exists(book));
  EXPECT_TRUE(fs::exists(indexFile));
}

// The number of underscores decides. With two, the marker is deleted and the answer is false; with
// three, the answer is true. The first marker has to be gone before the second is written, so that
// each call sees just one.
TEST_F(AppDataLayoutTest, AbandonedIndexingMarker) {
  std::string indices = TMRVU_GetIndicesFolder();
  std::ofstream(indices + kEan + "__.txt") << kEan;
  EXPECT_FALSE(TMRVU_IsIndexingAbandoned(kEan));
  EXPECT_FALSE(fs::exists(indices + kEan + "__.txt"));
  std::ofstream(indices + kEan + "___.txt") << kEan;
  EXPECT_TRUE(TMRVU_IsIndexingAbandoned(kEan));
  EXPECT_FALSE(TMRVU_IsIndexingAbandoned("../x"));
}

}  // namespace
}  // namespace lumo::test
