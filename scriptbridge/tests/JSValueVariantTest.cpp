/*
 * Checks how a JSValueVariant, a tagged native value, turns into a script value and how it behaves
 * as a plain C++ value. The conversion tests build a list of variants and pass it to Describe,
 * which converts it with JSPageArguments, calls a script function with the result and returns one
 * string telling what the page received. Converters are installed through a free function that
 * takes no context, so the tests that install one remove it again. The JSValueVariantValueTest
 * cases need no script context.
 */
#include "scriptbridge/JSValueVariant.h"

#include <gtest/gtest.h>

#include "scriptbridge/JSBinding.h"
#include "scriptbridge/tests/JSTestContext.h"

namespace lumo::test {
namespace {

class JSValueVariantTest : public JSTestContext {
 protected:
  // Calls a page function that describes each argument it receives.
  std::string Describe(const JSValueVariantList& list) {
    // The order of the checks matters: typeof null is 'object', and dates and arrays are objects
    // too, so each is picked out before the general object branch.
    JSObjectRef f =
        EvalObject("(function() { return Array.prototype.map.call(arguments, function(a) {"
                   "  if (a === null) return 'null';"
                   "  if (a instanceof Date) return 'Date:' + a.getTime();"
                   "  if (Array.isArray(a)) return '[' + a.join(',') + ']';"
                   "  if (typeof a === 'object') return 'obj:' + Object.prototype.toString.call(a);"
                   "  return typeof a + ':' + a; }).join('|'); })");
    // The call below reads the converted values through args.data(), so args has to live until the
    // call has returned.
    JSPageArguments args(ctx_, list);
    JSValueRef exception = nullptr;
    JSValueRef r = JSObjectCallAsFunction(ctx_, f, nullptr, args.size(), args.data(), &exception);
    EXPECT_EQ(exception, nullptr);
    return JSValueToStdString(ctx_, r);
  }
};

TEST_F(JSValueVariantTest, EachTagReachesThePageInItsForm) {
  JSValueVariant d;
  d.SetDouble(2.5);
  JSValueVariant i64;
  i64.SetInt64(9007199254740991LL);  // 2^53 - 1: exact as a double
  JSValueVariant neg64;
  // This is -2^32, whose low 32 bits are all zero, so a cut to 32 bits would show up as 0.
  neg64.SetInt64(-4294967296LL);
  JSValueVariant b;
  b.SetBool(true);
  JSValueVariant list;
  list.tag = kJSVariantStringList;
  list.textList = {"a", "b"};
  JSValueVariant ints;
  ints.tag = kJSVariantIntList;
  ints.intList = {1, -2};
  JSValueVariant ok{ReturnCode(kReturnCode_OK)};
  JSValueVariant time;
  time.tag = kJSVariantTime;
  time.timeValue = 946684800;
  JSValueVariant unknown;
  unknown.tag = 16;
  unknown.doubleValue = 7;
  JSValueVariant progressWithoutConverter{ProgressData{1, 2, 3, "x"}};

  // A default variant arrives as the number 0 and a success code as null. The time is held in
  // seconds and becomes a Date in milliseconds, 946684800 to 946684800000. Tag 16 arrives as its
  // doubleValue, and a progress record with no converter installed arrives as null.
  EXPECT_EQ(Describe({JSValueVariant(), d, JSValueVariant("t"), JSValueVariant(int32_t{-4}), i64,
                      neg64, b, list, ints, ok, time, unknown, progressWithoutConverter}),
            "number:0|number:2.5|string:t|number:-4|number:9007199254740991|number:-4294967296|"
            "boolean:true|[a,b]|[1,-2]|null|Date:946684800000|number:7|null");
}

TEST_F(JSValueVariantTest, PageObjectsAndValuesPassThrough) {
  JSObjectRef o = EvalObject("({k: 1})");
  JSValueVariant object(o);
  JSValueVariant value(JSValueMakeUndefined(ctx_));
  EXPECT_EQ(Describe({object, value}), "obj:[object Object]|undefined:undefined");
}

TEST_F(JSValueVariantTest, SkipMarkerLeavesItsPlace) {
  JSValueVariant skip;
  skip.tag = kJSVariantSkip;
  // The marker yields no argument at all, not even undefined: three variants go in, two arguments
  // come out, and "second" moves up to the second position.
  EXPECT_EQ(Describe({JSValueVariant("first"), skip, JSValueVariant("second")}),
            "string:first|string:second");
}

TEST_F(JSValueVariantTest, InstalledConverterMakesTheRecordsPageForm) {
  JSSetVariantConverter(kJSVariantProgress, [](JSContextRef c, const JSValueVariant& v) {
    return JSMakeStringValue(c, "progress " + std::to_string(v.progress.partial));
  });
  EXPECT_EQ(Describe({JSValueVariant(ProgressData{1, 9, 4, ""})}), "string:progress 4");
  // Left installed, the converter would break the test above that expects null for a progress
  // record without one.
  JSSetVariantConverter(kJSVariantProgress, nullptr);
}

TEST_F(JSValueVariantTest, SharedPageRecordsConvertThroughTheirOwnForm) {
  struct Product : JSPageRecord {
    JSValueRef ToPageValue(JSContextRef c) const override { return JSMakeStringValue(c, "p"); }
  };
  JSValueVariant v;
  v.tag = kJSVariantStoreProduct;
  v.storeProduct = std::make_shared<Product>();
  JSValueVariant missing;
  missing.tag = kJSVariantPaymentData;
  // A record is converted by its own virtual ToPageValue; a record tag with no record behind it
  // gives null.
  EXPECT_EQ(Describe({v, missing}), "string:p|null");
}

TEST(JSValueVariantValueTest, ConstructionAndQueries) {
  // The cast selects the text constructor, which turns a null pointer into an empty string.
  JSValueVariant fromNull(static_cast<const char*>(nullptr));
  EXPECT_EQ(fromNull.tag, kJSVariantString);
  EXPECT_TRUE(fromNull.IsEmptyString());
  EXPECT_FALSE(JSValueVariant(int32_t{0}).IsEmptyString());
  EXPECT_EQ(JSValueVariant().result.GetCode(), kReturnCode_OK);
  EXPECT_FALSE(JSValueVariant().result.IsError());

  JSValueVariant nullValue(static_cast<JSValueRef>(nullptr));
  EXPECT_TRUE(nullValue.EqualsInt(0));
  EXPECT_FALSE(nullValue.IsNonZero());
  // Text is not parsed as a number, so neither "" nor "0" equals 0.
  EXPECT_FALSE(JSValueVariant("").EqualsInt(0));
  EXPECT_FALSE(JSValueVariant("0").EqualsInt(0));
  JSValueVariant i64;
  // The value is 2^32 + 5, and it equals 5 because the comparison takes the low 32 bits.
  i64.SetInt64(0x100000005LL);
  EXPECT_TRUE(i64.EqualsInt(5));
  JSValueVariant flag;
  flag.SetBool(true);
  // A flag is compared by truth: true equals 7 as it would any non-zero number tried here, and
  // differs from 0.
  EXPECT_TRUE(flag.EqualsInt(7));
  EXPECT_FALSE(flag.EqualsInt(0));
  JSValueVariant skip;
  skip.tag = kJSVariantSkip;
  skip.skipValue = 3;
  EXPECT_TRUE(skip.EqualsInt(3));
}

TEST(JSValueVariantValueTest, CopiesAreIndependent) {
  JSValueVariant original("text");
  original.textList = {"a"};
  original.syncDelta["books"].insert("1");
  JSValueVariant copy = original;
  copy.text = "changed";
  copy.textList.push_back("b");
  copy.syncDelta["books"].insert("2");
  EXPECT_EQ(original.text, "text");
  EXPECT_EQ(original.textList.size(), 1u);
  EXPECT_EQ(original.syncDelta["books"].size(), 1u);
  // Going through a reference makes the next line a self-assignment, which must leave the text
  // intact.
  JSValueVariant& self = copy;
  copy = self;
  EXPECT_EQ(copy.text, "changed");
}

}  // namespace
}  // namespace lumo::test
