// The reader-element binding on the real script engine, over a small stand-in of the document,
// its observers and the canvas: creation, size changes, input and removal from the page's side,
// first with recording windows, then with the program's book window over a real reader.
#include <JavaScriptCore/JavaScript.h>

#include "shell/extension/ReaderElementBinding.h"
#include "shell/tests/bookwindow/BookWindowSupport.h"

namespace lumo::shell::test {
namespace {

// Just enough of a document for the binding: elements with attributes, children and
// listeners, observers the test triggers, a canvas whose 2D context records putImageData.
const char* kFakeDom = R"JS(
var pendingMutations = [], mutationObservers = [], resizeObservers = [];
function Node(type, tag) {
  this.nodeType = type; this.tagName = tag; this.attributes = []; this.childNodes = [];
  this.parentNode = null; this.style = {}; this.listeners = {}; this.prevented = [];
  var self = this;
  this.classList = {
    contains: function (c) { return (self.getAttribute('class') || '').split(' ').indexOf(c) >= 0; },
    add: function (c) { if (!this.contains(c)) self.setAttribute('class', ((self.getAttribute('class') || '') + ' ' + c).trim()); }
  };
}
Node.prototype.getAttribute = function (n) {
  for (var i = 0; i < this.attributes.length; i++) if (this.attributes[i].name === n) return this.attributes[i].value;
  return null;
};
Node.prototype.setAttribute = function (n, v) {
  for (var i = 0; i < this.attributes.length; i++) if (this.attributes[i].name === n) { this.attributes[i].value = String(v); return; }
  this.attributes.push({name: n, value: String(v)});
};
Object.defineProperty(Node.prototype, 'isConnected', {get: function () {
  for (var n = this; n; n = n.parentNode) if (n === document) return true;
  return false;
}});
Node.prototype.appendChild = function (c) {
  if (c.parentNode) c.parentNode.removeChild(c);
  c.parentNode = this; this.childNodes.push(c);
  pendingMutations.push({addedNodes: [c], removedNodes: []});
  return c;
};
Node.prototype.removeChild = function (c) {
  this.childNodes.splice(this.childNodes.indexOf(c), 1); c.parentNode = null;
  pendingMutations.push({addedNodes: [], removedNodes: [c]});
  return c;
};
Node.prototype.replaceChild = function (n, old) {
  this.childNodes[this.childNodes.indexOf(old)] = n; n.parentNode = this; old.parentNode = null;
  pendingMutations.push({addedNodes: [n], removedNodes: [old]});
  return old;
};
Node.prototype.matches = function (selector) {
  var self = this;
  return selector.split(',').some(function (s) {
    var parts = s.trim().split('.');
    return self.nodeType === 1 && self.tagName === parts[0].toUpperCase() &&
        (parts.length < 2 || self.classList.contains(parts[1]));
  });
};
Node.prototype.querySelectorAll = function (selector) {
  var out = [];
  (function walk(n) { n.childNodes.forEach(function (c) { if (c.matches(selector)) out.push(c); walk(c); }); })(this);
  return out;
};
Node.prototype.querySelector = function (s) { return this.querySelectorAll(s)[0] || null; };
Node.prototype.addEventListener = function (t, f) { this.listeners[t] = f; };
Node.prototype.getBoundingClientRect = function () { return {left: 5, top: 7}; };
Node.prototype.focus = function () { this.focused = true; };
Node.prototype.getContext = function (kind) {
  if (this.tagName !== 'CANVAS' || kind !== '2d') return null;
  var canvas = this;
  this.puts = [];
  return {putImageData: function (image) {
    canvas.puts.push({image: image, args: Array.prototype.slice.call(arguments, 1)});
  }};
};
var document = new Node(9, undefined);
document.createElement = function (tag) { return new Node(1, tag.toUpperCase()); };
document.body = document.appendChild(document.createElement('body'));
function MutationObserver(callback) { this.callback = callback; mutationObservers.push(this); }
MutationObserver.prototype.observe = function () {};
MutationObserver.prototype.disconnect = function () {
  var i = mutationObservers.indexOf(this); if (i >= 0) mutationObservers.splice(i, 1);
};
function flushMutations() {
  while (pendingMutations.length) {
    var records = pendingMutations; pendingMutations = [];
    mutationObservers.forEach(function (o) { o.callback(records); });
  }
}
function ResizeObserver(callback) { this.callback = callback; this.targets = []; resizeObservers.push(this); }
ResizeObserver.prototype.observe = function (t) { this.targets.push(t); };
ResizeObserver.prototype.disconnect = function () { this.targets = []; };
ResizeObserver.prototype.unobserve = function (t) { var i = this.targets.indexOf(t); if (i >= 0) this.targets.splice(i, 1); };
function resize(element, w, h) {
  resizeObservers.forEach(function (o) {
    if (o.targets.indexOf(element) >= 0) o.callback([{target: element, contentRect: {width: w, height: h}}]);
  });
}
function fire(element, type, fields) {
  var e = {clientX: 0, clientY: 0, button: 0, buttons: 0, shiftKey: false, ctrlKey: false, altKey: false,
           deltaY: 0, deltaMode: 0, preventDefault: function () { element.prevented.push(type); }};
  for (var k in fields) e[k] = fields[k];
  element.listeners[type](e);
}
function ImageData(data, width, height) { this.data = data; this.width = width; this.height = height; }
undefined;
)JS";

// Shared by the windows of one factory, so the counts run on across windows that are closed and
// created again.
struct WindowLog {
  std::vector<BookWindowArgs> created;
  std::vector<ElementRect> rects;
  std::vector<BookInput> inputs;
  int layouts = 0, closed = 0;
};

class RecordingWindow : public ElementWindow {
 public:
  // Keeps a reference to the factory's log, so the factory must outlive its windows.
  explicit RecordingWindow(WindowLog& log) : log_(log) {}
  void SetRect(const ElementRect& r) override { log_.rects.push_back(r); }
  void LayOut() override { ++log_.layouts; }
  void Close() override { ++log_.closed; }
  bool HandleInput(const BookInput& input) override {
    log_.inputs.push_back(input);
    // The answer decides whether the page's default action is suppressed: a wheel turn with Ctrl
    // and any key count as handled, a plain wheel turn and mouse input do not.
    return (input.kind == BookInput::kWheel && input.ctrl) || input.kind == BookInput::kKey;
  }

