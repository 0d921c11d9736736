/*
 * Turns a store product into a script object whose fields are served by hooks.
 * StoreProductToJSObject builds a private StoreProductEx from the ean and uid, hands it to the
 * engine and lists the names the page can read. From then on GetField and SetField work on that
 * record, and the method callbacks ask it for titles, contributors and images. Finalize deletes
 * the record with its object. For callbacks, JSStoreProductVariant wraps a product, and the page
 * object is made only when ToPageValue runs.
 */
#include "scriptservices/JSStoreProduct.h"

#include <atomic>
#include <list>
#include <memory>
#include <vector>

#include "library/LibraryProducts.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSConversions.h"
#include "scriptbridge/JSLibraryObjects.h"
#include "scriptbridge/PageObjects.h"

namespace {

// Counts records, not script objects: the constructor raises it and the destructor lowers it. It
// is atomic because JavaScriptCore may run a finalizer on any thread.
std::atomic<size_t> g_liveRecords{0};

StoreProductEx* ThisRecord(JSContextRef context, JSObjectRef thisObject) {
  return JSStoreProduct::GetPrivate(context, thisObject);
}

// Shared by getAuthors and getContributors, which differ only in the extra pass through
// TMRVU_GetAuthorsList. The vector is copied to a list, in the same order, because the array maker
// takes a list.
JSValueRef Contributors(JSContextRef context, JSObjectRef thisObject, bool authorsOnly) {
  StoreProductEx* record = ThisRecord(context, thisObject);
  if (!record) return JSValueMakeNull(context);
  // A failed read leaves the list empty; its code is not the page's business.
  std::vector<TMClient::UniqueObject> contributors;
  record->GetContributors(contributors);
  if (authorsOnly) TMRVU_GetAuthorsList(contributors);
  const std::list<TMClient::UniqueObject> ordered(contributors.begin(), contributors.end());
  return JSValueOrNull(context, JSMakeContributorArray(context, ordered));
}

JSValueRef GetAuthors(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t,
                      const JSValueRef[], JSValueRef*) {
  return Contributors(context, thisObject, true);
}

JSValueRef GetContributors(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t,
                           const JSValueRef[], JSValueRef*) {
  return Contributors(context, thisObject, false);
}

JSValueRef GetImages(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t,
                     const JSValueRef[], JSValueRef*) {
  StoreProductEx* record = ThisRecord(context, thisObject);
  if (!record) return JSValueMakeNull(context);
  JSObjectRef images = JSMakeObject(context, JSGetClass("images"), nullptr, true);
  if (!images) return JSValueMakeNull(context);
  JSSetProperty(context, images, "small",
                JSMakeImageObject(context, "small", record->GetSmallImage(), {}, false),
                kJSAttrNone);
  JSSetProperty(context, images, "large",
                JSMakeImageObject(context, "large", record->GetLargeImage(), {}, false),
                kJSAttrNone);
  // Balances the protection asked for by the last argument of JSMakeObject. It is needed until
  // here because making the two image objects allocates, and that can start a collection.
  JSValueUnprotect(context, images);
  return images;
}

JSValueRef GetTitles(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t,
                     const JSValueRef[], JSValueRef*) {
  StoreProductEx* record = ThisRecord(context, thisObject);
  if (!record) return JSValueMakeNull(context);
  std::vector<std::string> titles;
  record->GetTitles(titles);
  const std::list<std::string> ordered(titles.begin(), titles.end());
  return JSValueOrNull(context, JSMakeStringArrayFromList(context, ordered));
}

std::string NameText(JSStringRef name) {
  std::string text;
  JSStringToStdString(name, text);
  return text;
}

// A nullptr answer means "not mine" and lets the engine go on to its own properties and the
// class's methods, which is how getTitles is found. A field listed in names is answered here, with
// the page's null if its value does not convert.
JSValueRef GetField(JSContextRef context, JSObjectRef object, JSStringRef name, JSValueRef*) {
  StoreProductEx* record = JSStoreProduct::GetPrivate(context, object);
  if (!record) return nullptr;
  const std::string text = NameText(name);
  if (!record->names.count(text)) return nullptr;
  DBFieldRef field = record->GetField(text);
  JSValueRef value = DBFieldValueToJS(context, field);
  return value ? value : JSValueMakeNull(context);
}

bool SetField(JSContextRef context, JSObjectRef object, JSStringRef name, JSValueRef value,
              JSValueRef*) {
  StoreProductEx* record = JSStoreProduct::GetPrivate(context, object);
  // JSSetTrueProperties writes to the object while it is being built; without the constructing
  // test those writes could replace the ean held in the record.
  if (!record || record->constructing) return false;
  const std::string text = NameText(name);
  if (text.empty()) return false;
  DBFieldRef field = record->GetField(text);
  // The name is listed only after the value converts. Once the page has set "note" to a text that
  // converts, GetField serves "note" from the record; if it does not convert, a name not yet
  // listed stays an ordinary engine property.
  if (JSValueToDBFieldValue(value, context, field)) record->names.insert(text);
  // Not handled: the engine keeps its own property as well.
  return false;
}

// Runs during collection and gets no context, so it must not call back into the engine.
void Finalize(JSObjectRef object) {
  delete static_cast<StoreProductEx*>(JSObjectGetPrivate(object));
}

// Holds its own StoreProduct, so the variant does not depend on the caller's reference staying
// valid. Each ToPageValue call makes a new page object.
class StoreProductRecord : public JSPageRecord {
 public:
  explicit StoreProductRecord(const TMClient::StoreProduct& product) : product_(product) {}
  JSValueRef ToPageValue(JSContextRef context) const override {
    return StoreProductToJSObject(product_, context);
  }

