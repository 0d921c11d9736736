// The page's Reader object driving a real reader over a generated book, on the real script engine.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Speech.h"
#include "port/SpeechEngine.h"
#include "reader/Collections.h"
#include "reader/DocumentManager.h"
#include "reader/Reader.h"
#include "reader/tests/ReaderViewSupport.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSBridgeHost.h"
#include "scriptbridge/JSConversions.h"
#include "scriptbridge/JSPageCalls.h"
#include "scriptbridge/JSReader.h"
#include "scriptbridge/JSServiceObjects.h"
#include "scriptbridge/JSThreads.h"
#include "scriptbridge/ReaderProvider.h"
#include "store/Librarian.h"
#include "store/SQLiteDatabase.h"
#include "store/tests/StoreTestSupport.h"

namespace {

// Contexts of one group can exchange values. The reload test creates its second context here while
// the first is still alive.
JSContextGroupRef Group() {
  static JSContextGroupRef group = JSContextGroupCreate();
  return group;
}

// Tells the bridge which context is the current page. A test stands in for a page reload by
// pointing context at another one.
class PageHost : public JSBridgeHost {
 public:
  JSGlobalContextRef GetMainFrameGlobalContext() override { return context; }
  JSGlobalContextRef context = nullptr;
};

// Holds one page context, the host that names it and the reader under test. A test calls Open
// before it uses the page's reader variable; other_ stays null except in the reload test.
class JSReaderTest : public reader_test::ReaderViewFixture {
 protected:
  void SetUp() override {
    ReaderViewFixture::SetUp();
    ctx_ = JSGlobalContextCreateInGroup(Group(), nullptr);
    host_.context = ctx_;
    // The host, the provider factory and the listener all have to be in place before Open, because
    // the reader is announced to the page while it is being opened.
    JSSetBridgeHost(&host_);
    JSInstallReaderProviderFactory();
    // The page's own way in: a listener under the reader's name receives the object.
    Eval("var events = []; var reader = null;"
         "function announce(name, r) { reader = r; events.push('announce:' + name); }");
    RegisterJSFunction(Eval("announce"), ctx_, "r1");
  }
  void TearDown() override {
    // The reader goes first, while the contexts are alive, because its end detaches the page
    // objects that belong to it. The listeners are cleared before the context they were registered
    // in is released.
    reader_.reset();
    TMRVU_DocumentManager::CloseAll();
    ClearJSEventListeners(ctx_);
    JSSetBridgeHost(nullptr);
    for (JSGlobalContextRef c : {ctx_, other_}) {
      // other_ is null unless the test simulated a reload.
      if (!c) continue;
      JSGarbageCollect(c);
      JSGlobalContextRelease(c);
    }
    ReaderViewFixture::TearDown();
  }
  // Runs in the test's own page unless another context is given. A thrown error fails the test, so
  // the scripts below also prove that the calls in them do not throw.
  JSValueRef Eval(const std::string& script, JSGlobalContextRef in = nullptr) {
    JSGlobalContextRef c = in ? in : ctx_;
    JSStringRef source = JSStringCreateWithUTF8CString(script.c_str());
    JSValueRef exception = nullptr;
    JSValueRef value = JSEvaluateScript(c, source, nullptr, nullptr, 1, &exception);
    JSStringRelease(source);
    EXPECT_EQ(exception, nullptr) << script << ": "
                                  << (exception ? JSValueToStdString(c, exception) : "");
    return value;
  }
  std::string Text(const std::string& script, JSGlobalContextRef in = nullptr) {
    return JSValueToStdString(in ? in : ctx_, Eval(script, in));
  }
  void Open(const std::string& ean) {
    reader_ = Window(ean, "r1");
    // A failed ASSERT leaves this helper but not the calling test, which then goes on with the
    // reader it has.
    ASSERT_EQ(reader_->OpenForBookWindow().GetCode(), 1000);
  }

