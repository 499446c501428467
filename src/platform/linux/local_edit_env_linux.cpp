// The Linux desktop. The save dialog and the copy are real; launching and
// the process calls report that nothing can be launched, so a watch ends
// at once and the session stays EDITING with its copy.
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/linux/desktop_files.h"
#include "platform/local_edit_env.h"

namespace Norvi {

namespace {

class LinuxLocalEditEnv : public LocalEditEnv {
 public:
  LaunchResult Launch(const std::string&) override {
    LaunchResult result;
    result.status = LaunchStatus::kNoAssociation;
    result.message = "launching is not available";
    return result;
  }
  WaitStatus WaitForExit(ProcessHandle*, std::optional<std::chrono::milliseconds>) override {
    return WaitStatus::kFailed;
  }
  HoldersResult ListHolders(const std::string&) override { return HoldersResult{true, {}}; }
  std::unique_ptr<ProcessHandle> FindAssociatedProcess(const std::string&) override { return nullptr; }
  bool BringToFront(ProcessId) override { return false; }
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
