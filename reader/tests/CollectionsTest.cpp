#include <gtest/gtest.h>

#include "reader/Collections.h"
#include "reader/DocExtras.h"
#include "reader/Document.h"
#include "reader/DocumentManager.h"
#include "reader/tests/ManagerTestSupport.h"
#include "reader/tests/ReaderTestSupport.h"

using reader_test::FakeReader;

namespace {

constexpr const char* kEan = "9780000000000";

class CollectionsTest : public reader_test::ReaderFixture {
 protected:
  void SetUp() override {
    reader_test::ReaderFixture::SetUp();
    Store(*cloudops_test::Book("0000000000"));
    lumo::test::PdfSpec spec = reader_test::PdfBook(6, {0, 3});
    spec.pages[5].lines.clear();
    for (int i = 0; i < 20; ++i)
      spec.pages[5].lines.push_back("A long line of the last page " + std::to_string(i));
    std::string path = home_.Write("c.pdf", lumo::test::MakePdf(spec));
    TMRVU_SetAssetPathLookup([path](const std::string&) { return path; });
    TMRVU_SetNoteStore(&store_);
    ReturnCode rc;
    doc_ = TMRVU_Document_CreateAndLoad(kEan, "", "", false, rc);
    ASSERT_TRUE(doc_);
  }
  void TearDown() override {
    doc_.reset();
    TMRVU_DocumentManager::CloseAll();
    TMRVU_SetNoteStore(nullptr);
    TMRVU_SetAssetPathLookup(nullptr);
    TMClient::Product::ForgetCachedUids(kEan);
    reader_test::ReaderFixture::TearDown();
  }
  dp::ref<dpdoc::Location> At(double p) { return doc_->GetLocationForPosition(p); }
  TMRVU_AnnotationItem Note(TMRVU_AnnotationCollection& list, double from, double to,
                            bool expect = true) {
    TMRVU_AnnotationItem item;
    EXPECT_EQ(list.Add(At(from).get(), doc_.get(), At(to).get(), item, kEan), expect);
    return item;
  }
  std::vector<double> Starts(TMRVU_AnnotationCollection& list) {
    std::vector<double> out;
    int i = 0;
    for (const TMRVU_AnnotationItem& item : list.GetAll()) {
      EXPECT_EQ(item.index, i++);
      out.push_back(item.start.position.p);
    }
    return out;
  }
  std::unique_ptr<TMRVU_Document> doc_;
  reader_test::FlakyNoteStore store_;
};

TEST_F(CollectionsTest, ReverseOrderAddsComeBackSortedAndSurviveARestart) {
  TMRVU_AnnotationCollection list;
  TMRVU_AnnotationItem c = Note(list, 3.0, 3.5);
  TMRVU_AnnotationItem b = Note(list, 2.0, 2.5);
  TMRVU_AnnotationItem a = Note(list, 1.0, 1.5);
  EXPECT_EQ(Starts(list), (std::vector<double>{1.0, 2.0, 3.0}));
  TMRVU_AnnotationItem twin = Note(list, 2.0, 2.2);
  EXPECT_EQ(list.GetAll()[1].GetUid(), twin.GetUid());  // the later of two at one place first
  EXPECT_EQ(b.pageName, "");
  EXPECT_EQ(b.chapterName, "Chapter 1");
  EXPECT_EQ(b.GetStartAbsOffset(), "LK1:P2:0");
  EXPECT_NE(b.GetField("tm_highlightedText").find("Page 3"), std::string::npos);
  PositionKey s, e;
  std::string pageName, chapterName;
  PageRange_FromText(b.annotation.link().GetField("name").getString(), s, e, pageName, chapterName);
  EXPECT_EQ(s.p, 2.0);
  EXPECT_EQ(chapterName, "Chapter 1");

  CommitAll();
  TMRVU_AnnotationCollection again;
  ASSERT_TRUE(again.Load(doc_.get()));
  EXPECT_EQ(again.Count(), 4);
  EXPECT_EQ(Starts(again), (std::vector<double>{1.0, 2.0, 2.0, 3.0}));
  std::set<std::string> authors;
  again.GetAuthors(authors);
  EXPECT_EQ(authors.size(), 1u);
}

TEST_F(CollectionsTest, UpdatesMoveOrStayAndRenumber) {
  TMRVU_AnnotationCollection list;
  TMRVU_AnnotationItem a = Note(list, 1.0, 1.2);
  Note(list, 2.0, 2.2);
  Note(list, 3.0, 3.2);
  TMRVU_AnnotationItem moved = a;
  moved.start = PagePosition();
  moved.start.position = {2.5, 0, 0};
  moved.end = PagePosition();
  moved.end.position = {2.7, 0, 0};
  ASSERT_TRUE(list.Update(doc_.get(), moved));
  EXPECT_EQ(Starts(list), (std::vector<double>{2.0, 2.5, 3.0}));
  EXPECT_EQ(list.GetAll()[1].GetUid(), a.GetUid());
  EXPECT_EQ(a.GetStartAbsOffset(), "LK1:P2:" + a.GetStartAbsOffset().substr(7));  // recomputed
  TMRVU_AnnotationItem stay = list.GetAll()[0];
  ASSERT_TRUE(list.Update(doc_.get(), stay));
  EXPECT_EQ(list.GetAll()[0].GetUid(), stay.GetUid());
  TMRVU_AnnotationItem unknown;
  EXPECT_FALSE(list.Update(doc_.get(), unknown));
}

TEST_F(CollectionsTest, FailedStoreWritesDoNotLie) {
  TMRVU_AnnotationCollection list;
  Note(list, 1.0, 1.5);
  EXPECT_FALSE(TMRVU_LastNoteStoreFailure().IsError());
  store_.failWrites = true;
  Note(list, 2.0, 2.5, false);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(store_.removals, 1);  // what the failed write left is withdrawn
  // The page learns why, until the next write is stored.
  EXPECT_EQ(TMRVU_LastNoteStoreFailure().GetCode(), kReturnCode_DataStoreException);
  store_.failWrites = false;
  TMRVU_AnnotationItem kept = Note(list, 3.0, 3.5);
  EXPECT_FALSE(TMRVU_LastNoteStoreFailure().IsError());
  store_.failRemovals = true;
  TMRVU_AnnotationItem out;
  EXPECT_FALSE(list.Remove(kept.GetUid(), doc_.get(), out));
  EXPECT_EQ(list.Count(), 2);  // still stored, so still shown
  store_.failRemovals = false;
  EXPECT_TRUE(list.Remove(kept.GetUid(), doc_.get(), out));
  EXPECT_EQ(out.GetUid(), kept.GetUid());
  EXPECT_FALSE(list.Remove(kept.GetUid(), doc_.get(), out));  // no longer stored
  CommitAll();
  TMRVU_AnnotationCollection restarted;
  restarted.Load(doc_.get());
  EXPECT_EQ(Starts(restarted), std::vector<double>{1.0});

  TMRVU_BookmarkCollection marks;
  store_.failWrites = true;
  TMRVU_BookmarkItem refused;
  EXPECT_FALSE(marks.Add(doc_.get(), At(1.0).get(), refused, true));
  EXPECT_TRUE(marks.GetAll().empty());
  EXPECT_EQ(TMRVU_LastNoteStoreFailure().GetCode(), kReturnCode_DataStoreException);
}

TEST_F(CollectionsTest, LoadsOnceAndAgainAfterClear) {
  TMRVU_AnnotationCollection list;
  Note(list, 1.0, 1.5);
  CommitAll();
  TMRVU_AnnotationCollection fresh;
  EXPECT_TRUE(fresh.Load(doc_.get()));
  EXPECT_FALSE(fresh.Load(doc_.get()));
  EXPECT_EQ(store_.annotationReads, 1);
  fresh.Clear();
  EXPECT_FALSE(fresh.IsLoaded());
  EXPECT_TRUE(fresh.Load(doc_.get()));
  EXPECT_EQ(store_.annotationReads, 2);
  EXPECT_EQ(fresh.Count(), 1);
}

TEST_F(CollectionsTest, RecordsWithOnlyAPageRangeGetTheirLocationsOnLoad) {
  TMClient::Annotation record;
  record.link().GetField("name").setString(
      PageRange_ToText({4.0, 0, 0}, {4.5, 0, 0}, "", "Chapter 2", ""));
  ASSERT_EQ(TMClient::Product(kEan).AddAnnotation(record).GetCode(), 1000);
  TMClient::Annotation bare;  // no place at all: not loaded
  ASSERT_EQ(TMClient::Product(kEan).AddAnnotation(bare).GetCode(), 1000);
  TMRVU_AnnotationCollection list;
  ASSERT_TRUE(list.Load(doc_.get()));
  ASSERT_EQ(list.Count(), 1);
  TMRVU_AnnotationItem item;
  ASSERT_TRUE(list.GetAt(0, item));
  EXPECT_EQ(item.GetStartAbsOffset(), "LK1:P4:0");
  EXPECT_FALSE(item.GetEndAbsOffset().empty());
  EXPECT_EQ(item.start.position.p, 4.0);
}

TEST_F(CollectionsTest, BookmarksKeepOrderAndSnippets) {
  TMRVU_BookmarkCollection marks;
  std::vector<TMRVU_BookmarkItem> items(3);
  double places[] = {3.0, 1.0, 2.0};
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(marks.Add(doc_.get(), At(places[i]).get(), items[i], true));
  std::vector<TMRVU_BookmarkItem> all = marks.GetAll();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].position.position.p, 1.0);
  EXPECT_EQ(all[2].position.position.p, 3.0);
  EXPECT_EQ(all[0].bookmark.pageNumber(), "2");
  EXPECT_EQ(all[0].bookmark.GetSnippet().rfind("Page 2", 0), 0u);
  TMRVU_BookmarkItem out;
  ASSERT_TRUE(marks.Remove(doc_.get(), all[1].GetUid(), out));
  all = marks.GetAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].index, 0);
  EXPECT_EQ(all[1].index, 1);
  EXPECT_EQ(all[1].position.position.p, 3.0);
  // The last page: no page after it, so the text runs to just before its end, cut at 256 bytes.
  TMRVU_BookmarkItem last;
  ASSERT_TRUE(marks.Add(doc_.get(), At(5.0).get(), last, true));
  std::string snippet = last.bookmark.GetSnippet();
  EXPECT_EQ(snippet.size(), 256u);
  EXPECT_EQ(snippet.rfind("A long line of the last page 0", 0), 0u);
  CommitAll();
  TMRVU_BookmarkCollection again;
  ASSERT_TRUE(again.Load(doc_.get()));
  EXPECT_EQ(again.GetAll().size(), 3u);
  EXPECT_EQ(store_.bookmarkReads, 1);
}