  PageHost host_;
  JSGlobalContextRef ctx_ = nullptr;
  JSGlobalContextRef other_ = nullptr;
  std::unique_ptr<TMRVU_Reader> reader_;
};

// The script variables are globals of one page, and later steps use toc, screen, added and mark
// from earlier ones, so the steps depend on their order.
TEST_F(JSReaderTest, PageDrivesTheBook) {
  Eval("function onOpen(result, r) { events.push('open:' + result + ':' + (r === reader)); }");
  Open(reader_test::kViewPdfEan);
  // The open is announced before the page had a chance to register for it.
  EXPECT_EQ(
      Text("events.join(',') + '|' + reader.id + '|' + Object.prototype.toString.call(reader)"),
      "announce:r1|r1|[object Reader]");
  // Page indexes count from 0, so a book of 12 pages opens at index 0, and navigateToPage(3) shows
  // its fourth page.
  EXPECT_EQ(Text("[reader.pageCount, reader.pageIndex, reader.reflowable, reader.EVENTS.CLICK,"
                 " reader.ANNOTATION_ACTION.DELETE, reader.READING_STATE.PAUSED].join(',')"),
            "12,0,false,onClick,3,3");

  // Navigation and the TOC.
  EXPECT_EQ(Text("var toc = reader.getToc(); toc.length > 0 && typeof toc[0].title"), "string");
  Eval("reader.navigateToPage(3)");
  EXPECT_EQ(Text("reader.pageIndex"), "3");
  // The argument is a distance from the current page, not a page number: 3 + 1 gives 4.
  Eval("reader.advancePage(1)");
  EXPECT_EQ(Text("reader.pageIndex"), "4");
  Eval("reader.navigateToLocation(toc[0].location)");
  EXPECT_EQ(Text("reader.pageIndex"),
            Text("String(Math.floor(toc[0].location ? reader.pageIndex : -1))"));
  Eval("reader.navigateToPage(2)");
  EXPECT_EQ(Text("var here = reader.currentLocation; Object.prototype.toString.call(here)"),
            "[object PagePosition]");

  // Highlights and bounding boxes over the current screen.
  EXPECT_EQ(
      Text(
          "var screen = reader.getCurrentScreenLocations();"
          "Object.prototype.toString.call(screen.startLocation) + typeof reader.getStringForLocation(screen.startLocation)"),
      "[object PagePosition]string");
  // Calls that report just an outcome answer null for success and an object with a code for
  // failure. String() makes the null comparable as text.
  EXPECT_EQ(Text("String(reader.addHighlight(screen.startLocation, screen.endLocation))"), "null");
  EXPECT_EQ(Text("reader.getBoundingBoxes(screen.startLocation, screen.endLocation).length > 0"),
            "true");
  EXPECT_EQ(Text("String(reader.clearHighlights())"), "null");

  // Annotations: add through the page, list, update, remove.
  EXPECT_EQ(
      Text("var added = reader.addAnnotation({startLocation: screen.startLocation,"
           " endLocation: screen.endLocation, note: 'first', color: '#ff0000', tags: ['a', 'b']});"
           "added.note + '|' + added.tags.join('+')"),
      "first|a+b");
  EXPECT_EQ(
      Text(
          "var listed = reader.getAnnotations(); listed.length + ':' + listed[0].note + ':' + listed[0].id.length"),
      "1:first:" + Text("String(added.id.length)"));
  // A note alone counts for nothing: the update is refused.
  EXPECT_EQ(Text("reader.updateAnnotation({id: added.id, note: 'lost'}).code"), "CL1009");
  // An update needs the whole annotation: the same note change that was refused without locations
  // is accepted with them.
  EXPECT_EQ(Text("String(reader.updateAnnotation({id: added.id, note: 'second', tags: added.tags,"
                 " startLocation: added.startLocation, endLocation: added.endLocation}))"),
            "null");
  EXPECT_EQ(Text("reader.getAnnotations()[0].note"), "second");
  EXPECT_EQ(Text("String(reader.removeAnnotation(added.id))"), "null");
  // Removing the same id a second time is an error, not a silent success.
  EXPECT_EQ(Text("reader.getAnnotations().length + ':' + reader.removeAnnotation(added.id).code"),
            "0:CL1009");

  // Bookmarks on the current screen.
  EXPECT_EQ(
      Text(
          "var mark = reader.addBookmarkOnCurrentScreen('here'); Object.prototype.toString.call(mark)"),
      "[object Bookmark]");
  EXPECT_EQ(
      Text("reader.getBookmarks().length + ':' + reader.getBookmarksOnCurrentScreen().length"),
      "1:1");
  // The text joins two answers: null from the successful removal and 0 for the bookmarks left.
  EXPECT_EQ(Text("String(reader.removeBookmark(mark.id)) + reader.getBookmarks().length"), "null0");

  // Find forward and backward.
  Eval("reader.navigateToPage(0); reader.find.string = 'page';");
  EXPECT_EQ(Text("var hit = reader.find.findForward(); Object.prototype.toString.call(hit)"),
            "[object DocumentSection]");
  EXPECT_EQ(Text("var next = reader.find.findForward(); next !== null"), "true");
  // Two forward finds have passed the first match, so there is one to go back to.
  EXPECT_EQ(Text("reader.find.findBackward() !== null"), "true");
  Eval("reader.find.string = 'zzqqxx-not-there'");
  // Finding nothing is an ordinary result and gives null instead of an error object.
  EXPECT_EQ(Text("String(reader.find.findForward())"), "null");
}

// A match comes with its text and its boxes on the screen; the same text or option written again
// goes on from the match, a new one starts again; the find-all switches answer as the page expects.
TEST_F(JSReaderTest, FindAnswersWithTheMatchAndGoesOnFromIt) {
  Open(reader_test::kViewPdfEan);
  Eval(
      "reader.navigateToPage(0); var find = reader.find; find.string = 'page'; find.startOnCurrentPage = false;"
      "var where = function (h) { return reader.getStringForLocation(h.startLocation); };"
      "var first = find.findForward();");
  // The search ignores case, so the matched text may be capitalised in the book and is lowered
  // before it is compared.
  EXPECT_EQ(Text("first.text.toLowerCase()"), "page");
  EXPECT_EQ(Text("var b = first.boundingBoxes; Array.isArray(b) && b.length > 0 && b[0].width > 0"),
            "true");
  // Written again unchanged: the next find goes on after the first match.
  EXPECT_EQ(Text("find.string = 'page'; find.caseSensitive = false; find.wholeWord = false;"
                 "find.startOnCurrentPage = false; var second = find.findForward();"
                 "second !== null && where(second) !== where(first)"),
            "true");
  // A changed text starts from the book's beginning again.
  EXPECT_EQ(
      Text("find.string = 'Page'; var again = find.findForward(); where(again) === where(first)"),
      "true");
  // A selection over several matches gives its whole text, not the selection report's first bytes.
  EXPECT_EQ(
      Text("var last = first; for (var i = 0, h; i < 6 && (h = find.findForward()); i++) last = h;"
           "reader.setSelection(first.startLocation, last.endLocation);"
           "var picked = reader.getSelectionLocations(); picked.text.length > 40 &&"
           " /^page/i.test(picked.text) && /page$/i.test(picked.text)"),
      "true");
  // Leaving the mode answers null, while entering it answers a boolean. Called on a foreign
  // object, each gives a harmless answer of its own kind and does not throw.
  EXPECT_EQ(Text("String(find.exitFindAllMode())"), "null");
  EXPECT_EQ(Text("typeof find.enterFindAllMode()"), "boolean");
  EXPECT_EQ(Text("String(find.enterFindAllMode.call({}))"), "false");
  EXPECT_EQ(Text("String(find.exitFindAllMode.call({}))"), "null");
}

TEST_F(JSReaderTest, ReadingAloudCallsReachTheReadersVoice) {
  lumo::port::SpeechEngine::Configure(lumo::port::SpeechEngine::Output::kRetrieval);
  // The check comes before Open, so where speech cannot start the test ends without having created
  // a reader.
  if (!TMRVP_IsSpeechAvailable()) GTEST_SKIP() << "espeak-ng cannot start here";
  Open(reader_test::kViewPdfEan);
  // The reader's own voice, nothing spoken yet: not reading (3 would be paused).
  EXPECT_EQ(Text("reader.speakingState"), "2");
  // Every one of these answers null, even with nothing selected or with unusable arguments such as
  // {} and 'many', and none of them leaves the reader speaking.
  for (const char* call :
       {"reader.startSpeakingCurrentPage()", "reader.startSpeakingSelection()",
        "reader.startSpeakingFromLocation({})", "reader.skipSpeakingForward('many')",
        "reader.skipSpeakingBackward()", "reader.pauseSpeaking()", "reader.continueSpeaking()",
        "reader.stopSpeaking()"})
    EXPECT_EQ(Text(std::string("String(") + call + ")"), "null") << call;
  EXPECT_FALSE(reader_->IsSpeaking());
  reader_->Close();
  reader_.reset();
  // The page object outlives the reader and then answers 0, which differs from the 2 of a reader
  // that is silent.
  EXPECT_EQ(Text("reader.speakingState"), "0");
}

TEST_F(JSReaderTest, FindColoursAreSharedAndReadBackInHex) {
  Open(reader_test::kViewPdfEan);
  EXPECT_EQ(Text("reader.find.findColor"), "0x99ff8000");
  EXPECT_EQ(Text("reader.find.findAllColor"), "0x99ffff00");
  // Written in capitals and read back in lower case: the text is parsed to a number and formatted
  // anew, not stored as it came.
  Eval("reader.find.findColor = '0xAA00FF00'");
  EXPECT_EQ(Text("reader.find.findColor"), "0xaa00ff00");
  EXPECT_EQ(TMRVU_GetFindColor(), 0xAA00FF00u);
  Eval("reader.find.findColor = ''");  // refused: the colour stays
  EXPECT_EQ(Text("reader.find.findColor"), "0xaa00ff00");
  // The colour is shared beyond this reader and would outlast the test, so the starting value that
  // the first check expects is put back.
  TMRVU_SetFindColor(0x99ff8000u);
}

// Keeps the started workers so that a test can join them. They must be joined before the vector is
// cleared, since destroying a joinable std::thread ends the program.
std::vector<std::thread> g_workers;
bool StartJoinable(std::function<void()> body) {
  g_workers.emplace_back(std::move(body));
  // True reports that the worker has started; false would make BeginThread fail and free its data.
  return true;
}

TEST_F(JSReaderTest, PrintHandsTheJobWithItsPageRangeAndReportsEachPage) {
  Open(reader_test::kViewPdfEan);
  JSSetThreadStarter(StartJoinable);
  // A progress record with no converter reaches the page as null, and onPrinted would then throw
  // on p.status.
  JSInstallPageObjectConverters();
  std::string seen;
  // The installed function captures seen by reference, so it has to be removed before seen goes
  // out of scope.
  JSSetPrintDocumentPages(
      [&seen](const TMRVWKG_PrintData& job, const std::function<void(int32_t)>& pagePrinted) {
        seen = job.ean + "|" + job.printerName + "|" + job.pageRangeText + "|" +
               std::to_string(job.pages.size());
        // Reports all pages but the last. With three pages i is 0 and 1, which the page sees as 1
        // and 2 of 3; the closing 3 of 3 comes after the job has returned success.
        for (int32_t i = 0; i + 1 < static_cast<int32_t>(job.pages.size()); ++i) pagePrinted(i);
        return ReturnCode(kReturnCode_OK);
      });
  Eval(
      "var printed = [];"
      "function onPrinted(rc, p) { printed.push((rc === null ? 1000 : rc.legacyErrorCode) + ':' + p.status + ','"
      " + p.partial + ',' + p.total); }");
  // The null means that the job was started. The printing itself happens on the worker.
  EXPECT_EQ(Text("String(reader.print(onPrinted, [2, 3, 4], 'pp. 3-5', 'Desk Printer'))"), "null");
  // After the join the job is complete: seen can be read without a race and the worker's calls are
  // in the queue.
  for (std::thread& t : g_workers) t.join();
  g_workers.clear();
  // Progress calls are keyed: the page gets them as the UI thread drains them, in order.
  for (size_t guard = 0; JSPendingCallCount() > 0 && guard < 100; ++guard) DrainPendingJSCall();
  EXPECT_EQ(seen, std::string(reader_test::kViewPdfEan) + "|Desk Printer|pp. 3-5|3");
  // Each entry is code:status,partial,total. The success code arrives as null and is written as
  // 1000 by onPrinted; the status is 2 while pages are reported and 5 at the end.
  EXPECT_EQ(Text("printed.join(' ')"), "1000:2,1,3 1000:2,2,3 1000:5,3,3");

  // Both hooks are process-wide, so they are reset for the tests that follow.
  JSSetPrintDocumentPages({});
  JSSetThreadStarter(nullptr);
}

// Printing the screen on show hands the job the screen's range and how the window lays it out,
// so that the printed screen breaks where the window's does, and the authors whose notes it shows.
TEST_F(JSReaderTest, PrintingTheScreenOnShowHandsItsRangeLayoutAndNoteAuthors) {
  Open(reader_test::kViewEpubEan);
  // The font size and the page are changed first, so that the values handed to the job are those
  // of this window and not simply defaults.
  reader_->SetFontSize(17);
  reader_->AdvancePage(1);
  JSSetThreadStarter(StartJoinable);
  JSInstallPageObjectConverters();
  struct Seen {
    std::string screenStart, screenEnd;
    double screenWidth = -1, screenHeight = -1, screenFontSize = -1;
    int32_t screenMargin = -1;
    std::vector<std::string> noteAuthors;
  };
  // Stays empty until the job runs, so a print that did not happen is told apart from one with
  // empty values.
  std::optional<Seen> seen;
  // The job is passed by reference for the length of the call, so the fields to be checked are
  // copied out.
  JSSetPrintDocumentPages([&](const TMRVWKG_PrintData& job, const std::function<void(int32_t)>&) {
    seen = Seen{job.screenStart,    job.screenEnd,    job.screenWidth, job.screenHeight,
                job.screenFontSize, job.screenMargin, job.noteAuthors};
    return ReturnCode(kReturnCode_OK);
  });
  // The empty author is a real entry of the filter and must reach the job along with the named
  // one.
  Eval("reader.annotationAuthorFilter = ['', 'ann@example.com'];");
  // The last argument asks for the screen on show instead of the named pages laid out for paper.
  EXPECT_EQ(Text("String(reader.print(function() {}, [0], 'page 1', 'Desk Printer', '', true))"),
            "null");
  for (std::thread& t : g_workers) t.join();
  g_workers.clear();
  // One drain may not empty the queue. The limit of 100 rounds turns a call that stays queued into
  // a failed check instead of an endless loop.
  for (size_t guard = 0; JSPendingCallCount() > 0 && guard < 100; ++guard) DrainPendingJSCall();
  ASSERT_TRUE(seen);
  dp::ref<dpdoc::Location> start, end;
  reader_->GetCurrentScreenLocations(start, end);
  ASSERT_TRUE(start && end);
  {
    // The locations are read under the reader kit's lock. The block releases it before the reader
    // is called again below.
    TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
    EXPECT_EQ(seen->screenStart, start->getBookmark().str());
    EXPECT_EQ(seen->screenEnd, end->getBookmark().str());
  }
  double width = 0, height = 0;
  reader_->GetViewSize(width, height);
  // Makes sure that the equalities below do not hold merely because both sides are 0.
  EXPECT_GT(width, 0);
  EXPECT_EQ(seen->screenWidth, width);
  EXPECT_EQ(seen->screenHeight, height);
  EXPECT_EQ(seen->screenFontSize, 17);
  EXPECT_EQ(seen->screenMargin, reader_->GetPageMargin());
  EXPECT_EQ(seen->noteAuthors, (std::vector<std::string>{"", "ann@example.com"}));

  // Pages the user names are laid out for the paper: no screen goes with them.
  EXPECT_EQ(Text("String(reader.print(function() {}, [0], 'page 1', 'Desk Printer', '', false))"),
            "null");
  for (std::thread& t : g_workers) t.join();
  g_workers.clear();
  for (size_t guard = 0; JSPendingCallCount() > 0 && guard < 100; ++guard) DrainPendingJSCall();
  // The second job has overwritten seen. The empty text and the 0 come from the job itself, as the
  // defaults of Seen are -1.
  EXPECT_TRUE(seen->screenStart.empty());
  EXPECT_EQ(seen->screenWidth, 0);
  JSSetPrintDocumentPages({});
  JSSetThreadStarter(nullptr);
}

// Another program holding the store file: a note and a bookmark are refused at once (never
// listed as if stored), kept, and made once the other program lets go; the store file then holds
// them. A mark still waiting when its book closes is given up and said to be lost.
TEST_F(JSReaderTest, MarksMadeWhileAnotherProgramHoldsTheStoreAreKeptAndStoredOnceItLetsGo) {
  Open(reader_test::kViewPdfEan);
  // ask returns "stored|lost|waiting": "note,bookmark||0" means that two marks were stored, none
  // was lost and none waits.
  Eval(
      "var screen = reader.getCurrentScreenLocations();"
      "var note = function (text) { return reader.addAnnotation({startLocation: screen.startLocation,"
      " endLocation: screen.endLocation, note: text, author: 'me'}); };"
      "var ask = function (last) { var a = reader.storeWaitingMarks(last);"
      " return a.stored.join(',') + '|' + a.lost.join(',') + '|' + a.waiting; };");
  auto stored = [&](const std::string& sql) {
    // A fresh connection for each query sees what is committed in the file, not what the reader
    // holds in memory.
    store_test::RawDb look(path_);
    return look.value(sql);
  };
  {
    store_test::RawDb other(path_);
    // An exclusive transaction on a second connection keeps the bridge's own connection from
    // writing until the COMMIT at the end of the block.
    ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Text("String(note('held'))"), "null");
    // Refused at once: not after waiting out the store's patience at every step of the note.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    // The low byte of an SQLite extended code is the primary code, and 5 is SQLITE_BUSY.
    EXPECT_EQ(
        Text(
            "reader.lastStoreError.legacyErrorCode + ' ' + (reader.lastStoreError.extendedCode & 255)"),
        "1028 5");
    EXPECT_EQ(Text("String(reader.addBookmarkOnCurrentScreen('held mark'))"), "null");
    EXPECT_EQ(Text("reader.getAnnotations().length + ' ' + reader.getBookmarks().length"), "0 0");
    // Asked twice, because a retry that fails must neither drop a waiting mark nor add it again.
    EXPECT_EQ(Text("ask()"), "||2");
    EXPECT_EQ(Text("ask()"), "||2");
    ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
  }
  EXPECT_EQ(Text("ask()"), "note,bookmark||0");
  EXPECT_EQ(Text("reader.getAnnotations().length + ' ' + reader.getBookmarks().length"), "1 1");
  EXPECT_EQ(stored("SELECT COUNT(*) FROM AnnotationV1 WHERE note = 'held' AND ean = '" +
                   std::string(reader_test::kViewPdfEan) + "' AND COALESCE(tm_deleted, 0) = 0"),
            "1");
  EXPECT_EQ(
      stored(
          "SELECT COUNT(*) FROM BookMarkV1 WHERE name = 'held mark' AND COALESCE(tm_deleted, 0) = 0"),
      "1");
  // A stored mark is reported once; afterwards there is nothing left to tell.
  EXPECT_EQ(Text("ask()"), "||0");

