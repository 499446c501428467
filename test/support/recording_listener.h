// A TaskListener for tests: keeps the state of each reported record, in order.
#pragma once

#include <mutex>
#include <vector>

#include "transfer/task_listener.h"

namespace Norvi::test {

// Appends what the callbacks report to vectors under one mutex and gives tests copies, so a test
// may look while another thread still reports. Entry i of the states and entry i of the byte
// counts come from the same OnTaskChanged call.
class RecordingListener : public TaskListener {
 public:
  void OnTasksChanged(const TaskInfoList& records) override {
    std::lock_guard<std::mutex> guard(lock_);
    batches_.push_back(records.size());
  }
  void OnTaskChanged(const TaskInfoPtr& record) override {
    std::lock_guard<std::mutex> guard(lock_);
    states_.push_back(record->state.load());
    bytes_.push_back(record->transferredBytes.load());
  }
  std::vector<int32_t> States() const {
    std::lock_guard<std::mutex> guard(lock_);
    return states_;
  }
  std::vector<int64_t> Bytes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return bytes_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<size_t> batches_;
  std::vector<int32_t> states_;
  std::vector<int64_t> bytes_;
};

}  // namespace Norvi::test
