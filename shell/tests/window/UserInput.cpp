#include "shell/tests/window/UserInput.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace lumo::test {
namespace {
Display* X(void* d) { return static_cast<Display*>(d); }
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
    if (XGetWindowAttributes(x, children[i], &a) && a.map_state == IsViewable && a.override_redirect)
      ++popups;
  }
  if (children) XFree(children);
  return popups;
}

void UserInput::RightClick(int xPos, int yPos) {
  Display* x = X(display_);
  XTestFakeMotionEvent(x, -1, xPos, yPos, 0);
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

void UserInput::Wheel(int xPos, int yPos, int notches, bool down, bool ctrl) {
  Display* x = X(display_);
  KeyCode control = XKeysymToKeycode(x, XStringToKeysym("Control_L"));
  XTestFakeMotionEvent(x, -1, xPos, yPos, 0);
  if (ctrl) XTestFakeKeyEvent(x, control, True, 0);
  for (int i = 0; i < notches; ++i) {
    XTestFakeButtonEvent(x, down ? 5 : 4, True, 0);
    XTestFakeButtonEvent(x, down ? 5 : 4, False, 0);
  }
  if (ctrl) XTestFakeKeyEvent(x, control, False, 0);
  XFlush(x);
}

}  // namespace lumo::test
