// Two devices of one account through the embedded service: marks made on one appear on the
// other at the same place, an edit there comes back, a service restart loses nothing, the place
// read to on one is where the other opens the book, and a sign-out sends what is unsent before
// it deletes the device's data; a device whose store is gone gets all of its own work back, also
// in several parts; what is changed while a sync's later parts come stays changed.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <regex>

#include "e2e/E2eWorld.h"
#include "e2e/Scenarios.h"

namespace lumo::e2e {
namespace {

// Marks of the open book, as the reading page lists them.
constexpr const char kMarks[] = R"JS(
// Where each mark is and what its note says: what must be the same on every device.
const marks = () => JSON.stringify({
  notes: Array.from($('#annotations').children)
             .map((li) => li.getAttribute('data-location') + ' ' + li.getAttribute('data-note')).sort(),
  bookmarks: Array.from($('#bookmarks').children).map((li) => li.getAttribute('data-location')).sort()});
const addNote = async (word, note, count) => {
  await selectWord(word);
  type('#note-text', note);
  click('#add-note');
  await waitFor(() => $('#annotations').children.length === count, 10000, 'the note "' + note + '"');
};
)JS";

std::string Script(const char* body) { return std::string(kPrelude) + kMarks + body; }

std::vector<std::pair<std::string, std::string>> Values(World& world) {
  return {{"EMAIL", world.service().demoEmail()},
          {"PASSWORD", world.service().demoPassword()},
          {"EPUB", kDemoEpub}};
}

// Two devices of one account: the second is another user of the machine.
class Sync : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(world.error(), "");
    a_ = &world.device(0);
    std::string why;
    second_ = world.secondDevice(&why);
    if (!second_) GTEST_SKIP() << why;
  }
  World world;
  Device* a_ = nullptr;
  Device* second_ = nullptr;
};

TEST_F(Sync, MarksReachTheSecondDeviceAndAnEditComesBackAcrossAServiceRestart) {
  Device& a = *a_;
  Device& b = *second_;

  // Device A: a highlight, a note and a bookmark, then a sync.
  ScenarioResult made = world.RunScenario(a, Fill(Script(R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
await openBook('@EPUB@');
await selectWord('debootstrap');
click('#highlight');
await waitFor(() => $('#annotations').children.length === 1, 10000, 'the highlight');
await addNote('squashfs', 'Read this twice', 2);
click('#add-bookmark');
await waitFor(() => $('#bookmarks').children.length === 1, 10000, 'the bookmark');
const made = marks();
await toLibrary();
await syncNow();
return made;
)JS"),
                                                  Values(world)));
  ASSERT_TRUE(made.passed) << made.text << "\n" << made.output << a.Logs();

  // The service goes down and comes back on the same data; nothing it had committed is lost.
  world.service().Kill();
  ASSERT_TRUE(world.service().Start()) << world.service().error();

  // Device B signs in, sees the same marks, and adds a note of its own.
  ScenarioResult seen = world.RunScenario(b, Fill(Script(R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
await waitFor(() => document.body.getAttribute('data-synced'), 120000, 'the first sync');
await openBook('@EPUB@');
await waitFor(() => $('#annotations').children.length === 2 && $('#bookmarks').children.length === 1,
              30000, 'the marks of device A');
const seen = marks();
await addNote('persistence', 'Added on the second device', 3);
await toLibrary();
await syncNow();
return seen;
)JS"),
                                                  Values(world)));
  ASSERT_TRUE(seen.passed) << seen.text << "\n" << seen.output << b.Logs();
  EXPECT_EQ(seen.text, made.text) << "the marks differ between the devices";

  // Device A gets the edit with its next sync.
  ScenarioResult back = world.RunScenario(a, Fill(Script(R"JS(
await ready();
await syncNow();
await openBook('@EPUB@');
await waitFor(() => $('#annotations').children.length === 3, 30000, 'the note of device B');
expect(/Added on the second device/.test(text('#annotations')), 'the note text: ' + text('#annotations'));
return marks();
)JS"),
                                                  Values(world)));
  EXPECT_TRUE(back.passed) << back.text << "\n" << back.output << a.Logs();
}

