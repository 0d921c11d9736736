// What every asynchronous page method shares: the progress key, the start of the worker from
// a handler, the immediate answer and the callback's calling-back log lines.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <cstdint>
#include <string>

#include "foundation/ReturnCode.h"
#include "scriptbridge/JSThreads.h"
#include "scriptbridge/JSValueVariant.h"

// Drops a record whose worker never starts; its callback will never be called, so it is
// released now instead of staying protected for the page's life.
void JSDiscardThreadData(BeginThreadParam* data);

// Starts the worker unless guardCode is an error (the exclusive name is held): then the record
// is discarded and guardCode is the answer. Takes ownership of data in every case.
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
