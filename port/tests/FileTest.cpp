/*
 * Checks the file helpers against a real temporary folder: open, read, write and seek, then move,
 * copy, delete, times and access modes. Many refusals are checked twice, by the return value and
 * by what is on disk afterwards, because a failed call must not create, replace or leave behind
 * files. Tests that touch the disk make their own TempDir; FileSizeLimit, however, changes the
 * whole process while it lives.
 */
#include "port/File.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "testsupport/FakeClock.h"
#include "testsupport/TempDir.h"

namespace {

using lumo::test::TempDir;

// Sorted because a directory iterator gives no fixed order; comparing the whole list also shows
// leftover temporary files.
std::vector<std::string> Names(const TempDir& dir) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileTest, ReadWriteSeekSizeAndAppend) {
  TempDir dir;
  std::string path = dir.File("log.txt");
  TMUtil::File f;
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(f.GetSize(), TMUtil::File::kInvalidSize);
  // Without an open file the null buffer must not be touched; the call just reads 0 bytes.
  EXPECT_EQ(f.Read(nullptr, 4), 0u);
  EXPECT_FALSE(f.Write("x", 1));
  EXPECT_FALSE(f.Seek(0));
  EXPECT_FALSE(f.Printf("x"));
  EXPECT_FALSE(f.Close());

  ASSERT_TRUE(f.Open(path, /*readOnly=*/false, /*append=*/false));
  EXPECT_TRUE(f.Write("hello world", 11));
  EXPECT_EQ(f.GetSize(), 11u);
  // From offset 6 of 11 bytes, 5 are left, so a 16-byte request returns a short count, not an
  // error.
  EXPECT_TRUE(f.Seek(6));
  char buffer[16] = {};
  EXPECT_EQ(f.Read(buffer, sizeof buffer), 5u);
  EXPECT_EQ(std::string(buffer, 5), "world");
  EXPECT_EQ(f.Read(buffer, sizeof buffer), 0u);  // at the end
  EXPECT_TRUE(f.Close());
  EXPECT_FALSE(f.Close());

  // Reopening keeps the content; append writes at the end.
  ASSERT_TRUE(f.Open(path, false, /*append=*/true));
  // Long enough to expose a Printf that formats into a small fixed buffer and cuts the text.
  std::string longLine(1000, 'z');
  EXPECT_TRUE(f.Printf("|%s|%d", longLine.c_str(), 7));
  EXPECT_TRUE(f.Close());
  EXPECT_EQ(TempDir::Read(path), "hello world|" + longLine + "|7");
}

TEST(FileTest, OpenOnAnOpenFileKeepsTheFirstFile) {
  TempDir dir;
  TMUtil::File f;
  ASSERT_TRUE(f.Open(dir.File("first"), false, false));
  // Open on an open file succeeds but ignores the new path: the byte goes to first, and second is
  // not made.
  EXPECT_TRUE(f.Open(dir.File("second"), false, false));
  EXPECT_TRUE(f.Write("1", 1));
  f.Close();
  EXPECT_EQ(TempDir::Read(dir.File("first")), "1");
  EXPECT_FALSE(TMUtil::GetFileAttributesUtf8(dir.File("second")));
}

TEST(FileTest, ReadOnlyOpenNeedsAnExistingFileAndCannotWrite) {
  TempDir dir;
  TMUtil::File f;
  EXPECT_FALSE(f.Open(dir.File("missing"), /*readOnly=*/true, false));
  EXPECT_FALSE(TMUtil::GetFileAttributesUtf8(dir.File("missing")));
  std::string path = dir.Write("data", "abc");
  ASSERT_TRUE(f.Open(path, true, false));
  EXPECT_FALSE(f.Write("x", 1));
  EXPECT_FALSE(TMUtil::File().Open(dir.path(), false, false));  // a folder is no file
}

TEST(FileTest, SizesAndSeeksBeyondFourGigabytes) {
  TempDir dir;
  TMUtil::File f;
  ASSERT_TRUE(f.Open(dir.File("sparse"), false, false));
  // 5 GiB + 3 is 5368709123; cut to 32 bits it would be 1073741827, so a narrow offset type shows
  // up in the size. Only one byte is written, after a gap that needs no data.
  const uint64_t offset = (uint64_t(5) << 30) + 3;
  ASSERT_TRUE(f.Seek(offset));
  ASSERT_TRUE(f.Write("!", 1));
  EXPECT_EQ(f.GetSize(), offset + 1);
  ASSERT_TRUE(f.Seek(offset));
  char c = 0;
  EXPECT_EQ(f.Read(&c, 1), 1u);
  EXPECT_EQ(c, '!');
}

