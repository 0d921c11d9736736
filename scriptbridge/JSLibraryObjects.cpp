/*
 * Turns library records (products, lend offers, contributors, tags, images) into page objects and
 * writes page edits of contributors and lists back to the store. A product object holds a
 * heap-allocated share of a ProductEx record, which native code can go on using after the page
 * object is collected; other objects get their members from stored fields or row tables. Edits are
 * first planned into a JSStoreWriteBatch and applied only after every property has been accepted.
 * The installed classes and the per-book cancel flags are shared by the whole process.
 */
#include "scriptbridge/JSLibraryObjects.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "foundation/Log.h"
#include "foundation/OSSystem.h"
#include "foundation/ValueTree.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSConversions.h"
#include "scriptbridge/JSPageObjectTable.h"
#include "scriptbridge/PageObjects.h"
#include "store/FieldAccessors.h"

namespace {

// Null means that no class has been installed and the accessors below fall back to a default. An
// installed product class must free the record share in its finalizer, as the default one does
// through JSFinalizeProductRecord.
std::atomic<JSClassRef> g_productClass{nullptr};
std::atomic<JSClassRef> g_lendOfferClass{nullptr};

std::mutex g_cancelLock;
// Maps a book's ean to its cancel flag. The weak pointers let a flag die with its last holder, and
// the map itself is never destroyed, so a late caller during process exit still finds it. Use it
// only with g_cancelLock held.
std::map<std::string, std::weak_ptr<std::atomic<bool>>>& CancelFlags() {
  static auto* flags = new std::map<std::string, std::weak_ptr<std::atomic<bool>>>();
  return *flags;
}

// Made once, on first use. The finalizer is what deletes the share that ProductToJSObject hangs on
// each object.
JSClassRef DefaultProductClass() {
  static JSClassRef made =
      JSMakePageClass({.name = "Product", .finalize = JSFinalizeProductRecord});
  return made;
}

// Stored names a product page object never lists.
const char* const kHiddenProductNames[] = {"tm_ean",   "productEan", "sampleEan",
                                           "lendable", "lendStatus", "tm_archivingState"};
// Listed on each product object whether or not the store has a field of that name.
const char* const kComputedProductNames[] = {
    "isDownloaded",    "lendingState",       "dateLastRead",
    "currentPageName", "currentChapterName", "indexedState",
    "thumbnailState",  "isBasicAvailable",   "isEnhancedAvailable"};

// The stored fields of a handle in the form JSCopyStoredObjectFields reads.
struct StoredObject {
  // A reference, not a copy: the wrapper must not outlive the handle it was made from.
  const TMClient::UniqueObject& handle;
  // Turns the store's output parameter into a returned map, the form over which
  // JSCopyStoredObjectFields loops.
  std::map<std::string, std::string> GetAllFields() const {
    std::map<std::string, std::string> fields;
    handle.GetAllFields(fields);
    return fields;
  }
};

// The image and lend-party members of the stored-object copy.
void JSCopyImageFields(JSContextRef context, JSObjectRef object,
                       const TMClient::UniqueObject& image, const std::set<std::string>& omit) {
  StoredObject stored{image};
  JSCopyStoredObjectFields(context, object, stored, omit,
                           [](StoredObject& s, const std::string& name) {
                             // Image fields are read through ImageV1Ref's own accessor, whereas
                             // lend-party fields come from the handle's GetField.
                             return TMClient::ImageV1Ref::FieldRef(name, s.handle);
                           });
}

void JSCopyLendPartyFields(JSContextRef context, JSObjectRef object,
                           const TMClient::UniqueObject& party, const std::set<std::string>& omit) {
  StoredObject stored{party};
  JSCopyStoredObjectFields(
      context, object, stored, omit,
      [](StoredObject& s, const std::string& name) { return s.handle.GetField(name); });
}

std::string StoredText(const TMClient::UniqueObject& handle, const char* field) {
  return handle.GetField(field).getString();
}

// Rows of the contributor page object. The first five mirror the uid and stored fields, while
// fullName is put together by GetContributorDisplayName; JSObjectToContributor splits it up again
// on the way back.
const JSPropertyRow<TMClient::UniqueObject> kContributorRows[] = {
    {"id", kJSAttrReadOnly,
     [](JSContextRef c, const TMClient::UniqueObject& h) { return JSPageValueOf(c, h.GetUid()); }},
    {"firstName", kJSAttrReadOnly,
     [](JSContextRef c, const TMClient::UniqueObject& h) {
       return JSPageValueOf(c, StoredText(h, "firstName"));
     }},
    {"middleName", kJSAttrReadOnly,
     [](JSContextRef c, const TMClient::UniqueObject& h) {
       return JSPageValueOf(c, StoredText(h, "middleName"));
     }},
    {"lastName", kJSAttrReadOnly,
     [](JSContextRef c, const TMClient::UniqueObject& h) {
       return JSPageValueOf(c, StoredText(h, "lastName"));
     }},
    {"role", kJSAttrReadOnly,
     [](JSContextRef c, const TMClient::UniqueObject& h) {
       return JSPageValueOf(c, StoredText(h, "role"));
     }},
    {"fullName", kJSAttrReadOnly,
     [](JSContextRef c, const TMClient::UniqueObject& h) {
       return JSPageValueOf(c, GetContributorDisplayName(h));
     }},
};

const JSPropertyRow<TagRecord> kTagRows[] = {
    {"name", kJSAttrReadOnly, JSMember<&TagRecord::name>},
    {"occurrences", kJSAttrReadOnly, JSMember<&TagRecord::occurrences>},
};

// Stored fields the page may write; bookkeeping and sync fields (tm_uid, guid,
// tm_server_modtime, ...) and names that are no field are refused.
const std::vector<std::string> kContributorWritable = {"firstName", "middleName", "lastName",
                                                       "role"};
// The field metaData is not listed, so a page can change it only through the icon property, which
// JSObjectToList handles separately.
const std::vector<std::string> kListWritable = {"category", "description", "name", "position"};

// The metadata's tree with the icon in place of any earlier one; false when the text is not
// empty and does not parse.
bool MetaDataWithIcon(const std::string& metaData, const std::string& icon, std::string& out) {
  // Empty metadata counts as a fresh tree and thus gets just the icon. When parsing fails, out is
  // not touched.
  ValueTree tree;
  if (!metaData.empty() && !tree.Parse(metaData)) return false;
  // Removing before adding keeps a single icon child, however often the icon is changed.
  tree.RemoveChildren("icon");
  tree.AddChild(ValueTree("icon", ValueTree::kElement, icon));
  out = tree.ToJson();
  return true;
}

}  // namespace