// The place a person read to on one device is where the book opens on the other.
TEST_F(Sync, ThePlaceReadToOnOneDeviceIsWhereTheOtherOpensTheBook) {
  Device& a = *a_;
  Device& b = *second_;
  ScenarioResult read = world.RunScenario(a, Fill(Script(R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
await openBook('@EPUB@');
const seen = [position()];
for (let i = 0; i < 4; ++i) {
  key('PageDown');
  await waitFor(() => seen.indexOf(position()) < 0, 10000, 'the next screen after ' + seen);
  seen.push(position());
}
await toLibrary();
await syncNow();
return seen[seen.length - 1];
)JS"),
                                                  Values(world)));
  ASSERT_TRUE(read.passed) << read.text << "\n" << read.output << a.Logs();
  ASSERT_NE(read.text, "");

  ScenarioResult opened = world.RunScenario(b, Fill(Script(R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
await waitFor(() => document.body.getAttribute('data-synced'), 120000, 'the first sync');
await openBook('@EPUB@');
await waitFor(() => position(), 10000, 'the place on show');
return position();
)JS"),
                                                    Values(world)));
  ASSERT_TRUE(opened.passed) << opened.text << "\n" << opened.output << b.Logs();
  EXPECT_EQ(opened.text, read.text) << "the second device opened the book elsewhere";
}

TEST_F(Sync, SignOutSendsWhatIsUnsentAndThenDeletesTheDevicesData) {
  Device& a = *a_;
  Device& b = *second_;
  // The sign-out closes the program (after its confirmation), so the scenario may not answer.
  Process out = world.StartScenario(a, Fill(Script(R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
await openBook('@EPUB@');
await addNote('debootstrap', 'Written just before signing out', 1);
await toLibrary();
click('#sign-out');
await waitFor(() => document.body.getAttribute('data-signed-in') === 'false', 120000, 'the sign-out');
return text('#status');
)JS"),
                                            Values(world)));
  std::optional<int> code = out.Wait(Seconds(240));
  ASSERT_TRUE(code.has_value()) << "the program did not end after the sign-out\n" << out.Output();
  // A scenario that stopped before the sign-out says so; one that got there ends with the program.
  ASSERT_EQ(out.Output().find("SCENARIO FAIL"), std::string::npos) << out.Output() << a.Logs();
  EXPECT_EQ(*code, 0) << out.Output();
  // The account's folder of device A is gone: nothing of the account is left on it.
  for (auto& entry : std::filesystem::recursive_directory_iterator(a.folder() + "data")) {
    EXPECT_NE(entry.path().filename(), "Cirrolink.db")
        << entry.path() << " is left after the sign-out";
  }

  ScenarioResult seen = world.RunScenario(b, Fill(Script(R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
await waitFor(() => document.body.getAttribute('data-synced'), 120000, 'the first sync');
await openBook('@EPUB@');
await waitFor(() => /Written just before signing out/.test(text('#annotations')), 30000,
              'the note sent at the sign-out');
return marks();
)JS"),
                                                  Values(world)));
  EXPECT_TRUE(seen.passed) << seen.text << "\n" << seen.output << b.Logs();
}

// A reader's work on one device: a highlight, a note, a bookmark, a place, and a book archived
// and unarchived again; sent with a sync.
constexpr const char kWork[] = R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
await waitFor(() => item('@PDF@'), 120000, 'the demo PDF');
await openBook('@EPUB@');
await selectWord('debootstrap');
click('#highlight');
await waitFor(() => $('#annotations').children.length === 1, 10000, 'the highlight');
await addNote('squashfs', 'Kept by the service', 2);
click('#add-bookmark');
await waitFor(() => $('#bookmarks').children.length === 1, 10000, 'the bookmark');
const seen = [position()];
for (let i = 0; i < 3; ++i) {
  key('PageDown');
  await waitFor(() => seen.indexOf(position()) < 0, 10000, 'the next screen after ' + seen);
  seen.push(position());
}
const made = marks();
await toLibrary();
click(item('@PDF@').querySelector('button[aria-label^="Archive"]'));
await waitFor(() => /archived/.test(stateOf('@PDF@')), 10000, 'the archived book');
click(Array.from(item('@PDF@').querySelectorAll('button')).find((b) => b.textContent === 'Unarchive'));
await waitFor(() => !/archived/.test(stateOf('@PDF@')), 10000, 'the unarchived book');
await syncNow();
)JS";

