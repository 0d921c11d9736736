/*
 * Binds book windows to the reader hosts of a page through one script function object, the bridge.
 * Install evaluates the page script and calls it with the bridge; the script then reports
 * creation, size, input and removal, which pass through Call to Dispatch. Each accepted host
 * becomes an Element in a map keyed by an integer handle, and the script sends that handle back
 * with later operations. The retained context outlives the elements, because an element unprotects
 * its canvas in it when destroyed. ReleaseAll therefore drops the elements first, and it also
 * disarms the bridge so that a leftover script gets undefined and stops itself.
 */
#include "shell/extension/ReaderElementBinding.h"

#include <string>
#include <utility>
#include <vector>

#include "foundation/EarlyLog.h"
#include "scriptbridge/PageObjects.h"

namespace lumo::shell {
namespace {

// Gives "" for a null value and for one that cannot become a string, such as a symbol. Install
// relies on the null case when it logs a failure that raised no exception.
std::string ToText(JSContextRef ctx, JSValueRef value) {
  if (!value) return {};
  JSStringRef s = JSValueToStringCopy(ctx, value, nullptr);
  if (!s) return {};
  size_t size = JSStringGetMaximumUTF8CStringSize(s);
  std::string out(size, '\0');
  size_t written = JSStringGetUTF8CString(s, out.data(), size);
  JSStringRelease(s);
  // The written count includes the terminating NUL, which must not stay in the string: "key"
  // writes 4 bytes and keeps 3.
  out.resize(written > 0 ? written - 1 : 0);
  return out;
}

JSValueRef At(JSContextRef ctx, JSObjectRef array, unsigned index) {
  return JSObjectGetPropertyAtIndex(ctx, array, index, nullptr);
}

// A length that is missing, not a number, or 4096 and above gives 0, so an oversized list is read
// as empty rather than cut short.
unsigned Length(JSContextRef ctx, JSObjectRef array) {
  JSStringRef name = JSStringCreateWithUTF8CString("length");
  double n = JSValueToNumber(ctx, JSObjectGetProperty(ctx, array, name, nullptr), nullptr);
  JSStringRelease(name);
  return n > 0 && n < 4096 ? static_cast<unsigned>(n) : 0;
}

// A missing argument, NaN or a value outside the open range of plus or minus 1e9 gives 0; the
// range check keeps the cast to int defined. Fractions are cut toward zero, so -3.7 gives -3.
int ToInt(JSContextRef ctx, const JSValueRef argv[], size_t argc, size_t index) {
  if (index >= argc) return 0;
  double n = JSValueToNumber(ctx, argv[index], nullptr);
  return n == n && n > -1e9 && n < 1e9 ? static_cast<int>(n) : 0;
}

bool ToBool(JSContextRef ctx, const JSValueRef argv[], size_t argc, size_t index) {
  return index < argc && JSValueToBoolean(ctx, argv[index]);
}

// The match is exact and case-sensitive. For an unknown name the returned kind is a mere filler,
// so the caller must test known before using it.
BookInput::Kind InputKind(const std::string& name, bool& known) {
  static const std::pair<const char*, BookInput::Kind> kinds[] = {
      {"move", BookInput::kMouseMove}, {"down", BookInput::kMouseDown}, {"up", BookInput::kMouseUp},
      {"wheel", BookInput::kWheel},    {"key", BookInput::kKey},        {"back", BookInput::kBack},
      {"forward", BookInput::kForward}};
  for (const auto& [text, kind] : kinds) {
    if (name == text) {
      known = true;
      return kind;
    }
  }
  known = false;
  return BookInput::kMouseMove;
}

}  // namespace

// One host of the page. The factory hands the host's canvas to the window it makes.
struct ReaderElementBinding::Element : public BookWindowFactory {
  // The canvas is protected because this object lives on the C++ heap, where the garbage collector
  // does not look for references. The page could otherwise drop the canvas while the window still
  // draws on it.
  Element(CanvasBookWindowFactory& f, JSGlobalContextRef c, JSObjectRef canvasObject)
      : factory(f), context(c), canvas(canvasObject) {
    JSValueProtect(context, canvas);
  }
  ~Element() override {
    element.reset();  // closes the window before the canvas goes
    JSValueUnprotect(context, canvas);
  }
  // ReaderElement knows only the plain factory interface; this override adds the context and
  // canvas that the canvas factory needs as well.
  std::unique_ptr<BookWindowSink> Create(const BookWindowArgs& args) override {
    return factory.Create(args, context, canvas);
  }
  // Null when there is no element, when the element has no window, or when its window is not an
  // ElementWindow. Callers have to check.
  ElementWindow* Window() const {
    return element ? dynamic_cast<ElementWindow*>(element->Window()) : nullptr;
  }

