#include "nodejs/core/process_end.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/task_pool.h"

namespace Norvi {
namespace {

// Never destroyed: the exit handler reads it after statics may be gone.
std::function<void()>& Save() {
  static auto* save = new std::function<void()>();
  return *save;
}

std::mutex& SaveMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

void RunSave() {
  std::lock_guard<std::mutex> lock(SaveMutex());
  try {
    if (Save()) Save()();
  } catch (...) {
    // Nothing may stop the end; what failed was logged where it failed.
  }
}

// What the host does at exit for its terminal and standard streams: its
// own function when it exports one (Node does), else libuv's tty reset.
void ResetTerminal() {
  using Reset = void (*)();
  for (const char* name : {"_ZN4node10ResetStdioEv", "uv_tty_reset_mode"}) {
    if (auto reset = reinterpret_cast<Reset>(dlsym(RTLD_DEFAULT, name))) {
      reset();
      return;
    }
  }
}

// No script runs any more: nothing waits for the pool, and nothing new may
// start while the last save runs.
void EndAtExit(int status, void* /*unused*/) {
  StopTaskPool();
  RunSave();
  std::fflush(nullptr);
  ResetTerminal();
  _exit(status);
}

}  // namespace

void SetProcessEndSave(std::function<void()> save) {
  std::lock_guard<std::mutex> lock(SaveMutex());
  Save() = std::move(save);
}

void ArmProcessEnd() { on_exit(EndAtExit, nullptr); }

void BeginProcessEnd() {
  RunSave();
  ArmProcessEnd();
}

void EndBySignal(int signal) {
  StopTaskPool();
  RunSave();
  std::fflush(nullptr);
  ResetTerminal();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  // Delivered to this thread before kill returns, as it is not blocked here.
  kill(getpid(), signal);
  _exit(128 + signal);
}

}  // namespace Norvi