// The flag is looked up by ean, so all records of one book share it, and a cancel set through one
// of them is seen by the others.
ProductEx::ProductEx(const std::string& ean) : product(ean), cancel(JSProductCancelFlag(ean)) {}

// Answers the living flag of the book or makes a new one that starts as false. Once the last
// holder is gone the old state is forgotten, and the next record of that book begins uncancelled.
std::shared_ptr<std::atomic<bool>> JSProductCancelFlag(const std::string& ean) {
  std::lock_guard<std::mutex> hold(g_cancelLock);
  auto& flags = CancelFlags();
  // The lookup itself inserts an empty entry for an unknown ean; the assignment further down fills
  // it.
  std::shared_ptr<std::atomic<bool>> flag = flags[ean].lock();
  if (!flag) {
    // Now and then, the books no page object holds any more leave their entries.
    static size_t added = 0;
    // Runs on the 256th new flag, the 512th and so on. The sweep may erase the entry just looked
    // up, since it is still expired at this point, so the new flag has to be stored after it and
    // by key.
    if (++added % 256 == 0) {
      for (auto it = flags.begin(); it != flags.end();)
        it = it->second.expired() ? flags.erase(it) : std::next(it);
    }
    flag = std::make_shared<std::atomic<bool>>(false);
    flags[ean] = flag;
  }
  return flag;
}

// The class check comes before the private data is cast, because another class may keep something
// else there. It tests against the current product class, so a class has to be installed before
// the first product object is made. The returned copy of the share keeps the record alive even if
// the page object is collected meanwhile.
ProductExRef JSProductRecord(JSContextRef context, JSValueRef value) {
  if (!context || !value || !JSValueIsObjectOfClass(context, value, JSProductClass()))
    return nullptr;
  auto* share =
      static_cast<ProductExRef*>(JSObjectGetPrivate(JSValueToObject(context, value, nullptr)));
  return share ? *share : nullptr;
}

// Runs when the engine collects the object. Only this object's share is deleted; the record itself
// goes with its last holder.
void JSFinalizeProductRecord(JSObjectRef object) {
  auto* share = static_cast<ProductExRef*>(JSObjectGetPrivate(object));
  if (!share) return;
  // The array went with the object; a worker's share must not point at it.
  if (*share) (*share)->toc = nullptr;
  delete share;
}

JSClassRef JSProductClass() {
  JSClassRef installed = g_productClass.load();
  return installed ? installed : DefaultProductClass();
}

void JSSetProductClass(JSClassRef productClass) { g_productClass.store(productClass); }

JSClassRef JSLendOfferClass() {
  JSClassRef installed = g_lendOfferClass.load();
  return installed ? installed : JSGetClass("LendOffer");
}

void JSSetLendOfferClass(JSClassRef lendOfferClass) { g_lendOfferClass.store(lendOfferClass); }