  {
    store_test::RawDb other(path_);
    ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    EXPECT_EQ(Text("String(note('given up'))"), "null");
    // With true the waiting mark gets its last chance, and since the store is still held it moves
    // to the lost list and no longer waits.
    EXPECT_EQ(Text("ask(true)"), "|note|0");
    ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
  }
  // The hold is over, yet the mark that was given up must not come back, in the answer or in the
  // file.
  EXPECT_EQ(Text("ask()"), "||0");
  EXPECT_EQ(stored("SELECT COUNT(*) FROM AnnotationV1 WHERE note = 'given up'"), "0");
  // The next note the store takes clears the reason.
  EXPECT_EQ(Text("note('after').note"), "after");
  EXPECT_EQ(Text("String(reader.lastStoreError)"), "null");
  reader_->Close();
  reader_.reset();
}

// The place read to while another program holds the store: a write that meets the hold fails
// and keeps the place, which the next write after the hold stores.
TEST_F(JSReaderTest, ThePlaceReadToWhileAnotherProgramHoldsTheStoreIsStoredOnceItLetsGo) {
  Open(reader_test::kViewPdfEan);
  Eval("reader.primary = true; reader.navigateToPage(0)");
  // Page 0 is saved and committed first, so the file holds a different place before the hold
  // begins. Saving hands over the positions and the commit writes them to the file.
  TMRVU_DocumentManager::SaveAllReadingPositions();
  CommitAll();
  Eval("reader.navigateToPage(2)");
  const std::string place = Text("reader.getStringForLocation(reader.currentLocation)");
  // An empty place would make the query below look for the wrong row.
  ASSERT_NE(place, "");
  const std::string query = "SELECT COUNT(*) FROM ReadPositionV1 WHERE ean = '" +
                            std::string(reader_test::kViewPdfEan) + "' AND offsetRmsdk = '" +
                            place + "'";
  {
    store_test::RawDb other(path_);
    ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    TMRVU_DocumentManager::SaveAllReadingPositions();
    // The lock lasts until the end of the block, so it is free again when CommitAll runs below.
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
    EXPECT_TRUE(TMInternal::IsStoreInUse(lock->commitAll(true)));
    ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
  }
  // The end of the hold alone writes nothing; it takes another commit.
  EXPECT_EQ(store_test::RawDb(path_).value(query), "0");
  // No position is saved again before this commit, so the row found afterwards comes from the one
  // kept by the failed write.
  CommitAll();
  EXPECT_EQ(store_test::RawDb(path_).value(query), "1");
  reader_->Close();
  reader_.reset();
}

