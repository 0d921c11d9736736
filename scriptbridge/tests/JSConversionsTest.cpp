/*
 * Checks the conversions between stored fields and page values, the extraction of arrays, sets and
 * maps from page objects, and the objects built for results and constants. FakeField plays the
 * stored field: it offers one value of a given kind for reading and notes in written which setter
 * was called, so a test sees the choice of setter as well as the value. Dates depend on the page's
 * Date constructor, which SetUp registers and TearDown clears before the context goes away.
 */
#include "scriptbridge/JSConversions.h"

#include <gtest/gtest.h>

#include <cmath>

#include "scriptbridge/tests/JSTestContext.h"

namespace lumo::test {
namespace {

// A stored field of one kind that records what was written into it.
struct FakeField {
  // kind and text must stay the first two members, because tests fill them by position, as in
  // FakeField{kJSFieldText, "hello"}.
  int kind = kJSFieldNone;
  std::string text;
  int32_t i = 0;
  int64_t i64 = 0;
  int64_t time = 0;
  double d = 0;
  bool b = false;
  std::string written;  // setter name and value

  int getValueType() const { return kind; }
  // Fills the caller's string and returns that same string.
  std::string& asString(std::string& out) const { return out = text; }
  int32_t getInt() const { return i; }
  int64_t getInt64() const { return i64; }
  int64_t getTime() const { return time; }
  double getDouble() const { return d; }
  bool getBool() const { return b; }
  void setBool(bool v) { written = std::string("bool:") + (v ? "true" : "false"); }
  void setDouble(double v) { written = "double:" + std::to_string(v); }
  void setString(const std::string& v) { written = "string:" + v; }
  void setInt64(int64_t v) { written = "int64:" + std::to_string(v); }
  // Besides noting the call, this one stores the value, so that a test can read back what it
  // saved.
  void setTime(int64_t v) { written = "time:" + std::to_string(v), time = v; }
};

class JSConversionsTest : public JSTestContext {
 protected:
  void SetUp() override {
    JSTestContext::SetUp();
    JSSetPageDateConstructor(ctx_, EvalObject("Date"));
  }
  void TearDown() override {
    JSSetPageDateConstructor(nullptr, nullptr);
    JSTestContext::TearDown();
  }
  // Gives a value's type and content as one text, such as "number:-7". null and Date are tested
  // before typeof, which would call both 'object'.
  std::string Show(JSValueRef v) {
    SetGlobal("shown", v);
    return EvalText("shown === null ? 'null' : shown instanceof Date ? 'Date:' + shown.getTime() :"
                    " typeof shown + ':' + shown");
  }
};

TEST_F(JSConversionsTest, TimeValuesBecomeDatesOfTheirSecond) {
  // Zero and negative times give null, and so does day 100 of 1970 (8640000 seconds): small
  // positive values are not taken for dates either. One second past the maximum is refused as
  // well.
  for (int64_t t : {int64_t{0}, int64_t{-5}, int64_t{86400 * 100}, kJSMaxTimeValue + 1})
    EXPECT_EQ(Show(TimeValueToJSDate(ctx_, t)), "null") << t;
  // Stored times count seconds, page dates milliseconds, hence the factor of 1000.
  EXPECT_EQ(Show(TimeValueToJSDate(ctx_, 946684800)), "Date:946684800000");
  EXPECT_EQ(Show(TimeValueToJSDate(ctx_, kJSMaxTimeValue)), "Date:32535244799000");
}

TEST_F(JSConversionsTest, StoredFieldsByKind) {
  struct Case {
    FakeField field;
    const char* page;
  };
  FakeField text{kJSFieldText};
  FakeField integer{kJSFieldInt};
  integer.i = -7;
  FakeField big{kJSFieldUInt64};
  big.i64 = -1;  // 2^64 - 1 stored unsigned
  FakeField time{kJSFieldTime};
  time.time = 946684800;
  FakeField dbl{kJSFieldDouble};
  dbl.d = 2.5;
  FakeField flt{kJSFieldFloat};
  flt.d = 0.1;
  FakeField boolean{kJSFieldBool};
  boolean.b = true;
  // 2^64 - 1 has no exact double and rounds to 2^64, which script prints as 18446744073709552000;
  // a signed reading would show -1. The float row shows 0.1 narrowed to a float and widened again,
  // which makes the lost digits visible.
  const Case cases[] = {
      {text, "string:"},           {integer, "number:-7"}, {big, "number:18446744073709552000"},
      {time, "Date:946684800000"}, {dbl, "number:2.5"},    {flt, "number:0.10000000149011612"},
      {boolean, "boolean:true"},
  };
  for (const Case& c : cases) {
    FakeField f = c.field;
    EXPECT_EQ(Show(DBFieldValueToJS(ctx_, f)), c.page) << c.field.kind;
  }
  FakeField none{kJSFieldNone};
  // A field without a kind gives a null pointer, not the script value null, so a caller can tell
  // "no value" apart and leave the property out.
  EXPECT_EQ(DBFieldValueToJS(ctx_, none), nullptr);
}

TEST_F(JSConversionsTest, PageValuesIntoStoredFields) {
  struct Case {
    const char* script;
    int kind;
    bool written;
    const char* result;
  };
  // The page value's type picks the setter, not the field's kind: 3.7 goes into a text field
  // through setDouble. Only dates look at the kind. A time field gets whole seconds rounded down,
  // so 1500 ms gives 1 and -1500 ms gives -2, where cutting toward zero would give -1. Other kinds
  // get the milliseconds.
  const Case cases[] = {
      {"true", kJSFieldBool, true, "bool:true"},
      {"3.7", kJSFieldText, true, "double:3.700000"},
      {"'x'", kJSFieldInt, true, "string:x"},
      {"new Date(1500)", kJSFieldText, true, "int64:1500"},
      {"new Date(1500)", kJSFieldTime, true, "time:1"},
      {"new Date(-1500)", kJSFieldTime, true, "time:-2"},
      {"new Date(NaN)", kJSFieldText, false, ""},
      {"null", kJSFieldText, false, ""},
      {"undefined", kJSFieldText, false, ""},
      {"({})", kJSFieldText, false, ""},
      {"[1]", kJSFieldText, false, ""},
  };
  for (const Case& c : cases) {
    FakeField f{c.kind};
    EXPECT_EQ(JSValueToDBFieldValue(Eval(c.script), ctx_, f), c.written) << c.script;
    // For refused values the empty text proves that no setter was called at all.
    EXPECT_EQ(f.written, c.result) << c.script;
  }
}

TEST_F(JSConversionsTest, TimeFieldSurvivesReadAndSave) {
  FakeField f{kJSFieldTime};
  f.time = 946684800;
  // Several rounds, because a mix-up of seconds and milliseconds would grow with each save.
  for (int round = 0; round < 3; ++round) {
    JSValueRef page = DBFieldValueToJS(ctx_, f);
    ASSERT_TRUE(JSValueToDBFieldValue(page, ctx_, f));
  }
  EXPECT_EQ(f.time, 946684800);
}

TEST_F(JSConversionsTest, DatesNeedTheKeptConstructor) {
  // Without the registered constructor a Date is not recognised, and is refused like any other
  // object.
  JSSetPageDateConstructor(nullptr, nullptr);
  FakeField f{kJSFieldText};
  EXPECT_FALSE(JSValueToDBFieldValue(Eval("new Date(1500)"), ctx_, f));
}

TEST_F(JSConversionsTest, StoredObjectFieldsAreCopiedButTheOmittedOnes) {
  struct Handle {
    std::map<std::string, FakeField> fields;
    // Supplies the names to copy. Its text for pageNumber is empty, so the 12 found on the page
    // must have come from GetField.
    std::map<std::string, std::string> GetAllFields() {
      std::map<std::string, std::string> all;
      for (const auto& f : fields) all[f.first] = f.second.text;
      return all;
    }
    FakeField GetField(const std::string& name) { return fields[name]; }
  };
  Handle handle;
  handle.fields["note"] = FakeField{kJSFieldText, "hello"};
  handle.fields["tm_uid"] = FakeField{kJSFieldText, "U1"};
  handle.fields["unset"] = FakeField{kJSFieldNone};
  handle.fields["pageNumber"] = FakeField{kJSFieldInt};
  handle.fields["pageNumber"].i = 12;
  JSObjectRef object = EvalObject("this.copied = {}");
  JSCopyAnnotationFields(ctx_, object, handle, {"tm_uid"});
  // tm_uid is missing because it was listed for omission, unset because its field has no kind.
  EXPECT_EQ(EvalText("Object.keys(copied).join(',') + '|' + copied.note + copied.pageNumber"),
            "note,pageNumber|hello12");
}

TEST_F(JSConversionsTest, ExtractorsTakeTheirTypeOnly) {
  JSValueRef mixed = Eval("[1, '2', 3.9, -3.9, null, NaN, 1e12, -1e12, {}]");
  std::vector<int32_t> ints;
  // The five are 1, 3.9, -3.9 and the two large numbers, cut toward zero or clamped to the 32-bit
  // range. The text '2', null, NaN and the object are skipped without an error.
  EXPECT_EQ(JSObjectExtractIntArray(ctx_, mixed, ints), 5u);
  EXPECT_EQ(ints, (std::vector<int32_t>{1, 3, -3, 2147483647, -2147483647 - 1}));
  // The old entry must vanish: extractors clear their output before filling it.
  std::vector<std::string> texts{"stale"};
  EXPECT_EQ(JSObjectExtractStringArray(ctx_, mixed, texts), 1u);
  EXPECT_EQ(texts, std::vector<std::string>{"2"});
  std::set<std::string> set;
  // The result counts what the set holds, two, not the three elements read.
  EXPECT_EQ(JSObjectExtractStringSet(ctx_, Eval("['b','a','b']"), set), 2u);
  std::vector<JSObjectRef> objects;
  EXPECT_EQ(JSObjectExtractObjectArray(ctx_, Eval("[{}, function(){}, [], 1]"), objects), 2u);
  std::map<std::string, std::string> map;
  // The number under b is left out, while the empty text under c counts as a text.
  EXPECT_EQ(JSObjectToPropertyMap(ctx_, Eval("({a: 'x', b: 5, c: ''})"), map), 2u);
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"a", "x"}, {"c", ""}}));
  // A null value also clears the output, which still held five numbers.
  EXPECT_EQ(JSObjectExtractIntArray(ctx_, nullptr, ints), 0u);
  EXPECT_TRUE(ints.empty());
}

