// What every asynchronous page method shares: the progress key, the start of the worker from
// a handler, the immediate answer and the callback's calling-back log lines.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <cstdint>
#include <string>

#include "foundation/ReturnCode.h"
#include "scriptbridge/JSThreads.h"
#include "scriptbridge/JSValueVariant.h"

// Raw-pointer forms of JSDiscardThreadData and BeginThread (scriptbridge/JSThreads.h), kept while
// the handlers move to std::unique_ptr.
void JSDiscardThreadData(BeginThreadParam* data);
ReturnCode JSStartServiceThread(BeginThreadParam* data, const ReturnCode& guardCode,
                                JSThreadProcedure procedure, const std::string& threadName);

// The immediate answer of an asynchronous method: the page form of the code.
JSValueRef JSAnswerCode(JSContextRef context, const ReturnCode& answer);

// The two INFO lines a procedure writes before it queues its callback.
void JSLogCallingBack(const char* procedure, const ReturnCode& result);

// The page forms of the variants the services hand over (progress, sync changes ...), the search
// objects' methods, and the store as the searches' annotation source.
void JSInstallServiceConverters();

// Defaults of optional page arguments.
JSValueVariant JSDefaultBool(bool value);
JSValueVariant JSDefaultInt(int32_t value);
JSValueVariant JSDefaultText(const std::string& value);

// The script class of a service object under Scaffold ("App", "FileSystem", ...); null for a
// service this library does not provide. The program's bridge host answers its
// GetServiceClass with it.
JSClassRef JSServiceClass(const std::string& name);
