// The page object of a store product as the service described it (a stored "ProductV2"
// record): its stored fields as page properties, its titles, contributors and images. Made
// on the UI thread from the store-product variant that the products object's callbacks carry.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <cstddef>
#include <set>
#include <string>

#include "cloudops/Products.h"
#include "scriptbridge/JSValueVariant.h"

// Private record of a "StoreProduct" page object, deleted with the object.
struct StoreProductEx : public TMClient::StoreProduct {
  StoreProductEx(const std::string& ean, const std::string& uid);
  ~StoreProductEx();
  StoreProductEx(const StoreProductEx&) = delete;
  StoreProductEx& operator=(const StoreProductEx&) = delete;
  std::set<std::string> names;  // the stored fields the page reads
  // Raised while the object is built, so the write hook stores nothing.
  bool constructing = false;
};

class JSStoreProduct {
 public:
  static JSClassRef GetClass();
  static std::string GetClassName() { return "StoreProduct"; }
  static StoreProductEx* GetPrivate(JSContextRef context, JSValueRef value);
};

// The page object for the stored record the handle points at; the null value without a context
// or when it cannot be made. Not left protected: the caller (the page call's argument array)
// keeps it alive while it hands it over, and the page's references keep it after that.
JSValueRef StoreProductToJSObject(const TMClient::StoreProduct& product, JSContextRef context);

// The store-product variant that reaches the page as a StoreProduct object.
JSValueVariant JSStoreProductVariant(const TMClient::StoreProduct& product);

// How many StoreProduct page objects are not finalised yet; shows that dropped ones go.
size_t JSStoreProductLiveCount();
