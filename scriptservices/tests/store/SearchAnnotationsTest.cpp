// The Search object's annotation search over annotations in a real store, and the books its
// full-text search may look at.
#include <gtest/gtest.h>

#include <fstream>

#include "cloudops/Product.h"
#include "cloudops/UniqueObject.h"
#include "indexfile/IndexWriter.h"
#include "search/LibrarySearch.h"
#include "testsupport/TempDir.h"
#include "scriptservices/JSSearch.h"
#include "scriptservices/JSSearchObjects.h"
#include "scriptservices/StoreAnnotationSource.h"
#include "scriptservices/tests/store/StorePageFixture.h"

namespace {

using cloudops_test::Book;

class SearchAnnotationsTest : public StorePageFixture {
 protected:
  void SetUp() override {
    StorePageFixture::SetUp();
    JSSetSearchAnnotationSource(&source_);
    Global("search", JSObjectMake(ctx_, JSSearch::GetClass(), nullptr), false);
  }
  void TearDown() override {
    JSSetSearchAnnotationSource(nullptr);
    StorePageFixture::TearDown();
  }
  void Note(const std::string& ean, const std::string& note, const std::string& tags,
            const std::string& style) {
    TMClient::Annotation annotation;
    annotation.GetField("note").setString(note);
    annotation.GetField("tags").setString(tags);
    annotation.GetField("style").setString(style);
    ASSERT_EQ(TMClient::Product(ean).AddAnnotation(annotation).GetCode(), kReturnCode_OK);
  }
  StoreAnnotationSource source_;
};

TEST_F(SearchAnnotationsTest, FindsNotesAndTagsPerBook) {
  Store(*Book("1"));
  Store(*Book("2"));
  Note("9781", "the river bank at dawn", "travel,rivers", "yellow");
  Note("9781", "nothing here", "", "blue");
  Note("9782", "a bank loan", "money", "blue");
  // Every book, every style: one result in each book.
  EXPECT_EQ(
      Text(
          "var r = search.searchAnnotations(['bank'], [], 1);"
          "Object.keys(r).sort().map(function(k){ return k + ':' + r[k].count + ':' + r[k].ean; }).join(' ')"),
      "9781:1:9781 9782:1:9782");
  EXPECT_EQ(Text("String(r['9781'].details[0].annotationTextHighlights[0].startIndex)"), "10");
  EXPECT_EQ(Text("r['9781'].details[0].annotation.note"), "the river bank at dawn");
  // Styles and books narrow it; a tag matches by its index.
  EXPECT_EQ(Text("Object.keys(search.searchAnnotations(['bank'], [], 1, false, ['blue'])).join()"),
            "9782");
  EXPECT_EQ(Text("Object.keys(search.searchAnnotations(['bank'], ['9781'], 1)).join()"), "9781");
  EXPECT_EQ(
      Text(
          "String(search.searchAnnotations(['zebra', 'rivers'], [], 1)['9781'].details[0].tagIndices)"),
      "1");
  // Nothing to look for, nothing found, too few arguments.
  EXPECT_EQ(Text("String(search.searchAnnotations(['', ''], [], 1))"), "null");
  EXPECT_EQ(Text("String(search.searchAnnotations(['zebra'], [], 1))"), "null");
  EXPECT_EQ(Text("String(search.searchAnnotations(['bank'], []))"), "null");
}

TEST_F(SearchAnnotationsTest, TheStoreTellsWhichBooksMayBeSearched) {
  Store(*Book("1"));
  EXPECT_TRUE(source_.IsProductInLibrary("9781"));
  EXPECT_FALSE(source_.IsProductInLibrary("9789"));
  EXPECT_FALSE(source_.IsProductInLibrary(""));
}

// Every book of the list has an index with the word; the one only offered on loan is not
// searched, nor is one that is not in the library.
TEST_F(SearchAnnotationsTest, TheFullTextSearchLeavesBooksOfferedOnLoanOut) {
  using cloudops_test::Node;
  // Item and state share their uid, as synchronised books do; lend status 10 is an offer.
  for (auto [n, lend] : {std::pair{"1", "2"}, {"2", "10"}, {"3", "2"}}) {
    const std::string ean = std::string("978") + n, uid = std::string("b") + n;
    auto item = Node("LibraryItemV2", {{"tm_uid", uid}, {"tm_deleted", "0"}, {"tm_ean", ean}});
    item->AddChild("itemState", Node("LibraryItemStateV2", {{"tm_uid", uid},
                                                            {"tm_deleted", "0"},
                                                            {"tm_ean", ean},
                                                            {"ean", ean},
                                                            {"lendStatus", lend},
                                                            {"status", "1"}}));
    item->AddChild("item",
                   Node("LibraryProductV2", {{"tm_uid", std::string("p") + n}, {"ean", ean}}));
    Store(*item);
  }
  lumo::test::TempDir indices;
  auto indexPath = [&](const std::string& ean) { return indices.File(ean + ".idx"); };
  for (const char* ean : {"9781", "9782", "9783", "9789"}) {
    TmIndexer::IndexBuilder builder;
    builder.Add("bank", TmIndexer::IndexPosition{0.01, 0, 0}, -1);
    auto content = builder.Finish(2, ean, std::vector<std::string>(1), {});
    std::ofstream out(indexPath(ean), std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(TmIndexer::WriteIndexBlock(out, content, TmIndexer::kDefaultIndexScrambleText));
  }
  SearchIndex::ResultsMap results;
  ASSERT_TRUE(LibrarySearch::SearchLibraryIndex(results, {"9783", "9782", "9789", "9781"}, {"bank"},
                                                false, nullptr, nullptr, source_, indexPath));
  std::string found;
  for (const auto& [ean, set] : results) found += ean + " ";
  EXPECT_EQ(found, "9781 9783 ");
  // Asked for that one book alone, it is searched: it is in the library.
  SearchIndex::ResultsMap one;
  EXPECT_TRUE(LibrarySearch::SearchLibraryIndex(one, {"9782"}, {"bank"}, false, nullptr, nullptr,
                                                source_, indexPath));
  EXPECT_EQ(one.count("9782"), 1u);
}

}  // namespace
