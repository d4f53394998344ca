// A test's own connection to an X server (Xvfb): finding a top-level window
// by its title and its place in the stacking order, a plain window to put
// in front of another, and the close request a window manager sends. No
// window manager runs on the test's server, so top-level windows are the
// root's children.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <optional>
#include <string>
#include <vector>

namespace vx_test {

// A window's title: _NET_WM_NAME, else WM_NAME; empty when it has neither.
inline std::string window_title(Display* d, Window w) {
  std::string out;
  XTextProperty p{};
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  if (XGetTextProperty(d, w, &p, net_name) != 0 && p.value != nullptr) {
    out.assign(reinterpret_cast<const char*>(p.value), p.nitems);
    XFree(p.value);
    return out;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) != 0 && name != nullptr) {
    out = name;
    XFree(name);
  }
  return out;
}

// What a window manager sends when the user closes the window.
inline void send_close_request(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] =
      static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XSync(d, False);
}

class X11Display {
 public:
  explicit X11Display(const std::string& name)
      : d_(XOpenDisplay(name.c_str())) {}
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;
  ~X11Display() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }

  bool open() const { return d_ != nullptr; }
  int width() const { return DisplayWidth(d_, DefaultScreen(d_)); }
  int height() const { return DisplayHeight(d_, DefaultScreen(d_)); }

  // The root's children, bottom first.
  std::vector<Window> stack() {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    std::vector<Window> out;
    if (XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &n) !=
        0) {
      out.assign(children, children + n);
      XFree(children);
    }
    return out;
  }

  // The mapped top-level window titled `title`; nullopt when there is none.
  std::optional<Window> find_mapped(const std::string& title) {
    XSync(d_, False);
    for (Window w : stack()) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(d_, w, &a) == 0 || a.map_state != IsViewable)
        continue;
      if (this->title(w) == title) return w;
    }
    return std::nullopt;
  }

  std::string title(Window w) { return window_title(d_, w); }

  // Whether `a` is above `b` in the stacking order.
  bool above(Window a, Window b) {
    XSync(d_, False);
    int ia = -1, ib = -1, i = 0;
    for (Window w : stack()) {
      if (w == a) ia = i;
      if (w == b) ib = i;
      ++i;
    }
    return ia >= 0 && ib >= 0 && ia > ib;
  }

  // A plain window on top of everything, with the input focus.
  Window cover(int x, int y, unsigned w, unsigned h) {
    const Window win =
        XCreateSimpleWindow(d_, DefaultRootWindow(d_), x, y, w, h, 0, 0,
                            WhitePixel(d_, DefaultScreen(d_)));
    XStoreName(d_, win, "cover");
    XMapRaised(d_, win);
    XSync(d_, False);
    for (int i = 0; i < 200; ++i) {
      XWindowAttributes a{};
      XGetWindowAttributes(d_, win, &a);
      if (a.map_state == IsViewable) break;
      XSync(d_, False);
    }
    XSetInputFocus(d_, win, RevertToParent, CurrentTime);
    XSync(d_, False);
    return win;
  }

  void destroy(Window w) {
    XDestroyWindow(d_, w);
    XSync(d_, False);
  }

  // What a window manager sends when the user closes the window.
  void request_close(Window w) { send_close_request(d_, w); }

 private:
  Display* d_;
};

}  // namespace vx_test
