// The Search object's annotation search over annotations in a real store.
#include <gtest/gtest.h>

#include "cloudops/Product.h"
#include "cloudops/UniqueObject.h"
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
  void Note(const std::string& ean, const std::string& note, const std::string& tags, const std::string& style) {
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
  EXPECT_EQ(Text("var r = search.searchAnnotations(['bank'], [], 1);"
                 "Object.keys(r).sort().map(function(k){ return k + ':' + r[k].count + ':' + r[k].ean; }).join(' ')"),
            "9781:1:9781 9782:1:9782");
  EXPECT_EQ(Text("String(r['9781'].details[0].annotationTextHighlights[0].startIndex)"), "10");
  EXPECT_EQ(Text("r['9781'].details[0].annotation.note"), "the river bank at dawn");
  // Styles and books narrow it; a tag matches by its index.
  EXPECT_EQ(Text("Object.keys(search.searchAnnotations(['bank'], [], 1, false, ['blue'])).join()"), "9782");
  EXPECT_EQ(Text("Object.keys(search.searchAnnotations(['bank'], ['9781'], 1)).join()"), "9781");
  EXPECT_EQ(Text("String(search.searchAnnotations(['zebra', 'rivers'], [], 1)['9781'].details[0].tagIndices)"), "1");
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

}  // namespace