// Stored names minus the hidden ones plus the computed ones. A store with title and tm_ean gives
// ten names: title and the nine computed ones. A name that is both stored and computed appears
// once.
std::set<std::string> JSProductVisibleNames(const std::map<std::string, std::string>& stored) {
  std::set<std::string> names;
  for (const auto& entry : stored) names.insert(entry.first);
  for (const char* hidden : kHiddenProductNames) names.erase(hidden);
  for (const char* computed : kComputedProductNames) names.insert(computed);
  return names;
}

// With protect false the caller must attach the object to something reachable right away, as
// ProductEntryToJSObject does.
JSValueRef ProductToJSObject(const TMClient::Product& product, JSContextRef context, bool protect) {
  if (!context) return nullptr;
  auto record = std::make_shared<ProductEx>(product.GetEan());
  // Set only while the names are put on the object below, and cleared again before the object is
  // handed out.
  record->writeThrough = true;
  auto* share = new ProductExRef(record);
  JSObjectRef object = JSMakeObject(context, JSProductClass(), share, protect);
  // Without an object no finalizer will ever run, so the share has to be freed here.
  if (!object) {
    delete share;
    return JSValueMakeNull(context);
  }
  record->names = JSProductVisibleNames(record->product.GetAllProperties());
  // The value put under each name is just true, not the product's own data.
  JSSetTrueProperties(context, object, record->names);
  record->writeThrough = false;
  return object;
}

// The offer comes back protected, and the caller has to release it. Its members are the stored
// lend-party fields except type, plus the product.
JSObjectRef ProductEntryToJSObject(JSContextRef context, const TMClient::Product& product) {
  if (!context) return nullptr;
  JSObjectRef object = JSMakeObject(context, JSLendOfferClass(), nullptr, true);
  if (!object) return nullptr;
  JSCopyLendPartyFields(context, object, product.itemState().info(), {"type"});
  // The offer holds its product; a protection of its own would never be released.
  JSSetProperty(context, object, "product", ProductToJSObject(product, context, false),
                kJSAttrReadOnly);
  return object;
}

// Each product is made protected so that it survives while the later ones are being made.
JSObjectRef JSMakeProductArray(JSContextRef context, const std::list<TMClient::Product>& products) {
  return JSMakeArrayOf(context, products, [](JSContextRef c, const TMClient::Product& p) {
    return ProductToJSObject(p, c, true);
  });
}

JSObjectRef JSMakeProductEntryArray(JSContextRef context,
                                    const std::list<TMClient::Product>& products) {
  return JSMakeArrayOf(context, products, [](JSContextRef c, const TMClient::Product& p) {
    return static_cast<JSValueRef>(ProductEntryToJSObject(c, p));
  });
}

JSValueRef ContributorToJSObject(JSContextRef context, const TMClient::UniqueObject& contributor) {
  return JSValueOrNull(
      context, JSMakeRowObject(context, "Contributor", true, contributor, kContributorRows));
}

JSObjectRef JSMakeContributorArray(JSContextRef context,
                                   const std::list<TMClient::UniqueObject>& contributors) {
  return JSMakeArrayOf(context, contributors, ContributorToJSObject);
}

// Changes are planned in page order and applied at the end, so a value that cannot be written
// leaves the stored contributor as it was. False also means that no property counted, as for an
// object with only an id.
bool JSObjectToContributor(JSContextRef context, JSObjectRef object,
                           TMClient::UniqueObject& contributor) {
  if (!context || !object) return false;
  JSStoreWriteBatch batch;
  bool failed = false;
  int counted = 0;
  for (const JSNamedValue& property : JSObjectProperties(context, object)) {
    const std::string& name = property.name;
    if (name == "id") continue;
    if (name == "fullName") {
      std::vector<std::string> words;
      SplitText(JSValueToStdString(context, property.value), words, " ");
      if (words.empty()) continue;
      std::vector<std::pair<const char*, std::string>> parts;
      // One word is taken as the last name and two as first and last. From three on, the second is
      // the middle name and the rest form the last name: "A B C D" gives "A", "B" and "C D". Parts
      // without a word are not planned, so their stored values stay.
      if (words.size() == 1) {
        parts = {{"lastName", words[0]}};
      } else if (words.size() == 2) {
        parts = {{"firstName", words[0]}, {"lastName", words[1]}};
      } else {
        std::string last = words[2];
        for (size_t i = 3; i < words.size(); ++i) last += " " + words[i];
        parts = {{"firstName", words[0]}, {"middleName", words[1]}, {"lastName", last}};
      }
      for (const auto& [field, text] : parts)
        JSPlanTextWrite(text, contributor.GetField(field), batch);
      ++counted;
      continue;
    }
    // A name that may not be written is passed over and does not spoil the rest of the object.
    if (!JSIsWritableField("JSObjectToContributor", name, kContributorWritable)) continue;
    if (JSPlanFieldWrite(context, property.value, contributor.GetField(name), batch, failed))
      ++counted;
    // The plan call can decline a value without setting failed, which merely leaves it uncounted;
    // failed gives up the whole object.
    if (failed) return false;
  }
  if (counted == 0) return false;
  batch.Apply();
  return true;
}

