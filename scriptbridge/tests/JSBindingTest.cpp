/*
 * Checks how page values become typed native arguments and go back, how argument lists are matched
 * against their specs, and how script classes and properties behave. The tests evaluate small
 * scripts in the context that JSTestContext supplies and hand the values to the binding functions.
 * The outcome is read from the variant, or from the page's side by storing it in a global and
 * evaluating a script over it.
 */
#include "scriptbridge/JSBinding.h"

#include <gtest/gtest.h>

#include "scriptbridge/tests/JSTestContext.h"

namespace lumo::test {
namespace {

class JSBindingTest : public JSTestContext {};

TEST_F(JSBindingTest, ArgumentKinds) {
  struct Case {
    const char* script;
    int kind;
    bool ok;
    const char* result;  // the variant as text
  };
  // Expected texts are the variant's tag, then its value: "4:2" is an int variant holding 2.
  // Numbers are cut toward zero and clamped to the 32-bit range, so -2.9 gives -2 and 1e20 gives
  // 2147483647, while NaN is refused. Both text kinds give tag 1 and differ only in taking an
  // empty text. Arrays skip elements of the wrong type. The last row shows that an unknown kind is
  // refused.
  const Case cases[] = {
      {"2.9", kJSArgInt, true, "4:2"},
      {"-2.9", kJSArgInt, true, "4:-2"},
      {"NaN", kJSArgInt, false, ""},
      {"'abc'", kJSArgInt, false, ""},
      {"1e20", kJSArgInt, true, "4:2147483647"},
      {"-Infinity", kJSArgInt, true, "4:-2147483648"},
      {"4294967296.7", kJSArgInt64, true, "5:4294967296"},
      {"-2.9", kJSArgInt64, true, "5:-2"},
      {"undefined", kJSArgInt64, false, ""},
      {"''", kJSArgNonEmptyText, false, ""},
      {"5", kJSArgNonEmptyText, true, "1:5"},
      {"''", kJSArgText, true, "1:"},
      {"null", kJSArgText, true, "1:null"},
      {"0.5", kJSArgDouble, true, "3:0.500000"},
      {"0", kJSArgBool, true, "6:0"},
      {"'x'", kJSArgBool, true, "6:1"},
      {"null", kJSArgObject, false, ""},
      {"({})", kJSArgObject, true, "7"},
      {"null", kJSArgValue, true, "8"},
      {"['a', 1, 'b']", kJSArgTextArray, true, "9:a,b"},
      {"[1.5, 'x', -2.5]", kJSArgIntArray, true, "10:1,-2"},
      {"undefined", kJSArgIntArray, false, ""},
      {"1", 11, false, ""},
  };
  for (const Case& c : cases) {
    JSValueVariant v;
    JSValueRef exception = nullptr;
    bool ok = JSValueToVariant(v, &exception, ctx_, Eval(c.script), c.kind);
    EXPECT_EQ(ok, c.ok) << c.script << " kind " << c.kind;
    // A refused value has no variant to compare, and a wrong verdict was already reported above.
    if (!ok || !c.ok) continue;
    std::string text = std::to_string(v.tag);
    switch (v.tag) {
      case kJSVariantString: text += ":" + v.text; break;
      case kJSVariantInt: text += ":" + std::to_string(v.intValue); break;
      case kJSVariantInt64: text += ":" + std::to_string(v.int64Value); break;
      case kJSVariantDouble: text += ":" + std::to_string(v.doubleValue); break;
      case kJSVariantBool: text += ":" + std::to_string(v.boolValue); break;
      case kJSVariantStringList: {
        text += ":";
        for (size_t i = 0; i < v.textList.size(); ++i) text += (i ? "," : "") + v.textList[i];
        break;
      }
      case kJSVariantIntList: {
        text += ":";
        for (size_t i = 0; i < v.intList.size(); ++i)
          text += (i ? "," : "") + std::to_string(v.intList[i]);
        break;
      }
      // Object and page value variants add no value, which is why their rows expect the bare tags
      // "7" and "8".
      default: break;
    }
    EXPECT_EQ(text, c.result) << c.script << " kind " << c.kind;
  }
}

TEST_F(JSBindingTest, SixtyFourBitNumbersRoundTrip) {
  // The first number needs more than 32 bits; the other two are the ends of the range in which a
  // double holds every integer exactly.
  for (const char* script : {"4294967296123", "-9007199254740991", "9007199254740991"}) {
    JSValueVariant v;
    ASSERT_TRUE(JSValueToVariant(v, nullptr, ctx_, Eval(script), kJSArgInt64)) << script;
    SetGlobal("back", JSValueVariantToPage(ctx_, v));
    // Strict equality also fails if the number comes back as a text.
    EXPECT_TRUE(EvalBool(std::string("back === ") + script)) << script;
  }
}

TEST_F(JSBindingTest, RequiredAndOptionalArguments) {
  JSValueVariant fallback;
  fallback.SetInt(42);
  // The first number of a spec is the key of its result in the map, the last entry the value used
  // when an optional argument is missing or unusable.
  const JSArgumentSpec specs[] = {
      {1, kJSArgNonEmptyText, {}},
      {2, kJSArgValue, {}},
      {3, kJSArgInt, fallback},
  };
  JSValueRef one[] = {Eval("'name'")};
  JSArgumentMap out;
  // One argument is given where two are required, so the extraction fails.
  EXPECT_FALSE(JSExtractArguments(one, nullptr, ctx_, 1, 2, 3, specs, out));

  // 'x' is no int, but the third argument lies beyond the two required ones, so 42 takes its place
  // instead of failing the call.
  JSValueRef wrongOptional[] = {Eval("'name'"), Eval("(function(){})"), Eval("'x'")};
  out.clear();
  ASSERT_TRUE(JSExtractArguments(wrongOptional, nullptr, ctx_, 3, 2, 3, specs, out));
  EXPECT_EQ(out[1].text, "name");
  EXPECT_EQ(out[3].intValue, 42);

  JSValueRef missingOptional[] = {Eval("'name'"), Eval("1")};
  out.clear();
  ASSERT_TRUE(JSExtractArguments(missingOptional, nullptr, ctx_, 2, 2, 3, specs, out));
  EXPECT_EQ(out[3].intValue, 42);
  EXPECT_EQ(out[9].tag, kJSVariantEmpty);  // an absent key reads as a new variant

  // The count is right here; the empty text fails the first spec, and a required argument has no
  // fallback.
  JSValueRef badRequired[] = {Eval("''"), Eval("1")};
  out.clear();
  EXPECT_FALSE(JSExtractArguments(badRequired, nullptr, ctx_, 2, 2, 3, specs, out));
}

TEST_F(JSBindingTest, ClassesAndProperties) {
  // Classes are kept by name: asking twice gives the same one.
  EXPECT_EQ(JSGetClass("ZoomInfo"), JSGetClass("ZoomInfo"));
  EXPECT_NE(JSGetClass("ZoomInfo"), JSGetClass("Apis"));
  // Only the first letter is lowered; the capitals further on stay.
  EXPECT_EQ(JSPropertyNameOf("LocalKV"), "localKV");
  EXPECT_EQ(JSPropertyNameOf("Chatterbox"), "chatterbox");

  JSObjectRef o = JSMakeObject(ctx_, JSGetClass("ZoomInfo"), nullptr, false);
  SetGlobal("o", o);
  EXPECT_EQ(EvalText("Object.prototype.toString.call(o)"), "[object ZoomInfo]");
  JSSetStringProperty(ctx_, o, "name", "x", kJSAttrReadOnly);
  JSSetStringProperty(ctx_, o, "name", "y", kJSAttrReadOnly);  // deletes first: replaces
  JSSetProperty(ctx_, o, "none", nullptr, kJSAttrNone);
  JSSetUndefinedProperty(ctx_, o, "gone");
  JSSetNumberProperty(ctx_, o, "n", 4000000000u);
  // The script is not strict, so assigning to the read-only name is ignored without a throw. join
  // shows null and undefined as empty text, so 'gone' in o is what proves that the undefined
  // property exists. 4000000000 is above the signed 32-bit range and must not turn negative.
  EXPECT_EQ(EvalText("o.name = 'z'; [o.name, o.none, 'gone' in o, o.gone, o.n].join('|')"),
            "y||true||4000000000");
  EXPECT_EQ(JSGetStringProperty(ctx_, o, "name"), "y");
  EXPECT_EQ(JSGetStringProperty(ctx_, o, "absent"), "");
  // A property that holds a text is not an object, so null comes back.
  EXPECT_EQ(JSGetObjectProperty(ctx_, o, "name"), nullptr);
  EXPECT_EQ(JSValueToStdString(ctx_, Eval("'h\\u00e9llo'")), "h\xc3\xa9llo");
}

}  // namespace
}  // namespace lumo::test
