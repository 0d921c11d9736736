/*
 * Builds JavaScriptCore classes from tables and unpacks the arguments of page calls. A method
 * callback makes a JSCall, checks ok(), reads its arguments by key and can return a code through
 * JSAnswer.
 */
#include "scriptbridge/PageObjects.h"

#include "scriptbridge/JSConversions.h"

JSClassRef JSMakePageClass(const JSPageClassTable& table) {
  std::vector<JSStaticFunction> functions;
  functions.reserve(table.methods.size() + 1);
  for (const JSPageMethod& m : table.methods) functions.push_back({m.name, m.call, m.attributes});
  // JavaScriptCore reads the array up to an entry with a null name, hence the extra place
  // reserved; the values below end the same way.
  functions.push_back({nullptr, nullptr, 0});
  std::vector<JSStaticValue> values;
  values.reserve(table.properties.size() + 1);
  for (const JSPageProperty& p : table.properties)
    values.push_back({p.name, p.get, p.set, p.attributes});
  values.push_back({nullptr, nullptr, nullptr, 0});

  JSClassDefinition definition = kJSClassDefinitionEmpty;
  definition.className = table.name;
  if (!table.methods.empty()) definition.staticFunctions = functions.data();
  if (!table.properties.empty()) definition.staticValues = values.data();
  definition.initialize = table.initialize;
  definition.finalize = table.finalize;
  definition.getProperty = table.getProperty;
  definition.setProperty = table.setProperty;
  definition.callAsFunction = table.callAsFunction;
  // The caller owns the returned class reference.
  return JSClassCreate(&definition);
}

JSCall::JSCall(JSContextRef context, size_t argc, const JSValueRef argv[], JSValueRef* exception,
               size_t required, std::initializer_list<JSArgumentSpec> specs)
    : context_(context) {
  Unpack(argc, argv, exception, required, specs);
}

// With a null context nothing is extracted and ok_ stays false, so the typed accessors find no
// arguments.
void JSCall::Unpack(size_t argc, const JSValueRef argv[], JSValueRef* exception, size_t required,
                    std::initializer_list<JSArgumentSpec> specs) {
  std::vector<JSArgumentSpec> list(specs);
  ok_ = context_ && JSExtractArguments(argv, exception, context_, argc, required, list.size(),
                                       list.data(), args_);
}

// A C++ null comes back only when there is no context to make a value in.
JSValueRef JSAnswer(JSContextRef context, const ReturnCode& code) {
  if (!context) return nullptr;
  JSValueRef value = ReturnCodeToJSObject(context, code);
  return value ? value : JSValueMakeNull(context);
}

// Only absence is tested: 0, false or an empty string given by the page still counts as a
// callback.
bool JSIsCallback(JSContextRef context, JSValueRef value) {
  return value && !JSValueIsNull(context, value) && !JSValueIsUndefined(context, value);
}
