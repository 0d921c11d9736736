/*
 * Translates between native records and page objects. Outgoing records mostly go through tables
 * that pair a page property name with a record member, and JSInstallPageObjectConverters registers
 * the conversions so that a JSValueVariant can carry a record until its page object is needed.
 * Incoming data is handled in two ways: a zip tree is read recursively and refused as a whole on a
 * bad entry, while a colour map skips entries it cannot use.
 */
#include "scriptbridge/JSServiceObjects.h"

#include <cstdlib>
#include <set>

#include "foundation/Log.h"
#include "port/Text.h"
#include "scriptbridge/JSAccountObjects.h"
#include "scriptbridge/JSConversions.h"
#include "scriptbridge/JSPageObjectTable.h"

namespace {

// Tests presence, not content: a property holding undefined or an empty text still counts as
// there.
bool HasProperty(JSContextRef context, JSObjectRef object, const char* name) {
  JSStringRef jsName = JSStringCreateWithUTF8CString(name);
  bool has = JSObjectHasProperty(context, object, jsName);
  JSStringRelease(jsName);
  return has;
}

// The match is case-sensitive, so "File" is unknown. ZipFolder takes 0 as unknown, so no kind in
// ZipElement may have that value.
int ZipKindOf(const std::string& type) {
  if (type == "file") return ZipElement::kFile;
  if (type == "string") return ZipElement::kString;
  if (type == "base64") return ZipElement::kBase64;
  if (type == "folder") return ZipElement::kFolder;
  return 0;
}

// A macro rather than a function, so that __LINE__ gives the line of the failing check.
#define ZIP_LOG(...) \
  TMUtil::Log("GLUE", TMUtil::kLogError, __FILE__, __LINE__, "JSObjectToZipElement", __VA_ARGS__)

// path: the folder objects from the root down to this one, so a folder met again is a cycle.
bool ZipFolder(JSContextRef context, JSObjectRef folder, ZipElement& out,
               std::set<JSObjectRef>& path, int depth) {
  out.kind = ZipElement::kFolder;
  // A null folder counts as an empty one and succeeds.
  if (!context || !folder) return true;
  // The root has depth 0, so with a limit of 64 a folder 64 levels below it passes and one at 65
  // is refused. This bounds the recursion for trees without a cycle.
  if (depth > kJSMaxZipTreeDepth) {
    ZIP_LOG("ParseZipFolderObject: folders nested deeper than %d", kJSMaxZipTreeDepth);
    return false;
  }
  // The insert fails when the folder is already among its own ancestors. Since it is erased on the
  // way out, the same folder object may still appear twice side by side.
  if (!path.insert(folder).second) {
    ZIP_LOG("ParseZipFolderObject: folder contains itself");
    return false;
  }
  std::vector<JSObjectRef> entries;
  JSObjectExtractObjectArray(context, folder, entries);
  bool ok = true;
  for (JSObjectRef entry : entries) {
    // An entry lacking one of the three properties is skipped silently, unlike an unknown type or
    // an empty name, which fail the whole tree.
    if (!HasProperty(context, entry, "name") || !HasProperty(context, entry, "type") ||
        !HasProperty(context, entry, "value"))
      continue;
    std::string name = JSGetStringProperty(context, entry, "name");
    std::string type = JSGetStringProperty(context, entry, "type");
    int kind = ZipKindOf(type);
    if (kind == 0) {
      ZIP_LOG("ParseZipFolderObject: object has unknown type (%s)", name.c_str());
      if (name.empty()) ZIP_LOG("ParseZipFolderObject: object has no name property");
      ok = false;
      break;
    }
    if (name.empty()) {
      ZIP_LOG("ParseZipFolderObject: object has no name property");
      ok = false;
      break;
    }
    ZipElement element;
    element.name = name;
    element.kind = kind;
    // The subtree is read into a local element and added once it succeeds. Siblings added before a
    // failure stay in the output, so the caller should discard it on false.
    if (kind == ZipElement::kFolder) {
      if (!ZipFolder(context, JSGetObjectProperty(context, entry, "value"), element, path,
                     depth + 1)) {
        ok = false;
        break;
      }
      element.kind = ZipElement::kFolder;
    } else {
      // The text is stored as given for all three kinds; a base64 value is not decoded here.
      element.data = JSGetStringProperty(context, entry, "value");
    }
    out.children.push_back(std::move(element));
  }
  // Failures inside the loop use break rather than return so that this line still runs and the
  // path matches the recursion again.
  path.erase(folder);
  return ok;
}

#undef ZIP_LOG

const JSPropertyRow<ProgressData> kProgressRows[] = {
    {"status", kJSAttrReadOnly, JSMember<&ProgressData::status>},
    {"ean", kJSAttrReadOnly, JSMember<&ProgressData::ean>},
    {"total", kJSAttrReadOnly, JSMember<&ProgressData::total>},
    {"partial", kJSAttrReadOnly, JSMember<&ProgressData::partial>},
    {"sheets", kJSAttrReadOnly, JSMember<&ProgressData::sheets>},
};

// The page names carry the unit, so a member whose unit changes needs a new name here. The two
// file-system sizes are -1 when GatherAnalyticsData could not get them.
const JSPropertyRow<AnalyticsData> kAnalyticsRows[] = {
    {"activeNetworkAdapterProperties", kJSAttrReadOnly,
     JSMember<&AnalyticsData::adapterProperties>},
    {"cpuClockSpeedInMHz", kJSAttrReadOnly, JSMember<&AnalyticsData::cpuMhz>},
    {"downloadedFileCount", kJSAttrReadOnly, JSMember<&AnalyticsData::downloadedFileCount>},
    {"downloadSpeedInKbitsPerSec", kJSAttrReadOnly, JSMember<&AnalyticsData::downloadSpeed>},
    {"fileSystemFreeSizeInMBytes", kJSAttrReadOnly, JSMember<&AnalyticsData::fileSystemFreeMb>},
    {"fileSystemSizeInMBytes", kJSAttrReadOnly, JSMember<&AnalyticsData::fileSystemSizeMb>},
    {"indexFileCount", kJSAttrReadOnly, JSMember<&AnalyticsData::indexFileCount>},
    {"ramSizeInMBytes", kJSAttrReadOnly, JSMember<&AnalyticsData::ramSizeMb>},
    {"sideloadedFileCount", kJSAttrReadOnly, JSMember<&AnalyticsData::sideloadedFileCount>},
};

const JSPropertyRow<PrinterName> kPrinterRows[] = {
    {"name", kJSAttrReadOnly, JSMember<&PrinterName::name>},
    {"default", kJSAttrReadOnly, JSMember<&PrinterName::isDefault>},
};

}  // namespace

