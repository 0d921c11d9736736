/*
 * Checks the platform layer's path helpers, folder walking, deletion, link opening and control of
 * the indexer process. Path and link normalization tests are plain string comparisons; the others
 * run on a fixture, use temporary folders and replace hooks such as the clock, the tree remover
 * and the URI launcher, so that retries and launches can be counted. The indexer tests start a
 * real child process, which is known by its channel endpoint and by the line it logs at each
 * start. They wait for both signs before they act, then use the number of start lines to tell a
 * restart from an indexer left alone.
 */
#include "platform/Platform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/MessageChannel.h"
#include "platform/tests/PlatformFixture.h"
#include "testsupport/FakeClock.h"

namespace fs = std::filesystem;

namespace lumo::test {
namespace {

TEST(PlatformPathTest, JoinsAndSplitsPaths) {
  // The last argument says whether the joined name is a file: false ends the result with a slash,
  // true does not. A slash already at the end of the folder is not doubled.
  EXPECT_EQ(TMRVP_JoinPath("/a", "b", false), "/a/b/");
  EXPECT_EQ(TMRVP_JoinPath("/a", "b", true), "/a/b");
  EXPECT_EQ(TMRVP_JoinPath("/a/", "b", true), "/a/b");
  // The wide variant takes the name first and the folder second, the reverse of TMRVP_JoinPath.
  EXPECT_EQ(TMRVP_JoinPathW(u"x.bin", u"/p/", true), u"/p/x.bin");
  EXPECT_EQ(TMRVP_JoinPathW(u"d", u"/p/", false), u"/p/d/");

  // In each row folder and name put together give back the path, so "/a/b/" splits into "/a/" and
  // "b/". The extension is looked for in the last part alone: the dot in "/a.d/file" does not
  // count, "archive.tar.gz" gives just ".gz", and a dot followed by a space starts no extension.
  struct Case {
    const char* path;
    const char* folder;
    const char* name;
    const char* extension;
  } cases[] = {
      {"/a/b/c.PDF", "/a/b/", "c.PDF", ".PDF"},
      {"/a/b/", "/a/", "b/", ""},
      {"/a.d/file", "/a.d/", "file", ""},
      {"/x/archive.tar.gz", "/x/", "archive.tar.gz", ".gz"},
      {"/x/odd. name", "/x/", "odd. name", ""},
      {"/top", "/", "top", ""},
      {"plain", "", "plain", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TMRVP_GetFolderOfPath(c.path), c.folder) << c.path;
    EXPECT_EQ(TMRVP_GetFileName(c.path), c.name) << c.path;
    EXPECT_EQ(TMRVP_GetFileExtension(c.path), c.extension) << c.path;
  }

  std::string p = "/a/book.epub";
  // The path is changed in place and the old extension is replaced, not added to. An empty path
  // has nothing to rename: the call returns false and leaves it empty.
  EXPECT_TRUE(TMRVP_RenameExtension(".tm", p));
  EXPECT_EQ(p, "/a/book.tm");
  TMRVP_RemoveExtension(p);
  EXPECT_EQ(p, "/a/book");
  std::string empty;
  EXPECT_FALSE(TMRVP_RenameExtension(".x", empty));
  EXPECT_TRUE(empty.empty());

  // A trailing slash makes no difference to equality, but letter case does.
  EXPECT_TRUE(TMRVP_PathsEqual("/a/b", "/a/b/"));
  EXPECT_FALSE(TMRVP_PathsEqual("/a/B", "/a/b"));
  EXPECT_TRUE(TMRVP_IsRelativePath("a/b"));
  EXPECT_FALSE(TMRVP_IsRelativePath("/a"));
}

// The pattern must cover the whole name, so "book.pdf.x" fails "*.pdf", and letter case is
// ignored. A "?" stands for one character, which is why "a12.tmx" fails "a?.tmx"; a "*" may stand
// for nothing, as the last one in "a*c*" does for "abc".
TEST(PlatformPathTest, MatchesWindowsStylePatterns) {
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  } cases[] = {
      {"book.pdf", "*.pdf", true},
      {"book.PDF", "*.pdf", true},
      {"book.pdf.x", "*.pdf", false},
      {"a.b", "*.*", true},
      {"a1.tmx", "a?.tmx", true},
      {"a12.tmx", "a?.tmx", false},
      {"x", "*", true},
      {"", "*", true},
      {"abc", "a*c*", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TMRVP_MatchSpec(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
  }
}

class PlatformTest : public PlatformFixture {};

TEST_F(PlatformTest, WalkListsContentsBeforeTheirFolderAndFiltersFiles) {
  TempDir tree;
  tree.Write("b/inner/deep.pdf", "x");
  tree.Write("b/two.EPUB", "x");
  tree.Write("a.pdf", "x");
  tree.Write("c.txt", "x");
  tree.Write("d.PDF", "x");
  fs::create_directory(tree.File("e"));
  // A link to a folder that has books in it: if the walk followed it, deep.pdf and two.EPUB would
  // turn up twice in the lists below.
  fs::create_directory_symlink(tree.File("b"), tree.File("link"));

  std::list<std::string> folders;
  // The four flags are, in order: go into subfolders, keep only book files, list folders in place
  // of files, and give bare names in place of full paths. A folder comes after its own subfolders,
  // so a caller can delete in list order.
  TMRVP_ListFiles(tree.path(), "", "", folders, true, false, true, false);
  EXPECT_EQ(folders,
            (std::list<std::string>{tree.File("b/inner/"), tree.File("b/"), tree.File("e/")}));

  std::list<std::string> names = {"kept"};
  // Results are appended; what the list held before stays in front.
  TMRVP_ListFiles(tree.path(), "", "", names, true, false, true, true);
  EXPECT_EQ(names, (std::list<std::string>{"kept", "inner", "b", "e"}));

  std::list<std::string> pdfs;
  // The extension is given without its dot and matched regardless of case, so d.PDF is found.
  // Entries are visited in name order, which puts deep.pdf, from folder b, between a.pdf and
  // d.PDF.
  TMRVP_ListFiles(tree.path(), "", "pdf", pdfs, true, false, false, true);
  EXPECT_EQ(pdfs, (std::list<std::string>{"a.pdf", "deep.pdf", "d.PDF"}));

  std::list<std::string> all;
  // Without descending, only the top level is listed. The link to a folder is reported here among
  // the files, not as a folder.
  TMRVP_ListFiles(tree.path(), "", "", all, false, false, false, true);
  EXPECT_EQ(all, (std::list<std::string>{"a.pdf", "c.txt", "d.PDF", "link"}));

  std::list<std::string> library;
  // With the second flag set, c.txt and the link drop out although no extension was asked for.
  TMRVP_ListFiles(tree.path(), "", "", library, true, true, false, false);
  EXPECT_EQ(library, (std::list<std::string>{tree.File("a.pdf"), tree.File("b/inner/deep.pdf"),
                                             tree.File("b/two.EPUB"), tree.File("d.PDF")}));

  std::list<std::string> none;
  // A folder that does not exist gives an empty list, not an exception.
  TMRVP_ListFiles(tree.File("missing/"), "", "", none, true, false, false, false);
  EXPECT_TRUE(none.empty());
}

TEST_F(PlatformTest, DeletionRetriesEightTimesTwoHundredMillisecondsApart) {
  FakeClock clock;
  TMRVP_SetClock(&clock);
  int attempts = 0;
  // The remover succeeds at its fourth call, so three pauses of 200 ms lie between the attempts:
  // 600 ms on the fake clock.
  TMRVP_SetTreeRemover([&](const std::string&) { return ++attempts == 4; });
  EXPECT_TRUE(TMRVP_DeleteDirectoryRecursive("/nowhere/x/"));
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(clock.Elapsed(), std::chrono::milliseconds(600));

  // Between attempts the thread's messages are pumped.
  int pumps = 0;
  TMRVP_SetMessagePump([&] { ++pumps; });
  attempts = 0;
  std::string seen;
  TMRVP_SetTreeRemover([&](const std::string& path) {
    seen = path;
    ++attempts;
    return false;
  });
  auto before = clock.Elapsed();
  // A remover that never succeeds is called eight times. There is no pause after the last failure,
  // which leaves seven gaps: 7 x 200 ms = 1400 ms, and seven pumps.
  EXPECT_FALSE(TMRVP_DeleteDirectoryRecursive("/nowhere/x/"));
  EXPECT_EQ(attempts, 8);
  EXPECT_EQ(seen, "/nowhere/x");  // the trailing "/" is dropped
  EXPECT_EQ(clock.Elapsed() - before, std::chrono::milliseconds(1400));
  EXPECT_EQ(pumps, 7);
  // The pump writes to a local variable, so it is taken out before the test goes on to other
  // deletions.
  TMRVP_SetMessagePump(nullptr);

  attempts = 0;
  // An empty path is refused before the remover is called even once.
  EXPECT_FALSE(TMRVP_DeleteDirectoryRecursive(""));
  EXPECT_EQ(attempts, 0);

  // A null remover brings back the real one, so the rest of the test deletes on disk.
  TMRVP_SetTreeRemover(nullptr);
  TempDir tree;
  tree.Write("t/a/b/c.txt", "x");
  fs::create_directory_symlink(tree.File("t/a"), tree.File("outside"));
  tree.Write("keep/kept.txt", "x");
  // This link sits inside the tree but points to a folder outside it, which has to survive.
  fs::create_directory_symlink(tree.File("keep"), tree.File("t/a/link"));
  EXPECT_TRUE(TMRVP_DeleteDirectoryRecursive(tree.File("t/")));
  EXPECT_FALSE(fs::exists(tree.File("t")));
  // A link inside the tree is removed, never followed.
  EXPECT_TRUE(fs::exists(tree.File("keep/kept.txt")));
}

// A process run from another program's executable (the web process) is told the program
// folder; every folder below it follows, and clearing it goes back to the executable's.
TEST_F(PlatformTest, AProgramFolderSetForTheProcessCarriesEveryFolderBelowIt) {
  // Read before the override is set, to compare with at the end.
  const std::string own = TMRVP_GetProgramFolder();
  TempDir program;
  TMRVP_SetProgramFolder(program.path());
  const std::string folder = TMRVP_GetProgramFolder();
  EXPECT_EQ(folder.back(), '/');
  // The folder ends in exactly one slash whether or not the path passed in had one; the getters
  // below simply append to it.
  EXPECT_EQ(folder, program.path().back() == '/' ? program.path() : program.path() + "/");
  EXPECT_EQ(TMRVP_GetDictionariesFolder(), folder + "Dictionaries/");
  EXPECT_EQ(TMRVP_GetKitFontsFolder(), folder + "Fonts/RMSDK/");
  EXPECT_EQ(TMRVP_GetNormalizerFolder(), folder + "Normalizer/");
  EXPECT_EQ(TMRVP_GetHtmlFolder(), folder + "HTML/");
  EXPECT_EQ(TMRVP_GetIndexerProgramPath(), folder + "TmIndexerApp");
  // An empty string clears the override instead of setting an empty folder.
  TMRVP_SetProgramFolder("");
  EXPECT_EQ(TMRVP_GetProgramFolder(), own);
}

TEST_F(PlatformTest, OpensOnlyFoldersAndWebOrMailLinks) {
  TempDir place;
  std::string script = place.Write("run me.sh", "#!/bin/sh\necho hi\n");
  // The script is made executable, so its refusal is not merely a matter of missing permission.
  chmod(script.c_str(), 0755);
  fs::create_directory(place.File("My Folder"));
  fs::create_symlink(script, place.File("alias"));
  place.Write("app.desktop", "[Desktop Entry]\nExec=/bin/true\n");

  std::vector<std::string> launched;
  // Records each URI instead of opening it and reports success, so a false result from
  // TMRVP_ShellOpen means that it refused the input itself.
  TMRVP_SetUriLauncher([&](const std::string& uri) {
    launched.push_back(uri);
    return true;
  });
  // Web and mail links pass through unchanged, with the scheme recognized in any case. A folder
  // becomes a file URI with the space escaped and a slash added. Files are refused whether given
  // as a path, through a link or as a file URI, and so are other schemes, relative paths and a web
  // link with a line break in it.
  struct Case {
    std::string input;
    std::string uri;  // empty: refused
  } cases[] = {
      {"http://example.org/a?b=c", "http://example.org/a?b=c"},
      {"HTTPS://example.org/", "HTTPS://example.org/"},
      {"mailto:help@example.org", "mailto:help@example.org"},
      {place.File("My Folder"), "file://" + place.File("My%20Folder/")},
      {script, ""},
      {place.File("alias"), ""},
      {place.File("app.desktop"), ""},
      {"ftp://example.org/x", ""},
      {"file://" + script, ""},
      {"javascript:alert(1)", ""},
      {"relative/folder", ""},
      {"http://example.org/\nX-Header: 1", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    launched.clear();
    EXPECT_EQ(TMRVP_ShellOpen(c.input), !c.uri.empty()) << c.input;
    if (c.uri.empty()) {
      EXPECT_TRUE(launched.empty()) << c.input;
    } else {
      EXPECT_EQ(launched, std::vector<std::string>{c.uri}) << c.input;
    }
  }
}

TEST(PlatformUrlTest, NormalizesLinksFromThePage) {
  struct Case {
    const char* link;
    const char* result;
  } cases[] = {
      {"file:///C:/Docs/WWW.Example.COM/page", "http://www.example.com/page"},
      {"FILE:///home/user/notes.html", ""},
      {"https://Example.org/A", "https://Example.org/A"},
      {"mailto:a@b.c", "mailto:a@b.c"},
      {"not a link", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TMRVP_NormalizeUrl(c.link), c.result) << c.link;
}

// Starts a stand-in indexer; the fixture's runtime folder keeps its endpoint private.
class IndexerTest : public PlatformFixture {
 protected:
  // The child process gets its endpoint name, log path and mode through the environment, which is
  // copied when it starts, so these must be set before StartIndexer. The mode is cleared so that
  // no earlier setting carries over.
  void SetUp() override {
    PlatformFixture::SetUp();
    setenv("LUMO_FAKE_INDEXER_NAME", TMRVP_GetIndexerWindowName().c_str(), 1);
    setenv("LUMO_FAKE_INDEXER_LOG", log_.c_str(), 1);
    unsetenv("LUMO_FAKE_INDEXER_MODE");
    TMRVP_SetIndexerProgramPath(LUMO_FAKE_INDEXER);
  }
  // Ends any indexer the test left running, even one that ignores a request to close, and waits
  // until its endpoint is gone so that the next test does not meet it.
  void TearDown() override {
    if (TMRVP::ChannelEndpointExists(TMRVP_GetIndexerWindowName())) {
      int32_t pid = 0;
      TMRVP::SendChannelMessage(TMRVP_GetIndexerWindowName(), 99, "", &pid);
      if (pid > 0) kill(pid, SIGKILL);
      WaitFor([] { return !TMRVP::ChannelEndpointExists(TMRVP_GetIndexerWindowName()); });
    }
    unsetenv("LUMO_FAKE_INDEXER_MODE");
    PlatformFixture::TearDown();
  }
  // Polls a condition the stand-in process makes true (real time, bounded).
  static bool WaitFor(const std::function<bool()>& condition) {
    // A thousand sleeps of 5 ms give at least five seconds. The condition is tried once more after
    // the last sleep, so a change during it still counts.
    for (int i = 0; i < 1000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
  }
  bool IndexerRuns() { return TMRVP::ChannelEndpointExists(TMRVP_GetIndexerWindowName()); }
  // Each start adds one line to the log, so the newlines count the starts; a line not yet finished
  // is not counted.
  int StartLines() {
    std::string text = TempDir::Read(log_);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  // home_ belongs to the base class and is therefore constructed before this initializer uses it.
  std::string log_ = home_.File("indexer.log");
};

TEST_F(IndexerTest, StartsWithOurProcessIdAndStopsThroughTheChannel) {
  ASSERT_TRUE(StartIndexer());
  ASSERT_TRUE(WaitFor([&] { return IndexerRuns() && StartLines() == 1; }));
  // The one line in the log is the process id handed over at the start, which has to be that of
  // this process.
  EXPECT_EQ(TempDir::Read(log_), std::to_string(getpid()) + "\n");
  EXPECT_TRUE(StopIndexerAndWait());
  EXPECT_FALSE(IndexerRuns());
  // Nothing to stop: answers at once.
  EXPECT_TRUE(StopIndexerAndWait());

  TMRVP_SetIndexerProgramPath(home_.File("no/TmIndexerApp"));
  EXPECT_FALSE(StartIndexer());
}

// A finished indexer is collected when it ends, not left a zombie until the next start.
TEST_F(IndexerTest, AFinishedIndexerLeavesNoZombie) {
  ASSERT_TRUE(StartIndexer());
  // Its start line comes once its endpoint answers; the endpoint's name alone may come sooner.
  ASSERT_TRUE(WaitFor([&] { return IndexerRuns() && StartLines() == 1; }));
  int32_t pid = 0;
  ASSERT_EQ(TMRVP::SendChannelMessage(TMRVP_GetIndexerWindowName(), 99, "", &pid, 2000),
            TMRVP::ChannelSendResult::kDelivered);
  ASSERT_GT(pid, 0);
  // Closed by its own channel, so nothing here waits for the process.
  TMRVP::SendChannelClose(TMRVP_GetIndexerWindowName(), 2000);
  // An ended process keeps its /proc entry until its parent has waited for it, so the entry's
  // disappearance shows that it was collected.
  std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(proc); }))
      << "waited for the ended indexer " << pid << " to be collected";
}

TEST_F(IndexerTest, AnIndexerThatWillNotCloseIsReportedAndItsDatabaseNotReplaced) {
  setenv("LUMO_FAKE_INDEXER_MODE", "stubborn", 1);
  ASSERT_TRUE(StartIndexer());
  ASSERT_TRUE(WaitFor([&] { return IndexerRuns() && StartLines() == 1; }));
  FakeClock clock;
  // StopIndexerAndWait measures its patience on this clock, so its ten seconds pass without real
  // waiting.
  TMRVP_SetClock(&clock);
  std::string appData = TMRVU_GetAppDataFolder();
  std::string old = "old copy the indexer is reading";
  // Each temporary stream closes at the end of its statement, so the files are complete before the
  // calls below look at them.
  std::ofstream(appData + "Cirrolink_ForIndexing.db") << old;
  std::ofstream(appData + "Cirrolink.db") << "new";

  EXPECT_FALSE(StopIndexerAndWait());
  EXPECT_EQ(clock.Elapsed(), std::chrono::seconds(10));
  // The refresh gives up as soon as the indexer will not stop: the copy keeps its old content, the
  // client is not asked to commit and no second indexer is started.
  EXPECT_FALSE(RefreshIndexerDatabase());
  EXPECT_EQ(TempDir::Read(appData + "Cirrolink_ForIndexing.db"), old);
  EXPECT_EQ(client_.commits, 0);
  EXPECT_EQ(StartLines(), 1);
}

TEST_F(IndexerTest, RefreshCopiesACommittedSnapshotAndRestartsTheIndexer) {
  ASSERT_TRUE(StartIndexer());
  ASSERT_TRUE(WaitFor([&] { return IndexerRuns(); }));
  std::string appData = TMRVU_GetAppDataFolder();
  std::string source = appData + "Cirrolink.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(source.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(v TEXT); INSERT INTO t VALUES('committed');", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  // A writer is in the middle of a transaction while the copy is made.
  ASSERT_EQ(
      sqlite3_exec(db, "BEGIN; INSERT INTO t VALUES('uncommitted');", nullptr, nullptr, nullptr),
      SQLITE_OK);
  std::ofstream(appData + "Cirrolink_ForIndexing.db") << "stale";

  // The refresh stops the indexer, has the client commit once, copies the database over the stale
  // file and starts the indexer again.
  EXPECT_TRUE(RefreshIndexerDatabase());
  EXPECT_EQ(client_.commits, 1);
  // The transaction is ended only now, so it was open during the whole copy.
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);

  sqlite3* copy = nullptr;
  ASSERT_EQ(sqlite3_open_v2((appData + "Cirrolink_ForIndexing.db").c_str(), &copy,
                            SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  std::vector<std::string> rows;
  // SQLite calls the function once for each row, with &rows as its first argument; returning 0
  // asks for the next row.
  sqlite3_exec(
      copy, "SELECT v FROM t",
      [](void* out, int, char** values, char**) {
        static_cast<std::vector<std::string>*>(out)->push_back(values[0]);
        return 0;
      },
      &rows, nullptr);
  sqlite3_close(copy);
  EXPECT_EQ(rows, std::vector<std::string>{"committed"});
  // No partial copy may be left beside the finished one.
  EXPECT_FALSE(fs::exists(appData + "Cirrolink_ForIndexing.db.partial"));
  EXPECT_TRUE(WaitFor([&] { return IndexerRuns() && StartLines() == 2; }));

  // Without a database nothing is copied and the indexer stays stopped.
  EXPECT_TRUE(StopIndexerAndWait());
  fs::remove(source);
  EXPECT_FALSE(RefreshIndexerDatabase());
  EXPECT_FALSE(IndexerRuns());
}

TEST_F(IndexerTest, DeletingTheBookInProgressStopsAndRestartsTheIndexer) {
  const std::string ean = "9781234567897";
  std::string appData = TMRVU_GetAppDataFolder();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((appData + "Cirrolink.db").c_str(), &db), SQLITE_OK);
  // A real database, however small, is needed here because the restart below goes through a copy
  // of it.
  sqlite3_exec(db, "CREATE TABLE t(v)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  ASSERT_TRUE(StartIndexer());
  // The stand-in opens its endpoint before it writes its start line.
  ASSERT_TRUE(WaitFor([&] { return IndexerRuns() && StartLines() == 1; }));
  std::string book = home_.Write("lib/book.epub", "x");

  // Another book: the indexer is left alone.
  TMRVU_ProcessIndexerStatus(3, "9780000000000");
  // The reported book differs from the one deleted, so the files go while the indexer keeps
  // running: still one start line.
  EXPECT_TRUE(TMRVU_DeleteProductFiles(book, ean, false));
  EXPECT_EQ(StartLines(), 1);
  EXPECT_TRUE(IndexerRuns());

  TMRVU_ProcessIndexerStatus(3, ean + '\0');
  std::ofstream(book) << "x";
  // Now the book is the one in progress. The indexer is stopped before the file is deleted, then
  // the database copy is made and a second start line appears.
  EXPECT_TRUE(TMRVU_DeleteProductFiles(book, ean, false));
  EXPECT_FALSE(fs::exists(book));
  EXPECT_TRUE(fs::exists(appData + "Cirrolink_ForIndexing.db"));
  EXPECT_TRUE(WaitFor([&] { return IndexerRuns() && StartLines() == 2; }));

  // The indexer works on several books at once: a book begun before another is still in hand
  // although the last report named the other one; once its steps have ended it is not.
  TMRVU_ProcessIndexerStatus(1, "");
  // Code 9 takes up the book and code 3 then names another. The deletion still has to find the
  // first one in hand and restart the indexer, which makes three start lines.
  TMRVU_ProcessIndexerStatus(9, ean + '\0');
  TMRVU_ProcessIndexerStatus(3, "9780000000000" + std::string(1, '\0'));
  std::ofstream(book) << "x";
  EXPECT_TRUE(TMRVU_DeleteProductFiles(book, ean, false));
  EXPECT_TRUE(WaitFor([&] { return IndexerRuns() && StartLines() == 3; }));
  TMRVU_ProcessIndexerStatus(1, "");  // the restarted indexer
  TMRVU_ProcessIndexerStatus(9, ean + '\0');
  // Code 10 ends what code 9 began, so this deletion leaves the indexer alone and the count stays
  // at three.
  TMRVU_ProcessIndexerStatus(10, ean + '\0');
  std::ofstream(book) << "x";
  EXPECT_TRUE(TMRVU_DeleteProductFiles(book, ean, false));
  EXPECT_EQ(StartLines(), 3);
}

}  // namespace
}  // namespace lumo::test
