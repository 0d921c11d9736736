// What the service objects share beyond the page-object helpers (scriptbridge/PageObjects.h): the
// callback's calling-back log lines, the converters and the defaults of optional arguments.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <cstdint>
#include <string>

#include "foundation/ReturnCode.h"
#include "scriptbridge/JSThreads.h"
#include "scriptbridge/JSValueVariant.h"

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
