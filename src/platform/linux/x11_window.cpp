/*
 * Finds a window of a given process among the window manager's client list and asks the window
 * manager to activate it. Each call opens its own display connection, reads the list from the root
 * window, filters the windows by their properties, sends at most one client message and closes the
 * connection. The libX11 entry points are shared by all calls and looked up once per process.
 */
#include "platform/linux/x11_window.h"

#include "platform/linux/xlib_abi.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace Norvi {
namespace {

using xlib::Atom;
using xlib::Display;
using xlib::Window;
using xlib::XEvent;
using xlib::kClientMessage;
using xlib::kSubstructureNotifyMask;
using xlib::kSubstructureRedirectMask;
constexpr Atom kAnyPropertyType = 0;
constexpr int kSuccess = 0;

// Filled by LoadXlib and handed out only when every pointer was found, so callers need no null
// checks on the members.
struct Xlib {
  Display* (*OpenDisplay)(const char*);
  int (*CloseDisplay)(Display*);
  Window (*DefaultRootWindow)(Display*);
  Atom (*InternAtom)(Display*, const char*, int);
  int (*GetWindowProperty)(Display*, Window, Atom, long, long, int, Atom, Atom*, int*, unsigned long*,
                           unsigned long*, unsigned char**);
  int (*Free)(void*);
  int (*SendEvent)(Display*, Window, int, long, XEvent*);
  int (*Flush)(Display*);
  void* (*SetErrorHandler)(int (*)(Display*, void*));
};

// A window that goes away between the listing and its properties gives an
// X error, which Xlib's default handler answers by ending the process.
int IgnoreXError(Display*, void*) { return 0; }

// The first call decides for the whole process: a failed load is not tried again, and later calls
// get null at once. The library is never closed, which keeps the stored pointers valid.
const Xlib* LoadXlib() {
  static Xlib xlib;
  static bool loaded = false;
  static std::once_flag once;
  std::call_once(once, [] {
    void* library = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return;
    auto find = [library](auto& function, const char* name) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
      return function != nullptr;
    };
    loaded = find(xlib.OpenDisplay, "XOpenDisplay") && find(xlib.CloseDisplay, "XCloseDisplay") &&
             find(xlib.DefaultRootWindow, "XDefaultRootWindow") && find(xlib.InternAtom, "XInternAtom") &&
             find(xlib.GetWindowProperty, "XGetWindowProperty") && find(xlib.Free, "XFree") &&
             find(xlib.SendEvent, "XSendEvent") && find(xlib.Flush, "XFlush") &&
             find(xlib.SetErrorHandler, "XSetErrorHandler");
    // Xlib keeps one error handler per process, not per display, so this one also answers for
    // other users of the same libX11.
    if (loaded) xlib.SetErrorHandler(IgnoreXError);
  });
  return loaded ? &xlib : nullptr;
}

// A property of 32-bit items (which Xlib hands out as longs).
struct Property {
  // The reference is kept for the destructor, which gives the buffer back through XFree.
  const Xlib& xlib;
  unsigned char* data = nullptr;
  unsigned long count = 0;
  Property(const Xlib& x, Display* display, Window window, Atom name) : xlib(x) {
    Atom type;
    int format = 0;
    unsigned long after = 0;
    // A missing property is reported as success with format 0, so the format test turns it into an
    // empty one. The length limit is counted in 32-bit units: at most 65536 items are read.
    if (xlib.GetWindowProperty(display, window, name, 0, 1 << 16, 0, kAnyPropertyType, &type, &format, &count, &after,
                               &data) != kSuccess ||
        format != 32) {
      count = 0;
    }
  }
  ~Property() {
    if (data != nullptr) xlib.Free(data);
  }
  // Valid only for i < count; data may be null when count is 0. Items are a long apart, so on
  // 64-bit Linux item 1 starts at byte 8, not 4.
  unsigned long operator[](unsigned long i) const { return reinterpret_cast<unsigned long*>(data)[i]; }
};

}  // namespace

bool ActivateWindowOfProcess(pid_t pid) {
  const char* displayName = std::getenv("DISPLAY");
  if (pid <= 0 || displayName == nullptr || displayName[0] == '\0') return false;
  const Xlib* xlib = LoadXlib();
  if (xlib == nullptr) return false;
  // Null makes Xlib read $DISPLAY itself, the variable checked above.
  Display* display = xlib->OpenDisplay(nullptr);
  if (display == nullptr) return false;

  Window root = xlib->DefaultRootWindow(display);
  Atom clientList = xlib->InternAtom(display, "_NET_CLIENT_LIST", 0);
  Atom wmPid = xlib->InternAtom(display, "_NET_WM_PID", 0);
  Atom transientFor = xlib->InternAtom(display, "WM_TRANSIENT_FOR", 0);
  Atom wmState = xlib->InternAtom(display, "_NET_WM_STATE", 0);
  Atom hidden = xlib->InternAtom(display, "_NET_WM_STATE_HIDDEN", 0);
  Atom activeWindow = xlib->InternAtom(display, "_NET_ACTIVE_WINDOW", 0);

  // The first shown window of the process, else its first minimised one:
  // the window manager restores a window it is asked to activate.
  Window found = 0, minimised = 0;
  Property clients(*xlib, display, root, clientList);
  for (unsigned long i = 0; i < clients.count && found == 0; ++i) {
    Window window = clients[i];
    Property owner(*xlib, display, window, transientFor);
    Property windowPid(*xlib, display, window, wmPid);
    // The count is tested before windowPid[0] is read, since a window without the property has no
    // item there. Any WM_TRANSIENT_FOR entry counts as an owner, whichever window it names.
    if (windowPid.count != 1 || static_cast<pid_t>(windowPid[0]) != pid || owner.count != 0) continue;
    Property state(*xlib, display, window, wmState);
    bool isHidden = false;
    // A window without _NET_WM_STATE has no items here and so counts as shown.
    for (unsigned long k = 0; k < state.count; ++k) isHidden |= state[k] == hidden;
    if (!isHidden) {
      found = window;
    } else if (minimised == 0) {
      minimised = window;
    }
  }
  if (found == 0) found = minimised;
  if (found != 0) {
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = kClientMessage;
    event.xclient.send_event = 1;
    event.xclient.display = display;
    event.xclient.window = found;
    event.xclient.message_type = activeWindow;
    event.xclient.format = 32;
    event.xclient.data[0] = 2;  // source: a pager, so the request is not refused as focus stealing
    event.xclient.data[1] = 0;  // CurrentTime
    // The message goes to the root window with the two masks a window manager selects there, which
    // is how it receives requests about other clients' windows.
    xlib->SendEvent(display, root, 0, kSubstructureRedirectMask | kSubstructureNotifyMask, &event);
    xlib->Flush(display);
  }
  xlib->CloseDisplay(display);
  return found != 0;
}

}  // namespace Norvi
