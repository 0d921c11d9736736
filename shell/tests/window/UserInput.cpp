/*
 * Finds a program's window on an X display by its process id and sends that display fake pointer,
 * wheel and key events through XTest. The constructor opens one connection, which the methods
 * share and the destructor closes; ok() has to be true before the others are called, since they
 * pass the connection to Xlib unchecked. The input methods queue complete press and release pairs
 * and flush at the end, so they return before the program has reacted and callers have to poll for
 * the effect.
 */
#include "shell/tests/window/UserInput.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace lumo::test {
namespace {
// The header holds the connection as void* to stay free of X headers; this gives it its type back.
Display* X(void* d) { return static_cast<Display*>(d); }

// The viewable top-level window whose _NET_WM_PID is pid (no window manager runs here, so the
// program's windows are the root's children); 0 when there is none.
Window FrameOf(Display* x, int pid) {
  // True asks for the atom only if it already exists: None means no client has named it yet, so no
  // window can carry it.
  Atom pidAtom = XInternAtom(x, "_NET_WM_PID", True);
  if (pidAtom == None) return 0;
  Window root = DefaultRootWindow(x), parent = 0, *children = nullptr, found = 0;
  unsigned count = 0;
  if (!XQueryTree(x, root, &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(x, children[i], &a) || a.map_state != IsViewable ||
        a.override_redirect)
      continue;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Xlib hands format 32 data back as an array of longs, hence the unsigned long read even where
    // a long has 64 bits.
    if (XGetWindowProperty(x, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        data && items == 1 && format == 32 &&
        static_cast<int>(*reinterpret_cast<unsigned long*>(data)) == pid)
      found = children[i];
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return found;
}
}  // namespace

UserInput::UserInput(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

UserInput::~UserInput() {
  if (display_) XCloseDisplay(X(display_));
}

int UserInput::PopupCount() {
  Display* x = X(display_);
  Window root = DefaultRootWindow(x), parent = 0, *children = nullptr;
  unsigned count = 0;
  int popups = 0;
  if (!XQueryTree(x, root, &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(x, children[i], &a) && a.map_state == IsViewable &&
        a.override_redirect)
      ++popups;
  }
  if (children) XFree(children);
  return popups;
}

void UserInput::RightClick(int xPos, int yPos) {
  Display* x = X(display_);
  XTestFakeMotionEvent(x, -1, xPos, yPos, 0);
  // Button 3 is the right button; each press needs its release, or the button stays down.
  XTestFakeButtonEvent(x, 3, True, 0);
  XTestFakeButtonEvent(x, 3, False, 0);
  XFlush(x);
}

void UserInput::PressKeys(const std::vector<std::string>& keys) {
  Display* x = X(display_);
  for (const std::string& name : keys) {
    KeyCode code = XKeysymToKeycode(x, XStringToKeysym(name.c_str()));
    XTestFakeKeyEvent(x, code, True, 0);
    XTestFakeKeyEvent(x, code, False, 0);
  }
  XFlush(x);
}

bool UserInput::FindFrame(int pid, Frame& frame) {
  Display* x = X(display_);
  Window w = FrameOf(x, pid);
  XWindowAttributes a;
  if (!w || !XGetWindowAttributes(x, w, &a)) return false;
  frame.x = a.x;
  frame.y = a.y;
  frame.width = a.width;
  frame.height = a.height;
  char* name = nullptr;
  // Cleared first, so a window without a name doesn't keep the title of an earlier call.
  frame.title.clear();
  if (XFetchName(x, w, &name) && name) {
    frame.title = name;
    XFree(name);
  }
  return true;
}

bool UserInput::MoveFrame(int pid, int xPos, int yPos, int width, int height) {
  Display* x = X(display_);
  Window w = FrameOf(x, pid);
  if (!w) return false;
  XMoveResizeWindow(x, w, xPos, yPos, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFlush(x);
  return true;
}

void UserInput::Wheel(int xPos, int yPos, int notches, bool down, bool ctrl) {
  Display* x = X(display_);
  KeyCode control = XKeysymToKeycode(x, XStringToKeysym("Control_L"));
  XTestFakeMotionEvent(x, -1, xPos, yPos, 0);
  if (ctrl) XTestFakeKeyEvent(x, control, True, 0);
  for (int i = 0; i < notches; ++i) {
    // X reports the wheel as buttons: 4 away from the user, 5 towards.
    XTestFakeButtonEvent(x, down ? 5 : 4, True, 0);
    XTestFakeButtonEvent(x, down ? 5 : 4, False, 0);
  }
  if (ctrl) XTestFakeKeyEvent(x, control, False, 0);
  XFlush(x);
}

}  // namespace lumo::test
