// The one value type that crosses between native code and the page. Built and copied on any
// thread; only JSValueVariantToPage touches the script engine, on the UI thread.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/ReturnCode.h"

// Category name -> identifiers that changed in a synchronisation.
using SyncDelta = std::map<std::string, std::set<std::string>>;

// One record of a cloud answer (security question, school): field name -> text.
using JSPropertyRecord = std::map<std::string, std::string>;

struct ProgressData {
  int32_t status = 0;
  // Byte counts of downloads pass 2 GiB; page numbers hold them exactly up to 2^53.
  int64_t total = 0;
  int64_t partial = 0;
  std::string ean;
  int64_t sheets = 0;  // a finished print job: the sheets it wrote
};

struct AnalyticsData {
  std::string adapterProperties;
  int32_t cpuMhz = 0;
  int32_t downloadedFileCount = 0;
  uint32_t downloadSpeed = 0;  // kbit/s
  int32_t fileSystemFreeMb = 0;
  int32_t fileSystemSizeMb = 0;
  int32_t indexFileCount = 0;
  int32_t ramSizeMb = 0;
  int32_t sideloadedFileCount = 0;
};

// A native record that a service turns into its page object (search results, store product,
// payment data, payment cards). Immutable once shared, so copies of a variant may share it.
class JSPageRecord {
 public:
  virtual ~JSPageRecord() = default;
  // UI thread: the record's page form, or null when it cannot be made.
  virtual JSValueRef ToPageValue(JSContextRef context) const = 0;
};
using JSPageRecordPtr = std::shared_ptr<const JSPageRecord>;

enum JSValueVariantTag : int32_t {
  kJSVariantEmpty = 0,
  kJSVariantString = 1,
  kJSVariantNonEmptyString = 2,
  kJSVariantDouble = 3,
  kJSVariantInt = 4,
  kJSVariantInt64 = 5,
  kJSVariantBool = 6,
  kJSVariantObject = 7,
  kJSVariantValue = 8,
  kJSVariantStringList = 9,
  kJSVariantIntList = 10,
  kJSVariantSkip = 11,
  kJSVariantProgress = 12,
  kJSVariantSyncDelta = 13,
  kJSVariantReturnCode = 14,
  kJSVariantAnalytics = 15,
  kJSVariantSecurityQuestions = 17,
  kJSVariantSchools = 18,
  kJSVariantSearchResults = 19,
  kJSVariantStoreProduct = 20,
  kJSVariantPaymentData = 21,
  kJSVariantPaymentCards = 22,
  kJSVariantTime = 23,
};

class JSValueVariant {
 public:
  JSValueVariant() = default;
  JSValueVariant(const std::string& s) : tag(kJSVariantString), text(s) {}
  JSValueVariant(const char* s) : tag(kJSVariantString), text(s ? s : "") {}
  JSValueVariant(int32_t n) : tag(kJSVariantInt), intValue(n) {}
  JSValueVariant(JSObjectRef o) : tag(kJSVariantObject), object(o) {}
  JSValueVariant(JSValueRef v) : tag(kJSVariantValue), value(v) {}
  JSValueVariant(const ProgressData& p) : tag(kJSVariantProgress), progress(p) {}
  JSValueVariant(const SyncDelta& d) : tag(kJSVariantSyncDelta), syncDelta(d) {}
  JSValueVariant(const ReturnCode& rc) : tag(kJSVariantReturnCode), result(rc) {}
  JSValueVariant(const AnalyticsData& a) : tag(kJSVariantAnalytics), analytics(a) {}

  void SetString(const std::string& s) { tag = kJSVariantString, text = s; }
  void SetDouble(double d) { tag = kJSVariantDouble, doubleValue = d; }
  void SetInt(int32_t n) { tag = kJSVariantInt, intValue = n; }
  void SetInt64(int64_t n) { tag = kJSVariantInt64, int64Value = n; }
  void SetBool(bool b) { tag = kJSVariantBool, boolValue = b; }
  void SetObject(JSObjectRef o) { tag = kJSVariantObject, object = o; }
  void SetValue(JSValueRef v) { tag = kJSVariantValue, value = v; }
  JSValueRef GetValue() const { return value; }

  bool IsEmptyString() const;
  bool EqualsInt(int32_t n) const;
  bool IsNonZero() const { return !EqualsInt(0); }

  // Every member exists side by side; only the one the tag names has meaning.
  int32_t tag = kJSVariantEmpty;
  int32_t skipValue = 0;
  std::string text;
  double doubleValue = 0;
  int32_t intValue = 0;
  int64_t int64Value = 0;
  bool boolValue = false;
  JSObjectRef object = nullptr;  // not owned, not protected
  JSValueRef value = nullptr;    // not owned, not protected
  std::vector<std::string> textList;
  std::vector<int32_t> intList;
  ProgressData progress;
  SyncDelta syncDelta;
  ReturnCode result{kReturnCode_OK};
  AnalyticsData analytics;
  std::vector<JSPropertyRecord> securityQuestions;
  std::vector<JSPropertyRecord> schools;
  JSPageRecordPtr searchResults;
  JSPageRecordPtr storeProduct;
  JSPageRecordPtr paymentData;
  JSPageRecordPtr paymentCards;
  int64_t timeValue = 0;  // seconds since 1970
};

using JSValueVariantList = std::vector<JSValueVariant>;

// The page form of tags whose converters live with their page objects (12, 13, 15, 17, 18).
// Until a converter is installed such a variant reaches the page as null.
using JSVariantConverter = JSValueRef (*)(JSContextRef context, const JSValueVariant& variant);
void JSSetVariantConverter(int32_t tag, JSVariantConverter converter);

// UI thread: the page form of one variant by its tag (tag 11 gives no value).
JSValueRef JSValueVariantToPage(JSContextRef context, const JSValueVariant& variant);

// The argument array of one page call: every value protected while the array lives.
class JSPageArguments {
 public:
  JSPageArguments(JSContextRef context, const JSValueVariantList& variants);
  ~JSPageArguments();
  JSPageArguments(const JSPageArguments&) = delete;
  JSPageArguments& operator=(const JSPageArguments&) = delete;

  size_t size() const { return values_.size(); }
  const JSValueRef* data() const { return values_.empty() ? nullptr : values_.data(); }

 private:
  JSContextRef context_;
  std::vector<JSValueRef> values_;
};
