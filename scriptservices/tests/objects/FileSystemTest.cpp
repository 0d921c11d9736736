/*
 * Exercises the fileSystem page object against real folders to pin down which paths a page may
 * read, write and unpack. Reads are served from the HTML folder and from files picked in a dialog,
 * while writes and archives belong in the session's temporary folder. Unzipping reports through a
 * callback that fills the script's calls array once DeliverAllKeyed has run. Chosen paths and the
 * unit test log writer are static state, so the fixture clears them after each test.
 */
#include <gtest/gtest.h>
#include <minizip/zip.h>

#include <filesystem>
#include <fstream>

#include "platform/AppDataLayout.h"
#include "platform/Platform.h"
#include "scriptservices/JSFileSystem.h"
#include "scriptservices/ServiceThreads.h"
#include "scriptservices/tests/objects/ServiceFixture.h"

namespace fs = std::filesystem;

namespace lumo::test {
namespace {

void WriteFile(const std::string& path, const std::string& bytes) {
  // The stream is a temporary, so the file is closed when the statement ends and can be read right
  // after. Existing content is replaced.
  std::ofstream(path, std::ios::binary) << bytes;
}

class FileSystemObject : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    UsePrivateHome();
    html_ = TMRVP_GetHtmlFolder();
    ASSERT_FALSE(html_.empty());
    // The HTML folder is not private to a test, so the process id keeps test runs going on at the
    // same time out of each other's files.
    sub_ = "fs_test_" + std::to_string(::getpid());
    fs::create_directories(html_ + sub_ + "/inner");
    WriteFile(html_ + sub_ + "/page.txt", "page text");
    ExposeService("FileSystem");
    // An entry reads "code:status,partial/total:extra". A list passed as extra is joined with
    // commas by String().
    Eval("function cb(rc, p, extra) { calls.push((rc === null ? 'ok' : rc.legacyErrorCode) + ':' +"
         " p.status + ',' + p.partial + '/' + p.total + ':' + String(extra)); }");
  }
  void TearDown() override {
    // Only the test's own subfolder is removed; the HTML folder around it stays.
    fs::remove_all(html_ + sub_);
    JSFileSystem::ForgetChosenPaths();
    JSFileSystem::SetUnitTestLogWriter({});
    ServiceFixture::TearDown();
  }
  std::string Archive(const std::vector<std::pair<std::string, std::string>>& entries) {
    // The counter gives each archive of a test its own name, in1.zip, in2.zip and so on.
    std::string path = TMRVU_GetSessionTempFolder() + "in" + std::to_string(++n_) + ".zip";
    zipFile z = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    for (const auto& [name, bytes] : entries) {
      zip_fileinfo info{};
      // Names go in exactly as given, which lets a test store an entry such as "../../evil.txt".
      // The final 1 turns on zip64 for the entry.
      zipOpenNewFileInZip64(z, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9,
                            1);
      zipWriteInFileInZip(z, bytes.data(), static_cast<unsigned>(bytes.size()));
      zipCloseFileInZip(z);
    }
    zipClose(z, nullptr);
    return path;
  }

  std::string html_, sub_;
  int n_ = 0;
};

TEST_F(FileSystemObject, HtmlFolderReadsListsAndExistenceStayInside) {
  EXPECT_EQ(EvalText("fileSystem.readTextFile('" + sub_ + "/page.txt')"), "page text");
  // A missing file reads as empty text, the same answer that a refused path gets below, so the
  // page cannot tell the two apart.
  EXPECT_EQ(EvalText("fileSystem.readTextFile('" + sub_ + "/missing.txt')"), "");
  EXPECT_TRUE(EvalBool("fileSystem.doesFileExistInHtmlDirectory('" + sub_ + "/inner')"));
  // Both listings give bare names from one level and keep folders and files apart.
  EXPECT_EQ(EvalText("fileSystem.listDirectoriesInHtmlDirectory('" + sub_ + "').join()"), "inner");
  EXPECT_EQ(EvalText("fileSystem.listFilesInHtmlDirectory('" + sub_ + "').join()"), "page.txt");
  // ".." and absolute paths outside the served folders are refused.
  const std::string outside = home_.Write("secret.txt", "secret");
  // Climbing out from a valid subfolder, climbing from the top, an absolute path in the private
  // home and one in the system are all tried. The outside file really exists, so an empty answer
  // for it is a refusal.
  for (const std::string& path :
       {sub_ + "/../../" + TMRVP_GetFileName(TMRVP_GetAppLaunchPath()),
        std::string("../CMakeCache.txt"), outside, std::string("/etc/passwd")}) {
    EXPECT_EQ(EvalText("fileSystem.readTextFile('" + path + "')"), "") << path;
    EXPECT_FALSE(EvalBool("fileSystem.doesFileExistInHtmlDirectory('" + path + "')")) << path;
  }
  EXPECT_TRUE(EvalBool("fileSystem.listFilesInHtmlDirectory('..').length === 0"));
  // Only the last extension counts, and it keeps its dot.
  EXPECT_EQ(EvalText("fileSystem.getFileExtension('a.tar.gz')"), ".gz");
  EXPECT_EQ(EvalText("fileSystem.getFileName('/x/y/book.epub')"), "book.epub");
  EXPECT_TRUE(EvalBool("fileSystem.getFileName('') === null"));
}

