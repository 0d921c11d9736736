// The page objects of reading lists and their entries: List and ListItem. Their stored fields
// read and write as page properties through hooks; only the listed fields are served. UI thread.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <set>
#include <string>
#include <vector>

#include "cloudops/Lists.h"

template <typename Handle>
struct JSListRecord {
  explicit JSListRecord(const std::string& uid) : handle(uid) {}
  Handle handle;
  bool constructing = false;
  std::set<std::string> names;
};

using JSListPrivate = JSListRecord<TMClient::ListSyncV1Ref>;
using JSListItemPrivate = JSListRecord<TMClient::ListItemSync>;

class JSList {
 public:
  static JSClassRef GetClass();
  static std::string GetClassName() { return "List"; }
  static std::string GetPropertyName() { return "list"; }
  // Protected until the holder releases it; null when it cannot be made.
  static JSObjectRef MakeObject(JSContextRef context, const TMClient::ListSyncV1Ref& list);
  static JSListPrivate* GetPrivate(JSContextRef context, JSValueRef value);
};

class JSListItem {
 public:
  static JSClassRef GetClass();
  static std::string GetClassName() { return "ListItem"; }
  static std::string GetPropertyName() { return "listItem"; }
  static JSObjectRef MakeObject(JSContextRef context, const TMClient::ListItemSync& item);
  static JSListItemPrivate* GetPrivate(JSContextRef context, JSValueRef value);
};

// A page array of ListItem objects, in the given order; null when it cannot be made.
JSObjectRef JSMakeListItemArray(JSContextRef context,
                                const std::vector<TMClient::ListItemSync>& items);

// The page's "Lists" object: creates, finds, moves and removes lists, folders and courses.
class JSLists {
 public:
  static JSClassRef GetClass();
  static std::string GetClassName() { return "Lists"; }
  static std::string GetPropertyName() { return "lists"; }
  // Protected, with its LIST_CATEGORY constants; null without a context.
  static JSObjectRef MakeObject(JSContextRef context);
};

// A page array of List objects, in the given order; null when it cannot be made.
JSObjectRef JSMakeListArray(JSContextRef context,
                            const std::vector<TMClient::ListSyncV1Ref>& lists);