TEST(FileTest, OverlongAndTruncatingPathsAreRefused) {
  TempDir dir;
  // 250 characters fit the usual limit of 255 for one name, and the names are joined until the
  // path has at least 2100.
  std::string name(250, 'n');
  std::string path = dir.path();
  while (path.size() < 2100) path += name + "/";
  TMUtil::File f;
  EXPECT_FALSE(f.Open(path + "file", false, false));
  EXPECT_FALSE(TMUtil::TouchFile(path + "file"));
  // A zero byte would cut the path short and name another file.
  std::string cut = dir.File("victim") + std::string(1, '\0') + ".tmp";
  // As a C string this path ends at victim, so an unchecked call would make that file.
  EXPECT_FALSE(f.Open(cut, false, false));
  EXPECT_FALSE(TMUtil::TouchFile(cut));
  EXPECT_FALSE(TMUtil::GetFileAttributesUtf8(dir.File("victim")));
}

TEST(FileTest, MoveNeverReplacesATarget) {
  TempDir dir;
  std::string a = dir.Write("a", "A"), b = dir.Write("b", "B");
  EXPECT_FALSE(TMUtil::MoveFileUtf8(a, b));
  EXPECT_EQ(TempDir::Read(a), "A");
  EXPECT_EQ(TempDir::Read(b), "B");
  EXPECT_TRUE(TMUtil::MoveFileUtf8(a, dir.File("c")));
  EXPECT_FALSE(TMUtil::GetFileAttributesUtf8(a));
  EXPECT_EQ(TempDir::Read(dir.File("c")), "A");
  EXPECT_FALSE(TMUtil::MoveFileUtf8(dir.File("missing"), dir.File("d")));
}

TEST(FileTest, CopyHonoursFailIfExists) {
  TempDir dir;
  std::string src = dir.Write("src", "new"), dst = dir.Write("dst", "old");
  EXPECT_FALSE(TMUtil::CopyFileUtf8(src, dst, /*failIfExists=*/true));
  EXPECT_EQ(TempDir::Read(dst), "old");
  EXPECT_TRUE(TMUtil::CopyFileUtf8(src, dst, false));
  EXPECT_EQ(TempDir::Read(dst), "new");
  EXPECT_TRUE(TMUtil::CopyFileUtf8(src, dir.File("fresh"), true));
  EXPECT_EQ(TempDir::Read(dir.File("fresh")), "new");
  EXPECT_FALSE(TMUtil::CopyFileUtf8(dir.File("missing"), dst, false));
  EXPECT_FALSE(TMUtil::CopyFileUtf8(dir.path(), dst, false));  // a folder is no file
  EXPECT_EQ(TempDir::Read(dst), "new");
  // Refused and finished copies alike leave no temporary file behind.
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"dst", "fresh", "src"}));
}

// Writes beyond a file-size limit fail (EFBIG) as on a full disk.
class FileSizeLimit {
 public:
  // SIGXFSZ would end the process by default, so it is ignored and the write fails with EFBIG
  // instead. Only the soft limit is lowered, because a process without special rights can raise it
  // again up to the hard one. The limit covers the whole process, so the object should live in a
  // small scope.
  explicit FileSizeLimit(rlim_t bytes) {
    old_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_);
  }

 private:
  rlimit saved_;
  sighandler_t old_;
};

TEST(FileTest, FailedCopyLeavesTheOldTargetAndNoDebris) {
  TempDir dir;
  // 1 MiB against the 64 KiB limit below cannot be copied whole.
  std::string src = dir.Write("src", std::string(1 << 20, 's'));
  std::string dst = dir.Write("dst", "old");
  {
    FileSizeLimit limit(64 * 1024);
    EXPECT_FALSE(TMUtil::CopyFileUtf8(src, dst, /*failIfExists=*/false));
    EXPECT_FALSE(TMUtil::CopyFileUtf8(src, dir.File("fresh"), /*failIfExists=*/true));
    TMUtil::File f;
    ASSERT_TRUE(f.Open(dir.File("log"), false, false));
    // A write that fits only in part must count as failed. The temporary string lives until the
    // call ends, so data() stays valid.
    EXPECT_FALSE(f.Write(TempDir::Read(src).data(), 1 << 20));
  }
  EXPECT_EQ(TempDir::Read(dst), "old");
  // log stays because Open made it; fresh must be gone.
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"dst", "log", "src"}));
}

