// The few Xlib types that the window calls use, as the Xlib ABI lays them
// out; libX11 itself is loaded at run time, so its headers are not needed.
#pragma once

namespace Norvi::xlib {

using Display = struct XDisplay;
using Window = unsigned long;
using Atom = unsigned long;

struct XClientMessageEvent {
  int type;
  unsigned long serial;
  int send_event;
  Display* display;
  Window window;
  Atom message_type;
  int format;
  long data[5];
};

union XEvent {
  int type;
  XClientMessageEvent xclient;
  long pad[24];
};

constexpr int kClientMessage = 33;
constexpr long kSubstructureNotifyMask = 1L << 19;
constexpr long kSubstructureRedirectMask = 1L << 20;

}  // namespace Norvi::xlib