// The same account signed in again on a store that starts from nothing.
constexpr const char kBack[] = R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
await waitFor(() => document.body.getAttribute('data-synced'), 120000, 'the first sync');
await waitFor(() => item('@PDF@') && !/archived/.test(stateOf('@PDF@')), 30000,
              'the unarchived book; the library: ' + text('#library'));
await openBook('@EPUB@');
await waitFor(() => $('#annotations').children.length === 2 && $('#bookmarks').children.length === 1,
              30000, 'the marks made before: ' + marks());
await waitFor(() => position(), 10000, 'the place on show');
return JSON.stringify({marks: marks(), place: position()});
)JS";

std::vector<std::pair<std::string, std::string>> WorkValues(World& world) {
  auto values = Values(world);
  values.emplace_back("PDF", kDemoPdf);
  return values;
}

// What the device's store holds after it signed in again: every kind of the reader's work.
void ExpectTheWorkIsStored(const Device& device) {
  const std::string store = StoreFile(device);
  ASSERT_NE(store, "") << "no store after signing in again";
  EXPECT_EQ(LiveRows(store, "AnnotationV1"), 2) << store;
  EXPECT_EQ(LiveRows(store, "BookMarkV1"), 1) << store;
  EXPECT_GE(LiveRows(store, "ReadPositionV1", "ean = '" + std::string(kDemoEpub) + "'"), 1)
      << store;
  EXPECT_EQ(
      LiveRows(store, "LibraryItemStateV2", "ean = '" + std::string(kDemoPdf) + "' AND status = 1"),
      1)
      << store;
}

// The reader's work made, sent and kept by the service: what the device shows.
ScenarioResult MakeWork(World& world, Device& device) {
  return world.RunScenario(device, Fill(Script(kWork) + R"JS(
return JSON.stringify({marks: made, place: seen[seen.length - 1]});
)JS",
                                        WorkValues(world)));
}

TEST(SignInAgain, AfterASignOutTheReadersWorkComesBack) {
  World world;
  ASSERT_EQ(world.error(), "");
  Device& a = world.device(0);
  ScenarioResult made = MakeWork(world, a);
  ASSERT_TRUE(made.passed) << made.text << "\n" << made.output << a.Logs();

  // The sign-out closes the program and removes this computer's copy.
  Process out = world.StartScenario(a, Fill(Script(R"JS(
await ready();
click('#sign-out');
await waitFor(() => document.body.getAttribute('data-signed-in') === 'false', 120000, 'the sign-out');
)JS"),
                                            WorkValues(world)));
  std::optional<int> code = out.Wait(Seconds(240));
  ASSERT_TRUE(code.has_value()) << "the program did not end after the sign-out\n" << out.Output();
  ASSERT_EQ(out.Output().find("SCENARIO FAIL"), std::string::npos) << out.Output() << a.Logs();
  ASSERT_EQ(StoreFile(a), "") << "the sign-out left the store";

  ScenarioResult back = world.RunScenario(a, Fill(Script(kBack), WorkValues(world)));
  ASSERT_TRUE(back.passed) << back.text << "\n" << back.output << a.Logs();
  EXPECT_EQ(back.text, made.text) << "the marks or the place differ from what was made";
  ExpectTheWorkIsStored(a);
}