TEST_F(CollectionsTest, PagePositions) {
  PagePosition unset;
  EXPECT_FALSE(PagePosition_IsNumericSet(unset));
  EXPECT_FALSE(unset.IsSet());
  PagePosition zero({0.0, 0, 0}, "", "");
  EXPECT_TRUE(PagePosition_IsNumericSet(zero));
  PagePosition small({1.0, 5, 1}, kEan, ""), big({1.0, 5, 0x8000000000000000ull}, kEan, "");
  EXPECT_EQ(PagePosition_Compare(small, big), -1);
  EXPECT_EQ(PagePosition_Compare(big, small), 1);
  EXPECT_EQ(PagePosition_Compare(small, small), 0);

  // Text only: placed only while a reader has the book open.
  PagePosition a({-1.0, 0, 0}, kEan, "LK1:P3:4"), b({-1.0, 0, 0}, kEan, "LK1:P1:0");
  EXPECT_EQ(PagePosition_GetNumericPosition(a), -1);
  EXPECT_FALSE(PagePosition_CanResolve(a, nullptr));
  int ab = PagePosition_Compare(a, b), ba = PagePosition_Compare(b, a);
  EXPECT_NE(ab, 0);  // still a total order for sorting
  EXPECT_EQ(ab, -ba);
  FakeReader reader("r");
  ReturnCode rc;
  reader.document = TMRVU_DocumentManager::OpenShared("", kEan, &reader, rc);
  ASSERT_TRUE(reader.document);
  EXPECT_EQ(PagePosition_GetNumericPosition(a), 3);
  EXPECT_EQ(PagePosition_Compare(a, b), 1);
  EXPECT_GT(a.position.p, 3.0);  // filled in
  EXPECT_LT(a.position.p, 4.0);
  // Text and number: the text wins.
  PagePosition both({0.5, 0, 0}, kEan, "LK1:P2:0");
  auto location = PagePosition_GetKitLocation(both, nullptr);
  ASSERT_TRUE(location);
  EXPECT_EQ(location->getBookmark().str(), "LK1:P2:0");
  PagePosition numeric({4.0, 0, 0}, kEan, "");
  EXPECT_EQ(TMRVU_Document::GetStringForLocation(nullptr, numeric), "LK1:P4:0");
  TMRVU_DocumentManager::CloseShared(kEan, &reader);
}

}  // namespace
