/*
 * Tests window activation first without a usable display, then against a private Xvfb server.
 * There the fake window manager and the code under test hold separate connections and meet only in
 * the server: the fake publishes windows and the client list as properties, the tested call reads
 * them, and its request comes back to the fake as an event. The syncs in the fake keep the two
 * sides in step.
 */
#include "platform/linux/x11_window.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "platform/linux/process.h"
#include "platform/linux/xlib_abi.h"
#include "support/desktop_testing.h"
#include "support/wait_until.h"

namespace Norvi {
namespace {

TEST(X11WindowTest, WithoutADisplayNothingHappens) {
  testing::ScopedEnv display("DISPLAY", nullptr);
  EXPECT_FALSE(ActivateWindowOfProcess(getpid()));
  testing::ScopedEnv empty("DISPLAY", "");
  EXPECT_FALSE(ActivateWindowOfProcess(getpid()));
}

// Process 0 is turned down before a connection is tried; the test's own pid gets as far as opening
// the display, which fails.
TEST(X11WindowTest, UnreachableDisplayOrNoProcessFindsNoWindow) {
  testing::ScopedEnv display("DISPLAY", ":9999");
  EXPECT_FALSE(ActivateWindowOfProcess(getpid()));
  EXPECT_FALSE(ActivateWindowOfProcess(0));
}

// The test plays the window manager on an Xvfb display of its own: it keeps
// the client list and receives the activation requests sent to the root.
class FakeWindowManager {
 public:
  using Display = xlib::Display;
  using Window = xlib::Window;
  using Atom = xlib::Atom;
  using Event = xlib::XEvent;

  // Must succeed before AddWindow or ActivationRequest is called, as both use the connection and
  // the function pointers set here.
  bool Start(const std::string& displayName) {
    library_ = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) return false;
    Load(open_, "XOpenDisplay");
    Load(root_, "XDefaultRootWindow");
    Load(create_, "XCreateSimpleWindow");
    Load(intern_, "XInternAtom");
    Load(change_, "XChangeProperty");
    Load(select_, "XSelectInput");
    Load(sync_, "XSync");
    Load(pending_, "XPending");
    Load(next_, "XNextEvent");
    Load(close_, "XCloseDisplay");
    display_ = open_(displayName.c_str());
    if (display_ == nullptr) return false;
    // These are the masks the activation request is sent with; without selecting them on the root,
    // the fake would receive no request.
    select_(display_, root_(display_), xlib::kSubstructureNotifyMask | xlib::kSubstructureRedirectMask);
    sync_(display_, 0);
    return true;
  }
  ~FakeWindowManager() {
    if (display_ != nullptr) close_(display_);
  }

  // A managed window of `pid`; `owned` gives it an owner, `hidden` hides it.
  Window AddWindow(long pid, bool owned, bool hidden) {
    // The window is never mapped: the tested code judges "shown" by _NET_WM_STATE alone, so the
    // properties below are enough.
    Window window = create_(display_, root_(display_), 0, 0, 10, 10, 0, 0, 0);
    change_(display_, window, Atom_("_NET_WM_PID"), Atom_("CARDINAL"), 32, 0,
            reinterpret_cast<unsigned char*>(&pid), 1);
    if (owned) {
      Window owner = root_(display_);
      change_(display_, window, Atom_("WM_TRANSIENT_FOR"), Atom_("WINDOW"), 32, 0,
              reinterpret_cast<unsigned char*>(&owner), 1);
    }
    if (hidden) {
      Atom state = Atom_("_NET_WM_STATE_HIDDEN");
      change_(display_, window, Atom_("_NET_WM_STATE"), Atom_("ATOM"), 32, 0, reinterpret_cast<unsigned char*>(&state), 1);
    }
    // The whole list is written again on each call, in order of creation, so the window added
    // first is also the first one examined.
    clients_.push_back(window);
    change_(display_, root_(display_), Atom_("_NET_CLIENT_LIST"), Atom_("WINDOW"), 32, 0,
            reinterpret_cast<unsigned char*>(clients_.data()), static_cast<int>(clients_.size()));
    // Waits until the server has handled the changes; otherwise the tested call, on its own
    // connection, could still read the old list.
    sync_(display_, 0);
    return window;
  }