TEST_F(FileSystemObject, WritesLandInTheRunsTemporaryFolderOnly) {
  // A bare name is resolved against the session's temporary folder.
  EXPECT_TRUE(EvalBool("fileSystem.writeTextFile('note.txt', 'hi')"));
  EXPECT_EQ(TempDir::Read(TMRVU_GetSessionTempFolder() + "note.txt"), "hi");
  const std::string outside = home_.File("written.txt");
  EXPECT_FALSE(EvalBool("fileSystem.writeTextFile('" + outside + "', 'x')"));
  EXPECT_FALSE(EvalBool("fileSystem.writeTextFile('../escape.txt', 'x')"));
  // The HTML folder can be read but not written, and the page file must keep its text.
  EXPECT_FALSE(EvalBool("fileSystem.writeTextFile('" + html_ + sub_ + "/page.txt', 'x')"));
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(TempDir::Read(html_ + sub_ + "/page.txt"), "page text");
  // A link planted in the temporary folder does not carry a write out.
  fs::create_symlink(outside, TMRVU_GetSessionTempFolder() + "link.txt");
  EXPECT_FALSE(EvalBool("fileSystem.writeTextFile('link.txt', 'x')"));
  EXPECT_FALSE(fs::exists(outside));
  // A file the user picked in the dialog may be read wherever it is.
  home_.Write("picked.txt", "picked");
  recorder_.chosenFiles = {home_.File("picked.txt")};
  // Returning a file from the dialog is what makes it readable. Its folder is the same home in
  // which the write was refused above.
  EXPECT_EQ(EvalText("fileSystem.browseFiles(0, 'Open', '', '', '', '').length"), "1");
  EXPECT_EQ(EvalText("fileSystem.readTextFile('" + home_.File("picked.txt") + "')"), "picked");
}

TEST_F(FileSystemObject, DialogsPassThroughTheProvider) {
  // The recorder has no chosen folder yet, which stands for a cancelled dialog and gives null.
  EXPECT_TRUE(EvalBool("fileSystem.browseDirectory('Pick', '', 'Choose a folder') === null"));
  recorder_.chosenFolder = home_.path();
  EXPECT_EQ(EvalText("fileSystem.browseDirectory('Pick', '/start', 'Choose')"), home_.path());
  EXPECT_TRUE(EvalBool("fileSystem.browseFiles(2, 'Save', '', 'Text|*.txt', '.txt', '') === null"));
  // Too few arguments: the result is null as well, but no dialog opens, so the events below hold a
  // single "files" entry.
  EXPECT_TRUE(EvalBool("fileSystem.browseFiles(2, 'Save') === null"));
  EXPECT_EQ(Events(), "folder:|Pick|Choose a folder / folder:/start|Pick|Choose / "
                      "files:2|Save||Text|*.txt|.txt|default");
}

TEST_F(FileSystemObject, UnzipGivesOneCallPerEntryThenTheFinalList) {
  std::string archive = Archive({{"a.txt", "A"}, {"b/c.txt", "C"}, {"d.txt", "D"}});
  EXPECT_TRUE(EvalBool("fileSystem.unZipFile(cb, '" + archive + "') === null"));
  DeliverAllKeyed();
  std::string t = TMRVU_GetSessionTempFolder() + "1/";
  // Status 2 comes once per entry with the count so far, then status 5 carries the full paths in
  // archive order. The files go into a numbered subfolder, here "1/", and the entry's own folder
  // "b/" is kept inside it.
  EXPECT_EQ(Calls(), "ok:2,1/3:0 / ok:2,2/3:0 / ok:2,3/3:0 / ok:5,3/3:" + t + "a.txt," + t +
                         "b/c.txt," + t + "d.txt");
}