// A note the store refuses (a full disk, say) is not added, and the page can ask why; the next
// one that is stored clears the reason.
TEST_F(JSReaderTest, ANoteTheStoreRefusesTellsThePageWhy) {
  reader_test::FlakyNoteStore store;
  // The store is a local object behind a process-wide pointer. At the end the reader is closed
  // first and the pointer cleared after it, before the object is destroyed.
  TMRVU_SetNoteStore(&store);
  Open(reader_test::kViewPdfEan);
  Eval("var screen = reader.getCurrentScreenLocations();"
       "var add = function () { return reader.addAnnotation({startLocation: screen.startLocation,"
       " endLocation: screen.endLocation, note: 'n'}); };");
  EXPECT_EQ(Text("String(reader.lastStoreError)"), "null");
  store.failWrites = true;
  // A refused note answers null, so the reason has to be asked for separately through
  // lastStoreError.
  EXPECT_EQ(Text("String(add())"), "null");
  EXPECT_EQ(Text("reader.lastStoreError.code"), "CL1008");
  store.failWrites = false;
  EXPECT_EQ(Text("add().note"), "n");
  EXPECT_EQ(Text("String(reader.lastStoreError)"), "null");
  reader_->Close();
  reader_.reset();
  TMRVU_SetNoteStore(nullptr);
}

