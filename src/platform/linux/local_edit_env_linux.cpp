// The Linux desktop: the program calls (desktop_programs.h), the save
// dialog and the copy (desktop_files.h), and the steady clock.
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/linux/desktop_files.h"
#include "platform/linux/desktop_programs.h"
#include "platform/linux/file_holders.h"
#include "platform/local_edit_env.h"

namespace Norvi {

namespace {

class LinuxLocalEditEnv : public LocalEditEnv {
 public:
  LaunchResult Launch(const std::string& path) override { return LaunchAssociatedProgram(path); }
  WaitStatus WaitForExit(ProcessHandle* process, std::optional<std::chrono::milliseconds> timeout) override {
    return WaitForProcessExit(process, timeout);
  }
  HoldersResult ListHolders(const std::string& path, const std::vector<FileIdentity>& earlier) override {
    return ListFileHolders(path, earlier);
  }
  std::optional<FileIdentity> Identify(const std::string& path) override { return IdentifyFile(path); }
  std::unique_ptr<ProcessHandle> FindAssociatedProcess(const std::string& path) override {
    return FindRunningAssociatedProgram(path);
  }
  bool BringToFront(ProcessId pid) override { return BringProcessWindowToFront(pid); }
  SaveDialogResult AskSavePath(const SaveDialogRequest& request) override {
    return AskSavePathWithZenity(request);
  }
  CopyResult CopyFile(const std::string& from, const std::string& to) override {
    return CopyFileReplacing(from, to);
  }
  int64_t NowNanos() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void SleepFor(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::shared_ptr<LocalEditEnv> DefaultLocalEditEnv() {
  static const std::shared_ptr<LocalEditEnv> env = std::make_shared<LinuxLocalEditEnv>();
  return env;
}

}  // namespace Norvi
