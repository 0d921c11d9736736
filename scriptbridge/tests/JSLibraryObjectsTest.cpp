/*
 * Checks how contributors, lists, images, tags and products become page objects, and how page
 * objects are written back, against a real store. SetUp puts a fixed clock in place and then opens
 * the store in a temporary folder; the tests work on handles made from a uid and compare stored
 * fields with what the page sees. TearDown deletes the store's instance before it clears the clock
 * and lets the script context go.
 */
#include "scriptbridge/JSLibraryObjects.h"

#include <gtest/gtest.h>

#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSConversions.h"
#include "scriptbridge/tests/JSTestContext.h"
#include "store/Librarian.h"
#include "store/StoreClock.h"
#include "store/tests/StoreTestSupport.h"
#include "testsupport/FakeClock.h"
#include "testsupport/TempDir.h"

namespace lumo::test {
namespace {

// A real store in a temporary folder under a real script context.
class JSLibraryObjectsTest : public JSTestContext {
 protected:
  void SetUp() override {
    JSTestContext::SetUp();
    clock_.SetWallTime(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
    // Set before the store is opened, so that the store runs on the fixed time from the start.
    TMInternal::SetStoreClock(&clock_);
    path_ = dir_.File("store.db");
    // Held until SetUp returns and released before the test body runs.
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
    ASSERT_EQ(lock->init(path_).GetCode(), kReturnCode_OK);
  }
  void TearDown() override {
    // The store goes first, while the clock it was given is still registered.
    EXPECT_EQ(TMInternal::Librarian::deleteInstance().GetCode(), kReturnCode_OK);
    TMInternal::SetStoreClock(nullptr);
    JSTestContext::TearDown();
  }
  // Leaves the value in the global v, which later scripts of the same test read and change.
  std::string Json(JSValueRef value) {
    SetGlobal("v", value);
    return EvalText("JSON.stringify(v)");
  }
  std::string Stored(const TMClient::UniqueObject& h, const char* field) {
    return h.GetField(field).getString();
  }

  TempDir dir_;
  FakeClock clock_;
  std::string path_;
};

TEST_F(JSLibraryObjectsTest, ContributorRoundTripAndFullNameSplit) {
  TMClient::UniqueObject stored = TMClient::ContributorV1Ref("c1");
  stored.GetField("firstName").setString("Ada");
  stored.GetField("lastName").setString("Lovelace");
  stored.GetField("role").setString("author");
  JSValueRef page = ContributorToJSObject(ctx_, stored);
  // fullName is put together from the name parts; the empty middle name leaves no second space.
  EXPECT_EQ(Json(page), R"({"id":"c1","firstName":"Ada","middleName":"","lastName":"Lovelace",)"
                        R"("role":"author","fullName":"Ada Lovelace"})");
  // The page's assignment has no effect: contributor objects are read-only to scripts.
  EXPECT_EQ(EvalText("v.role = 'x'; v.role"), "author");
  // Back again, into a fresh contributor.
  TMClient::UniqueObject copy = TMClient::ContributorV1Ref("c2");
  EXPECT_TRUE(
      JSObjectToContributor(ctx_,
                            EvalObject("({id:v.id, firstName:v.firstName, lastName:v.lastName,"
                                       " role:v.role})"),
                            copy));
  EXPECT_EQ(Stored(copy, "lastName"), "Lovelace");
  EXPECT_EQ(Stored(copy, "role"), "author");
  // The object came back protected, so the test has to release it.
  JSValueUnprotect(ctx_, page);

  struct Case {
    const char* fullName;
    bool counted;
    const char* first;
    const char* middle;
    const char* last;
  };
  // A single word is the last name, two words are first and last, and from the third word on
  // everything belongs to the last name: "alpha beta gamma delta" gives "gamma delta". A run of
  // spaces separates like one space. Spaces alone hold no name, so nothing is written and the
  // result is false.
  const Case cases[] = {
      {"alpha", true, "", "", "alpha"},
      {"alpha beta", true, "alpha", "", "beta"},
      {"alpha  beta gamma", true, "alpha", "beta", "gamma"},
      {"alpha beta gamma delta", true, "alpha", "beta", "gamma delta"},
      {"  ", false, "", "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    TMClient::UniqueObject contributor = TMClient::ContributorV1Ref("split" + std::to_string(n++));
    // Handed over as a global, so the text needs no quoting inside the script.
    SetGlobal("name", JSMakeStringValue(ctx_, c.fullName));
    EXPECT_EQ(
        JSObjectToContributor(ctx_, EvalObject("({id:'ignored', fullName:name})"), contributor),
        c.counted)
        << c.fullName;
    // The id in the page object counts for nothing: with a blank fullName the result is false
    // although an id was given.
    EXPECT_EQ(Stored(contributor, "firstName"), c.first) << c.fullName;
    EXPECT_EQ(Stored(contributor, "middleName"), c.middle) << c.fullName;
    EXPECT_EQ(Stored(contributor, "lastName"), c.last) << c.fullName;
  }
}

TEST_F(JSLibraryObjectsTest, ContributorWritesOnlyListedFieldsAndAllOrNothing) {
  TMClient::UniqueObject contributor = TMClient::ContributorV1Ref("c3");
  contributor.GetField("lastName").setString("Kept");
  // Bookkeeping and sync fields, and names that are no field, are refused.
  EXPECT_FALSE(JSObjectToContributor(
      ctx_, EvalObject("({tm_uid:'evil', guid:'g', tm_server_modtime:'9', newColumn:'x'})"),
      contributor));
  EXPECT_EQ(Stored(contributor, "guid"), "");
  // A tm_uid from the page must neither rename this contributor nor write to the record with that
  // uid.
  EXPECT_EQ(TMClient::ContributorV1Ref("evil").GetField("lastName").getString(), "");
  EXPECT_EQ(contributor.GetUid(), "c3");
  // A refused name does not spoil the listed ones.
  EXPECT_TRUE(
      JSObjectToContributor(ctx_, EvalObject("({role:'editor', tm_uid:'evil'})"), contributor));
  EXPECT_EQ(Stored(contributor, "role"), "editor");
  // A value the store cannot take ends the conversion before anything is written.
  EXPECT_FALSE(JSObjectToContributor(ctx_, EvalObject("({lastName:'New', role:function() {}})"),
                                     contributor));
  // lastName was acceptable and stood before the bad role, yet it is unchanged: all values are
  // converted before the first is written.
  EXPECT_EQ(Stored(contributor, "lastName"), "Kept");
  EXPECT_EQ(Stored(contributor, "role"), "editor");

  std::list<TMClient::UniqueObject> list;
  EXPECT_TRUE(JSObjectExtractContributorArray(ctx_, Eval("[{fullName:'a b'}, {role:'r'}]"), list)
                  .IsCode(kReturnCode_OK));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(Stored(list.front(), "firstName"), "a");
  // An element with nothing but an id has no field to write, which makes the whole array an error.
  EXPECT_TRUE(JSObjectExtractContributorArray(ctx_, Eval("[{id:'x'}]"), list).IsError());
}

TEST_F(JSLibraryObjectsTest, ListIconKeepsOtherMetadata) {
  TMClient::ListSyncV1Ref list("l1");
  std::string meta;
  // meta is filled by the call with the list's metadata text; a list that has none yet takes an
  // icon as well.
  ASSERT_TRUE(SetListIcon(list, meta, "star"));
  std::string icon;
  GetListIcon(list, icon);
  EXPECT_EQ(icon, "star");

  // icon2 would be caught by a plain text search for "icon", and colour is a key the icon code
  // does not know; both must come through unchanged.
  list.GetField("metaData").setString(R"({"colour":"red","icon":"a","icon2":"b"})");
  ASSERT_TRUE(SetListIcon(list, meta, "moon"));
  SetGlobal("m", JSMakeStringValue(ctx_, list.GetField("metaData").getString()));
  // The page parses the result, so key order and spacing do not matter.
  EXPECT_EQ(EvalText("var o = JSON.parse(m); o.colour + ',' + o.icon + ',' + o.icon2"),
            "red,moon,b");

  // Metadata that does not parse is kept, and the icon is refused.
  list.GetField("metaData").setString("{not json");
  EXPECT_FALSE(SetListIcon(list, meta, "sun"));
  // After a refusal meta holds the text that could not be parsed.
  EXPECT_EQ(meta, "{not json");
  EXPECT_EQ(list.GetField("metaData").getString(), "{not json");
}

TEST_F(JSLibraryObjectsTest, ListFromThePage) {
  TMClient::ListSyncV1Ref list;
  EXPECT_TRUE(JSObjectToList(list, ctx_, EvalObject("({id:'l2', icon:'star'})")));
  // The handle started without a uid and took the one from the page object.
  EXPECT_EQ(list.GetUid(), "l2");
  std::string icon;
  GetListIcon(list, icon);
  EXPECT_EQ(icon, "star");
  // The id only says which list is meant; with nothing else to write the result is false.
  EXPECT_FALSE(JSObjectToList(list, ctx_, EvalObject("({id:'l2'})")));
  EXPECT_FALSE(
      JSObjectToList(list, ctx_, EvalObject("({id:'l2', tm_server_modtime:'1', guid:'x'})")));
  EXPECT_EQ(list.GetField("guid").getString(), "");

  EXPECT_TRUE(
      JSObjectToList(list, ctx_, EvalObject("({id:'l2', name:'Reading', description:'d'})")));
  EXPECT_EQ(list.GetField("name").getString(), "Reading");
  // The unparsable metadata stops the whole object, the name with it.
  list.GetField("metaData").setString("{broken");
  EXPECT_FALSE(JSObjectToList(list, ctx_, EvalObject("({id:'l2', name:'Other', icon:'sun'})")));
  // The valid name was not written either: an object is taken whole or not at all.
  EXPECT_EQ(list.GetField("name").getString(), "Reading");
  EXPECT_EQ(list.GetField("metaData").getString(), "{broken");
}

TEST_F(JSLibraryObjectsTest, ImageAndTagObjects) {
  TMClient::UniqueObject image = TMClient::ImageV1Ref("img1");
  image.GetField("url").setString("http://x/1.jpg");
  image.GetField("height").setString("10");
  // The name given here becomes the object's class, seen below as "[object small]", and height is
  // left out because it is in the omitted set.
  JSObjectRef object = JSMakeImageObject(ctx_, "small", image, {"height"}, false);
  EXPECT_EQ(Json(object), R"({"url":"http://x/1.jpg"})");
  EXPECT_EQ(EvalText("v.url = 'y'; Object.prototype.toString.call(v) + v.url"), "[object small]y");

  // The array follows the map's sorted keys, so "a" comes first although it was given second.
  EXPECT_EQ(Json(JSMakeObjectArrayFromMap(ctx_, {{"b", {"b", 2}}, {"a", {"a", 5}}})),
            R"([{"name":"a","occurrences":5},{"name":"b","occurrences":2}])");
}

TEST_F(JSLibraryObjectsTest, ProductNamesAreVisibleWithoutTheHiddenOnes) {
  std::set<std::string> names =
      JSProductVisibleNames({{"tm_ean", "1"}, {"productEan", "2"}, {"publisher", "p"}});
  EXPECT_EQ(names.count("tm_ean"), 0u);
  EXPECT_EQ(names.count("productEan"), 0u);
  EXPECT_EQ(names.count("publisher"), 1u);
  EXPECT_EQ(names.count("isDownloaded"), 1u);
  EXPECT_EQ(names.count("isEnhancedAvailable"), 1u);
  // Ten is publisher plus the nine names that a product shows even without stored fields, which
  // are listed in full below.
  EXPECT_EQ(names.size(), 10u);

  JSValueRef product = ProductToJSObject(TMClient::Product("9780000000001"), ctx_, false);
  SetGlobal("p", product);
  // Sorted in the script, so the check does not depend on the order in which properties are
  // enumerated.
  EXPECT_EQ(EvalText("Object.keys(p).sort().join(',')"),
            "currentChapterName,currentPageName,dateLastRead,indexedState,isBasicAvailable,"
            "isDownloaded,isEnhancedAvailable,lendingState,thumbnailState");
  EXPECT_EQ(EvalText("Object.prototype.toString.call(p)"), "[object Product]");
  // Drops the global's reference, so it no longer keeps the product object alive.
  SetGlobal("p", JSValueMakeNull(ctx_));
}

}  // namespace
}  // namespace lumo::test
