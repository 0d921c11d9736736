// Page forms of the file-system, user-interface, progress, sync, analytics and print services'
// records: zip trees and colour maps from the page, progress, sync changes, machine figures and
// printers to it. UI thread only.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <vector>

#include "platform/PlatformProvider.h"
#include "reader/ZipArchive.h"
#include "scriptbridge/JSValueVariant.h"

// Deepest folder nesting a page's zip tree may have.
constexpr int kJSMaxZipTreeDepth = 64;

// The page's folder object into a folder node; false (after logging) for an entry of unknown
// type, without a name, nested too deep or holding a folder that contains itself.
bool JSObjectToZipElement(JSContextRef context, JSObjectRef folder, ZipElement& out);
void JSObjectToColorMap(JSObjectRef object, TMRVP_ColorMap& out, JSContextRef context);

JSValueRef ProgressDataToJSObject(JSContextRef context, const ProgressData& progress);
JSValueRef SyncDeltaToJSObject(JSContextRef context, const SyncDelta& delta);
JSValueRef AnalyticsDataToJSObject(JSContextRef context, const AnalyticsData& data);
JSValueRef PrinterToJSObject(JSContextRef context, const PrinterName& printer);
JSObjectRef JSMakePrinterArray(JSContextRef context, const std::vector<PrinterName>& printers);

// Installs the page forms of the progress, sync-change, analytics, security-question and school
// variants (idempotent).
void JSInstallPageObjectConverters();