 private:
  TMClient::StoreProduct product_;
};

}  // namespace

StoreProductEx::StoreProductEx(const std::string& ean, const std::string& uid)
    : TMClient::StoreProduct(ean, uid) {
  ++g_liveRecords;
}

StoreProductEx::~StoreProductEx() { --g_liveRecords; }

size_t JSStoreProductLiveCount() { return g_liveRecords.load(); }

JSClassRef JSStoreProduct::GetClass() {
  static JSClassRef cls = JSMakePageClass({
      .name = "StoreProduct",
      .methods = {{"getAuthors", GetAuthors},
                  {"getContributors", GetContributors},
                  {"getImages", GetImages},
                  {"getTitles", GetTitles}},
      .finalize = Finalize,
      .getProperty = GetField,
      .setProperty = SetField,
  });
  return cls;
}

StoreProductEx* JSStoreProduct::GetPrivate(JSContextRef context, JSValueRef value) {
  return JSPrivateOf<StoreProductEx>(context, value, GetClass());
}

JSValueRef StoreProductToJSObject(const TMClient::StoreProduct& product, JSContextRef context) {
  if (!context) return nullptr;
  const std::string ean = product.GetField("ean").getString();
  auto* record = new StoreProductEx(ean, product.GetUid());
  record->constructing = true;
  JSObjectRef object = JSMakeObject(context, JSStoreProduct::GetClass(), record, true);
  // Until JSMakeObject succeeds the record belongs to this function, so a failure has to delete it
  // here. After success Finalize owns it, and a delete here would free it twice.
  if (!object) {
    delete record;
    return JSValueMakeNull(context);
  }
  // Has to come before the next call, which takes this set as the list of properties to put on the
  // object.
  record->names.insert("ean");
  JSSetTrueProperties(context, object, record->names);
  record->constructing = false;
  // Protected only while it was built: a protection kept here would outlive every page use.
  JSValueUnprotect(context, object);
  return object;
}

JSValueVariant JSStoreProductVariant(const TMClient::StoreProduct& product) {
  JSValueVariant variant;
  variant.tag = kJSVariantStoreProduct;
  variant.storeProduct = std::make_shared<StoreProductRecord>(product);
  return variant;
}