TEST_F(JSReaderTest, FailureAnswers) {
  Open(reader_test::kViewPdfEan);
  struct Case {
    const char* call;
    const char* answer;
  };
  // Bad arguments and foreign objects must give a code, null or an unchanged property. A thrown
  // error would fail the case inside Eval. The last entry assigns text to chapterIndex and reads
  // its type in one expression: it stays a number.
  const Case cases[] = {
      {"reader.setCustomCursor().code", "CL1007"},
      {"reader.print(function() {}, [1], '', '').code", "CL1007"},
      {"reader.enterAnnotationResizeMode('x').code", "CL1009"},
      {"reader.exitAnnotationResizeMode(true).code", "CL1009"},
      {"reader.darkenAnnotation().code", "CL1007"},
      {"reader.refresh.call({}).code", "CL1007"},
      {"String(reader.getBoundingBoxes({}, {}))", "null"},
      {"reader.setSelection({}, {}).code", "CL1007"},
      {"String(reader.addAnnotation({id: 'x'}))", "null"},
      {"String(reader.getLocationForString(''))", "null"},
      {"String(reader.skipSpeakingForward('many'))", "null"},
      {"(reader.chapterIndex = 'x', typeof reader.chapterIndex)", "number"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.call), c.answer) << c.call;

  // The reader goes: every handler answers its failure, and find is detached, not dangling.
  Eval("var find = reader.find");
  reader_->Close();
  reader_.reset();
  // The page still holds both objects. Without the reader, numbers read -1, flags false and
  // objects null, while refresh answers a code. Assigning find.string is accepted without an error
  // and has no effect.
  const Case after[] = {
      {"reader.pageIndex", "-1"},
      {"reader.pageCount", "-1"},
      {"reader.fontSize", "-1"},
      {"reader.primary", "false"},
      {"String(reader.annotationAuthorFilter)", "null"},
      {"reader.refresh().code", "CL1007"},
      {"String(reader.getAnnotations())", "null"},
      {"String(find.findForward())", "null"},
      {"String(find.findBackward())", "null"},
      {"(find.string = 'x', String(find.string))", "null"},
  };
  for (const Case& c : after) EXPECT_EQ(Text(c.call), c.answer) << c.call;
}

