/*
 * Converts between page values and the native records used by services: zip trees, colour maps,
 * account forms, progress, analytics, sync results, printers and lists of names. Input from script
 * is loosely typed, so the tests fix what is converted, what is skipped and what makes a
 * conversion fail. In the other direction a record becomes a page object, and its JSON text is
 * compared, which also pins the order of the properties. Variants take a further step through
 * converters that must be installed first.
 */
#include "scriptbridge/JSServiceObjects.h"

#include <gtest/gtest.h>

#include "scriptbridge/JSAccountObjects.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/tests/JSTestContext.h"

namespace lumo::test {
namespace {

class JSServiceObjectsTest : public JSTestContext {
 protected:
  // The page value under the global name "v", and its JSON text.
  std::string Json(JSValueRef value) {
    SetGlobal("v", value);
    return EvalText("JSON.stringify(v)");
  }
  bool Zip(const std::string& script, ZipElement& out) {
    // The out element may hold part of the tree even when the result is false.
    return JSObjectToZipElement(ctx_, EvalObject(script), out);
  }
};

TEST_F(JSServiceObjectsTest, ZipTreeOfStringsFilesAndFolders) {
  ZipElement root;
  // Three of the six entries survive. A folder whose value is text is kept as an empty folder,
  // while an entry without a value, a number and a function are skipped without making the
  // conversion fail.
  ASSERT_TRUE(Zip("[{name:'a.txt', type:'string', value:'hello'},"
                  " {name:'d', type:'folder', value:[{name:'x', type:'file', value:'x.html'},"
                  "                                  {name:'y', type:'file', value:'y.html'}]},"
                  " {name:'e', type:'folder', value:'not an object'},"
                  " {name:'skipped', type:'string'}, 7, function() {}]",
                  root));
  EXPECT_EQ(root.kind, ZipElement::kFolder);
  ASSERT_EQ(root.children.size(), 3u);
  EXPECT_EQ(root.children[0].name, "a.txt");
  EXPECT_EQ(root.children[0].kind, ZipElement::kString);
  EXPECT_EQ(root.children[0].data, "hello");
  ASSERT_EQ(root.children[1].children.size(), 2u);
  EXPECT_EQ(root.children[1].kind, ZipElement::kFolder);
  EXPECT_EQ(root.children[1].children[1].kind, ZipElement::kFile);
  EXPECT_EQ(root.children[1].children[1].data, "y.html");
  EXPECT_EQ(root.children[2].kind, ZipElement::kFolder);
  EXPECT_TRUE(root.children[2].children.empty());
}

TEST_F(JSServiceObjectsTest, ZipTreeFailures) {
  struct Case {
    const char* script;
    size_t keptChildren;
  };
  // The count shows what was read before the failure. In the first case type names are case
  // sensitive, so "FILE" stops the reading at b: a is kept and c is never reached. The 200 nested
  // folders go past the depth limit, and since a failed folder is not attached to its parent, the
  // root stays empty.
  const Case cases[] = {
      {"[{name:'a', type:'string', value:'1'}, {name:'b', type:'FILE', value:'x'},"
       " {name:'c', type:'string', value:'2'}]",
       1},
      {"[{name:'', type:'string', value:'1'}]", 0},
      // A folder that holds itself would recurse for ever.
      {"var f = [{name:'a', type:'string', value:'1'}]; f.push({name:'loop', type:'folder', value:f}); f",
       1},
      {"var root = []; var at = root; for (var i = 0; i < 200; ++i) {"
       " var inner = []; at.push({name:'d' + i, type:'folder', value:inner}); at = inner; } root",
       0},
  };
  for (const Case& c : cases) {
    ZipElement root;
    EXPECT_FALSE(Zip(c.script, root)) << c.script;
    EXPECT_EQ(root.children.size(), c.keptChildren) << c.script;
  }
  // The same folder twice side by side is no cycle.
  ZipElement root;
  // A folder counts as a loop only when it lies inside itself, so the shared array is simply read
  // twice.
  EXPECT_TRUE(Zip("var s = [{name:'x', type:'string', value:'1'}];"
                  "[{name:'a', type:'folder', value:s}, {name:'b', type:'folder', value:s}]",
                  root));
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_EQ(root.children[1].children.size(), 1u);
}

TEST_F(JSServiceObjectsTest, ColorMap) {
  // The old entry shows that the map is emptied first and not merged into.
  TMRVP_ColorMap colours{{"stale", 1}};
  JSObjectToColorMap(
      EvalObject("({BackgroundColor:'ff8800', border:'#00FF00', Edge:'0x10', EDGE:'0x20',"
                 " number:12, empty:''})"),
      colours, ctx_);
  // Names are put in lower case, so Edge and EDGE meet in one entry and the later 0x20 wins.
  // Values are read as hexadecimal: ff8800 is 255 * 65536 + 136 * 256 = 16746496. The leading # is
  // not understood and gives 0. The number and the empty text are left out.
  EXPECT_EQ(colours,
            (TMRVP_ColorMap{{"backgroundcolor", 16746496}, {"border", 0}, {"edge", 0x20}}));
  // A null object is allowed and leaves an empty map.
  JSObjectToColorMap(nullptr, colours, ctx_);
  EXPECT_TRUE(colours.empty());
}

TEST_F(JSServiceObjectsTest, RecordObjects) {
  // The order of the members is status, total, partial, ean, which differs from the order on the
  // page object.
  ProgressData progress{5, 10, 3, "978"};
  EXPECT_EQ(Json(ProgressDataToJSObject(ctx_, progress)),
            R"({"status":5,"ean":"978","total":10,"partial":3,"sheets":0})");
  EXPECT_EQ(EvalText("v.status = 9; v.status"), "5");

  AnalyticsData data;
  data.adapterProperties = "eth0";
  // The largest unsigned 32-bit value must arrive as a positive number, while the signed -1 next
  // to it must stay negative.
  data.downloadSpeed = 4294967295u;
  data.ramSizeMb = -1;
  EXPECT_EQ(
      Json(AnalyticsDataToJSObject(ctx_, data)),
      R"({"activeNetworkAdapterProperties":"eth0","cpuClockSpeedInMHz":0,"downloadedFileCount":0,)"
      R"("downloadSpeedInKbitsPerSec":4294967295,"fileSystemFreeSizeInMBytes":0,)"
      R"("fileSystemSizeInMBytes":0,"indexFileCount":0,"ramSizeInMBytes":-1,"sideloadedFileCount":0})");

  // Both the keys and the ids in a list come out sorted, and a key without ids keeps its empty
  // array.
  EXPECT_EQ(Json(SyncDeltaToJSObject(ctx_, SyncDelta{{"LIST", {"b", "a"}}, {"BOOK", {}}})),
            R"({"BOOK":[],"LIST":["a","b"]})");
  EXPECT_EQ(Json(SyncDeltaToJSObject(ctx_, SyncDelta{})), "{}");

  JSObjectRef printers = JSMakePrinterArray(ctx_, {{"Office", true}, {"Home", false}});
  EXPECT_EQ(Json(printers),
            R"([{"name":"Office","default":true},{"name":"Home","default":false}])");
  EXPECT_EQ(EvalText("Object.prototype.toString.call(v[0])"), "[object Printer]");
}

TEST_F(JSServiceObjectsTest, VariantsReachThePageThroughTheInstalledConverters) {
  // JSValueVariantToPage finds the object builders through the installed converters, so this has
  // to run before the first conversion.
  JSInstallPageObjectConverters();
  EXPECT_EQ(Json(JSValueVariantToPage(ctx_, JSValueVariant(ProgressData{2, 4, 1, "e"}))),
            R"({"status":2,"ean":"e","total":4,"partial":1,"sheets":0})");
  JSValueVariant schools;
  schools.tag = kJSVariantSchools;
  // Codes arrive as text and leave as numbers: "0042" becomes 42 and "x" becomes 0. Missing
  // entries become empty text, so the page finds the same four properties on each school.
  schools.schools = {{{"id", "0042"}, {"name", "North"}, {"state", "NY"}, {"country", "US"}},
                     {{"id", "x"}}};
  EXPECT_EQ(Json(JSValueVariantToPage(ctx_, schools)),
            R"([{"code":42,"name":"North","stateCode":"NY","countryCode":"US"},)"
            R"({"code":0,"name":"","stateCode":"","countryCode":""}])");
  JSValueVariant questions;
  questions.tag = kJSVariantSecurityQuestions;
  // Leading space and a minus sign are accepted, so " -7" becomes -7.
  questions.securityQuestions = {{{"id", " -7"}, {"question", "Pet?"}}};
  EXPECT_EQ(Json(JSValueVariantToPage(ctx_, questions)), R"([{"id":-7,"question":"Pet?"}])");
}

TEST_F(JSServiceObjectsTest, AccountInfoFromThePage) {
  JSAccountInfo info;
  // Text fields take a number as its text, while null and undefined count as not given. Number
  // fields drop the fraction, so 7.9 becomes 7. The school code has to be a real number, so the
  // text '123' gives 0. The flags need a real boolean, so 1 does not switch createAccount on.
  EXPECT_TRUE(JSObjectToAccountInfo(
      ctx_,
      EvalObject("({email:'a@b', password:null, firstName:undefined, lastName:42,"
                 " securityQuestionId:7.9, securityQuestionAnswer:'blue', schoolCode:'123',"
                 " countryCode:'US', createTmAccount:1, assignSchoolCode:true})"),
      info));
  EXPECT_EQ(info.email, "a@b");
  EXPECT_EQ(info.password, "");   // not the text "null"
  EXPECT_EQ(info.firstName, "");  // not the text "undefined"
  EXPECT_EQ(info.lastName, "42");
  EXPECT_EQ(info.securityQuestionId, 7);
  EXPECT_EQ(info.securityAnswer, "blue");
  EXPECT_EQ(info.schoolCode, 0);
  EXPECT_EQ(info.countryCode, "US");
  EXPECT_FALSE(info.createAccount);
  EXPECT_TRUE(info.assignSchoolCode);

  JSAccountInfo defaults;
  // An object with a single property is still accepted, and the remaining members keep their
  // defaults.
  EXPECT_TRUE(JSObjectToAccountInfo(ctx_, EvalObject("({schoolCode:123.9})"), defaults));
  EXPECT_EQ(defaults.schoolCode, 123);
  EXPECT_EQ(defaults.email, "");
}

TEST_F(JSServiceObjectsTest, NameTextObjects) {
  MapTextRecord card{{{"visa", "Visa"}, {"amex", "Amex"}}, "cards"};
  JSValueRef value = CreditCardTypeToJSObject(ctx_, card);
  EXPECT_EQ(Json(value), R"({"amex":"Amex","visa":"Visa"})");
  // Unlike the progress object, these objects can be changed by the page.
  EXPECT_EQ(EvalText("v.visa = 'V'; v.visa"), "V");
  // Balances the protection the returned card object carries; without it the object could not be
  // collected while the context lives.
  JSValueUnprotect(ctx_, value);
  EXPECT_EQ(Json(StateTypeToJSObject(ctx_, MapTextRecord{})), "{}");
  JSObjectRef address = AddressToJSObject(ctx_, MapTextRecord{{{"city", "Oslo"}}, ""}, false);
  EXPECT_EQ(Json(address), R"({"city":"Oslo"})");
  EXPECT_EQ(EvalText("Object.prototype.toString.call(v)"), "[object Address]");
  EXPECT_EQ(Json(JSMakeCountryTypeArray(ctx_, {MapTextRecord{{{"no", "Norway"}}, ""}})),
            R"([{"no":"Norway"}])");
}

}  // namespace
}  // namespace lumo::test
