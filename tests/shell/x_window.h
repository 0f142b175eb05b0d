#pragma once
// The program's top-level X window as a window manager sees it: whether it is on the
// screen, and its close button (a WM_DELETE_WINDOW message). Include it after every
// other header: Xlib's macros (Status, None, Success...) clash with ours.
#include <sys/types.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace vr::testing_support {

// The program's mapped top-level windows on `display` (those with its _NET_WM_PID),
// or nothing when the display cannot be opened.
inline std::optional<std::vector<Window>> mapped_windows_of(const std::string& display, pid_t pid) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return std::nullopt;
  std::vector<Window> found;
  const Atom wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(dpy, root, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* value = nullptr;
      if (XGetWindowProperty(dpy, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                             &value) == Success &&
          value != nullptr && items == 1 && format == 32 &&
          static_cast<pid_t>(*reinterpret_cast<unsigned long*>(value)) == pid) {
        XWindowAttributes attrs;
        if (XGetWindowAttributes(dpy, children[i], &attrs) && attrs.map_state == IsViewable) {
          found.push_back(children[i]);
        }
      }
      if (value) XFree(value);
    }
    if (children) XFree(children);
  }
  XCloseDisplay(dpy);
  return found;
}

// What a window manager's close button does: a WM_DELETE_WINDOW message to the window.
inline bool ask_to_close(const std::string& display, Window window) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(dpy, window, False, NoEventMask, &e) != 0;
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return sent;
}

// Presses the close button of the program's first mapped window once it is on the
// screen (waited for with the harness's wait_until); false when it never came or the
// message could not be sent.
inline bool close_program_window(const std::string& display, pid_t pid) {
  std::vector<Window> windows;
  const bool shown = wait_until([&] {
    auto w = mapped_windows_of(display, pid);
    if (w) windows = *w;
    return !windows.empty();
  });
  return shown && ask_to_close(display, windows.front());
}

// Whether `pid` runs (a zombie does not).
inline bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

}  // namespace vr::testing_support