TEST_F(JSReaderTest, EventsAndListeners) {
  Open(reader_test::kViewPdfEan);
  // The cast relies on the provider factory installed in SetUp. The test calls the provider
  // directly, in place of events from a real window.
  auto* provider = static_cast<ReaderProvider*>(reader_->GetReaderProvider());
  ASSERT_NE(provider, nullptr);
  Eval(
      "var clicks = [];"
      "reader.registerEventListener(reader.EVENTS.CLICK, function(r, info) { clicks.push('old'); });"
      "reader.registerEventListener(reader.EVENTS.CLICK, function(r, info) { clicks.push('new:' + info.x); });"
      "reader.registerEventListener(reader.EVENTS.RCLICK, function(r, info) { clicks.push('right:' + info.y); });");
  provider->OnClick(10, 20, true);
  provider->OnClick(30, 40, false);
  // A second listener for the same event replaces the first, so 'old' is missing. The last
  // argument of OnClick picks the event: true goes to CLICK and shows x = 10, false goes to RCLICK
  // and shows y = 40.
  EXPECT_EQ(Text("clicks.join(',')"), "new:10,right:40");

  // The listener reads the global answer when it is called, so one registration serves all the
  // cases below.
  Eval(
      "var answer; reader.registerEventListener(reader.EVENTS.INTERNAL_NAVIGATION, function() { return answer; })");
  // The reference keeps the location alive while its bare pointer is passed in the loop.
  dp::ref<dpdoc::Location> here = reader_->GetCurrentLocation();
  struct Nav {
    const char* answer;
    bool follows;
  };
  // Navigation is stopped by false or the text 'false'; no answer and other text let it go on.
  for (const Nav& n :
       {Nav{"'false'", false}, Nav{"false", false}, Nav{"undefined", true}, Nav{"'no'", true}}) {
    Eval(std::string("answer = ") + n.answer);
    EXPECT_EQ(provider->OnInternalNavigation(here.get()), n.follows) << n.answer;
  }
  // Without a listener the answer is empty rather than the style sheet that was passed in.
  EXPECT_EQ(provider->OnDocumentCss("body{}"), "");
  Eval(
      "reader.registerEventListener(reader.EVENTS.DOCUMENT_CSS, function(r, css) { return css + 'p{}'; })");
  EXPECT_EQ(provider->OnDocumentCss("body{}"), "body{}p{}");

  Eval("var opened = []; reader.registerEventListener(reader.EVENTS.BOOK_OPEN, function(rc, r) {"
       " opened.push(rc === null ? 'ok' : rc.code); })");
  provider->OnBookOpen(ReturnCode(kReturnCode_OK));
  provider->OnBookOpen(ReturnCode(kReturnCode_GenericErrorException, TM_RC_HERE));
  // Success reaches the listener as null and a failure as an object with a code.
  EXPECT_EQ(Text("opened.join(',')"), "ok,CL1009");
  // A null listener unregisters.
  Eval("reader.registerEventListener(reader.EVENTS.BOOK_OPEN, null)");
  provider->OnBookOpen(ReturnCode(kReturnCode_OK));
  // The count stays at 2 from the calls before the listener was removed.
  EXPECT_EQ(Text("opened.length"), "2");
}