TEST(FileTest, DeleteAndExistence) {
  TempDir dir;
  std::string file = dir.Write("f", "x");
  EXPECT_TRUE(TMUtil::GetFileAttributesUtf8(file));
  EXPECT_TRUE(TMUtil::GetFileAttributesUtf8(dir.path()));  // folders exist too
  EXPECT_FALSE(TMUtil::DeleteFileUtf8(dir.path()));
  EXPECT_TRUE(TMUtil::DeleteFileUtf8(file));
  EXPECT_FALSE(TMUtil::GetFileAttributesUtf8(file));
  EXPECT_FALSE(TMUtil::DeleteFileUtf8(file));
}

TEST(FileTest, TouchAndFileTime) {
  TempDir dir;
  // Starts at -1 so that the 0 checked below proves a failed call sets it.
  int64_t seconds = -1;
  // A missing file is not made by asking for its time.
  EXPECT_FALSE(TMUtil::GetFileTimeSeconds(dir.File("missing"), seconds));
  EXPECT_EQ(seconds, 0);
  EXPECT_FALSE(TMUtil::GetFileAttributesUtf8(dir.File("missing")));

  std::string path = dir.File("touched");
  ASSERT_TRUE(TMUtil::TouchFile(path));
  EXPECT_EQ(TempDir::Read(path), "");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  ASSERT_TRUE(TMUtil::GetFileTimeSeconds(path, seconds));
  EXPECT_NEAR(seconds, st.st_mtime, 1);

  // Touching keeps the content and moves the times to now.
  std::string old = dir.Write("old", "content");
  // Both times go back to 2001, so a later value proves the touch.
  struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, old.c_str(), past, 0), 0);
  ASSERT_TRUE(TMUtil::TouchFile(old));
  ASSERT_EQ(stat(old.c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, 1000000000);
  EXPECT_EQ(TempDir::Read(old), "content");
}

TEST(FileTest, SleepSecondsRunsOnTheInjectedClock) {
  lumo::test::FakeClock clock;
  TMUtil::SleepSeconds(5, clock);
  EXPECT_EQ(clock.Elapsed(), std::chrono::seconds(5));
}

}  // namespace

namespace {

// Masked to nine bits, a real mode is at most 0777, so 01000 can stand for a path that is missing.
// lstat reports a link itself, not its target.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
}

}  // namespace

// What is made for the user is the user's alone; what was there before keeps its mode, but a
// file of the user's that others could read is narrowed.
TEST(FileTest, TheUsersFilesAndFoldersAreMadeForTheUserAlone) {
  TempDir dir;
  const std::string shared = dir.File("shared");
  // mkdir's mode is narrowed by the umask, so chmod follows to get exactly 0755.
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ::chmod(shared.c_str(), 0755);
  // Only the missing levels are made, each 0700; the trailing slash adds no further level.
  ASSERT_TRUE(lumo::port::MakePrivateFolders(shared + "/a/b/"));
  EXPECT_EQ(ModeOf(shared), 0755u) << "a folder already there";
  EXPECT_EQ(ModeOf(shared + "/a"), 0700u);
  EXPECT_EQ(ModeOf(shared + "/a/b"), 0700u);
  EXPECT_TRUE(lumo::port::MakePrivateFolders(shared + "/a/b"));
  dir.Write("plain", "x");
  EXPECT_FALSE(lumo::port::MakePrivateFolders(dir.File("plain") + "/c")) << "below a file";

  struct Case {
    const char* name;
    int before;  // -1: none
    bool create;
    bool there;
    unsigned after;
  };
  // Narrowing takes rights away and adds none: 0644 becomes 0600, but 0400 stays 0400. With create
  // false a missing file stays missing, which ModeOf gives as 01000.
  const Case cases[] = {
      {"new", -1, true, true, 0600},         {"missing", -1, false, false, 01000},
      {"readable", 0644, false, true, 0600}, {"private", 0600, true, true, 0600},
      {"readonly", 0400, false, true, 0400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.name);
    if (c.before >= 0) {
      dir.Write(c.name, "kept");
      ::chmod(path.c_str(), static_cast<mode_t>(c.before));
    }
    EXPECT_EQ(lumo::port::KeepFileToOwner(path, c.create), c.there);
    EXPECT_EQ(ModeOf(path), c.after);
    if (c.before >= 0) {
      EXPECT_EQ(TempDir::Read(path), "kept");
    }
  }
  EXPECT_FALSE(lumo::port::KeepFileToOwner(shared, false)) << "a folder is no file";
  EXPECT_EQ(ModeOf(shared), 0755u);

  // Files the program opens for writing are made the same way.
  TMUtil::File file;
  ASSERT_TRUE(file.Open(dir.File("written"), false, false));
  EXPECT_EQ(ModeOf(dir.File("written")), 0600u);
}
