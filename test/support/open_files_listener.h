// A TaskListener for tests: at every report of a COMPLETED record, notes
// whether this process still holds a file open under one folder (Linux:
// read from /proc/self/fd).
#pragma once

#include <boost/filesystem.hpp>

#include <atomic>
#include <string>

#include "transfer/task_listener.h"
#include "transfer/transfer_task_info.h"

namespace Norvi::test {

class OpenFilesListener : public TaskListener {
 public:
  explicit OpenFilesListener(std::string folder) : folder_(std::move(folder) + "/") {}

  void OnTasksChanged(const TaskInfoList&) override {}
  void OnTaskChanged(const TaskInfoPtr& record) override {
    if (record->state.load() != TransferTaskState::COMPLETED) return;
    ++completions_;
    if (HoldsOpenFile()) ++withOpenFiles_;
  }

  int Completions() const { return completions_.load(); }
  int CompletionsWithOpenFiles() const { return withOpenFiles_.load(); }

 private:
  bool HoldsOpenFile() const {
    namespace fs = boost::filesystem;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      boost::system::error_code ec;
      const fs::path target = fs::read_symlink(entry.path(), ec);
      if (!ec && target.string().compare(0, folder_.size(), folder_) == 0) return true;
    }
    return false;
  }

  const std::string folder_;
  std::atomic<int> completions_{0};
  std::atomic<int> withOpenFiles_{0};
};

}  // namespace Norvi::test