TEST(SignInAgain, ADeviceWhoseDataFolderWasDeletedGetsItsOwnWorkBack) {
  World world;
  ASSERT_EQ(world.error(), "");
  Device& a = world.device(0);
  ScenarioResult made = MakeWork(world, a);
  ASSERT_TRUE(made.passed) << made.text << "\n" << made.output << a.Logs();

  std::filesystem::remove_all(a.folder() + "data");
  std::filesystem::create_directory(a.folder() + "data");

  ScenarioResult back = world.RunScenario(a, Fill(Script(kBack), WorkValues(world)));
  ASSERT_TRUE(back.passed) << back.text << "\n" << back.output << a.Logs();
  EXPECT_EQ(back.text, made.text) << "the marks or the place differ from what was made";
  ExpectTheWorkIsStored(a);
}

// A field of a record in the service's wire form: the bytes of a length-delimited one, or the
// value of a varint as its decimal text; "" when the record has no such field.
std::string WireField(const std::string& bytes, uint32_t number) {
  size_t at = 0;
  auto varint = [&](uint64_t& out) {
    out = 0;
    for (int shift = 0; at < bytes.size() && shift < 64; shift += 7) {
      const auto byte = static_cast<unsigned char>(bytes[at++]);
      out |= uint64_t{byte & 0x7fu} << shift;
      if (!(byte & 0x80u)) return true;
    }
    return false;
  };
  uint64_t tag = 0;
  while (at < bytes.size() && varint(tag)) {
    uint64_t value = 0;
    switch (tag & 7) {
      case 0:
        if (!varint(value)) return "";
        if ((tag >> 3) == number) return std::to_string(value);
        break;
      case 1: at += 8; break;
      case 5: at += 4; break;
      case 2:
        if (!varint(value) || value > bytes.size() - at) return "";
        if ((tag >> 3) == number) return bytes.substr(at, value);
        at += value;
        break;
      default: return "";
    }
  }
  return "";
}

