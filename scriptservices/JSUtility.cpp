#include "scriptservices/JSUtility.h"

#include <list>

#include "platform/SystemInfo.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSConversions.h"
#include "scriptservices/Dictionary.h"

namespace {

constexpr int32_t kArgText = 1;
constexpr int32_t kArgWord = 2;

// One required non-empty text; false when it is missing or does not convert.
bool OneText(JSContextRef context, size_t argumentCount, const JSValueRef arguments[], JSValueRef* exception,
             int32_t key, std::string& text) {
  const JSArgumentSpec specs[] = {{key, kJSArgNonEmptyText, {}}};
  JSArgumentMap args;
  if (!JSExtractArguments(arguments, exception, context, argumentCount, 1, 1, specs, args)) return false;
  text = args[key].text;
  return true;
}

}  // namespace

JSClassRef JSUtility::GetClass() {
  static JSClassRef jsClass = [] {
    static const JSStaticFunction functions[] = {
        {"copyStringToClipboard", JSUtility::CopyStringToClipboard, kJSAttrNone},
        {"lookupInDictionary", JSUtility::LookupInDictionary, kJSAttrNone},
        {nullptr, nullptr, 0},
    };
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "Utility";
    definition.staticFunctions = functions;
    return JSClassCreate(&definition);
  }();
  return jsClass;
}

JSValueRef JSUtility::CopyStringToClipboard(JSContextRef context, JSObjectRef, JSObjectRef, size_t argumentCount,
                                            const JSValueRef arguments[], JSValueRef* exception) {
  std::string text;
  if (OneText(context, argumentCount, arguments, exception, kArgText, text)) TMRVP_SetClipboardText(text);
  return JSValueMakeNull(context);
}

JSValueRef JSUtility::LookupInDictionary(JSContextRef context, JSObjectRef, JSObjectRef, size_t argumentCount,
                                         const JSValueRef arguments[], JSValueRef* exception) {
  std::string word;
  if (!OneText(context, argumentCount, arguments, exception, kArgWord, word)) return JSValueMakeNull(context);
  std::list<std::string> entries;
  DictionaryLookup(word, entries);
  JSObjectRef array = JSMakeStringArrayFromList(context, entries);
  return array ? static_cast<JSValueRef>(array) : JSValueMakeNull(context);
}
