// What local editing needs from the desktop: start the program associated
// with a file, watch processes and the files they hold, bring a window to
// the front, ask the user for a save path, copy a file, and a clock.
//
// Local editing talks to the desktop only through this interface, so that
// its state machine runs in virtual time against a fake in tests
// (local_edit_env_fake.h) and against the real desktop in the addon.
//
// Paths are UTF-8 bytes. Process ids are the system's (pid_t on Linux);
// 0 means "no process".
//
// Threads: every call is thread-safe and may run on any thread. The calls
// marked "blocks" may wait for a long time (a user at a dialog, an editor
// left open for hours): make them only on a thread that may block that long
// (a watch's own thread, or the growing task pool), never on a cpprest I/O
// thread. AskSavePath is modal and is meant for the JavaScript thread, which
// waits for the user, as a native dialog would.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Norvi {

using ProcessId = int32_t;

// A process that can be waited for. Owning it keeps whatever the system
// needs to wait for that very process (on Linux a pidfd, so a recycled pid
// is never mistaken for it); destroying it releases that, and never stops
// or kills the process.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  virtual ProcessId pid() const = 0;
};

enum class LaunchStatus {
  kLaunched,           // started; `process` is the started program, or none
                       // when the file was handed to a program without one
  kNoAssociation,      // no program is associated with this kind of file
  kRefusedExecutable,  // the file is (or would be run as) a program: refused
  kFailed,             // an associated program exists but could not be started
};

struct LaunchResult {
  LaunchStatus status = LaunchStatus::kFailed;
  std::unique_ptr<ProcessHandle> process;  // only with kLaunched; may be null
  std::string message;                     // why, for the log; empty on success
};

enum class WaitStatus {
  kExited,    // the process has ended (or had ended before the call)
  kTimedOut,  // still running when the time-out passed
  kFailed,    // cannot be waited for; treat as ended
};

// A file as the file system knows it, whatever its name: an editor that
// saves by writing a new file and renaming it over the old one gives the
// path a new identity, while it may still hold the old one open.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity& o) const { return device == o.device && inode == o.inode; }
};

struct HoldersResult {
  bool ok = false;                // false: the probe failed, nothing is known
  std::vector<ProcessId> holders; // every process holding the file (or an earlier one) open
  FileIdentity identity;          // what the path is now (with ok)
};

enum class SaveDialogStatus {
  kChosen,       // `path` is the user's choice
  kCancelled,    // the user closed the dialog without a choice
  kUnavailable,  // no dialog can be shown (no dialog program, no display)
  kFailed,       // the dialog could not run or gave no usable answer
};

struct SaveDialogRequest {
  std::string suggestedName;     // the file name the dialog starts with
  std::string defaultExtension;  // added when the chosen name has none ("txt")
};

struct SaveDialogResult {
  SaveDialogStatus status = SaveDialogStatus::kFailed;
  std::string path;     // only with kChosen: absolute
  int errorCode = 0;    // system or dialog-program code, for the log
  std::string message;  // why, for the log; empty with kChosen
};

struct CopyResult {
  bool ok = false;
  std::string message;  // the system's reason when !ok
};

class LocalEditEnv {
 public:
  virtual ~LocalEditEnv() = default;

  // Starts the program associated with the file at `path`, with the file as
  // its document (its default action). Returns at once; never waits for the
  // program. Never runs the file itself as a program: a file that would be
  // executed gets kRefusedExecutable.
  virtual LaunchResult Launch(const std::string& path) = 0;

  // Blocks until the process has ended or `timeout` has passed (no time-out
  // when absent). A null `process` counts as already ended.
  virtual WaitStatus WaitForExit(ProcessHandle* process,
                                 std::optional<std::chrono::milliseconds> timeout) = 0;

  // Lists the processes that hold the file at `path` open now, or any of
  // the files in `earlier` (what the path was before), each once, in no
  // particular order and without a limit on their number (the caller
  // applies its own). `ok` is false when the system cannot be asked.
  // May take some time (it looks at every process).
  virtual HoldersResult ListHolders(const std::string& path, const std::vector<FileIdentity>& earlier) = 0;

  // What the file at `path` is now; nullopt when it cannot be examined.
  virtual std::optional<FileIdentity> Identify(const std::string& path) = 0;

  // A running instance of the program associated with the file at `path`
  // (by its kind, as Launch would choose), opened for waiting; null when no
  // program is associated or none of its instances runs.
  virtual std::unique_ptr<ProcessHandle> FindAssociatedProcess(const std::string& path) = 0;

  // Brings the first visible top-level window without an owner that belongs
  // to process `pid` to the front. Returns whether one was found; pid 0,
  // no such window or no display changes nothing and gives false.
  virtual bool BringToFront(ProcessId pid) = 0;

  // Blocks while asking the user where to save (a modal save dialog that
  // asks before replacing an existing file).
  virtual SaveDialogResult AskSavePath(const SaveDialogRequest& request) = 0;

  // Copies the file `from` to `to`, replacing an existing `to`. On failure
  // `to` is left as it was or removed, never half written under its name.
  virtual CopyResult CopyFile(const std::string& from, const std::string& to) = 0;

  // Monotonic time in nanoseconds, from an arbitrary origin.
  virtual int64_t NowNanos() = 0;

  // Blocks for `duration`.
  virtual void SleepFor(std::chrono::milliseconds duration) = 0;
};

// The desktop of this machine. The same object for the whole process, made
// on first use, for the addon's set-up: the rest is handed the env it uses.
// Thread-safe.
std::shared_ptr<LocalEditEnv> DefaultLocalEditEnv();

}  // namespace Norvi
