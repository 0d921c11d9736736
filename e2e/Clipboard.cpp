// The X clipboard as another program on the desktop reads it: Xlib, apart from the rest, whose
// macros (None, Status, Bool) would clash with the test headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <climits>

#include "e2e/E2eWorld.h"

namespace lumo::e2e {

// Another program owns the clipboard text, so this asks the owner to convert it to UTF-8 and waits
// for its SelectionNotify event on a connection of its own.
std::string World::ClipboardText(Seconds limit) const {
  Display* x = XOpenDisplay(display_.name().c_str());
  if (!x) return {};
  // The window is never mapped; a conversion needs a requestor window whose property receives the
  // answer.
  Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(x, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(x, "UTF8_STRING", False);
  const Atom into = XInternAtom(x, "LUMO_E2E_CLIPBOARD", False);
  XConvertSelection(x, clipboard, utf8, into, window, CurrentTime);
  XFlush(x);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    while (!answered && XPending(x)) {
      XEvent event;
      XNextEvent(x, &event);
      if (event.type != SelectionNotify) continue;
      answered = true;
      // None as the property means no text came: nobody owns the clipboard or the owner refused,
      // so the result stays empty.
      if (event.xselection.property == None) break;
      Atom type = None;
      int format = 0;
      unsigned long count = 0, left = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(x, window, into, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                             &format, &count, &left, &data) == Success &&
          data) {
        // Format 8 means count is a number of bytes.
        if (format == 8) text.assign(reinterpret_cast<const char*>(data), count);
        XFree(data);
      }
    }
    // Waits at most 100 ms at a time, so the deadline is checked again even when nothing arrives.
    pollfd fd{ConnectionNumber(x), POLLIN, 0};
    if (!answered) poll(&fd, 1, 100);
  }
  XDestroyWindow(x, window);
  XCloseDisplay(x);
  return text;
}

}  // namespace lumo::e2e