bool JSObjectToZipElement(JSContextRef context, JSObjectRef folder, ZipElement& out) {
  std::set<JSObjectRef> path;
  return ZipFolder(context, folder, out, path, 0);
}

void JSObjectToColorMap(JSObjectRef object, TMRVP_ColorMap& out, JSContextRef context) {
  out.clear();
  if (!context || !object) return;
  for (const JSNamedValue& property : JSObjectProperties(context, object)) {
    if (property.name.empty() || !property.value || !JSValueIsString(context, property.value))
      continue;
    std::string text = JSValueToStdString(context, property.value);
    if (text.empty()) continue;
    // Names are lowered, so lookups need lower-case keys, and of two names differing in case the
    // later one wins. The text is read as hexadecimal with or without "0x": "ff8000" gives
    // 16744448.
    out[TMRVU_ToLowerUtf8(property.name)] =
        static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
  }
}

JSValueRef ProgressDataToJSObject(JSContextRef context, const ProgressData& progress) {
  if (!context) return nullptr;
  return JSValueOrNull(context,
                       JSMakeRowObject(context, "ProgressData", false, progress, kProgressRows));
}

// Each category becomes a property holding an array of its texts, so an empty delta gives an
// object without properties of its own.
JSValueRef SyncDeltaToJSObject(JSContextRef context, const SyncDelta& delta) {
  if (!context) return nullptr;
  JSObjectRef object = JSMakeObject(context, JSGetClass("SyncDelta"), nullptr, false);
  if (!object) return JSValueMakeNull(context);
  for (const auto& [category, texts] : delta)
    JSSetProperty(context, object, category, JSMakeStringArrayFromSet(context, texts),
                  kJSAttrReadOnly);
  return object;
}

JSValueRef AnalyticsDataToJSObject(JSContextRef context, const AnalyticsData& data) {
  if (!context) return nullptr;
  return JSValueOrNull(context,
                       JSMakeRowObject(context, "AnalyticsData", false, data, kAnalyticsRows));
}

JSValueRef PrinterToJSObject(JSContextRef context, const PrinterName& printer) {
  if (!context) return nullptr;
  return JSValueOrNull(context, JSMakeRowObject(context, "Printer", true, printer, kPrinterRows));
}

JSObjectRef JSMakePrinterArray(JSContextRef context, const std::vector<PrinterName>& printers) {
  return JSMakeArrayOf(context, printers, PrinterToJSObject);
}

// Has to run before a queued call with one of these variants is delivered; the record from
// GetAnalyticsDataThreadProc, for example, relies on the analytics converter.
void JSInstallPageObjectConverters() {
  JSSetVariantConverter(kJSVariantProgress, [](JSContextRef c, const JSValueVariant& v) {
    return ProgressDataToJSObject(c, v.progress);
  });
  JSSetVariantConverter(kJSVariantSyncDelta, [](JSContextRef c, const JSValueVariant& v) {
    return SyncDeltaToJSObject(c, v.syncDelta);
  });
  JSSetVariantConverter(kJSVariantAnalytics, [](JSContextRef c, const JSValueVariant& v) {
    return AnalyticsDataToJSObject(c, v.analytics);
  });
  JSSetVariantConverter(kJSVariantSecurityQuestions, [](JSContextRef c, const JSValueVariant& v) {
    return static_cast<JSValueRef>(SecurityQuestionsToJSArray(c, v.securityQuestions));
  });
  JSSetVariantConverter(kJSVariantSchools, [](JSContextRef c, const JSValueVariant& v) {
    return static_cast<JSValueRef>(SchoolsToJSArray(c, v.schools));
  });
}