// Each element applies its own batch, so when one fails, the contributors before it are already
// written to the store as well as kept in out.
ReturnCode JSObjectExtractContributorArray(JSContextRef context, JSValueRef source,
                                           std::list<TMClient::UniqueObject>& out) {
  return JSObjectExtractArray(
      context, source, out, [] { return TMClient::ContributorV1Ref(); },
      [](JSContextRef c, JSObjectRef o, TMClient::UniqueObject& r) {
        return JSObjectToContributor(c, o, r);
      });
}

// Follows the same plan-then-apply scheme as JSObjectToContributor.
bool JSObjectToList(TMClient::ListSyncV1Ref& list, JSContextRef context, JSObjectRef object) {
  if (!context || !object) return false;
  // The caller's list is rebound to the id given by the page before anything is checked, so it has
  // changed even when the answer is false.
  list = TMClient::ListSyncV1Ref(JSGetStringProperty(context, object, "id"));
  JSStoreWriteBatch batch;
  bool failed = false;
  int counted = 0;
  for (const JSNamedValue& property : JSObjectProperties(context, object)) {
    const std::string& name = property.name;
    if (name == "id") continue;
    if (name == "icon") {
      std::string icon = JSValueToStdString(context, property.value);
      // A trial run: only the verdict matters, and the merged text is thrown away. SetListIcon
      // merges again when the batch is applied, from the metadata stored at that moment.
      std::string ignored;
      // Metadata that does not parse would be lost: refuse the whole object.
      if (!MetaDataWithIcon(list.GetField("metaData").getString(), icon, ignored)) return false;
      // The deferred write holds its own copies of the handle and the icon, because the local icon
      // is gone by the time the batch runs.
      TMClient::ListSyncV1Ref target = list;
      batch.Add([target, icon] {
        std::string metaData;
        SetListIcon(target, metaData, icon);
      });
      ++counted;
      continue;
    }
    if (!JSIsWritableField("JSObjectToList", name, kListWritable)) continue;
    if (JSPlanFieldWrite(context, property.value, list.GetField(name), batch, failed)) ++counted;
    if (failed) return false;
  }
  if (counted == 0) return false;
  batch.Apply();
  return true;
}

// Reads the text of the icon child that SetListIcon puts into the list's metadata.
void GetListIcon(const TMClient::ListSyncV1Ref& list, std::string& icon) {
  ValueTree tree;
  tree.Parse(list.GetField("metaData").getString());
  icon = tree.GetChild("icon").Text();
}

// After the call metaData holds what the field contains: the merged text on success, the unchanged
// one when it does not parse.
bool SetListIcon(const TMClient::ListSyncV1Ref& list, std::string& metaData,
                 const std::string& icon) {
  DBFieldRef field = list.GetField("metaData");
  std::string current = field.getString();
  if (!MetaDataWithIcon(current, icon, metaData)) {
    TM_LOG("GLUE", TMUtil::kLogError,
           "SetListIcon: the list's metadata does not parse; kept as it is");
    metaData = current;
    return false;
  }
  field.setString(metaData);
  return true;
}

// The image's fields are copied once, without those in omit. With protect set, the caller has to
// release the object.
JSObjectRef JSMakeImageObject(JSContextRef context, const std::string& className,
                              const TMClient::UniqueObject& image,
                              const std::set<std::string>& omit, bool protect) {
  if (!context) return nullptr;
  JSObjectRef object = JSMakeObject(context, JSGetClass(className), nullptr, protect);
  if (!object) return nullptr;
  JSCopyImageFields(context, object, image, omit);
  return object;
}

JSValueRef TagToJSObject(JSContextRef context, const TagRecord& tag) {
  return JSValueOrNull(context, JSMakeRowObject(context, "Tag", true, tag, kTagRows));
}

// The map's keys order the array but do not appear in it: entries under "b" and "a" come out with
// that of "a" first, each showing only its record's name and occurrences.
JSObjectRef JSMakeObjectArrayFromMap(JSContextRef context,
                                     const std::map<std::string, TagRecord>& tags) {
  std::vector<TagRecord> ordered;
  for (const auto& entry : tags) ordered.push_back(entry.second);
  return JSMakeArrayOf(context, ordered, TagToJSObject);
}