TEST_F(JSConversionsTest, ArrayExtractionStopsAtTheFirstBadElement) {
  auto make = [] { return std::string(); };
  // Fills one new element from a page object; returning false ends the extraction.
  auto convert = [](JSContextRef c, JSObjectRef o, std::string& out) {
    out = JSGetStringProperty(c, o, "name");
    return !out.empty();
  };
  std::list<std::string> out;
  ReturnCode rc =
      JSObjectExtractArray(ctx_, Eval("[{name:'a'}, {}, {name:'c'}]"), out, make, convert);
  EXPECT_EQ(rc.GetCode(), kReturnCode_IllegalArgumentException);
  // What was converted before the bad element stays in the output, and the third element is not
  // reached.
  EXPECT_EQ(out, std::list<std::string>{"a"});
  // An empty array is an error too, as is one without objects. The "a" from the call before is
  // cleared.
  for (const char* script : {"[]", "['a', 'b']"}) {
    rc = JSObjectExtractArray(ctx_, Eval(script), out, make, convert);
    EXPECT_EQ(rc.GetCode(), kReturnCode_IllegalArgumentException) << script;
    EXPECT_TRUE(out.empty());
  }
  rc = JSObjectExtractArray(ctx_, nullptr, out, make, convert);
  EXPECT_EQ(rc.GetCode(), kReturnCode_IllegalArgumentException);
  rc = JSObjectExtractArray(ctx_, Eval("[{name:'a'}, {name:'b'}]"), out, make, convert);
  EXPECT_FALSE(rc.IsError());
  EXPECT_EQ(out.size(), 2u);
}

