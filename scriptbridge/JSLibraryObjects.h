// Page forms of library products, their lending offers, contributors, images and tags, and
// reading lists read back from the page. UI thread only.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "cloudops/Lists.h"
#include "cloudops/Product.h"
#include "cloudops/UniqueObject.h"
#include "foundation/ReturnCode.h"

// Private record of a "Product" page object. The object holds one share of it; a worker that
// acts for the object holds another, so the record outlives a page that drops the object.
struct ProductEx {
  explicit ProductEx(const std::string& ean);
  TMClient::Product product;
  std::set<std::string> names;  // the object's visible property names
  // Raised while the bridge itself sets the object's properties, so the write hook stores none.
  bool writeThrough = false;
  // The download's stop request, one per EAN, so any page object of the book can cancel.
  std::shared_ptr<std::atomic<bool>> cancel;
  // The table of contents once read; the object itself keeps the array alive.
  JSValueRef toc = nullptr;
};
using ProductExRef = std::shared_ptr<ProductEx>;

// The record of a "Product" object; null for any other value.
ProductExRef JSProductRecord(JSContextRef context, JSValueRef value);
// The page object's finalize: gives up its share of the record.
void JSFinalizeProductRecord(JSObjectRef object);
// The shared stop request of the EAN's download.
std::shared_ptr<std::atomic<bool>> JSProductCancelFlag(const std::string& ean);

// The script class "Product": shares its ProductEx. Its read and write hooks come from the
// script services, which install their class here; until then the class only frees its record.
JSClassRef JSProductClass();
void JSSetProductClass(JSClassRef productClass);
// The script class "LendOffer", installed the same way; a plain class until then.
JSClassRef JSLendOfferClass();
void JSSetLendOfferClass(JSClassRef lendOfferClass);

struct TagRecord {
  std::string name;
  int32_t occurrences = 0;
};

// The visible names of a product with these stored properties.
std::set<std::string> JSProductVisibleNames(const std::map<std::string, std::string>& stored);

JSValueRef ProductToJSObject(const TMClient::Product& product, JSContextRef context, bool protect);
// A "LendOffer" object; null reference when none can be made.
JSObjectRef ProductEntryToJSObject(JSContextRef context, const TMClient::Product& product);
JSObjectRef JSMakeProductArray(JSContextRef context, const std::list<TMClient::Product>& products);
JSObjectRef JSMakeProductEntryArray(JSContextRef context,
                                    const std::list<TMClient::Product>& products);

JSValueRef ContributorToJSObject(JSContextRef context, const TMClient::UniqueObject& contributor);
JSObjectRef JSMakeContributorArray(JSContextRef context,
                                   const std::list<TMClient::UniqueObject>& contributors);
// Writes the object's listed fields ("firstName", "middleName", "lastName", "role" and the split
// "fullName") into the contributor, all of them or none; false when nothing usable was given or a
// value could not be stored.
bool JSObjectToContributor(JSContextRef context, JSObjectRef object,
                           TMClient::UniqueObject& contributor);
ReturnCode JSObjectExtractContributorArray(JSContextRef context, JSValueRef source,
                                           std::list<TMClient::UniqueObject>& out);

// The list becomes the "ListSyncV1" object of the page object's "id"; its listed fields and
// "icon" are written, all or none.
bool JSObjectToList(TMClient::ListSyncV1Ref& list, JSContextRef context, JSObjectRef object);
void GetListIcon(const TMClient::ListSyncV1Ref& list, std::string& icon);
// Puts the icon into the list's metadata, keeping its other members, and answers true with the
// new metadata text. Metadata that does not parse is kept as it is: false, and metaData gets the
// kept text.
bool SetListIcon(const TMClient::ListSyncV1Ref& list, std::string& metaData,
                 const std::string& icon);

JSObjectRef JSMakeImageObject(JSContextRef context, const std::string& className,
                              const TMClient::UniqueObject& image,
                              const std::set<std::string>& omit, bool protect);
JSValueRef TagToJSObject(JSContextRef context, const TagRecord& tag);
JSObjectRef JSMakeObjectArrayFromMap(JSContextRef context,
                                     const std::map<std::string, TagRecord>& tags);