TEST_F(JSReaderTest, EventsFollowAReloadedPage) {
  Open(reader_test::kViewPdfEan);
  auto* provider = static_cast<ReaderProvider*>(reader_->GetReaderProvider());
  // The page reloads: a new context, with its own listener, registered on its own reader object.
  other_ = JSGlobalContextCreateInGroup(Group(), nullptr);
  // The host is switched before ReaderObject is called, so that the object is made for the new
  // page.
  host_.context = other_;
  JSObjectRef fresh = provider->ReaderObject();
  ASSERT_NE(fresh, nullptr);
  JSStringRef name = JSStringCreateWithUTF8CString("reader");
  // The new page gets the object as its own global; the first context keeps its older reader
  // variable.
  JSObjectSetProperty(other_, JSContextGetGlobalObject(other_), name, fresh,
                      kJSPropertyAttributeNone, nullptr);
  JSStringRelease(name);
  Eval(
      "var sizes = []; reader.registerEventListener(reader.EVENTS.NATURAL_SIZE_CHANGE,"
      " function(r, e) { sizes.push(e.naturalWidth + 'x' + e.naturalHeight + ':' + r.pageIndex); })",
      other_);
  provider->OnNaturalSizeChange(600, 800);
  // The event reached the listener of the new page, and the 0 is read from the live reader through
  // the new object.
  EXPECT_EQ(Text("sizes.join(',')", other_), "600x800:0");
  // The old page's object is detached with the new one when the reader goes.
  reader_.reset();
  // The end of the reader has to detach the objects of both pages, as either could still be asked
  // for its properties.
  EXPECT_EQ(Text("reader.pageIndex", other_), "-1");
  EXPECT_EQ(Text("reader.pageIndex"), "-1");
}

TEST_F(JSReaderTest, NamelessReaderGetsNoProvider) {
  auto nameless = Window(reader_test::kViewPdfEan, "");
  // The page finds its reader by name, so one without a name gets no provider, and neither does a
  // null reader.
  EXPECT_EQ(ReaderProvider::Create(nameless.get()), nullptr);
  EXPECT_EQ(ReaderProvider::Create(nullptr), nullptr);
  // The variable still has the null from SetUp, so nothing was announced to the page.
  EXPECT_EQ(Text("String(reader)"), "null");
}

}  // namespace
