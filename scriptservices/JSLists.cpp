/*
 * Gives the page objects for reading lists and their entries, plus the "Lists" object that
 * creates, finds, moves and removes them. Make builds a page object around a heap record that
 * holds a handle opened by uid; the property hooks then read and write fields through that handle,
 * and the finalizer deletes the record. Methods turn page arguments into TMRVCL calls and wrap the
 * outcome in a "Results" object, an array or a plain return code. Objects come out of Make
 * protected from garbage collection, so whoever stores one in an answer or an array must release
 * it afterwards.
 */
#include "scriptservices/JSLists.h"

#include <vector>

#include "cloudops/Product.h"
#include "store/UidGenerator.h"
#include "cloudops/ListWrappers.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSConversions.h"
#include "scriptbridge/JSLibraryObjects.h"
#include "scriptbridge/PageObjects.h"

namespace {

constexpr int32_t kArgEan = 30;
constexpr int32_t kArgItemId = 50;

// Serves twice: Make copies these names into the record to open them for reading, and SetField
// checks against them before writing. A field added here becomes both readable and writable for
// the page.
const std::vector<std::string>& ListNames() {
  static const std::vector<std::string> names = {"name",          "description", "icon",
                                                 "modified_time", "category",    "position",
                                                 "parentListId",  "parentLuid"};
  return names;
}

const std::vector<std::string>& ItemNames() {
  static const std::vector<std::string> names = {"ean", "listpos", "description", "modified_time",
                                                 "sideLoaded"};
  return names;
}

// Only the listed fields are served, so the page cannot reach the record's other fields.
bool IsListed(const std::vector<std::string>& names, const std::string& name) {
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

std::string NameText(JSStringRef name) {
  std::string text;
  JSStringToStdString(name, text);
  return text;
}

// The page object owns its record. This runs when JavaScriptCore collects the object, so no
// pointer to the record may be kept beyond the object's life.
template <typename Record>
void Finalize(JSObjectRef object) {
  delete static_cast<Record*>(JSObjectGetPrivate(object));
}

// A null pointer tells JavaScriptCore that the hook does not serve this name, and the lookup goes
// on, for instance to the addItem method. A JavaScript null is a real answer: the field is served
// but has no value that could be converted.
template <typename Record>
JSValueRef GetField(JSContextRef context, Record* record, const std::string& name, bool isList) {
  if (!record || !record->names.count(name)) return nullptr;
  if (isList && name == "icon") {
    std::string icon;
    // The icon is worked out by GetListIcon, not read as a plain field. The cast lets the template
    // compile for entry records too, whose handle has another type, so isList may be true only
    // when the record is a list's.
    GetListIcon(reinterpret_cast<const TMClient::ListSyncV1Ref&>(record->handle), icon);
    return JSMakeStringValue(context, icon);
  }
  DBFieldRef field = record->handle.GetField(name);
  JSValueRef value = DBFieldValueToJS(context, field);
  return value ? value : JSValueMakeNull(context);
}

// Returning false hands the assignment back to JavaScriptCore, which then treats it as an ordinary
// property of the object. That happens for unlisted names, for values that cannot be converted,
// and while Make is still filling the object, so the properties set there do not overwrite stored
// fields.
template <typename Record>
bool SetField(JSContextRef context, Record* record, const std::string& name, JSValueRef value,
              const std::vector<std::string>& listed) {
  if (!record || record->constructing || name.empty() || !IsListed(listed, name)) return false;
  DBFieldRef field = record->handle.GetField(name);
  if (!JSValueToDBFieldValue(value, context, field)) return false;
  record->names.insert(name);
  return true;
}

JSValueRef ListGet(JSContextRef context, JSObjectRef object, JSStringRef name, JSValueRef*) {
  JSListPrivate* record = JSList::GetPrivate(context, object);
  return GetField(context, record, NameText(name), true);
}

// Setting "icon" takes its own path: SetListIcon turns the text into metadata, which goes to the
// "metaData" field. That field is not in ListNames, so the page cannot write it directly. The
// assignment counts as handled even if SetListIcon returns false.
bool ListSet(JSContextRef context, JSObjectRef object, JSStringRef name, JSValueRef value,
             JSValueRef*) {
  JSListPrivate* record = JSList::GetPrivate(context, object);
  const std::string text = NameText(name);
  if (record && !record->constructing && text == "icon") {
    std::string metaData;
    if (SetListIcon(record->handle, metaData, JSValueToStdString(context, value)))
      record->handle.GetField("metaData").setString(metaData);
    return true;
  }
  return SetField(context, record, text, value, ListNames());
}

JSValueRef ItemGet(JSContextRef context, JSObjectRef object, JSStringRef name, JSValueRef*) {
  return GetField(context, JSListItem::GetPrivate(context, object), NameText(name), false);
}

bool ItemSet(JSContextRef context, JSObjectRef object, JSStringRef name, JSValueRef value,
             JSValueRef*) {
  return SetField(context, JSListItem::GetPrivate(context, object), NameText(name), value,
                  ItemNames());
}

// Parses one required text argument. On false the caller answers with its illegal-argument code;
// out is filled only when the arguments were accepted.
bool OneTextArgument(JSContextRef context, size_t count, const JSValueRef arguments[],
                     JSValueRef* exception, int32_t key, std::string& out) {
  JSCall call(context, count, arguments, exception, 1, {JSArg(key, kJSArgNonEmptyText)});
  if (!call.ok()) return false;
  out = call.text(key);
  return !out.empty();
}

JSValueRef AddItem(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t count,
                   const JSValueRef arguments[], JSValueRef* exception) {
  // Stays the answer when the method is called on something other than a List or without a usable
  // EAN.
  ReturnCode result(kReturnCode_IllegalArgumentException);
  bool added = false;
  // The new entry gets its uid here, before it is stored, so the same uid can later name the page
  // object made for it.
  TMClient::ListItemSync item(TMClient::UidGenerator::Generate());
  JSListPrivate* record = JSList::GetPrivate(context, thisObject);
  std::string ean;
  if (record && OneTextArgument(context, count, arguments, exception, kArgEan, ean)) {
    TMClient::Product product(ean);
    item.GetField("ean").setString(ean);
    // HasItem is tested first, so item() is asked for only when the product has one. A book
    // without an item is recorded as not side-loaded.
    item.GetField("sideLoaded")
        .setBool(product.HasItem() && product.item().GetField("tm_sideloaded").getBool());
    result = TMRVCL_AddItemToList(record->handle, item);
    added = !result.IsError();
  }
  // Made with false as the last argument, unlike the objects from Make: the answer goes straight
  // back to the page and needs no release.
  JSObjectRef answer = JSMakeObject(context, JSGetClass("Results"), nullptr, false);
  if (!answer) return JSValueMakeNull(context);
  JSSetProperty(context, answer, "error", ReturnCodeToJSObject(context, result), kJSAttrReadOnly);
  // An entry that was never stored gets no page object.
  JSObjectRef itemObject = added ? JSListItem::MakeObject(context, item) : nullptr;
  JSSetProperty(context, answer, "listItem", itemObject, kJSAttrReadOnly);
  // The answer now refers to the entry, so the protection from MakeObject can end. Without this
  // release the entry could not be collected, and its record would stay in memory.
  if (itemObject) JSValueUnprotect(context, itemObject);
  return answer;
}

JSValueRef RemoveItem(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t count,
                      const JSValueRef arguments[], JSValueRef* exception) {
  ReturnCode result(kReturnCode_IllegalArgumentException);
  JSListPrivate* record = JSList::GetPrivate(context, thisObject);
  std::string uid;
  if (record && OneTextArgument(context, count, arguments, exception, kArgItemId, uid))
    result = TMRVCL_RemoveListItem(record->handle, uid);
  JSValueRef value = ReturnCodeToJSObject(context, result);
  return value ? value : JSValueMakeNull(context);
}

// A list without entries gives an empty array; calling this on an object that is not a List gives
// null.
JSValueRef GetContents(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t,
                       const JSValueRef[], JSValueRef*) {
  JSListPrivate* record = JSList::GetPrivate(context, thisObject);
  if (!record) return JSValueMakeNull(context);
  std::vector<TMClient::ListItemSync> items;
  TMRVCL_GetListContents(record->handle, items);
  JSObjectRef array = JSMakeListItemArray(context, items);
  return array ? static_cast<JSValueRef>(array) : JSValueMakeNull(context);
}

// Only the uid comes from the caller's handle; the record opens a handle of its own with it. The
// result is protected and the caller has to release it.
template <typename Record>
JSObjectRef Make(JSContextRef context, JSClassRef jsClass, const std::string& uid,
                 const std::vector<std::string>& names) {
  if (!context) return nullptr;
  auto* record = new Record(uid);
  // Must be set before the first property is placed on the object, since those assignments run
  // through the set hook as well.
  record->constructing = true;
  JSObjectRef object = JSMakeObject(context, jsClass, record, true);
  if (!object) {
    // No page object took over the record, so no finalizer will free it.
    delete record;
    return nullptr;
  }
  std::set<std::string> exposed(names.begin(), names.end());
  // Until this is filled, GetField serves nothing, because it looks the name up here first.
  record->names = exposed;
  JSSetTrueProperties(context, object, exposed);
  JSSetStringProperty(context, object, "id", uid, kJSAttrReadOnly);
  // From here on, assignments by the page reach the stored fields.
  record->constructing = false;
  return object;
}

}  // namespace

JSClassRef JSList::GetClass() {
  static JSClassRef cls = JSMakePageClass({
      .name = "List",
      .methods = {{"addItem", AddItem}, {"removeItem", RemoveItem}, {"getContents", GetContents}},
      .finalize = Finalize<JSListPrivate>,
      .getProperty = ListGet,
      .setProperty = ListSet,
  });
  return cls;
}

JSClassRef JSListItem::GetClass() {
  static JSClassRef cls = JSMakePageClass({
      .name = "ListItem",
      .finalize = Finalize<JSListItemPrivate>,
      .getProperty = ItemGet,
      .setProperty = ItemSet,
  });
  return cls;
}

JSListPrivate* JSList::GetPrivate(JSContextRef context, JSValueRef value) {
  return JSPrivateOf<JSListPrivate>(context, value, GetClass());
}

JSListItemPrivate* JSListItem::GetPrivate(JSContextRef context, JSValueRef value) {
  // The class is checked before the private pointer is cast. The page can call a method on an
  // arbitrary object, whose private data would otherwise be read as a list entry's record.
  if (!context || !value || !JSValueIsObjectOfClass(context, value, GetClass())) return nullptr;
  return static_cast<JSListItemPrivate*>(
      JSObjectGetPrivate(JSValueToObject(context, value, nullptr)));
}

JSObjectRef JSList::MakeObject(JSContextRef context, const TMClient::ListSyncV1Ref& list) {
  return Make<JSListPrivate>(context, GetClass(), list.GetUid(), ListNames());
}

JSObjectRef JSListItem::MakeObject(JSContextRef context, const TMClient::ListItemSync& item) {
  return Make<JSListItemPrivate>(context, GetClass(), item.GetUid(), ItemNames());
}

// The objects sit in a heap vector, which the garbage collector does not scan. Their protection
// from MakeObject keeps the earlier ones alive while later ones are made.
JSObjectRef JSMakeListItemArray(JSContextRef context,
                                const std::vector<TMClient::ListItemSync>& items) {
  if (!context) return nullptr;
  std::vector<JSObjectRef> objects;
  for (const auto& item : items) {
    JSObjectRef object = JSListItem::MakeObject(context, item);
    // An entry whose object could not be made is left out, so the array can be shorter than items
    // and positions may shift.
    if (object) objects.push_back(object);
  }
  std::vector<JSValueRef> values(objects.begin(), objects.end());
  JSObjectRef array =
      JSObjectMakeArray(context, values.size(), values.empty() ? nullptr : values.data(), nullptr);
  // Runs even if the array could not be made, so the objects are released in both cases. When it
  // was made, the array keeps them alive.
  for (JSObjectRef object : objects) JSValueUnprotect(context, object);
  return array;
}

// Follows the same steps as JSMakeListItemArray: protected objects are gathered, put into the
// array, then released.
JSObjectRef JSMakeListArray(JSContextRef context,
                            const std::vector<TMClient::ListSyncV1Ref>& lists) {
  if (!context) return nullptr;
  std::vector<JSObjectRef> objects;
  for (const auto& list : lists) {
    JSObjectRef object = JSList::MakeObject(context, list);
    if (object) objects.push_back(object);
  }
  std::vector<JSValueRef> values(objects.begin(), objects.end());
  JSObjectRef array =
      JSObjectMakeArray(context, values.size(), values.empty() ? nullptr : values.data(), nullptr);
  for (JSObjectRef object : objects) JSValueUnprotect(context, object);
  return array;
}

// --- Lists -----------------------------------------------------------------------------------

namespace {

constexpr int32_t kArgList = 31;
constexpr int32_t kArgListId = 32;
constexpr int32_t kArgPosition = 33;
// The page sees this and the next number as FOLDER and COURSE in LIST_CATEGORY, so changing one
// changes what scripts compare with.
constexpr int32_t kFolder = 3;
constexpr int32_t kCourse = 4;

// Builds the answer shared by creating and finding: "error" holds the return code and "list" the
// page object. Pass a null list when there is nothing to show; the code is still delivered.
JSValueRef ListResults(JSContextRef context, const ReturnCode& result,
                       const TMClient::ListSyncV1Ref* list) {
  JSObjectRef answer = JSMakeObject(context, JSGetClass("Results"), nullptr, false);
  if (!answer) return JSValueMakeNull(context);
  JSSetProperty(context, answer, "error", ReturnCodeToJSObject(context, result), kJSAttrReadOnly);
  JSObjectRef object = list ? JSList::MakeObject(context, *list) : nullptr;
  JSSetProperty(context, answer, "list", object, kJSAttrReadOnly);
  if (object) JSValueUnprotect(context, object);
  return answer;
}

// A category of -1 keeps what the page's description says, and another value replaces it.
JSValueRef Create(JSContextRef context, size_t count, const JSValueRef arguments[],
                  JSValueRef* exception, int32_t category) {
  JSCall call(context, count, arguments, exception, 1, {JSArg(kArgList, kJSArgObject)});
  TMClient::ListSyncV1Ref list;
  // A missing or unusable description creates nothing: an empty list would be synced to the service.
  if (!call.ok() || !call.object(kArgList) || !JSObjectToList(list, context, call.object(kArgList)))
    return ListResults(context, ReturnCode(kReturnCode_IllegalArgumentException), nullptr);
  // Comes after JSObjectToList, so the fixed category wins: createFolder with a description of
  // category 1 still creates a list of category 3.
  if (category != -1) list.GetField("category").setInt(category);
  ReturnCode result = TMRVCL_CreateList(list);
  // As in AddItem, a list that was not created gets no page object, only the error.
  return ListResults(context, result, result.IsError() ? nullptr : &list);
}

JSValueRef CreateList(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                      const JSValueRef arguments[], JSValueRef* exception) {
  return Create(context, count, arguments, exception, -1);
}
JSValueRef CreateFolder(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                        const JSValueRef arguments[], JSValueRef* exception) {
  return Create(context, count, arguments, exception, kFolder);
}
JSValueRef CreateCourse(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                        const JSValueRef arguments[], JSValueRef* exception) {
  return Create(context, count, arguments, exception, kCourse);
}

// The page's three "getAll" methods share this; getAllLists passes -1 in place of a category. No
// matching lists gives an empty array, and null means the array could not be made.
JSValueRef AllOf(JSContextRef context, int32_t category) {
  std::vector<TMClient::ListSyncV1Ref> lists;
  TMRVCL_GetAllLists(category, lists);
  JSObjectRef array = JSMakeListArray(context, lists);
  return array ? static_cast<JSValueRef>(array) : JSValueMakeNull(context);
}

JSValueRef GetAllLists(JSContextRef context, JSObjectRef, JSObjectRef, size_t, const JSValueRef[],
                       JSValueRef*) {
  return AllOf(context, -1);
}
JSValueRef GetAllFolders(JSContextRef context, JSObjectRef, JSObjectRef, size_t, const JSValueRef[],
                         JSValueRef*) {
  return AllOf(context, kFolder);
}
JSValueRef GetAllCourses(JSContextRef context, JSObjectRef, JSObjectRef, size_t, const JSValueRef[],
                         JSValueRef*) {
  return AllOf(context, kCourse);
}

// The argument is the list's id as text. A missing or empty id is answered here and
// TMRVCL_RemoveList is not called.
JSValueRef RemoveList(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                      const JSValueRef arguments[], JSValueRef* exception) {
  std::string id;
  if (!OneTextArgument(context, count, arguments, exception, kArgListId, id))
    return JSAnswer(context, ReturnCode(kReturnCode_IllegalArgumentException));
  return JSAnswer(context, TMRVCL_RemoveList(id));
}

JSValueRef GetListById(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                       const JSValueRef arguments[], JSValueRef* exception) {
  std::string id;
  if (!OneTextArgument(context, count, arguments, exception, kArgListId, id))
    return ListResults(context, ReturnCode(kReturnCode_IllegalArgumentException), nullptr);
  TMClient::ListSyncV1Ref list(id);
  ReturnCode result = TMRVCL_GetListById(id, list);
  // Unlike Create, this passes the list on whatever the result, so the page has to read "error" to
  // learn whether the lookup worked.
  return ListResults(context, result, &list);
}

// Needs both the id and a whole-number position. The position is passed on unchecked, so its range
// is a matter for TMRVCL_MoveList.
JSValueRef MoveList(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                    const JSValueRef arguments[], JSValueRef* exception) {
  JSCall call(context, count, arguments, exception, 2,
              {JSArg(kArgListId, kJSArgNonEmptyText), JSArg(kArgPosition, kJSArgInt)});
  if (!call.ok() || call.text(kArgListId).empty())
    return JSAnswer(context, ReturnCode(kReturnCode_IllegalArgumentException));
  return JSAnswer(context, TMRVCL_MoveList(call.text(kArgListId), call.integer(kArgPosition)));
}

}  // namespace

JSClassRef JSLists::GetClass() {
  static JSClassRef cls = JSMakePageClass({
      .name = "Lists",
      .methods = {{"createList", CreateList},
                  {"removeList", RemoveList},
                  {"getAllLists", GetAllLists},
                  {"getListById", GetListById},
                  {"moveList", MoveList},
                  {"createFolder", CreateFolder},
                  {"getAllFolders", GetAllFolders},
                  {"createCourse", CreateCourse},
                  {"getAllCourses", GetAllCourses}},
  });
  return cls;
}

// The object carries no record, since its methods work on the arguments alone. That is why the
// class has no finalizer.
JSObjectRef JSLists::MakeObject(JSContextRef context) {
  if (!context) return nullptr;
  JSObjectRef object = JSMakeObject(context, GetClass(), nullptr, true);
  if (!object) return nullptr;
  static const JSNumericConstant categories[] = {
      {"WISHLIST", 0}, {"SHELF", 1}, {"USERLIST", 2}, {"FOLDER", kFolder}, {"COURSE", kCourse}};
  // The leading 5 is the length of the table above and must change with it.
  JSSetConstants(5, context, object, "LIST_CATEGORY", categories);
  return object;
}