  CanvasBookWindowFactory& factory;
  // Not retained here: the binding holds the reference, so an Element must be destroyed before the
  // binding releases its context.
  JSGlobalContextRef context;
  JSObjectRef canvas;
  // Filled in after construction, since ReaderElement::Make takes this object as its factory.
  std::unique_ptr<ReaderElement> element;
};

ReaderElementBinding::ReaderElementBinding(CanvasBookWindowFactory& factory) : factory_(factory) {}

ReaderElementBinding::~ReaderElementBinding() { ReleaseAll(); }

// May be called repeatedly: the pointers are null afterwards, so a second call finds nothing to
// do. Install uses it both to drop an earlier page and to undo a failed start.
void ReaderElementBinding::ReleaseAll() {
  // Elements go first, because their destructors unprotect canvases in the context released below.
  elements_.clear();
  if (context_) {
    if (bridge_) {
      // The page's script may still hold the bridge after this. With the private pointer cleared,
      // Call answers undefined instead of reaching a binding that has let the page go or has been
      // destroyed.
      JSObjectSetPrivate(bridge_, nullptr);
      JSValueUnprotect(context_, bridge_);
    }
    JSGlobalContextRelease(context_);
  }
  context_ = nullptr;
  bridge_ = nullptr;
}

// Returns true once the page script has run without an exception. On failure nothing stays bound,
// and an earlier page's elements are gone in either case.
bool ReaderElementBinding::Install(JSGlobalContextRef context) {
  ReleaseAll();
  if (!context) return false;
  // The class is made once and shared by every later bridge; what differs is the private pointer
  // given to each object.
  static JSClassRef bridgeClass =
      JSMakePageClass({.name = "ReaderBridge", .callAsFunction = &ReaderElementBinding::Call});
  context_ = JSGlobalContextRetain(context);
  // Both members must be set before the script runs. It scans the document at once and can call
  // the bridge from inside JSObjectCallAsFunction below, where Call compares the function with
  // bridge_ and Create uses context_.
  bridge_ = JSObjectMake(context_, bridgeClass, this);
  JSValueProtect(context_, bridge_);
  JSStringRef source = JSStringCreateWithUTF8CString(ReaderElementBindingScript());
  JSValueRef exception = nullptr;
  JSValueRef bind = JSEvaluateScript(context_, source, nullptr, nullptr, 1, &exception);
  JSStringRelease(source);
  // The script's value is itself a function, so evaluating it binds nothing yet; the call below
  // starts the observers.
  JSObjectRef function = !exception && bind && JSValueIsObject(context_, bind)
                             ? JSValueToObject(context_, bind, nullptr)
                             : nullptr;
  if (function && JSObjectIsFunction(context_, function)) {
    JSValueRef argument = bridge_;
    JSObjectCallAsFunction(context_, function, nullptr, 1, &argument, &exception);
  }
  // This covers a script that failed to evaluate, a value that is not an object, and an exception
  // thrown during the call. The text is logged before ReleaseAll because ToText needs the context.
  if (exception || !function) {
    TMRVU_LogMessage("Reader elements: the binding did not start: %s",
                     ToText(context_, exception).c_str());
    ReleaseAll();
    return false;
  }
  return true;
}

// Static because JavaScriptCore takes a plain function pointer; the binding is recovered from the
// bridge's private pointer.
JSValueRef ReaderElementBinding::Call(JSContextRef ctx, JSObjectRef function, JSObjectRef,
                                      size_t argc, const JSValueRef argv[], JSValueRef*) {
  auto* binding = static_cast<ReaderElementBinding*>(JSObjectGetPrivate(function));
  // A bridge of a page that has gone answers nothing.
  if (!binding || function != binding->bridge_) return JSValueMakeUndefined(ctx);
  return binding->Dispatch(ctx, argc, argv);
}

// Returns a handle of 1 or more, or 0 when no element could be made. The script remembers a host
// that got 0, so it does not ask again for that host, and removes its canvas.
int ReaderElementBinding::Create(JSContextRef ctx, JSValueRef attributes, JSValueRef canvas) {
  if (!attributes || !JSValueIsObject(ctx, attributes) || !canvas || !JSValueIsObject(ctx, canvas))
    return 0;
  JSObjectRef list = JSValueToObject(ctx, attributes, nullptr);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (unsigned i = 0, n = Length(ctx, list); i < n; ++i) {
    JSValueRef pair = At(ctx, list, i);
    // An entry that is not an object is skipped and the rest still count. A list such as
    // [["src","a"],7,["page","2"]] gives two pairs.
    if (!pair || !JSValueIsObject(ctx, pair)) continue;
    JSObjectRef p = JSValueToObject(ctx, pair, nullptr);
    pairs.emplace_back(ToText(ctx, At(ctx, p, 0)), ToText(ctx, At(ctx, p, 1)));
  }
  // The entry uses the retained context_ rather than ctx, since it lives on after this callback
  // returns.
  auto entry = std::make_unique<Element>(factory_, context_, JSValueToObject(ctx, canvas, nullptr));
  ReaderElement::Result result;
  entry->element = ReaderElement::Make(pairs, *entry, result);
  // Leaving here destroys the entry, which unprotects the canvas again, and no handle number is
  // used up.
  if (!entry->element) return 0;
  int handle = nextHandle_++;
  elements_[handle] = std::move(entry);
  return handle;
}

// The first argument names the operation. "create" is handled before the lookup because it has no
// handle yet; the others carry theirs second, and an unknown handle is answered with false. A
// missing handle reads as 0, which is not given out.
JSValueRef ReaderElementBinding::Dispatch(JSContextRef ctx, size_t argc, const JSValueRef argv[]) {
  std::string op = argc > 0 ? ToText(ctx, argv[0]) : std::string();
  if (op == "create")
    return JSValueMakeNumber(
        ctx, Create(ctx, argc > 1 ? argv[1] : nullptr, argc > 2 ? argv[2] : nullptr));
  auto it = elements_.find(ToInt(ctx, argv, argc, 1));
  if (it == elements_.end()) return JSValueMakeBoolean(ctx, false);
  Element& entry = *it->second;
  if (op == "size") {
    int width = ToInt(ctx, argv, argc, 2), height = ToInt(ctx, argv, argc, 3);
    // A host without area, as when the page hides it, is a normal state and hides the window. A
    // report of 800 and 600 shows it with the rectangle 0, 0, 800, 600.
    bool visible = width > 0 && height > 0;
    ReaderElement::Result result = entry.element->SetWindow(visible, {0, 0, width, height});
    return JSValueMakeBoolean(ctx, result == ReaderElement::Result::kOk);
  }
  if (op == "remove") {
    // The element is gone: its book window closes with it.
    elements_.erase(it);
    // The reference entry is dangling after the erase, so nothing may use it from here on.
    return JSValueMakeBoolean(ctx, true);
  }
  if (op == "input") {
    bool known = false;
    BookInput input;
    // The positions read below must match the argument order of send() in the page script; a
    // change on one side needs the same change on the other.
    input.kind = InputKind(argc > 2 ? ToText(ctx, argv[2]) : std::string(), known);
    ElementWindow* window = entry.Window();
    if (!known || !window) return JSValueMakeBoolean(ctx, false);
    input.x = ToInt(ctx, argv, argc, 3);
    input.y = ToInt(ctx, argv, argc, 4);
    input.button = ToInt(ctx, argv, argc, 5);
    input.buttons = ToInt(ctx, argv, argc, 6);
    input.shift = ToBool(ctx, argv, argc, 7);
    input.ctrl = ToBool(ctx, argv, argc, 8);
    input.alt = ToBool(ctx, argv, argc, 9);
    // Positive means away from the user. Where the event has no wheelDelta, the script derives it:
    // a deltaY of 3 in line mode gives -3 * 40 = -120.
    input.wheelDelta = ToInt(ctx, argv, argc, 10);
    if (argc > 11) input.key = ToText(ctx, argv[11]);
    // The answer decides whether the script cancels the browser's own action for a wheel, key or
    // mouse-up event, so true should mean that the book used the input.
    return JSValueMakeBoolean(ctx, window->HandleInput(input));
  }
  return JSValueMakeBoolean(ctx, false);
}

// Attaching twice is harmless: attach skips hosts already in its map, which matters because
// putting a host in place of a plug-in element triggers the mutation observer again. Removal is
// judged by isConnected after a batch of changes, so a host moved within the document keeps its
// window. The first size comes from the resize observer, which reports once after observe; the
// stored -1 values make sure that report is not taken for unchanged.
const char* ReaderElementBindingScript() {
  return R"JS((function (bridge) {
  'use strict';
  var TYPE = 'application/x-tm-reader';
  var hosts = new Map();
  function isPlugin(node) {
    return node.nodeType === 1 && (node.tagName === 'OBJECT' || node.tagName === 'EMBED') &&
        String(node.getAttribute('type') || '').toLowerCase() === TYPE;
  }
  function isHost(node) {
    return node.nodeType === 1 && node.tagName === 'DIV' && node.classList.contains('tm-reader');
  }
  function px(value) { return /^\d+$/.test(value) ? value + 'px' : value; }
  // The plug-in element gives way to a host with its arguments: its attributes, then the
  // parameters of an <object>.
  function makeHost(plugin) {
    var host = document.createElement('div');
    var i;
    for (i = 0; i < plugin.attributes.length; i++)
      host.setAttribute(plugin.attributes[i].name, plugin.attributes[i].value);
    if (plugin.tagName === 'OBJECT') {
      var params = plugin.querySelectorAll('param');
      for (i = 0; i < params.length; i++) {
        var name = params[i].getAttribute('name');
        if (name) host.setAttribute(name, params[i].getAttribute('value') || '');
      }
    }
    host.classList.add('tm-reader');
    if (plugin.getAttribute('width') && !host.style.width) host.style.width = px(plugin.getAttribute('width'));
    if (plugin.getAttribute('height') && !host.style.height) host.style.height = px(plugin.getAttribute('height'));
    if (plugin.parentNode) plugin.parentNode.replaceChild(host, plugin);
    return host;
  }
  function argumentsOf(host) {
    var list = [];
    for (var i = 0; i < host.attributes.length; i++) {
      var a = host.attributes[i];
      if (a.name !== 'class' && a.name !== 'style') list.push([a.name, a.value]);
    }
    return list;
  }
  var resizes = new ResizeObserver(function (records) {
    records.forEach(function (record) {
      var entry = hosts.get(record.target);
      if (!entry) return;
      var w = Math.round(record.contentRect.width), h = Math.round(record.contentRect.height);
      if (w === entry.width && h === entry.height) return;
      entry.width = w;
      entry.height = h;
      if (w > 0 && h > 0) {
        entry.canvas.width = w;
        entry.canvas.height = h;
      }
      bridge('size', entry.handle, w, h);
    });
  });
  function wire(entry) {
    var canvas = entry.canvas;
    function send(kind, e, button, delta) {
      var r = canvas.getBoundingClientRect();
      return bridge('input', entry.handle, kind, Math.floor(e.clientX - r.left),
                    Math.floor(e.clientY - r.top), button, e.buttons | 0, !!e.shiftKey,
                    !!e.ctrlKey, !!e.altKey, delta | 0, String(e.key || ''));
    }
    canvas.addEventListener('mousemove', function (e) { send('move', e, 0, 0); });
    canvas.addEventListener('mousedown', function (e) {
      if (e.button === 3 || e.button === 4) { e.preventDefault(); return; }
      if (canvas.focus) canvas.focus();
      send('down', e, e.button, 0);
    });
    canvas.addEventListener('mouseup', function (e) {
      var kind = e.button === 3 ? 'back' : e.button === 4 ? 'forward' : 'up';
      if (send(kind, e, e.button, 0)) e.preventDefault();
    });
    canvas.addEventListener('contextmenu', function (e) { e.preventDefault(); });
    canvas.addEventListener('wheel', function (e) {
      var delta = typeof e.wheelDelta === 'number' && e.wheelDelta ? e.wheelDelta :
          Math.round(-e.deltaY * (e.deltaMode === 1 ? 40 : e.deltaMode === 2 ? 120 : 1));
      if (send('wheel', e, 0, delta)) e.preventDefault();
    }, {passive: false});
    canvas.addEventListener('keydown', function (e) {
      // Tab still moves the focus on: a keyboard user is never held in the book.
      if (e.key === 'Tab') return;
      if (send('key', e, 0, 0)) e.preventDefault();
    });
  }
  function attach(host) {
    if (hosts.has(host) || !host.isConnected) return;
    var canvas = document.createElement('canvas');
    canvas.tabIndex = 0;
    canvas.style.display = 'block';
    canvas.style.width = '100%';
    canvas.style.height = '100%';
    host.appendChild(canvas);
    var handle = bridge('create', argumentsOf(host), canvas);
    // A bridge that answers nothing belongs to a page that has gone.
    if (typeof handle !== 'number') {
      host.removeChild(canvas);
      stop();
      return;
    }
    var entry = {handle: handle, canvas: canvas, width: -1, height: -1};
    hosts.set(host, entry);
    if (!entry.handle) {
      host.removeChild(canvas);
      return;
    }
    wire(entry);
    resizes.observe(host);
  }
  function detach(host) {
    var entry = hosts.get(host);
    hosts.delete(host);
    resizes.unobserve(host);
    if (!entry.handle) return;
    bridge('remove', entry.handle);
    if (entry.canvas.parentNode === host) host.removeChild(entry.canvas);
  }
  function stop() {
    mutations.disconnect();
    resizes.disconnect();
    hosts.clear();
  }
  function found(node) {
    if (node.nodeType !== 1 && node.nodeType !== 9 && node.nodeType !== 11) return;
    var i, list = [];
    if (isPlugin(node)) list.push(node);
    var inner = node.querySelectorAll('object, embed');
    for (i = 0; i < inner.length; i++) if (isPlugin(inner[i])) list.push(inner[i]);
    var made = list.map(makeHost);
    if (isHost(node)) made.push(node);
    inner = node.querySelectorAll('div.tm-reader');
    for (i = 0; i < inner.length; i++) made.push(inner[i]);
    made.forEach(attach);
  }
  var mutations = new MutationObserver(function (records) {
    var removed = false;
    records.forEach(function (record) {
      if (record.removedNodes.length) removed = true;
      for (var i = 0; i < record.addedNodes.length; i++) found(record.addedNodes[i]);
    });
    if (removed) hosts.forEach(function (entry, host) { if (!host.isConnected) detach(host); });
  });
  mutations.observe(document, {childList: true, subtree: true});
  found(document);
}))JS";
}

}  // namespace lumo::shell