TEST_F(JSConversionsTest, ResultObjectFields) {
  // Success has no error object: the page gets null.
  EXPECT_EQ(Show(ReturnCodeToJSObject(ctx_, ReturnCode(kReturnCode_OK))), "null");

  // The second value is too large for a signed 32-bit number, which shows that the extended code
  // keeps its width. Of the path only "Secret.cpp" may reach the page, not the folders before it.
  ReturnCode located(kReturnCode_NotFoundException, 4294967295LL, true, "the error", "more",
                     "/home/build/src/cloud/Secret.cpp", 42);
  SetGlobal("e", ReturnCodeToJSObject(ctx_, located));
  EXPECT_EQ(EvalText("Object.prototype.toString.call(e)"), "[object Error]");
  EXPECT_EQ(EvalText("Object.keys(e).join(',')"),
            "code,description,text,extraInfo,failed,legacyErrorCode,extendedCode,fileName,"
            "lineNumber");
  EXPECT_EQ(JSGetStringProperty(ctx_, EvalObject("e"), "extraInfo"), located.GetInfoText());
  EXPECT_EQ(EvalText("[e.code, e.text, e.failed, e.legacyErrorCode,"
                     " e.extendedCode, e.fileName, e.lineNumber].join('|')"),
            "CL1005|the error|true|1005|4294967295|Secret.cpp|42");

  SetGlobal("e", ReturnCodeToJSObject(ctx_, ReturnCode(kReturnCode_GenericErrorException)));
  EXPECT_EQ(EvalNumber("e.lineNumber"), -1);
  // Only the top bit is set. As a signed number this is negative, but the page must see
  // 9223372036854775808, the unsigned reading.
  ReturnCode high(kReturnCode_GenericErrorException, static_cast<int64_t>(uint64_t{1} << 63), true,
                  "", "", "", -1);
  SetGlobal("e", ReturnCodeToJSObject(ctx_, high));
  EXPECT_EQ(EvalNumber("e.extendedCode"), 9223372036854775808.0);
}