// The status of a book's library record as the service's state file holds it ("" when there is
// none, or more than one).
std::string ServiceBookStatus(World& world, const std::string& ean) {
  sqlite3* db = nullptr;
  std::vector<std::string> found;
  if (sqlite3_open_v2((world.File("service") + "/cloudsim.db3").c_str(), &db, SQLITE_OPEN_READONLY,
                      nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT data FROM sync_records WHERE category = 9 AND deleted = 0",
                           -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        const std::string data(static_cast<const char*>(sqlite3_column_blob(statement, 0)),
                               static_cast<size_t>(sqlite3_column_bytes(statement, 0)));
        const std::string state = WireField(data, 1);  // LibraryV2.state
        if (WireField(state, 1) == ean)
          found.push_back(WireField(state, 4));  // its ean, its status
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return found.size() == 1 ? found.front() : "";
}

// Device A archives a book and closes before that is sent; device B then changes two other books.
// When A starts again its first sync sends the archiving and gets B's changes in parts (one book
// a part, each part held four seconds by the service); while the later parts are on their way
// the reader takes the book out of the archive again. That stays: on A, at the service and on B.
TEST(SyncInParts, ABookUnarchivedWhileTheLaterPartsComeStaysUnarchivedEverywhere) {
  World world({"--sync-page-size", "1", "--slow-sync", "4000"});
  ASSERT_EQ(world.error(), "");
  Device& a = world.device(0);
  std::string why;
  Device* second = world.secondDevice(&why);
  if (!second) GTEST_SKIP() << why;
  Device& b = *second;
  auto values = Values(world);
  values.emplace_back("PDF", kDemoPdf);
  values.emplace_back("SAMPLER", kDemoSampler);

  ScenarioResult archived = world.RunScenario(a, Fill(Script(R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
await waitFor(() => document.body.getAttribute('data-synced'), 120000, 'the first sync');
// Each finished download sends what is pending: the archiving waits until they are done.
await waitFor(() => ['@EPUB@', '@PDF@', '@SAMPLER@'].every(
                        (ean) => item(ean) && item(ean).querySelector('button[data-action="open"]')),
              120000, 'the downloads of the three books');
click(item('@PDF@').querySelector('button[aria-label^="Archive"]'));
await waitFor(() => /archived/.test(stateOf('@PDF@')), 10000, 'the archived book');
return stateOf('@PDF@');
)JS"),
                                                      values));
  ASSERT_TRUE(archived.passed) << archived.text << "\n" << archived.output << a.Logs();

  ScenarioResult changed = world.RunScenario(b, Fill(Script(R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
await waitFor(() => document.body.getAttribute('data-synced'), 120000, 'the first sync');
for (const ean of ['@EPUB@', '@SAMPLER@']) {
  await waitFor(() => item(ean), 120000, 'the book ' + ean);
  click(item(ean).querySelector('button[aria-label^="Archive"]'));
  await waitFor(() => /archived/.test(stateOf(ean)), 10000, 'the archived book ' + ean);
}
await syncNow();
return 'archived two';
)JS"),
                                                     values));
  ASSERT_TRUE(changed.passed) << changed.text << "\n" << changed.output << b.Logs();

  ScenarioResult kept = world.RunScenario(a, Fill(Script(R"JS(
await ready();
await waitFor(() => item('@PDF@'), 60000, 'the demo PDF');
expect(/archived/.test(stateOf('@PDF@')), 'the PDF as it was left: ' + stateOf('@PDF@'));
// The sync of the start is under way: its first part comes after four seconds, its last after twelve.
await new Promise((done) => setTimeout(done, 3000));
click(Array.from(item('@PDF@').querySelectorAll('button')).find((b) => b.textContent === 'Unarchive'));
await waitFor(() => !/archived/.test(stateOf('@PDF@')), 10000, 'the unarchived book');
// The first waits for the sync of the start, the second sends what is left.
await syncNow();
await syncNow();
expect(!/archived/.test(stateOf('@PDF@')), 'the book is archived again after the syncs: ' + stateOf('@PDF@'));
expect(/archived/.test(stateOf('@EPUB@')) && /archived/.test(stateOf('@SAMPLER@')),
       'the changes of the other device: ' + stateOf('@EPUB@') + ' / ' + stateOf('@SAMPLER@'));
return stateOf('@PDF@');
)JS"),
                                                  values));
  ASSERT_TRUE(kept.passed) << kept.text << "\n" << kept.output << a.Logs();
  EXPECT_EQ(LiveRows(StoreFile(a), "LibraryItemStateV2",
                     "ean = '" + std::string(kDemoPdf) + "' AND status = 1"),
            1);
  EXPECT_EQ(ServiceBookStatus(world, kDemoPdf), "1") << "the service's record of the PDF";
  EXPECT_EQ(ServiceBookStatus(world, kDemoEpub), "3") << "the service's record of the EPUB";

  ScenarioResult seen = world.RunScenario(b, Fill(Script(R"JS(
await ready();
await syncNow();
await waitFor(() => item('@PDF@'), 60000, 'the demo PDF');
expect(!/archived/.test(stateOf('@PDF@')), 'the PDF on the second device: ' + stateOf('@PDF@'));
return stateOf('@PDF@');
)JS"),
                                                  values));
  EXPECT_TRUE(seen.passed) << seen.text << "\n" << seen.output << b.Logs();
  EXPECT_EQ(LiveRows(StoreFile(b), "LibraryItemStateV2",
                     "ean = '" + std::string(kDemoPdf) + "' AND status = 1"),
            1);
}

// A device whose data folder was deleted gets its own work back also when the account's records
// take several parts to come.
TEST(SignInAgain, ADeviceWhoseDataFolderWasDeletedGetsItsOwnWorkBackInSeveralParts) {
  World world({"--sync-page-size", "1"});
  ASSERT_EQ(world.error(), "");
  Device& a = world.device(0);
  ScenarioResult made = MakeWork(world, a);
  ASSERT_TRUE(made.passed) << made.text << "\n" << made.output << a.Logs();

  std::filesystem::remove_all(a.folder() + "data");
  std::filesystem::create_directory(a.folder() + "data");

  ScenarioResult back = world.RunScenario(a, Fill(Script(kBack), WorkValues(world)));
  ASSERT_TRUE(back.passed) << back.text << "\n" << back.output << a.Logs();
  EXPECT_EQ(back.text, made.text) << "the marks or the place differ from what was made";
  ExpectTheWorkIsStored(a);
}

}  // namespace
}  // namespace lumo::e2e
