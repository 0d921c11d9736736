// The store held by another program of the same user while the reader works: a note made then
// is never said to be added while it is not stored, it is written once the other program lets
// go, and a sync that cannot write does not say that the library is up to date.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "e2e/E2eWorld.h"
#include "e2e/Scenarios.h"

namespace lumo::e2e {
namespace {

// Runs the reader against a library store that a second SQLite connection, opened by the test, has
// locked. Script and test keep step through log lines: the script logs that the hold may begin and
// sleeps five seconds, PageLogged sees the line, and ExclusiveHolder takes the lock. The script
// then makes its mark under the hold and logs the next step. The first two tests release the store
// before waiting for the program to end, the third after it has ended, and each then counts the
// rows left in the file.
constexpr const char kWindowTitle[] = "LumoStudy";

// Another program's connection holding the whole file: neither reads nor writes get through.
class ExclusiveHolder {
 public:
  explicit ExclusiveHolder(const std::string& path) {
    // Without SQLITE_OPEN_CREATE a wrong path is an error instead of a new, empty database that
    // nobody else uses. The early return leaves held_ false, which the tests assert on.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return;
    // The program may be in a short transaction of its own just then.
    sqlite3_busy_timeout(db_, 20000);
    // EXCLUSIVE takes the lock at once, while a plain BEGIN would lock nothing until the first
    // access. If the program keeps the file busy for the whole 20 s, the statement fails and held_
    // stays false.
    held_ = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // Frees the store when a failed ASSERT leaves the test early, before its own call of Release.
  ~ExclusiveHolder() { Release(); }
  bool held() const { return held_; }
  // May run twice, once from the test and again from the destructor: the first call clears both
  // fields, so the second does nothing. The transaction wrote nothing, so the COMMIT just gives up
  // the lock.
  void Release() {
    if (held_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    held_ = false;
    // Depends on the handle and not on held_, because SQLite usually hands back a handle that
    // needs closing even when the open failed.
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

// Waits until the page has logged the line, or the program has ended.
bool PageLogged(Device& device, Process& program, const char* line, int seconds) {
  // True means the line was found or the program has ended, so that a failed script does not use
  // up the whole timeout. Callers that need the program alive check Running() afterwards. The
  // search covers all of the device's log text, so each step needs a line that has not been logged
  // there before.
  return WaitFor(
      [&] { return device.Logs().find(line) != std::string::npos || !program.Running(); },
      Seconds(seconds));
}

// The first note is stored before the hold and the second made under it, so the list must stay at
// one entry until the release. The script calls heard() itself besides observing the status line:
// an observer's callback runs only after the current script turn, and a text replaced within that
// turn would be missed.
TEST(StoreLock, ANoteMadeWhileAnotherProgramHoldsTheStoreIsKeptAndStoredOnceItLetsGo) {
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  // Every text the status line shows, in order, so that a passing "Note added." is seen too.
  Process program = world.StartScenario(device, Fill(std::string(kPrelude) + R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
await waitFor(() => document.body.getAttribute('data-synced'), 120000, 'the first sync');
await openBook('@EPUB@');
await selectWord('squashfs');
type('#note-text', 'Written before the hold');
click('#add-note');
await waitFor(() => $('#annotations').children.length === 1, 10000, 'the note before the hold');
await selectWord('debootstrap');
const said = [];
const heard = () => { const now = text('#status'); if (said[said.length - 1] !== now) said.push(now); };
new MutationObserver(heard).observe($('#status'), {childList: true, characterData: true, subtree: true});
Lumo.log('scenario: hold the store');
await sleep(5000);
type('#note-text', 'Written while the store was held');
click('#add-note');
heard();
expect($('#annotations').children.length === 1, 'a note is listed that is not stored: ' + text('#annotations'));
await sleep(1000);  // on the screen by then
Lumo.log('scenario: the note waits');
await sleep(3000);
const before = document.body.getAttribute('data-synced');
click('#sync-now');
await waitFor(() => document.body.getAttribute('data-synced') !== before && !$('#sync-now').disabled, 120000,
              'the sync under the hold');
heard();
const underHold = text('#status');
Lumo.log('scenario: let the store go');
await waitFor(() => said.some((s) => /stored now/.test(s)), 60000, 'the word that the note is stored');
await waitFor(() => /Written while the store was held/.test(text('#annotations')) && $('#annotations').children.length === 2,
              10000, 'the note in the list');
return {said: said, underHold: underHold};
)JS",
                                                     {{"EMAIL", world.service().demoEmail()},
                                                      {"PASSWORD", world.service().demoPassword()},
                                                      {"EPUB", kDemoEpub}}));
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(PageLogged(device, program, "scenario: hold the store", 240))
      << "waited for the page to be ready to make the note";
  // Asked for after the sign-in, because the path comes back empty when there is no store, as it
  // does after a sign-out.
  const std::string store = StoreFile(device);
  ASSERT_NE(store, "");
  ExclusiveHolder holder(store);
  ASSERT_TRUE(holder.held()) << "could not hold " << store;
  // For a person to see what the page says while the note waits.
  if (PageLogged(device, program, "scenario: the note waits", 120))
    world.Screenshot("store-held-note");
  ASSERT_TRUE(PageLogged(device, program, "scenario: let the store go", 240))
      << "waited for the page to make the note and sync";
  // Must come before the wait for the end: the script finishes only after the page has said that
  // the note is stored, which cannot happen under the hold.
  holder.Release();
  std::optional<int> code = program.Wait(Seconds(200));
  // StartScenario returns a running process, which lets the test act in the middle of the script;
  // the verdict therefore has to be read from the output afterwards.
  ScenarioResult result = ParseScenarioOutput(program.Output(), code);
  ASSERT_TRUE(result.passed) << result.text << "\n" << result.output << device.Logs();
  // The observer was set up after the first note, so that note's own success message does not
  // count against this check.
  EXPECT_EQ(result.text.find("Note added."), std::string::npos) << result.text;
  EXPECT_NE(
      result.text.find(
          "The note is not stored yet: the library\u2019s store is in use by another program. "
          "It is kept and stored as soon as that program lets go of the store."),
      std::string::npos)
      << result.text;
  // Matching the key as well ties the words to the status read right after the sync, not to some
  // other text collected in said.
  EXPECT_NE(
      result.text.find(
          "\"underHold\":\"Synchronising: The library\u2019s store is in use by another program. "
          "Your changes are kept on this computer and go with the next sync. [CL1028]\""),
      std::string::npos)
      << result.text;
  EXPECT_EQ(result.text.find("up to date"), std::string::npos) << result.text;
  EXPECT_NE(result.text.find("The note is stored now."), std::string::npos) << result.text;
  // Both notes made around the hold are in the file, each once.
  EXPECT_EQ(LiveRows(store, "AnnotationV1", "note = 'Written while the store was held'"), 1);
  EXPECT_EQ(LiveRows(store, "AnnotationV1", "note = 'Written before the hold'"), 1);
  // Counts without a condition: together with the two counts by text, it shows that the retry left
  // no third row.
  EXPECT_EQ(LiveRows(store, "AnnotationV1"), 2);

  // A new process has none of the earlier page's memory, so the two notes it lists do not come
  // from the waiting copy.
  ScenarioResult restarted = world.RunScenario(device, Fill(std::string(kPrelude) + R"JS(
await ready();
await openBook('@EPUB@');
await waitFor(() => $('#annotations').children.length === 2, 30000, 'both notes after the restart');
return text('#annotations');
)JS",
                                                            {{"EPUB", kDemoEpub}}));
  EXPECT_TRUE(restarted.passed) << restarted.text << "\n" << restarted.output << device.Logs();
}

// A bookmark still waiting for the store when the reader goes back to the library: the page asks
// first, and closing anyway says that the bookmark is lost rather than letting it go unsaid.
TEST(StoreLock, ClosingTheBookWhileABookmarkWaitsAsksFirstAndThenSaysItIsLost) {
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  // From the bookmark click to the last check the script never awaits, so each status is read
  // directly after its click, before a later retry could replace it. The first click on the way
  // back must leave the book open, the second must close it.
  Process program = world.StartScenario(device, Fill(std::string(kPrelude) + R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
await waitFor(() => document.body.getAttribute('data-synced'), 120000, 'the first sync');
await openBook('@EPUB@');
Lumo.log('scenario: hold the store');
await sleep(5000);
click('#add-bookmark');
const said = [text('#status')];
click('#back-to-library');
said.push(text('#status'));
expect(!$('#reading-view').hidden, 'the book closed without asking');
click('#back-to-library');
said.push(text('#status'));
expect($('#reading-view').hidden, 'the book stayed open');
Lumo.log('scenario: let the store go');
return said;
)JS",
                                                     {{"EMAIL", world.service().demoEmail()},
                                                      {"PASSWORD", world.service().demoPassword()},
                                                      {"EPUB", kDemoEpub}}));
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(PageLogged(device, program, "scenario: hold the store", 240))
      << "waited for the page to be ready to make the bookmark";
  const std::string store = StoreFile(device);
  ASSERT_NE(store, "");
  ExclusiveHolder holder(store);
  ASSERT_TRUE(holder.held()) << "could not hold " << store;
  ASSERT_TRUE(PageLogged(device, program, "scenario: let the store go", 120))
      << "waited for the page to close the book";
  holder.Release();
  std::optional<int> code = program.Wait(Seconds(120));
  ScenarioResult result = ParseScenarioOutput(program.Output(), code);
  ASSERT_TRUE(result.passed) << result.text << "\n" << result.output << device.Logs();
  EXPECT_EQ(result.text.find("Bookmark added."), std::string::npos) << result.text;
  EXPECT_NE(
      result.text.find(
          "The bookmark is not stored yet: the library\u2019s store is in use by another program."),
      std::string::npos)
      << result.text;
  EXPECT_NE(
      result.text.find(
          "A mark of this book is not stored yet: the library\u2019s store is in use by another "
          "program. Stay in the book until it is stored, or go back to the library again to close "
          "the book without it."),
      std::string::npos)
      << result.text;
  // The match stops at the colon, leaving the reason that follows it open.
  EXPECT_NE(result.text.find("The bookmark could not be stored and is lost: "), std::string::npos)
      << result.text;
  // The program has ended by now, so a late write after the release would already show here.
  EXPECT_EQ(LiveRows(store, "BookMarkV1"), 0);
}

// The program's window closed while a bookmark waits for the store: the page tries once more,
// keeps the window open and says so; a second close ends the program.
TEST(StoreLock, ClosingTheProgramWhileABookmarkWaitsKeepsTheWindowOpenOnceAndSaysSo) {
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  // After the kept-open line the script sleeps 240 s, far longer than the 60 s allowed for the
  // second close, so an end within that time is not the script running out. No scenario result is
  // parsed, since the close cuts the script off.
  Process program = world.StartScenario(device, Fill(std::string(kPrelude) + R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
await waitFor(() => document.body.getAttribute('data-synced'), 120000, 'the first sync');
await openBook('@EPUB@');
Lumo.log('scenario: hold the store');
await sleep(5000);
click('#add-bookmark');
expect(/not stored yet/.test(text('#status')), 'the bookmark does not wait');
Lumo.log('scenario: close the program');
await waitFor(() => /close the program again/.test(text('#status')), 60000, 'the word that the bookmark waits');
Lumo.log('scenario: kept open: ' + text('#status'));
await sleep(240000);
return 'not closed';
)JS",
                                                     {{"EMAIL", world.service().demoEmail()},
                                                      {"PASSWORD", world.service().demoPassword()},
                                                      {"EPUB", kDemoEpub}}));
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(PageLogged(device, program, "scenario: hold the store", 240))
      << "waited for the page to be ready to make the bookmark";
  const std::string store = StoreFile(device);
  ASSERT_NE(store, "");
  ExclusiveHolder holder(store);
  ASSERT_TRUE(holder.held()) << "could not hold " << store;
  ASSERT_TRUE(PageLogged(device, program, "scenario: close the program", 120))
      << "waited for the page to make the bookmark";
  // PageLogged also returns true for a program that has ended, so this makes sure there is still a
  // window to close.
  ASSERT_TRUE(program.Running()) << program.Output() << device.Logs();
  std::string title;
  // On success title names the window found, which the second close uses; on failure it goes into
  // the message as what was shown.
  ASSERT_TRUE(world.CloseWindowTitled(kWindowTitle, &title))
      << "no shown window titled " << kWindowTitle << "; shown: " << title;
  EXPECT_TRUE(PageLogged(device, program, "scenario: kept open: ", 60))
      << "waited for the page to answer the close";
  ASSERT_TRUE(program.Running()) << "the program closed with the bookmark waiting\n"
                                 << program.Output() << device.Logs();
  const std::string logs = device.Logs();
  EXPECT_NE(logs.find("Main frame: the page keeps the window open"), std::string::npos) << logs;
  EXPECT_NE(
      logs.find(
          "scenario: kept open: A mark of this book is not stored yet: the library\u2019s store is in use "
          "by another program. Stay in the program until it is stored, or close the program again to "
          "close it without the mark."),
      std::string::npos)
      << logs;
  world.Screenshot("store-held-program-close");

  // The store is still held here, so the bookmark cannot have been stored between the two closes.
  ASSERT_TRUE(world.CloseWindowTitled(title))
      << "the window " << title << " is gone before the second close";
  EXPECT_TRUE(program.Wait(Seconds(60)).has_value()) << "the second close did not end the program\n"
                                                     << device.Logs();
  // Released only after the program's end, so it gets no chance to store the bookmark, and before
  // the count, which has to read the locked file.
  holder.Release();
  EXPECT_EQ(LiveRows(store, "BookMarkV1"), 0);
}

}  // namespace
}  // namespace lumo::e2e
