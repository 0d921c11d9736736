// The List and ListItem page objects over lists in a real store.
#include <gtest/gtest.h>

#include "cloudops/Lists.h"
#include "scriptservices/JSCirrolink.h"
#include "scriptservices/JSLists.h"
#include "scriptservices/tests/store/StorePageFixture.h"

namespace {

using cloudops_test::Node;

// Runs scripts against the page's list objects and checks both what the scripts answer and what
// the store then holds. Setup stores list L with one entry and list M with none, then hangs them
// on the page as "list" and "other"; the derived fixture adds the "lists" object on top. Field
// changes made by a script are committed with CommitAll before SQL reads them back.
class ListObjectsTest : public StorePageFixture {
 protected:
  void SetUp() override {
    StorePageFixture::SetUp();
    // The color in metaData is not a property of the page object, so it shows whether writing the
    // icon keeps the rest of the JSON.
    auto list = Node("ListSyncV1", {{"tm_uid", "L"},
                                    {"category", "1"},
                                    {"position", "1"},
                                    {"tm_deleted", "0"},
                                    {"name", "Summer"},
                                    {"metaData", R"({"icon":"sun","color":"red"})"}});
    list->AddChild("items", Node("ListItemSyncV1", {{"tm_uid", "e1"},
                                                    {"ean", "9781"},
                                                    {"listpos", "1"},
                                                    {"tm_deleted", "0"},
                                                    {"description", "d"}}));
    Store(*list);
    Store(*Node("ListSyncV1",
                {{"tm_uid", "M"}, {"category", "1"}, {"position", "2"}, {"tm_deleted", "0"}}));
    Global("list", JSList::MakeObject(ctx_, TMClient::ListSyncV1Ref("L")));
    Global("other", JSList::MakeObject(ctx_, TMClient::ListSyncV1Ref("M")));
  }
};

TEST_F(ListObjectsTest, StoredFieldsReadAndWriteThroughTheListedNamesOnly) {
  // The names are sorted so that the order of enumeration does not matter; tm_deleted and metaData
  // are absent from them.
  EXPECT_EQ(
      Text("var n = []; for (var k in list) n.push(k); n.sort().join(',')"),
      "addItem,category,description,getContents,icon,id,modified_time,name,parentListId,parentLuid,position,"
      "removeItem");
  EXPECT_EQ(Text("[list.name, list.id, list.icon].join('|')"), "Summer|L|sun");

  // Assigning the id must not throw, since Text would fail the test; the value is simply not
  // taken, and the id is still L afterwards.
  Text("list.name = 'Winter'; list.id = 'X'; list.icon = 'snow'");
  CommitAll();
  EXPECT_EQ(Value("SELECT name FROM ListSyncV1 WHERE tm_uid='L'"), "Winter");
  EXPECT_EQ(Text("list.id"), "L");
  // Read after the icon was written, this text is also the baseline for the last check of the
  // test.
  const std::string meta = TMClient::ListSyncV1Ref("L").GetField("metaData").getString();
  EXPECT_NE(meta.find("\"icon\":\"snow\""), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"color\":\"red\""), std::string::npos) << meta;

  // A field outside the listed names stays out of reach of the page.
  Text("list.tm_deleted = true; list.metaData = 'x'");
  EXPECT_EQ(TMClient::ListSyncV1Ref("L").GetField("tm_deleted").getInt(), 0);
  EXPECT_EQ(TMClient::ListSyncV1Ref("L").GetField("metaData").getString(), meta);
}

TEST_F(ListObjectsTest, EntriesAreAddedReadAndRemovedFromThePage) {
  // join() turns null into empty text, so nothing before the bar means no error. The variable r
  // stays in the context for the later scripts.
  EXPECT_EQ(Text("var r = list.addItem('9782'); [r.error, r.listItem.ean].join('|')"), "|9782");
  const std::string id = Text("r.listItem.id");
  EXPECT_EQ(Value("SELECT ean FROM ListItemSyncV1 WHERE tm_uid='" + id + "'"), "9782");
  // The new entry goes to the end, at position 2 behind the stored one.
  EXPECT_EQ(
      Text("list.getContents().map(function (e) { return e.ean + '@' + e.listpos; }).join(',')"),
      "9781@1,9782@2");

  Text("r.listItem.description = 'gift'");
  CommitAll();
  EXPECT_EQ(Value("SELECT description FROM ListItemSyncV1 WHERE tm_uid='" + id + "'"), "gift");
  EXPECT_EQ(Text("r.listItem.description"), "gift");

  // Entry e1 belongs to L, so removing it through M is refused, and the next line can still remove
  // it from its own list.
  EXPECT_EQ(Text("other.removeItem('e1').legacyErrorCode"), "1007");
  EXPECT_EQ(Text("String(list.removeItem('e1'))"), "null");
  // The gap is closed: with 9781 gone, 9782 moves from position 2 to 1.
  EXPECT_EQ(
      Text("list.getContents().map(function (e) { return e.ean + '@' + e.listpos; }).join(',')"),
      "9782@1");
}

