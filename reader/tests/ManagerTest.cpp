/*
 * Drives the document manager with fake readers over a generated PDF and EPUB. The tests check
 * which opens share a document, how long the marker file of an open book lasts, and what readers
 * are told or asked. The fixture stores both books and sets the path lookup and the note store.
 * Open then registers a reader with the manager, which calls back into that reader during loading
 * and after changes. The manager's functions are static and its state outlives a test, so teardown
 * closes everything and unsets what was installed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/AppDataLayout.h"
#include "platform/Platform.h"
#include "reader/DocumentManager.h"
#include "reader/ResourceUrls.h"
#include "reader/tests/ManagerTestSupport.h"
#include "reader/tests/ReaderTestSupport.h"

namespace fs = std::filesystem;
using reader_test::FakeReader;

namespace {

constexpr const char* kPdfEan = "9780000000000";
constexpr const char* kEpubEan = "9780000000001";

class ManagerTest : public reader_test::ReaderFixture {
 protected:
  void SetUp() override {
    reader_test::ReaderFixture::SetUp();
    // The two stored books carry the last ten digits of kPdfEan and kEpubEan.
    Store(*cloudops_test::Book("0000000000"));
    Store(*cloudops_test::Book("0000000001"));
    pdf_ = home_.Write("book.pdf", lumo::test::MakePdf(reader_test::PdfBook(6, {0, 3})));
    epub_ = home_.File("book.epub");
    ASSERT_TRUE(lumo::test::WriteEpub(epub_, reader_test::EpubBook(3, 300)));
    std::map<std::string, std::string> paths = {{kPdfEan, pdf_}, {kEpubEan, epub_}};
    // The map is captured by value because the local one ends with SetUp. The paths stay fixed, so
    // a test can replace a book by writing to the same file name.
    TMRVU_SetAssetPathLookup([paths](const std::string& ean) {
      auto it = paths.find(ean);
      return it == paths.end() ? std::string() : it->second;
    });
    // The manager's side gets the address of a fixture member, so TearDown must unset it before
    // the fixture is destroyed.
    TMRVU_SetNoteStore(&store_);
  }
  void TearDown() override {
    // Documents are closed first, while the note store and the lookup are still in place.
    TMRVU_DocumentManager::CloseAll();
    TMRVU_SetNoteStore(nullptr);
    TMRVU_SetAssetPathLookup(nullptr);
    // Uids cached for these two EANs would otherwise still be there for the next test.
    for (const char* ean : {kPdfEan, kEpubEan}) TMClient::Product::ForgetCachedUids(ean);
    reader_test::ReaderFixture::TearDown();
  }
  // Opens the key for the reader and checks the return code, where 1000 is success. The reader's
  // document field is filled after OpenShared returns, so callbacks during the load still see its
  // former value. The refusals tested here give null, so a test asserts the pointer before using
  // it.
  TMRVU_Document* Open(FakeReader& reader, const std::string& key, int32_t expect = 1000) {
    ReturnCode rc;
    TMRVU_Document* doc = TMRVU_DocumentManager::OpenShared("", key, &reader, rc);
    EXPECT_EQ(rc.GetCode(), expect);
    reader.document = doc;
    return doc;
  }
  std::string pdf_, epub_;
  reader_test::FlakyNoteStore store_;
};

TEST_F(ManagerTest, PdfIsSharedAndItsMarkerLivesWithTheEntry) {
  FakeReader a("a"), b("b");
  TMRVU_Document* first = Open(a, kPdfEan);
  ASSERT_TRUE(first);
  std::string marker = TMRVU_DocumentManager::MarkerPath(kPdfEan);
  EXPECT_EQ(lumo::test::TempDir::Read(marker), kPdfEan);
  // For a PDF, the second reader gets the very same document object.
  EXPECT_EQ(Open(b, kPdfEan), first);
  std::vector<TMRVU_ManagedReader*> readers;
  TMRVU_DocumentManager::GetReadersOfKey(readers, kPdfEan);
  EXPECT_EQ(readers.size(), 2u);
  EXPECT_EQ(TMRVU_DocumentManager::ReaderByName("b"), &b);
  EXPECT_EQ(TMRVU_DocumentManager::ReaderByName("c"), nullptr);
  // One reader remains, so the entry and the marker must outlast this close. The next close is the
  // last one and removes both.
  TMRVU_DocumentManager::CloseShared(kPdfEan, &a);
  EXPECT_TRUE(TMRVU_DocumentManager::FindDocument(kPdfEan));
  EXPECT_TRUE(fs::exists(marker));
  TMRVU_DocumentManager::CloseShared(kPdfEan, &b);
  EXPECT_FALSE(TMRVU_DocumentManager::FindDocument(kPdfEan));
  EXPECT_FALSE(fs::exists(marker));
  // Keys that are no EAN never become file names.
  EXPECT_EQ(TMRVU_DocumentManager::MarkerPath("../../x"), "");
  FakeReader c("c");
  EXPECT_FALSE(Open(c, "../../etc/passwd", 1007));
}

TEST_F(ManagerTest, EpubReadersGetTheirOwnDocumentsAndShareNotes) {
  FakeReader a("a"), b("b");
  TMRVU_Document* da = Open(a, kEpubEan);
  TMRVU_Document* db = Open(b, kEpubEan);
  ASSERT_TRUE(da && db);
  // For an EPUB, each reader has a document of its own, although both belong to one key.
  EXPECT_NE(da, db);
  auto start = da->GetLocationForPosition(0.2), end = da->GetLocationForPosition(0.3);
  TMRVU_AnnotationItem item;
  // The note is added through the first reader's document. The second reader hears of it too, and
  // its separate document counts it.
  ASSERT_TRUE(TMRVU_DocumentManager::_AddNoteToDocument(item, da, start.get(), end.get()));
  EXPECT_EQ(a.events, std::vector<std::string>{"note+" + item.GetUid()});
  EXPECT_EQ(b.events, std::vector<std::string>{"note+" + item.GetUid()});
  EXPECT_EQ(TMRVU_DocumentManager::GetAnnotationCount(db), 1);
  TMRVU_AnnotationItem out;
  // With one annotation, index 0 is the whole valid range: -1 and 1 both answer false.
  EXPECT_TRUE(TMRVU_DocumentManager::GetAnnotationAt(db, 0, out));
  EXPECT_FALSE(TMRVU_DocumentManager::GetAnnotationAt(db, -1, out));
  EXPECT_FALSE(TMRVU_DocumentManager::GetAnnotationAt(db, 1, out));
  TMRVU_AnnotationItem probe = out;
  EXPECT_TRUE(TMRVU_DocumentManager::HasMatchingAnnotation(kEpubEan, probe));
  TMRVU_DocumentManager::CloseShared(kEpubEan, &a);
  // The marker belongs to the key and not to a document, so it stays while the other reader has
  // the book open.
  EXPECT_TRUE(fs::exists(TMRVU_DocumentManager::MarkerPath(kEpubEan)));
  TMRVU_DocumentManager::CloseShared(kEpubEan, &b);
  EXPECT_FALSE(fs::exists(TMRVU_DocumentManager::MarkerPath(kEpubEan)));
}

// A synchronisation replaced the book: the reader that has it keeps its copy, the next open
// loads the new file, and the marker lasts until the last reader of either has closed.
TEST_F(ManagerTest, AReleasedDocumentStaysWithItsReadersAndTheNextOpenLoadsTheNewFile) {
  TMRVU_DocumentManager::ReleaseDocument(kPdfEan);  // not open: nothing
  FakeReader a("a"), b("b"), c("c");
  TMRVU_Document* old = Open(a, kPdfEan);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->GetPageCount(), 6);
  // Written under the same name, so the path lookup now leads to the nine-page book while the open
  // document still has six pages.
  home_.Write("book.pdf", lumo::test::MakePdf(reader_test::PdfBook(9, {0, 4})));
  TMRVU_DocumentManager::ReleaseDocument(kPdfEan);
  // The release takes the document out of reach of a lookup by key, but the marker stays because a
  // reader still has the old copy.
  EXPECT_FALSE(TMRVU_DocumentManager::FindDocument(kPdfEan));
  std::string marker = TMRVU_DocumentManager::MarkerPath(kPdfEan);
  EXPECT_TRUE(fs::exists(marker));

  TMRVU_Document* fresh = Open(b, kPdfEan);  // the marker is this manager's own: no refusal
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, old);
  EXPECT_EQ(fresh->GetPageCount(), 9);
  EXPECT_EQ(Open(c, kPdfEan), fresh);
  EXPECT_EQ(old->GetPageCount(), 6);
  // The old copy keeps its own notes; every reader of the key still hears of changes.
  auto start = old->GetLocationForPosition(0.2), end = old->GetLocationForPosition(0.3);
  TMRVU_AnnotationItem item;
  ASSERT_TRUE(TMRVU_DocumentManager::_AddNoteToDocument(item, old, start.get(), end.get()));
  EXPECT_EQ(TMRVU_DocumentManager::GetAnnotationCount(old), 1);
  // Unlike two EPUB documents opened side by side, a released document does not pass a new note on
  // to the current one.
  EXPECT_EQ(TMRVU_DocumentManager::GetAnnotationCount(fresh), 0);
  std::vector<TMRVU_ManagedReader*> readers;
  TMRVU_DocumentManager::GetReadersOfKey(readers, kPdfEan);
  // Reader a on the old document, b and c on the new one.
  EXPECT_EQ(readers.size(), 3u);

  TMRVU_DocumentManager::CloseShared(kPdfEan, &b);
  // The key now stands for two documents, so the manager must find this reader under the released
  // one and leave the new one open for c.
  TMRVU_DocumentManager::CloseShared(kPdfEan, &a);
  EXPECT_EQ(TMRVU_DocumentManager::FindDocument(kPdfEan)->document.get(), fresh);
  EXPECT_TRUE(fs::exists(marker));
  TMRVU_DocumentManager::CloseShared(kPdfEan, &c);
  EXPECT_FALSE(TMRVU_DocumentManager::FindDocument(kPdfEan));
  EXPECT_FALSE(fs::exists(marker));

  // Released with its only reader, the marker goes when that reader closes.
  FakeReader d("d");
  ASSERT_TRUE(Open(d, kEpubEan));
  TMRVU_DocumentManager::ReleaseDocument(kEpubEan);
  EXPECT_TRUE(fs::exists(TMRVU_DocumentManager::MarkerPath(kEpubEan)));
  TMRVU_DocumentManager::CloseShared(kEpubEan, &d);
  EXPECT_FALSE(fs::exists(TMRVU_DocumentManager::MarkerPath(kEpubEan)));
}

TEST_F(ManagerTest, MarkersOfThisRunRefuseOnceAndOldOnesDoNot) {
  std::string marker = TMRVU_DocumentManager::MarkerPath(kPdfEan);
  // A marker exists although this manager has no such book open, which is the state that makes an
  // open refuse.
  TMRVU_WriteStringToFile(marker, kPdfEan);
  FakeReader a("a");
  EXPECT_FALSE(Open(a, kPdfEan, 1020));
  // The refusal removes the marker, so the next open of the same book succeeds.
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(Open(a, kPdfEan));
  TMRVU_DocumentManager::CloseShared(kPdfEan, &a);
  // A marker written before this process started was left by a run that ended with the book
  // open: it does not block.
  TMRVU_WriteStringToFile(marker, kPdfEan);
  int64_t started = TMRVU_DocumentManager::ProcessStartSeconds();
  // The marker was written just now, so a start time moved 7200 seconds ahead makes it older than
  // the process.
  TMRVU_DocumentManager::SetProcessStartSeconds(started + 7200);  // as if started later
  EXPECT_TRUE(Open(a, kPdfEan));
  EXPECT_TRUE(fs::exists(marker));
  // The start time is shared by the whole process and must be put back for the tests that follow.
  TMRVU_DocumentManager::SetProcessStartSeconds(started);
}

TEST_F(ManagerTest, ASecondOpenDuringTheFirstLoadJoinsTheEntry) {
  FakeReader a("a"), b("b");
  bool once = false;
  ReturnCode second;
  std::thread other;
  a.onCss = [&] {
    // The style sheet can be asked for more than once. Assigning to a std::thread that is still
    // joinable ends the program, so the second open is started once.
    if (once) return;
    once = true;
    // The first load is under way and the manager is free: another reader opens the same book
    // (its load waits for the kit until the first one is done).
    other = std::thread(
        [&] { b.document = TMRVU_DocumentManager::OpenShared("", kEpubEan, &b, second); });
  };
  TMRVU_Document* da = Open(a, kEpubEan);
  // The other thread writes b.document and second, so they may be read only after the join.
  other.join();
  ASSERT_TRUE(da);
  EXPECT_EQ(second.GetCode(), 1000);  // not refused by the first open's marker
  ASSERT_TRUE(b.document);
  EXPECT_NE(b.document, da);
  std::vector<TMRVU_ManagedReader*> readers;
  TMRVU_DocumentManager::GetReadersOfKey(readers, kEpubEan);
  EXPECT_EQ(readers.size(), 2u);
  std::string marker = TMRVU_DocumentManager::MarkerPath(kEpubEan);
  EXPECT_TRUE(fs::exists(marker));
  TMRVU_DocumentManager::CloseShared(kEpubEan, &b);
  TMRVU_DocumentManager::CloseShared(kEpubEan, &a);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ManagerTest, PrimaryFlagAndReadingPositions) {
  FakeReader a("a"), b("b");
  Open(a, kPdfEan);
  Open(b, kPdfEan);
  TMRVU_DocumentManager::SetPrimary(true, kPdfEan, &a);
  // Making b primary takes the flag away from a, as both have the same key open.
  TMRVU_DocumentManager::SetPrimary(true, kPdfEan, &b);
  EXPECT_FALSE(a.primary);
  EXPECT_TRUE(b.primary);
  TMRVU_DocumentManager::SetPrimary(true, kPdfEan, &a);
  // Clearing the flag of a reader that is not primary leaves the primary one alone.
  TMRVU_DocumentManager::SetPrimary(false, kPdfEan, &b);
  EXPECT_TRUE(a.primary);
  EXPECT_FALSE(b.primary);
  TMRVU_DocumentManager::SaveAllReadingPositions();
  EXPECT_EQ(a.saves + b.saves, 2);
  // Both readers share this PDF document, so refreshing it reaches the two of them.
  TMRVU_DocumentManager::RefreshDocument(a.document);
  EXPECT_EQ(a.refreshes + b.refreshes, 2);
}

TEST_F(ManagerTest, StyleSheetsPerGuideTypeAskThePageOnceWithoutTheManagersLock) {
  FakeReader a("a");
  // Holds a font folder placeholder and a backslash. In the sheet handed out, the placeholder has
  // become the fonts folder and the backslash a slash.
  a.customCss["text"] = "p { src: url(__FONT_PATH__x.ttf); } a\\b";
  std::vector<TMRVU_ManagedReader*> seen;
  bool otherThreadGotIn = false;
  a.onCss = [&] {
    TMRVU_DocumentManager::GetReadersOfKey(seen, kEpubEan);
    // Another thread reaches the manager while the page answers.
    std::thread([&] {
      // The thread is joined inside the callback, so a manager that held its lock here would hang
      // the test instead of failing a check.
      otherThreadGotIn = TMRVU_DocumentManager::GetAnnotationCount(nullptr) == 0;
    }).join();
  };
  TMRVU_Document* doc = Open(a, kEpubEan);
  ASSERT_TRUE(doc);
  EXPECT_EQ(seen, std::vector<TMRVU_ManagedReader*>{&a});  // the opening reader, before the entry
  EXPECT_TRUE(otherThreadGotIn);
  ASSERT_EQ(a.cssAsks, std::vector<std::string>{"text"});  // the start of the text
  // Reads the user style sheet as the given chapter would. The chapter's address goes in as the
  // referrer, and the document picks the sheet by it.
  auto css = [&](const std::string& chapter) {
    dp::String referrer(doc->GetDocumentUrl().str() + "/OEBPS/" + chapter);
    dpio::Stream* s =
        doc->openResourceStreamFor(dp::String(TMRVU_Document::kUserStyleUrl), referrer, 0);
    dpio::CollectingClient c;
    c.readAll(s);
    s->release();
    return c.bytes();
  };
  std::string fonts = TMRVP_GetFontsFolder();
  EXPECT_EQ(css("ch1.xhtml"), "p { src: url(" + fonts + "x.ttf); } a/b");
  EXPECT_EQ(a.cssAsks.size(), 1u);  // cached
  // The fake has no sheet for the empty type and answers an empty string, for which the document
  // uses its built-in sheet.
  EXPECT_EQ(css("ch2.xhtml"), TMRVU_Document::kBuiltInUserCss);
  EXPECT_EQ(a.cssAsks, (std::vector<std::string>{"text", ""}));
  css("ch3.xhtml");
  EXPECT_EQ(a.cssAsks.size(), 2u);  // one sheet for every resource that is no guide reference
  // The reload drops the cached sheets. It asks for "text" again as the first open did, and
  // ch2.xhtml then asks for the empty type, which brings the count from 2 to 4.
  ASSERT_EQ(doc->Reload().GetCode(), 1000);
  css("ch2.xhtml");
  EXPECT_EQ(a.cssAsks.size(), 4u);  // asked again after a reload
}

TEST_F(ManagerTest, BookCssIsRewrittenOnlyWhenThePageAnswers) {
  FakeReader a("a");
  TMRVU_Document* doc = Open(a, kEpubEan);
  ASSERT_TRUE(doc);
  dp::String url(doc->GetDocumentUrl().str() + "/OEBPS/style.css");
  // Sends a small style sheet through the document's resource filter and returns the bytes that
  // come out.
  auto filter = [&] {
    dpio::Stream* in = dpio::Stream::createDataStream(dp::String("text/css"), "p{}", nullptr, 0);
    dpio::Stream* out = doc->filterResourceStream(url, in);
    dpio::CollectingClient c;
    c.readAll(out);
    out->release();
    return c.bytes();
  };
  // The fake's answer is still empty here, and an empty answer leaves the book's sheet as it was.
  EXPECT_EQ(filter(), "p{}");
  a.rewriteCss = "p{color:red}";
  EXPECT_EQ(filter(), "p{color:red}");
  EXPECT_EQ(a.bookCss.back(), "p{}");
}

TEST_F(ManagerTest, BookmarksNotifyOnlyWhenStored) {
  FakeReader a("a");
  TMRVU_Document* doc = Open(a, kPdfEan);
  ASSERT_TRUE(doc);
  auto at = doc->GetLocationForPosition(2.0);
  // The store now refuses before anything is written, so neither an event nor an entry in the
  // bookmark list may appear.
  store_.failWrites = true;
  TMRVU_BookmarkItem refused;
  EXPECT_EQ(doc->AddBookmarkAtLocation(at.get(), "mine", refused).GetCode(), 1007);
  EXPECT_TRUE(a.events.empty());
  std::vector<TMRVU_BookmarkItem> list;
  TMRVU_DocumentManager::GetBookmarks(doc, list);
  EXPECT_TRUE(list.empty());
  store_.failWrites = false;
  TMRVU_BookmarkItem added;
  ASSERT_EQ(doc->AddBookmarkAtLocation(at.get(), "mine", added).GetCode(), 1000);
  EXPECT_EQ(a.events, std::vector<std::string>{"mark+" + added.GetUid()});
  // The same place again answers the stored one.
  TMRVU_BookmarkItem again;
  ASSERT_EQ(doc->AddBookmarkAtLocation(at.get(), "other", again).GetCode(), 1000);
  EXPECT_EQ(again.GetUid(), added.GetUid());
  std::vector<TMRVU_BookmarkItem> inRange;
  // The bookmark at 2.0 lies between 1.5 and 2.5. The next range starts at 2.5, past the bookmark,
  // and so finds nothing.
  EXPECT_TRUE(doc->GetBookmarksInRange(doc->GetLocationForPosition(1.5).get(),
                                       doc->GetLocationForPosition(2.5).get(), inRange));
  EXPECT_FALSE(doc->GetBookmarksInRange(doc->GetLocationForPosition(2.5).get(), nullptr, inRange));
  EXPECT_TRUE(TMRVU_DocumentManager::RemoveBookmark(doc, added.GetUid()));
  EXPECT_EQ(a.events.back(), "mark-" + added.GetUid());
}

TEST_F(ManagerTest, SnapUrlsUseTheReaderAndRotateEightFiles) {
  // Notes the arguments of each request in one line and answers true without writing an image, so
  // the addresses below depend on that answer alone.
  struct Snapper : FakeReader {
    using FakeReader::FakeReader;
    bool RenderSnapshotImage(const std::string& location, int page, const std::string& offset,
                             const std::string& file, const TMRVU_SnapshotCrop* crop) override {
      calls.push_back(location + "|" + std::to_string(page) + "|" + offset + "|" +
                      TMRVP_GetFileName(file) + "|" + (crop ? "crop" : "whole"));
      return true;
    }
    std::vector<std::string> calls;
  } a("view1");
  Open(a, kPdfEan);
  // The host part of the address is a reader's name, and no open reader is called "nobody". The
  // next address names a reader but neither a page nor a location, and is refused as well.
  EXPECT_EQ(TMRVU_ResolveSnapUrl("snap://nobody?page=1"), "");
  EXPECT_EQ(TMRVU_ResolveSnapUrl("snap://view1"), "");
  // "xpage=7" must not be taken for "page", so page 2 is asked for. The crop lacks its bottom side
  // and is therefore dropped, which gives the whole page.
  for (int i = 0; i < 9; ++i)
    EXPECT_NE(TMRVU_ResolveSnapUrl("snap://view1?xpage=7&page=2&left=1&top=2&right=3"), "");
  ASSERT_EQ(a.calls.size(), 9u);
  EXPECT_EQ(a.calls[0].substr(0, 5), "|2||s");
  EXPECT_NE(a.calls[0].find("|whole"), std::string::npos);
  // Takes "snapshot" and the five characters after it, enough to tell the file of the first call
  // from that of the eighth.
  std::string first = a.calls[0].substr(a.calls[0].find("snapshot"), 13);
  EXPECT_NE(a.calls[8].find(first), std::string::npos);  // the ninth writes over the first
  EXPECT_EQ(a.calls[7].find(first), std::string::npos);
  TMRVU_ResolveSnapUrl("snap://view1?location=LK1%3AP0%3A0&left=1&top=2&right=3&bottom=4");
  // The location arrives with %3A decoded to a colon, and the missing page is passed as -1. The
  // first 13 characters are the 8 of "LK1:P0:0" and the 5 of "|-1||".
  EXPECT_EQ(a.calls.back().substr(0, 13), "LK1:P0:0|-1||");
  EXPECT_NE(a.calls.back().find("|crop"), std::string::npos);
}

}  // namespace
