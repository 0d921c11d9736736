#include "scriptbridge/PageObjects.h"

#include "scriptbridge/JSConversions.h"

JSClassRef JSMakePageClass(const JSPageClassSpec& spec) {
  std::vector<JSStaticFunction> functions;
  functions.reserve(spec.methods.size() + 1);
  for (const JSPageMethod& m : spec.methods) functions.push_back({m.name, m.call, m.attributes});
  functions.push_back({nullptr, nullptr, 0});
  std::vector<JSStaticValue> values;
  values.reserve(spec.properties.size() + 1);
  for (const JSPageProperty& p : spec.properties)
    values.push_back({p.name, p.get, p.set, p.attributes});
  values.push_back({nullptr, nullptr, nullptr, 0});

  JSClassDefinition definition = kJSClassDefinitionEmpty;
  definition.className = spec.name;
  if (!spec.methods.empty()) definition.staticFunctions = functions.data();
  if (!spec.properties.empty()) definition.staticValues = values.data();
  definition.initialize = spec.initialize;
  definition.finalize = spec.finalize;
  definition.getProperty = spec.getProperty;
  definition.setProperty = spec.setProperty;
  definition.callAsFunction = spec.callAsFunction;
  return JSClassCreate(&definition);
}

JSCall::JSCall(JSContextRef context, size_t argc, const JSValueRef argv[], JSValueRef* exception,
               size_t required, std::initializer_list<JSArgumentSpec> specs)
    : context_(context) {
  Unpack(argc, argv, exception, required, specs);
}

void JSCall::Unpack(size_t argc, const JSValueRef argv[], JSValueRef* exception, size_t required,
                    std::initializer_list<JSArgumentSpec> specs) {
  std::vector<JSArgumentSpec> list(specs);
  ok_ = context_ && JSExtractArguments(argv, exception, context_, argc, required, list.size(),
                                       list.data(), args_);
}

JSValueRef JSAnswer(JSContextRef context, const ReturnCode& code) {
  if (!context) return nullptr;
  JSValueRef value = ReturnCodeToJSObject(context, code);
  return value ? value : JSValueMakeNull(context);
}

bool JSIsCallback(JSContextRef context, JSValueRef value) {
  return value && !JSValueIsNull(context, value) && !JSValueIsUndefined(context, value);
}