TEST_F(JSConversionsTest, ConstantsAndArrays) {
  JSObjectRef parent = EvalObject("this.parent = {}");
  const JSNumericConstant numbers[] = {{"NONE", 0}, {"DONE", 5}};
  // The count comes first in this call but last in JSMakeConstantsObject below.
  JSSetConstants(2, ctx_, parent, "STATUS", numbers);
  const JSTextConstant texts[] = {{"ZOOM", "onZoom"}};
  JSMakeConstantsObject("EVENTS", ctx_, parent, texts, 1);
  EXPECT_EQ(EvalText("parent.STATUS.DONE + ',' + parent.EVENTS.ZOOM + ',' +"
                     " Object.prototype.toString.call(parent.STATUS)"),
            "5,onZoom,[object STATUS]");
  // The assignment is ignored, so page scripts cannot change a constant.
  EXPECT_EQ(EvalNumber("parent.STATUS.DONE = 9; parent.STATUS.DONE"), 5);

  SetGlobal("a", JSMakeStringArray(ctx_, {}));
  EXPECT_EQ(EvalText("Array.isArray(a) + ':' + a.length"), "true:0");
  SetGlobal("a", JSMakeStringArrayFromSet(ctx_, {"b", "a"}));
  EXPECT_EQ(EvalText("a.join(',')"), "a,b");
  SetGlobal("a", JSMakeIntArray(ctx_, {3, -1}));
  EXPECT_EQ(EvalText("a.join(',')"), "3,-1");

  JSObjectRef flags = EvalObject("this.flags = {}");
  JSSetTrueProperties(ctx_, flags, {"title", "author"});
  // The names come out sorted, not in the order given.
  EXPECT_EQ(EvalText("Object.keys(flags).join(',') + flags.title"), "author,titletrue");
}

}  // namespace
}  // namespace lumo::test