TEST_F(FileSystemObject, UnzipRefusesEscapingEntriesAndPathsOutside) {
  // A harmless entry follows the escaping one, to show that it is not unpacked either.
  std::string archive = Archive({{"../../evil.txt", "E"}, {"good.txt", "G"}});
  EXPECT_TRUE(EvalBool("fileSystem.unZipFile(cb, '" + archive + "') === null"));
  DeliverAllKeyed();
  // The archive is refused whole: one final call with the unpacker's error and no files.
  EXPECT_EQ(EvalNumber("calls.length"), 1);
  EXPECT_FALSE(
      fs::exists(fs::path(TMRVU_GetSessionTempFolder()).parent_path().parent_path() / "evil.txt"));
  EXPECT_FALSE(fs::exists(TMRVU_GetSessionTempFolder() + "evil.txt"));
  // Even the numbered target folder must not remain.
  EXPECT_FALSE(fs::exists(TMRVU_GetSessionTempFolder() + "1"));
  EXPECT_TRUE(EvalBool("calls[0].indexOf('1026:5,') == 0 && calls[0].indexOf('good.txt') < 0"));

  Eval("calls = [];");
  const std::string outside = home_.Write("x.zip", "PK");
  // A path outside is refused by the return value at once, so the callback is not used; a missing
  // path is treated the same way.
  EXPECT_EQ(EvalNumber("fileSystem.unZipFile(cb, '" + outside + "').legacyErrorCode"), 1007);
  EXPECT_EQ(EvalNumber("fileSystem.unZipFile(cb).legacyErrorCode"), 1007);
  // A missing archive: one final call with the unpacker's error and no files.
  fs::remove(TMRVU_GetSessionTempFolder() + "gone.zip");
  std::string gone = Archive({{"z", "z"}});
  fs::rename(gone, TMRVU_GetSessionTempFolder() + "broken.zip");
  // The archive is overwritten with plain text, so the path is allowed and the file exists, but
  // the unpacker cannot open it.
  WriteFile(TMRVU_GetSessionTempFolder() + "broken.zip", "not a zip");
  EXPECT_TRUE(EvalBool("fileSystem.unZipFile(cb, '" + TMRVU_GetSessionTempFolder() +
                       "broken.zip') === null"));
  DeliverAllKeyed();
  EXPECT_EQ(EvalNumber("calls.length"), 1);
  // Only the code and the progress part are compared; the third part, the list, is cut off first.
  EXPECT_EQ(EvalText("calls[0].split(':').slice(0, 2).join(':')"), "1026:5,1/0");
}

TEST_F(FileSystemObject, CreateZipNumbersTheArchiveInTheTemporaryFolder) {
  const std::string tree = "{a: {name: 'a.txt', type: 'string', value: 'hello'}}";
  EXPECT_EQ(EvalText("fileSystem.createZipFile(" + tree + ").fileName"),
            TMRVU_GetSessionTempFolder() + "1.zip");
  // The same tree again gets the next number, so the first archive is not overwritten.
  EXPECT_EQ(EvalText("fileSystem.createZipFile(" + tree + ").fileName"),
            TMRVU_GetSessionTempFolder() + "2.zip");
  // A target outside the temporary folder gives null and leaves no file behind.
  EXPECT_TRUE(EvalBool("fileSystem.createZipFile(" + tree + ", '.zip', '" + home_.File("out.zip") +
                       "') === null"));
  EXPECT_FALSE(fs::exists(home_.File("out.zip")));
}

TEST_F(FileSystemObject, UnitTestLogGoesToTheShellsWriter) {
  // With no writer set the text is lost and not kept for later, so it must be absent from the log
  // below.
  Eval("fileSystem.writeToUnitTestLog('dropped');");
  std::string log;
  JSFileSystem::SetUnitTestLogWriter([&](const std::string& text) {
    log += text;
    return true;
  });
  Eval("fileSystem.writeToUnitTestLog('a'); fileSystem.writeLnToUnitTestLog('b');");
  EXPECT_EQ(log, "ab\r\n");
}

}  // namespace
}  // namespace lumo::test