TEST_F(ListObjectsTest, CallsWithoutAListOrAnArgumentChangeNothing) {
  // Setup's own writes are committed first, so that a difference between the snapshots can only
  // come from the calls below.
  CommitAll();
  const auto before = Snapshot();
  // An entry that was never stored is not handed to the page.
  EXPECT_EQ(
      Text(
          "var r = list.addItem.call({}, '9783'); [r.error.legacyErrorCode, r.listItem].join('|')"),
      "1007|");
  // The joined text above cannot tell null from undefined or empty text; String() can.
  EXPECT_EQ(Text("String(list.addItem.call({}, '9783').listItem)"), "null");
  EXPECT_EQ(Text("String(list.getContents.call({}))"), "null");
  EXPECT_EQ(Text("list.removeItem.call({}, 'e1').legacyErrorCode"), "1007");
  // These calls are evaluated directly because Text would fail on an exception. Whether they throw
  // is left open; only the unchanged store counts.
  for (const char* call : {"list.addItem('')", "list.addItem()", "list.removeItem('')"}) {
    JSStringRef source = JSStringCreateWithUTF8CString(call);
    JSValueRef exception = nullptr;
    JSEvaluateScript(ctx_, source, nullptr, nullptr, 1, &exception);
    JSStringRelease(source);
  }
  CommitAll();
  EXPECT_EQ(Snapshot(), before);
}

class ListsObjectTest : public ListObjectsTest {
 protected:
  void SetUp() override {
    ListObjectsTest::SetUp();
    Global("lists", JSLists::MakeObject(ctx_));
  }
  // Answers "id:category" for each list in the array the call returns, in its order; an empty
  // array gives empty text.
  std::string Names(const std::string& call) {
    return Text("(" + call + ").map(function (l) { return l.id + ':' + l.category; }).join(',')");
  }
};

TEST_F(ListsObjectTest, ListsAreCreatedFoundMovedAndRemovedFromThePage) {
  EXPECT_EQ(Text("lists.LIST_CATEGORY.FOLDER + ',' + lists.LIST_CATEGORY.COURSE"), "3,4");
  // An id given by the page becomes the stored tm_uid, as the query for F below relies on; the
  // course gets a generated one, read back from c.list.id.
  EXPECT_EQ(
      Text(
          "var r = lists.createFolder({id: 'F', name: 'Notes'}); [r.error, r.list.id, r.list.name].join('|')"),
      "|F|Notes");
  EXPECT_EQ(Text("var c = lists.createCourse({name: 'Maths'}); String(c.error)"), "null");
  const std::string course = Text("c.list.id");
  CommitAll();
  EXPECT_EQ(Value("SELECT category FROM ListSyncV1 WHERE tm_uid='F'"), "3");
  EXPECT_EQ(Value("SELECT name FROM ListSyncV1 WHERE tm_uid='" + course + "'"), "Maths");
  EXPECT_EQ(Names("lists.getAllFolders()"), "F:3");
  // The expected text is built by a script as well, because the course's id is not known
  // beforehand; sorting both sides the same way makes them comparable.
  EXPECT_EQ(
      Text(
          "lists.getAllLists().map(function (l) { return l.id + ':' + l.category; }).sort().join(',')"),
      Text("['L:1', 'M:1', 'F:3', c.list.id + ':4'].sort().join(',')"));

  // The fraction is cut off, not rounded: 1.9 becomes 1, so M moves from 2 to 1 and L shifts to 2.
  // Rounded to 2, M would have stayed where it was.
  EXPECT_EQ(Text("String(lists.moveList('M', 1.9))"), "null");
  CommitAll();
  EXPECT_EQ(Value("SELECT position FROM ListSyncV1 WHERE tm_uid='M'"), "1");
  EXPECT_EQ(Value("SELECT position FROM ListSyncV1 WHERE tm_uid='L'"), "2");
  EXPECT_EQ(Text("lists.getListById('F').list.name"), "Notes");
  EXPECT_EQ(Text("String(lists.removeList('F'))"), "null");
  EXPECT_EQ(Names("lists.getAllFolders()"), "");
}

TEST_F(ListsObjectTest, TheCloudObjectOffersTheListsObject) {
  Global("cirrolink", JSCirrolink::MakeObject(ctx_));
  EXPECT_EQ(
      Text(
          "cirrolink.lists.LIST_CATEGORY.SHELF + ':' + cirrolink.lists.getListById('L').list.name"),
      "1:Summer");
}

TEST_F(ListsObjectTest, RefusedArgumentsCreateAndRemoveNothing) {
  CommitAll();
  const auto before = Snapshot();
  // Three kinds of refusal: no argument, a number instead of an object, and an object without a
  // name. Unlike join(), adding null to a string spells out "null".
  for (const char* call :
       {"lists.createFolder()", "lists.createList(5)", "lists.createCourse({})"}) {
    EXPECT_EQ(Text(std::string("var r = ") + call + "; r.error.legacyErrorCode + '|' + r.list"),
              "1007|null")
        << call;
  }
  // removeList answers the error itself, while getListById answers an object that carries it in
  // its error field.
  EXPECT_EQ(Text("lists.removeList('').legacyErrorCode"), "1007");
  EXPECT_EQ(Text("lists.getListById('').error.legacyErrorCode"), "1007");
  CommitAll();
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