 private:
  WindowLog& log_;
};

class RecordingFactory : public CanvasBookWindowFactory {
 public:
  std::unique_ptr<ElementWindow> Create(const BookWindowArgs& args, JSGlobalContextRef,
                                        JSObjectRef canvas) override {
    log.created.push_back(args);
    canvases.push_back(canvas);
    return std::make_unique<RecordingWindow>(log);
  }
  WindowLog log;
  std::vector<JSObjectRef> canvases;
};

// One group for the whole run: taking the engine down is not what these tests look at.
JSContextGroupRef Group() {
  static JSContextGroupRef group = JSContextGroupCreate();
  return group;
}

// Gives each test a fresh script context holding the fake document, inside the one shared group.
// Tests call Bind after SetUp, since the binding needs the document to be there, and then act as
// the page through Eval. Nothing in the fake document reports changes by itself: a test calls
// flushMutations, resize or fire to set the observers and listeners off.
class ReaderElementBindingTest : public BookWindowFixture {
 protected:
  void SetUp() override {
    BookWindowFixture::SetUp();
    context_ = JSGlobalContextCreateInGroup(Group(), nullptr);
    // The script ends in a bare "undefined", so this text means it ran to the end; an error would
    // come back with "!" in front.
    ASSERT_EQ(Eval(kFakeDom), "undefined");
  }
  void TearDown() override {
    // The binding goes while its context is still alive. The collection then clears script objects
    // that are no longer held, before the context itself is released.
    binding_.reset();
    JSGarbageCollect(context_);
    JSGlobalContextRelease(context_);
    BookWindowFixture::TearDown();
  }
  void Bind(CanvasBookWindowFactory& factory) {
    // On a second call the assignment destroys the previous binding before Install runs for the
    // new one.
    binding_ = std::make_unique<ReaderElementBinding>(factory);
    ASSERT_TRUE(binding_->Install(context_));
  }
  // The script's value as text; an exception's text prefixed with "!".
  std::string Eval(const std::string& script) {
    JSStringRef source = JSStringCreateWithUTF8CString(script.c_str());
    JSValueRef exception = nullptr;
    JSValueRef value = JSEvaluateScript(context_, source, nullptr, nullptr, 1, &exception);
    // The source is needed only for the evaluation; strings made by a Create or Copy call are the
    // caller's to release.
    JSStringRelease(source);
    // After an exception the value is null, so the exception itself is turned into text.
    JSStringRef text = JSValueToStringCopy(context_, exception ? exception : value, nullptr);
    std::string out(JSStringGetMaximumUTF8CStringSize(text), '\0');
    // The count returned includes the terminating zero: "ok" gives 3, and the string is cut to 2.
    out.resize(JSStringGetUTF8CString(text, out.data(), out.size()) - 1);
    JSStringRelease(text);
    return exception ? "!" + out : out;
  }

