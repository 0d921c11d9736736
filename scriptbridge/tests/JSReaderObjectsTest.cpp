/*
 * Converts annotations, bookmarks and plain reading records to page objects and back, and checks
 * what the store holds afterwards. A test fills a record in a temporary store, hands it to the
 * page under the global v, edits a copy in script and converts that copy back. Converting back
 * writes straight to the store, so the results are read through a fresh Annotation or Bookmark
 * with the same id. The tests fix which fields the page can see, which it may change, and that a
 * refused object leaves the stored record as it was.
 */
#include "scriptbridge/JSReaderObjects.h"

#include <gtest/gtest.h>

#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSConversions.h"
#include "scriptbridge/tests/JSTestContext.h"
#include "store/Librarian.h"
#include "store/StoreClock.h"
#include "testsupport/FakeClock.h"
#include "testsupport/TempDir.h"

namespace lumo::test {
namespace {

// Gives each test an empty store in a temporary directory and a clock with a fixed wall time. The
// clock has to be set before the store is initialised, and the store is deleted before the clock
// is taken away.
class JSReaderObjectsTest : public JSTestContext {
 protected:
  void SetUp() override {
    JSTestContext::SetUp();
    clock_.SetWallTime(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
    TMInternal::SetStoreClock(&clock_);
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
    ASSERT_EQ(lock->init(dir_.File("store.db")).GetCode(), kReturnCode_OK);
  }
  void TearDown() override {
    // Drops the page's hold on the last converted object while the store still exists.
    SetGlobal("v", JSValueMakeNull(ctx_));
    EXPECT_EQ(TMInternal::Librarian::deleteInstance().GetCode(), kReturnCode_OK);
    // The clock is a member of this fixture, so the store code must not keep its address after the
    // test ends.
    TMInternal::SetStoreClock(nullptr);
    JSTestContext::TearDown();
  }
  std::string Json(JSValueRef value) {
    SetGlobal("v", value);
    return EvalText("JSON.stringify(v)");
  }
  // A stored annotation with a link record and two boxes.
  TMRVU_AnnotationItem StoredAnnotation(const std::string& uid) {
    // Fields set here go into the store under uid, which is why tests can drop the returned item
    // and read the record back by id. The index, positions, names and boxes belong to the item
    // alone.
    TMRVU_AnnotationItem item;
    item.annotation = TMClient::Annotation(uid);
    item.annotation.GetField("note").setString("my note");
    item.annotation.GetField("tm_highlightedText").setString("marked words");
    item.annotation.GetField("style").setString("highlight");
    // The empty piece between the commas is dropped on the way to the page, which gets ["a","b"].
    item.annotation.GetField("tags").setString("a,,b");
    item.annotation.GetField("guid").setString("g-1");
    // This text stands for a link without a target: the page sees an empty linkUrl, while the
    // stored text stays as it is.
    item.annotation.link().GetField("url").setString("[none]");
    item.annotation.link().GetField("name").setString("see also");
    item.index = 3;
    item.start = PagePosition(PositionKey{2.5, 0, 0}, "978", "loc-a");
    item.end = PagePosition(PositionKey{2.75, 0, 0}, "978", "loc-b");
    item.pageName = "iii";
    item.chapterName = "One";
    item.rects = {OverlayRect(1, 2, 3, 4)};
    return item;
  }

  TempDir dir_;
  FakeClock clock_;
};

TEST_F(JSReaderObjectsTest, AnnotationReachesThePage) {
  JSValueRef value = AnnotationToJSObject(ctx_, StoredAnnotation("an1"), false);
  SetGlobal("v", value);
  // JSON text is used for linkUrl and tags because a plain join would hide the difference between
  // an empty and a missing text, or between an array and a comma list. The guid stays off the
  // object.
  EXPECT_EQ(
      EvalText(
          "[v.index, v.id, v.note, v.highlightedText, v.pageName, v.chapterTitle, v.linkDetails,"
          " JSON.stringify(v.linkUrl), JSON.stringify(v.tags), v.style, 'guid' in v].join('|')"),
      "3|an1|my note|marked words|iii|One|see also|\"\"|[\"a\",\"b\"]|highlight|false");
  // Left-out stored fields stay off the object.
  EXPECT_EQ(
      EvalText(
          "['tm_highlightedText','noteAvailable','tm_id_field'].filter(function(n) { return n in v; }).length"),
      "0");
  // Reads as the class name, then 1 for the number of boxes, then 3 for the width of the first.
  EXPECT_EQ(
      EvalText(
          "Object.prototype.toString.call(v.startLocation) + v.boundingBoxes.length + v.boundingBoxes[0].width"),
      "[object PagePosition]13");
  // The index is read-only and the assignment is ignored without an error, while the note can be
  // changed: 3 and "n" give "3n".
  EXPECT_EQ(EvalText("v.index = 9; v.note = 'n'; v.index + v.note"), "3n");
  ASSERT_NE(JSValueToPagePosition(ctx_, Eval("v.endLocation")), nullptr);
  EXPECT_EQ(JSValueToPagePosition(ctx_, Eval("v.endLocation"))->location, "loc-b");
  // A plain object is not a position, and the answer is null rather than an empty position, so
  // callers have to check it.
  EXPECT_EQ(JSValueToPagePosition(ctx_, Eval("({})")), nullptr);
}

TEST_F(JSReaderObjectsTest, AnnotationRoundTripWritesOnlyListedFields) {
  SetGlobal("v", AnnotationToJSObject(ctx_, StoredAnnotation("an2"), false));
  // Everything the page got back, with edits; the copied sync fields must not be written back.
  Eval("var o = {}; for (var k in v) o[k] = v[k];"
       "o.note = 'changed'; o.color = '#ff8800'; o.tags = ['x', 'y']; o.guid = 'forged';"
       "o.tm_server_modtime = '1'; o.tm_uid = 'other'; o.brandNewColumn = 'x';");
  TMRVU_AnnotationItem item;
  // The id property picks the record. A true result means the edits are already stored, with no
  // separate save step.
  ASSERT_TRUE(JSObjectToAnnotationItem(EvalObject("o"), ctx_, item));
  TMClient::Annotation stored("an2");
  EXPECT_EQ(item.GetUid(), "an2");
  EXPECT_EQ(stored.GetField("note").getString(), "changed");
  // Derived from the note: the script never sets noteAvailable, and a note with text turns it on.
  EXPECT_TRUE(stored.GetField("noteAvailable").getBool());
  // The page writes "#ff8800", but the store keeps colours with a 0x prefix and capital digits.
  EXPECT_EQ(stored.GetField("color").getString(), "0xFF8800");
  EXPECT_EQ(stored.GetField("tags").getString(), "x,y");
  EXPECT_EQ(stored.GetField("guid").getString(), "g-1");
  EXPECT_EQ(stored.GetField("brandNewColumn").getString(), "");
  // The copied object carried an empty linkUrl, and writing that back would have wiped the stored
  // marker.
  EXPECT_EQ(stored.link().GetField("url").getString(), "[none]");
  EXPECT_EQ(item.end.location, "loc-b");
  // The tm_uid in the copy names another record, which must stay untouched.
  EXPECT_EQ(TMClient::Annotation("other").GetField("note").getString(), "");
}

TEST_F(JSReaderObjectsTest, AnnotationFromThePageCases) {
  StoredAnnotation("an3");
  struct Case {
    const char* object;
    bool accepted;
    const char* note;
    bool noteAvailable;
    const char* color;
  };
  // The cases run in order on one stored record, so the colour set by the third still shows in the
  // two refused ones. The three accepted objects each have a tags property, even if null or empty.
  // A note alone does not get an object accepted.
  const Case cases[] = {
      {"({id:'an3', note:null, tags:null})", true, "", false, ""},
      {"({id:'an3', note:'text', tags:[]})", true, "text", true, ""},
      {"({id:'an3', note:'', tags:[], color:'0xff00aa'})", true, "", false, "0xFF00AA"},
      // Nothing that counts: refused, and nothing stored.
      {"({id:'an3', pageName:'p', linkUrl:'http://x', note:'lost'})", false, "", false, "0xFF00AA"},
      // A value the store cannot take spoils the whole object.
      {"({id:'an3', note:'lost too', style:function() {}})", false, "", false, "0xFF00AA"},
  };
  for (const Case& c : cases) {
    TMRVU_AnnotationItem item;
    EXPECT_EQ(JSObjectToAnnotationItem(EvalObject(c.object), ctx_, item), c.accepted) << c.object;
    TMClient::Annotation stored("an3");
    EXPECT_EQ(stored.GetField("note").getString(), c.note) << c.object;
    EXPECT_EQ(stored.GetField("noteAvailable").getBool(), c.noteAvailable) << c.object;
    EXPECT_EQ(stored.GetField("color").getString(), c.color) << c.object;
  }
  EXPECT_EQ(TMClient::Annotation("an3").link().GetField("url").getString(), "[none]");

  std::list<TMRVU_AnnotationItem> items;
  EXPECT_TRUE(JSObjectExtractAnnotationArray(ctx_, Eval("[{id:'an3', tags:['t']}]"), items)
                  .IsCode(kReturnCode_OK));
  // An element that would be refused on its own turns into an error code for the array, so the
  // caller learns that something was not stored.
  EXPECT_TRUE(JSObjectExtractAnnotationArray(ctx_, Eval("[{id:'an3'}]"), items).IsError());
}

TEST_F(JSReaderObjectsTest, BookmarkRoundTrip) {
  TMRVU_BookmarkItem item{TMClient::Bookmark("bm1")};
  item.bookmark.GetField("style").setString("ribbon");
  // Kept away from the page in both directions: it is missing from the page object, and a value
  // sent by the page does not change it.
  item.bookmark.GetField("startAbsRmsdk").setString("kit-loc");
  item.index = 1;
  item.position = PagePosition(PositionKey{4, 0, 0}, "978", "loc");
  SetGlobal("v", BookmarkToJSObject(ctx_, item, false));
  EXPECT_EQ(EvalText("[v.id, v.index, v.style, 'startAbsRmsdk' in v].join('|')"),
            "bm1|1|ribbon|false");

  // Builds the object by hand with one field the page may write and one it may not: name is
  // stored, the server time is ignored.
  Eval(
      "var o = {id:v.id, index:v.index, location:v.location, name:'Renamed', tm_server_modtime:'5'}");
  TMRVU_BookmarkItem back;
  ASSERT_TRUE(JSObjectToBookmarkItem(EvalObject("o"), back, ctx_));
  EXPECT_EQ(back.GetUid(), "bm1");
  EXPECT_EQ(back.position.location, "loc");
  EXPECT_EQ(TMClient::Bookmark("bm1").GetField("name").getString(), "Renamed");
  EXPECT_EQ(TMClient::Bookmark("bm1").GetField("tm_server_modtime").getString(), "");
  // An id and an index are not enough to make a bookmark, and the extra field does not count
  // towards it.
  EXPECT_FALSE(
      JSObjectToBookmarkItem(EvalObject("({id:'bm1', index:2, startAbsRmsdk:'x'})"), back, ctx_));
  EXPECT_EQ(TMClient::Bookmark("bm1").GetField("startAbsRmsdk").getString(), "kit-loc");
}

TEST_F(JSReaderObjectsTest, PlainRecordObjects) {
  EXPECT_EQ(Json(JSMakePageInfoArray(ctx_, {PageInfo("iv", 4, "Two", 2)})),
            R"([{"chapterNumber":2,"pageNumber":4,"chapterTitle":"Two","pageName":"iv"}])");
  SetGlobal("v",
            JSMakeTocItemArray(ctx_, {TocItem(1, PositionKey{3, 0, 0}, "Intro", "toc-loc", 0)}));
  // The parts join as text: title "Intro", level 1, then the class name of the location object.
  EXPECT_EQ(EvalText("v[0].title + v[0].level + Object.prototype.toString.call(v[0].location)"),
            "Intro1[object PagePosition]");
  // The raw corner starts out equal to x and y, and the transform as the identity. Changing rawX
  // and e alone therefore leaves rawY at 20 and the other transform values at their defaults.
  OverlayRect box(10, 20, 30, 40);
  box.rawX = 1;
  box.transform.e = 7;
  EXPECT_EQ(Json(JSMakeBoundingBoxArray(ctx_, {box})),
            R"([{"rawX":1,"rawY":20,"x":10,"y":20,"width":30,"height":40,)"
            R"("transform":{"a":1,"b":0,"c":0,"d":1,"e":7,"f":0}}])");
  // JSON leaves out undefined values, so an empty section shows no properties at all.
  EXPECT_EQ(Json(DocumentSectionToJSObject(DocumentSection{}, ctx_)), "{}");
  // Both prefixes are accepted and lead to the same stored form.
  EXPECT_EQ(TMRVU_HexTextToBytes("#ff8800"), "0xFF8800");
  EXPECT_EQ(TMRVU_HexTextToBytes("0xff00aa"), "0xFF00AA");
}

}  // namespace
}  // namespace lumo::test
