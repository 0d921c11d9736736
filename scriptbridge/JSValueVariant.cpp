/*
 * Turns tagged native values into script values for a page call. JSPageArguments walks a variant
 * list, sends each entry that is not skipped through JSValueVariantToPage and keeps the results
 * protected for as long as it lives. Tags whose page form is made elsewhere go through a table of
 * converters, filled by JSSetVariantConverter and read at conversion time. The table's slots are
 * atomic, so installing a converter may overlap a conversion.
 */
#include "scriptbridge/JSValueVariant.h"

#include <array>
#include <atomic>

#include "scriptbridge/JSConversions.h"

namespace {
// Tags index the table directly, so this must stay above the highest tag that has a converter.
constexpr size_t kTagCount = 32;
std::array<std::atomic<JSVariantConverter>, kTagCount> g_converters{};

JSValueRef MakeNumber(JSContextRef context, double d) { return JSValueMakeNumber(context, d); }
}  // namespace

// The tag is tested first because an empty variant also has an empty text, yet is no string.
bool JSValueVariant::IsEmptyString() const {
  return (tag == kJSVariantString || tag == kJSVariantNonEmptyString) && text.empty();
}

bool JSValueVariant::EqualsInt(int32_t n) const {
  switch (tag) {
    case kJSVariantDouble: return doubleValue == static_cast<double>(n);
    case kJSVariantInt: return intValue == n;
    case kJSVariantInt64:
      // Only the low 32 bits take part: 4294967297 (2^32 + 1) equals 1 here.
      return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(int64Value))) == n;
    case kJSVariantBool: return boolValue == (n != 0);
    case kJSVariantObject: return reinterpret_cast<intptr_t>(object) == static_cast<intptr_t>(n);
    case kJSVariantValue: return reinterpret_cast<intptr_t>(value) == static_cast<intptr_t>(n);
    case kJSVariantSkip: return skipValue == n;
    // Strings, lists, records and the empty variant equal no number, not even 0, so IsNonZero is
    // true for them.
    default: return false;
  }
}

void JSSetVariantConverter(int32_t tag, JSVariantConverter converter) {
  if (tag >= 0 && static_cast<size_t>(tag) < kTagCount) g_converters[tag].store(converter);
}

JSValueRef JSValueVariantToPage(JSContextRef context, const JSValueVariant& v) {
  if (!context) return nullptr;
  switch (v.tag) {
    case kJSVariantString: return JSMakeString(v.text, context, false);
    case kJSVariantInt: return MakeNumber(context, v.intValue);
    case kJSVariantInt64:
      // The 64-bit member itself: the double member of such a variant is never set.
      return MakeNumber(context, static_cast<double>(v.int64Value));
    case kJSVariantBool: return JSValueMakeBoolean(context, v.boolValue);
    case kJSVariantObject: return v.object ? v.object : JSValueMakeNull(context);
    case kJSVariantValue: return v.value ? v.value : JSValueMakeNull(context);
    case kJSVariantStringList: {
      JSObjectRef array = JSMakeStringArray(context, v.textList);
      return array ? array : JSValueMakeNull(context);
    }
    case kJSVariantIntList: {
      JSObjectRef array = JSMakeIntArray(context, v.intList);
      return array ? array : JSValueMakeNull(context);
    }
    case kJSVariantSkip: return nullptr;
    case kJSVariantReturnCode: return ReturnCodeToJSObject(context, v.result);
    case kJSVariantTime: return TimeValueToJSDate(context, v.timeValue);
    case kJSVariantProgress:
    case kJSVariantSyncDelta:
    case kJSVariantAnalytics:
    case kJSVariantSecurityQuestions:
    case kJSVariantSchools: {
      // Loaded once, so that the test and the call below use the same pointer even if another
      // converter is installed meanwhile.
      JSVariantConverter converter = g_converters[v.tag].load();
      JSValueRef page = converter ? converter(context, v) : nullptr;
      return page ? page : JSValueMakeNull(context);
    }
    case kJSVariantSearchResults:
    case kJSVariantStoreProduct:
    case kJSVariantPaymentData:
    case kJSVariantPaymentCards: {
      const JSPageRecordPtr& record = v.tag == kJSVariantSearchResults  ? v.searchResults
                                      : v.tag == kJSVariantStoreProduct ? v.storeProduct
                                      : v.tag == kJSVariantPaymentData  ? v.paymentData
                                                                        : v.paymentCards;
      JSValueRef page = record ? record->ToPageValue(context) : nullptr;
      return page ? page : JSValueMakeNull(context);
    }
    default:
      // Empty, double and every other tag: the double member.
      return MakeNumber(context, v.doubleValue);
  }
}

// Skipped variants leave no gap: {1, skip, 2} gives two arguments, and size() can be less than the
// length of the list. A null context gives no arguments at all.
JSPageArguments::JSPageArguments(JSContextRef context, const JSValueVariantList& variants)
    : context_(context) {
  if (!context) return;
  values_.reserve(variants.size());
  for (const JSValueVariant& v : variants) {
    if (v.tag == kJSVariantSkip) continue;
    JSValueRef page = JSValueVariantToPage(context, v);
    if (!page) page = JSValueMakeNull(context);
    // The collector does not scan the vector's heap storage, so each value is protected before the
    // next conversion can allocate.
    JSValueProtect(context, page);
    values_.push_back(page);
  }
}

// Balances the constructor's protects one for one. The context is not retained here, so it must
// outlive this object.
JSPageArguments::~JSPageArguments() {
  for (JSValueRef v : values_) JSValueUnprotect(context_, v);
}