  // The window of the activation request that has arrived, 0 if none.
  Window ActivationRequest() {
    // The round trip brings events that have already reached the server into the local queue,
    // where XPending counts them.
    sync_(display_, 0);
    Window requested = 0;
    // Empties the queue, so a later call reports only newer requests. Events about created windows
    // arrive here too and are skipped; of several requests the last one wins.
    while (pending_(display_) > 0) {
      Event event;
      next_(display_, &event);
      if (event.type == xlib::kClientMessage && event.xclient.message_type == Atom_("_NET_ACTIVE_WINDOW")) requested = event.xclient.window;
    }
    return requested;
  }

 private:
  // The pointer type is taken from the member passed in, so each declaration below must match the
  // real libX11 signature.
  template <typename F>
  void Load(F& function, const char* name) {
    function = reinterpret_cast<F>(dlsym(library_, name));
  }
  // Creates the atom if needed. Atoms belong to the server, so the tested call gets the same
  // number for the same name.
  Atom Atom_(const char* name) { return intern_(display_, name, 0); }

  void* library_ = nullptr;
  Display* display_ = nullptr;
  std::vector<Window> clients_;
  Display* (*open_)(const char*);
  Window (*root_)(Display*);
  Window (*create_)(Display*, Window, int, int, unsigned, unsigned, unsigned, unsigned long, unsigned long);
  Atom (*intern_)(Display*, const char*, int);
  int (*change_)(Display*, Window, Atom, Atom, int, int, const unsigned char*, int);
  int (*select_)(Display*, Window, long);
  int (*sync_)(Display*, int);
  int (*pending_)(Display*);
  int (*next_)(Display*, Event*);
  int (*close_)(Display*);
};

TEST(X11WindowTest, TheProcesssFirstUnownedWindowIsActivatedShownBeforeMinimised) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  testing::TempDir temp;
  // Xvfb picks a free display number and writes it to descriptor 3, which the shell has redirected
  // to the file passed as $1. Through exec the server takes over the shell's pid, so the signal at
  // the end reaches Xvfb itself.
  auto server = SpawnProcess("/bin/sh", {"sh", "-c", "exec /usr/bin/Xvfb -displayfd 3 -nolisten tcp 3>\"$1\"", "sh",
                                         temp.File("display")});
  ASSERT_TRUE(server.process);
  std::string number;
  test::WaitUntil([&] {
    // Until the number has been written the read leaves the string empty, and the wait goes on.
    std::ifstream(temp.File("display")) >> number;
    return !number.empty();
  });
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";
  testing::ScopedEnv display("DISPLAY", (":" + number).c_str());
  {
    // The inner scope closes this connection while the server still runs; Xlib ends the process
    // when it finds a connection broken.
    FakeWindowManager manager;
    ASSERT_TRUE(manager.Start(":" + number));
    // No such process has to exist, as the number is only compared with the _NET_WM_PID property.
    const long pid = 4242;
    EXPECT_FALSE(ActivateWindowOfProcess(pid));  // no window yet
    manager.AddWindow(pid + 1, false, false);    // another process's
    manager.AddWindow(pid, true, false);         // a dialog with an owner
    EXPECT_FALSE(ActivateWindowOfProcess(pid));
    EXPECT_EQ(manager.ActivationRequest(), 0u);
    // Minimised only: that window is asked for (the manager restores it).
    auto minimised = manager.AddWindow(pid, false, true);
    EXPECT_TRUE(ActivateWindowOfProcess(pid));
    EXPECT_EQ(manager.ActivationRequest(), minimised);
    // A shown window goes before a minimised one.
    auto main = manager.AddWindow(pid, false, false);
    manager.AddWindow(pid, false, false);        // a later one loses
    EXPECT_TRUE(ActivateWindowOfProcess(pid));
    EXPECT_EQ(manager.ActivationRequest(), main);
  }
  kill(server.process->pid(), SIGTERM);
  server.process->Wait(std::nullopt);
}

}  // namespace
}  // namespace Norvi