  JSGlobalContextRef context_ = nullptr;
  std::unique_ptr<ReaderElementBinding> binding_;
};

TEST_F(ReaderElementBindingTest, AnObjectElementBecomesAHostWithItsArgumentsAndFollowsTheElement) {
  RecordingFactory factory;
  Bind(factory);
  // An element that was there before the binding started counts as well.
  ASSERT_EQ(
      Eval("var early = document.createElement('div'); early.setAttribute('class', 'tm-reader');"
           "early.setAttribute('id', 'first'); document.body.appendChild(early);"
           "pendingMutations = []; 'ok'"),
      "ok");
  // The script threw the mutation records away, so the new binding can know of the div only by
  // searching the document when it is installed.
  Bind(factory);
  EXPECT_EQ(binding_->ElementCount(), 1u);

  // The object is replaced by a div that takes over its id and its width, 400 becoming "400px",
  // and holds one canvas that can take the focus. It is the second match because the early div
  // comes first. The object of type image/png must stay in the page untouched.
  ASSERT_EQ(Eval(R"(
    var o = document.createElement('object');
    o.setAttribute('type', 'application/x-tm-reader');
    o.setAttribute('id', 'view');
    o.setAttribute('width', '400');
    var p = document.createElement('param'); p.setAttribute('name', 'product_ean'); p.setAttribute('value', '978');
    var q = document.createElement('param'); q.setAttribute('name', 'primary'); q.setAttribute('value', 'true');
    o.appendChild(p); o.appendChild(q);
    var other = document.createElement('object'); other.setAttribute('type', 'image/png');
    document.body.appendChild(o); document.body.appendChild(other);
    flushMutations();
    var host = document.querySelectorAll('div.tm-reader')[1];
    [host.getAttribute('id'), host.style.width, o.isConnected, other.isConnected,
     host.querySelectorAll('canvas').length, host.querySelector('canvas').tabIndex].join())"),
            "view,400px,false,true,1,0");
  EXPECT_TRUE(factory.log.created.empty()) << "no window before the element has a size";
  EXPECT_EQ(binding_->ElementCount(), 2u);

  // The first size above zero creates the window, with the id from the attribute and the other
  // arguments from the param children.
  Eval("resize(host, 400, 300)");
  ASSERT_EQ(factory.log.created.size(), 1u);
  EXPECT_EQ(factory.log.created[0].id, "view");
  EXPECT_EQ(factory.log.created[0].ean, "978");
  EXPECT_TRUE(factory.log.created[0].primary);
  EXPECT_EQ(factory.log.layouts, 1);
  // The canvas's own pixel size follows the element, so frames are not scaled when drawn.
  EXPECT_EQ(Eval("var c = host.querySelector('canvas'); [c.width, c.height].join()"), "400,300");
  Eval("resize(host, 400, 300)");  // the same size again: nothing
  Eval("resize(host, 500, 300)");
  // Two layouts, for 400x300 and 500x300. The repeated size adds none, and the new size goes to
  // the window that is already open.
  EXPECT_EQ(factory.log.layouts, 2);
  EXPECT_EQ(factory.log.rects.back().Width(), 500);

  // Input with element coordinates; a handled wheel keeps the page from scrolling.
  Eval("fire(c, 'mousedown', {clientX: 25, clientY: 47, button: 0, buttons: 1, shiftKey: true});"
       "fire(c, 'wheel', {wheelDelta: 120, ctrlKey: true});"
       "fire(c, 'wheel', {deltaY: 53});");
  ASSERT_EQ(factory.log.inputs.size(), 3u);
  EXPECT_EQ(factory.log.inputs[0].kind, BookInput::kMouseDown);
  // The fake canvas lies at 5,7 in the page, so 25,47 becomes 20,40.
  EXPECT_EQ(factory.log.inputs[0].x, 20);
  EXPECT_EQ(factory.log.inputs[0].y, 40);
  EXPECT_EQ(factory.log.inputs[0].buttons, 1);
  EXPECT_TRUE(factory.log.inputs[0].shift);
  EXPECT_EQ(factory.log.inputs[1].wheelDelta, 120);
  // Without a wheelDelta the binding uses deltaY with its sign turned, because the two count in
  // opposite directions.
  EXPECT_EQ(factory.log.inputs[2].wheelDelta, -53);
  // Of the three events only the wheel turn with Ctrl was handled, so only that one is held back
  // from the page.
  EXPECT_EQ(Eval("c.prevented.join()"), "wheel");
  // The canvas takes the focus during this input; key events go to the focused element, so it
  // would hear none otherwise.
  EXPECT_EQ(Eval("c.focused"), "true");
  // The book hears its keys by name, but Tab still moves the focus out of it.
  Eval("fire(c, 'keydown', {key: 'Tab'}); fire(c, 'keydown', {key: 'PageDown'});");
  // Four inputs, not five: Tab never reaches the window, which would have claimed it like any
  // other key.
  ASSERT_EQ(factory.log.inputs.size(), 4u);
  EXPECT_EQ(factory.log.inputs[3].kind, BookInput::kKey);
  EXPECT_EQ(factory.log.inputs[3].key, "PageDown");
  EXPECT_EQ(Eval("c.prevented.join()"), "wheel,keydown");

  // Hidden: the window closes; shown again: a new one. Removed: closed for good.
  Eval("resize(host, 0, 0)");
  // A size of zero closes the window but keeps the element, so the next size can open a new window
  // on the same host.
  EXPECT_EQ(factory.log.closed, 1);
  Eval("resize(host, 200, 200)");
  EXPECT_EQ(factory.log.created.size(), 2u);
  Eval("document.body.removeChild(host); flushMutations();");
  // The second close is that of the window opened at 200x200. The one element left is the early
  // div, which has had no size yet.
  EXPECT_EQ(factory.log.closed, 2);
  EXPECT_EQ(binding_->ElementCount(), 1u);
  EXPECT_EQ(Eval("host.querySelectorAll('canvas').length"), "0");
  Eval("resize(host, 300, 300)");  // a removed host is no longer watched
  EXPECT_EQ(factory.log.created.size(), 2u);

  // A host without arguments gets no window; the page going closes the rest.
  Eval("var bare = document.createElement('div'); bare.setAttribute('class', 'tm-reader');"
       "document.body.appendChild(bare); flushMutations(); resize(bare, 100, 100);");
  // Neither count moves for the bare div: it is not taken on as an element, so its size is
  // ignored.
  EXPECT_EQ(factory.log.created.size(), 2u);
  EXPECT_EQ(binding_->ElementCount(), 1u);
  // Found at installation but without a size until now, so its window is created only here, as the
  // third.
  Eval("resize(early, 100, 100)");
  ASSERT_EQ(factory.log.created.size(), 3u);
  EXPECT_EQ(factory.log.created[2].id, "first");
  binding_->ReleaseAll();
  // One close each for the hidden, the removed and the released window.
  EXPECT_EQ(factory.log.closed, 3);
  EXPECT_EQ(binding_->ElementCount(), 0u);
  // The old page's bridge is dead.
  Eval("resize(early, 120, 100)");
  // Layouts came from 400x300, 500x300, 200x200 and the early div's 100x100; the 120x100 after the
  // release adds none.
  EXPECT_EQ(factory.log.layouts, 4);
}

TEST_F(ReaderElementBindingTest, TheCanvasGetsTheFramesThroughAScriptOwnedImage) {
  ASSERT_EQ(Eval("var canvas = document.createElement('canvas'); 'ok'"), "ok");
  JSStringRef name = JSStringCreateWithUTF8CString("canvas");
  // The global variable keeps the canvas reachable for the script engine while the test holds the
  // bare reference.
  JSObjectRef canvas = JSValueToObject(
      context_, JSObjectGetProperty(context_, JSContextGetGlobalObject(context_), name, nullptr),
      nullptr);
  JSStringRelease(name);
  auto target = JSCanvasTarget::Make(context_, canvas);
  ASSERT_NE(target, nullptr);
  BookImage frame(4, 3, 0xFF102030u);
  // Row 1, column 2 of a frame 4 wide. It lies inside the dirty rectangle, which covers columns 1
  // and 2 of row 1.
  frame.pixels[1 * 4 + 2] = 0xFFAABBCCu;
  target->Put(frame, {1, 1, 3, 2});
  // The image is put at 0,0 with the dirty part as position and size: left 1, top 1, right 3,
  // bottom 2 become 1,1,2,1.
  EXPECT_EQ(Eval("canvas.puts.length + ':' + canvas.puts[0].args.join()"), "1:0,0,1,1,2,1");
  // The image has the size of the whole frame, not of the dirty part: 4 * 3 pixels of 4 bytes make
  // 48.
  EXPECT_EQ(Eval("var d = canvas.puts[0].image; [d.width, d.height, d.data.length,"
                 " d.data instanceof Uint8ClampedArray].join()"),
            "4,3,48,true");
  // The dirty pixels are copied as RGBA; the rest of the image stays as it was.
  EXPECT_EQ(Eval("Array.prototype.slice.call(d.data, 20, 28).join()"),
            "16,32,48,255,170,187,204,255");
  EXPECT_EQ(Eval("d.data[0]"), "0");
  target->Put(frame, {0, 0, 4, 3});
  // A second frame of the same size reuses the same image object. The full rectangle now reaches
  // pixel 0, which held 0 before.
  EXPECT_EQ(Eval("canvas.puts[1].image === d && d.data[0] === 16"), "true");
  target->SetCursor("pointer");
  EXPECT_EQ(Eval("canvas.style.cursor"), "pointer");
  // The target must go while the context still exists; the script after it shows that the context
  // goes on working.
  target.reset();
  ASSERT_EQ(Eval("var plain = document.createElement('div'); 'ok'"), "ok");
}

TEST_F(ReaderElementBindingTest, AnElementOfTheProgramOpensItsBookAndDrawsIt) {
  ReaderBookWindowFactory factory;
  Bind(factory);
  // An embed element with its book number as a plain attribute, where the first test used an
  // object with param children.
  ASSERT_EQ(Eval(std::string("var o = document.createElement('embed');"
                             "o.setAttribute('type', 'application/x-tm-reader');"
                             "o.setAttribute('id', 'r1');"
                             "o.setAttribute('product_ean', '") +
                 reader_test::kViewPdfEan +
                 "'); document.body.appendChild(o); flushMutations();"
                 "var host = document.querySelector('div.tm-reader');"
                 "var c = host.querySelector('canvas'); resize(host, 300, 400); 'ok'"),
            "ok");
  // The page is rendered on a worker and its result comes back through the loop, so the loop must
  // run. The canvas has no puts before its 2D context is first asked for, hence the check in the
  // script.
  ASSERT_TRUE(PumpUntil([&] { return Eval("c.puts && c.puts.length > 0") == "true"; }));
  // The first frame is dirty as a whole, so the rectangle covers the full 300x400.
  EXPECT_EQ(Eval("c.puts[0].args.join()"), "0,0,0,0,300,400");
  // Dark letters on white paper.
  EXPECT_EQ(Eval("var d = c.puts[0].image.data, dark = 0, white = 0;"
                 "for (var i = 0; i < d.length; i += 4) {"
                 "  if (d[i] < 100 && d[i + 1] < 100 && d[i + 2] < 100) dark++;"
                 "  if (d[i] > 250 && d[i + 1] > 250 && d[i + 2] > 250) white++; }"
                 "dark > 20 && white > 100000"),
            "true");
  // Removing the element closes its book.
  EXPECT_EQ(log_.events.back(), "open");
  Eval("document.body.removeChild(host); flushMutations();");
  // The close is logged as soon as the removal is reported, without a turn of the loop.
  EXPECT_EQ(log_.events.back(), "close");
  // Runs what the closed window left on the loop while the factory is still alive.
  Drain();
  EXPECT_EQ(binding_->ElementCount(), 0u);
}

}  // namespace
}  // namespace lumo::shell::test
