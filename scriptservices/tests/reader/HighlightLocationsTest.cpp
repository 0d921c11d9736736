// A full-text hit located in an open book through the page's SearchResult and Reader objects.
#include <gtest/gtest.h>

#include <memory>

#include "reader/DocumentManager.h"
#include "reader/Reader.h"
#include "reader/tests/ReaderViewSupport.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSReader.h"
#include "scriptbridge/JSReaderObjects.h"
#include "scriptservices/JSSearchResultObjects.h"
#include "scriptservices/JSSearchObjects.h"

namespace {

// Checks that a search hit's highlight ranges, which are offsets into its excerpt, become
// locations in an open book. Each test gets a fresh script context from one shared group, hangs a
// reader object and a hit object on the global object, and lets short scripts call one with the
// other. Teardown drops the reader before the documents are closed and the context last.
JSContextGroupRef Group() {
  static JSContextGroupRef group = JSContextGroupCreate();
  return group;
}

class HighlightLocationsTest : public reader_test::ReaderViewFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(JSInstallSearchObjectMethods());
    ReaderViewFixture::SetUp();
    ctx_ = JSGlobalContextCreateInGroup(Group(), nullptr);
  }
  void TearDown() override {
    JSGarbageCollect(ctx_);
    reader_.reset();
    TMRVU_DocumentManager::CloseAll();
    JSGarbageCollect(ctx_);
    JSGlobalContextRelease(ctx_);
    ReaderViewFixture::TearDown();
  }
  void Global(const std::string& name, JSValueRef value) {
    JSStringRef n = JSStringCreateWithUTF8CString(name.c_str());
    JSObjectSetProperty(ctx_, JSContextGetGlobalObject(ctx_), n, value, kJSPropertyAttributeNone,
                        nullptr);
    JSStringRelease(n);
  }
  std::string Text(const std::string& script) {
    JSStringRef source = JSStringCreateWithUTF8CString(script.c_str());
    JSValueRef exception = nullptr;
    JSValueRef value = JSEvaluateScript(ctx_, source, nullptr, nullptr, 1, &exception);
    JSStringRelease(source);
    // A thrown exception fails the test here without stopping it, and its text is then returned,
    // so the caller's comparison shows it too.
    EXPECT_EQ(exception, nullptr) << script << ": " << JSValueToStdString(ctx_, exception);
    return JSValueToStdString(ctx_, exception ? exception : value);
  }
  JSGlobalContextRef ctx_ = nullptr;
  std::unique_ptr<TMRVU_Reader> reader_;
  std::shared_ptr<JSReaderSlot> slot_;
};

TEST_F(HighlightLocationsTest, TheHitsWordsAreFoundOnItsPage) {
  reader_ = Window(reader_test::kSentenceEan, "r1");
  ASSERT_EQ(reader_->OpenForBookWindow().GetCode(), 1000);
  // The page object gets a bare pointer; the fixture keeps ownership of the reader through
  // reader_.
  Global("reader", JSReader::MakeObject(ctx_, reader_.get(), "r1", slot_));
  SearchIndex::SearchResultEntry entry;
  entry.ean = reader_test::kSentenceEan;
  entry.excerpt = u"Mr. Smith went home.";
  // The first two numbers are a start and an exclusive end in the excerpt: 4 to 9 covers "Smith",
  // 10 to 14 covers "went".
  entry.highlights = {{4, 9, 0}, {10, 14, 1}};
  entry.hitPosition = {0.0, 0, 0};
  Global("hit", SearchResultToJSObject(ctx_, entry));
  EXPECT_EQ(Text("hit.getHighlightLocations(reader).map(function(s) { return s.text; }).join()"),
            "Smith,went");
  EXPECT_EQ(Text("String(hit.getHighlightLocations(reader)[0].startLocation.pageIndex)"), "0");
  entry.excerpt = u"nowhere";
  entry.highlights = {{0, 7, 0}};
  Global("miss", SearchResultToJSObject(ctx_, entry));
  EXPECT_EQ(Text("String(miss.getHighlightLocations(reader).length)"), "0");
  // An argument that is no reader gives null, whereas a hit whose words are not on the page gives
  // an empty array.
  EXPECT_EQ(Text("String(hit.getHighlightLocations({}))"), "null");
}

}  // namespace
