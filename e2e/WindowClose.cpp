// The window manager's close of a program's window, as a user's click on its close button sends
// it: there is no window manager on the private display, so the test sends it itself.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <climits>

#include "e2e/E2eWorld.h"

namespace lumo::e2e {
namespace {

std::string TextProperty(Display* x, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  std::string text;
  if (XGetWindowProperty(x, window, property, 0, LONG_MAX / 4, False, AnyPropertyType, &type,
                         &format, &count, &left, &data) == Success &&
      data) {
    if (format == 8) text.assign(reinterpret_cast<const char*>(data), count);
    XFree(data);
  }
  return text;
}

}  // namespace

bool World::CloseWindowTitled(const std::string& titlePart, std::string* title) const {
  Display* x = XOpenDisplay(display_.name().c_str());
  if (!x) return false;
  const Atom netName = XInternAtom(x, "_NET_WM_NAME", False);
  const Atom protocols = XInternAtom(x, "WM_PROTOCOLS", False);
  const Atom deleteWindow = XInternAtom(x, "WM_DELETE_WINDOW", False);
  Window root = DefaultRootWindow(x), parent = 0, *children = nullptr;
  unsigned int count = 0;
  bool sent = false;
  std::string seen;  // the other shown windows' titles, for the reader of a failure
  if (XQueryTree(x, root, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !sent; ++i) {
      XWindowAttributes attributes;
      // GTK keeps hidden helper windows of its own; only the shown one has the close button.
      if (!XGetWindowAttributes(x, children[i], &attributes) || attributes.map_state != IsViewable)
        continue;
      std::string name = TextProperty(x, children[i], netName);
      if (name.empty()) name = TextProperty(x, children[i], XA_WM_NAME);
      if (name.find(titlePart) == std::string::npos) {
        seen += (seen.empty() ? "" : ", ") + ("\"" + name + "\"");
        continue;
      }
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = children[i];
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(deleteWindow);
      event.xclient.data.l[1] = CurrentTime;
      sent = XSendEvent(x, children[i], False, NoEventMask, &event) != 0;
      if (title) *title = name;
    }
    if (children) XFree(children);
  }
  if (!sent && title) *title = seen;
  XSync(x, False);
  XCloseDisplay(x);
  return sent;
}

}  // namespace lumo::e2e
