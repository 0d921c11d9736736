// The page's reader elements: <object>/<embed> of the reader type become <div class="tm-reader">
// hosts with the element's arguments as attributes, and each host gets a canvas and a book
// window. A script in the page watches the document (a MutationObserver for creation and
// removal, a ResizeObserver for size) and reaches native code through one private bridge
// function; creation, size changes and removal drive a ReaderElement. UI thread only.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <map>
#include <memory>

#include "shell/core/ReaderElement.h"
#include "shell/extension/BookWindow.h"

namespace lumo::shell {

class ReaderElementBinding {
 public:
  explicit ReaderElementBinding(CanvasBookWindowFactory& factory);
  ~ReaderElementBinding();
  ReaderElementBinding(const ReaderElementBinding&) = delete;
  ReaderElementBinding& operator=(const ReaderElementBinding&) = delete;

  // Binds the reader elements of the context's document; run before the page's own scripts.
  // Any earlier context's elements are let go first.
  bool Install(JSGlobalContextRef context);
  // Closes every element's book window and forgets the context (the page is going).
  void ReleaseAll();
  size_t ElementCount() const { return elements_.size(); }

 private:
  struct Element;
  static JSValueRef Call(JSContextRef ctx, JSObjectRef function, JSObjectRef self, size_t argc,
                         const JSValueRef argv[], JSValueRef* exception);
  JSValueRef Dispatch(JSContextRef ctx, size_t argc, const JSValueRef argv[]);
  int Create(JSContextRef ctx, JSValueRef attributes, JSValueRef canvas);

  CanvasBookWindowFactory& factory_;
  JSGlobalContextRef context_ = nullptr;
  JSObjectRef bridge_ = nullptr;
  int nextHandle_ = 1;
  std::map<int, std::unique_ptr<Element>> elements_;
};

// The page script of the binding: an expression whose value is a function of the bridge.
const char* ReaderElementBindingScript();

}  // namespace lumo::shell
