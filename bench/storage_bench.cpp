// Measures the task store at folder-task scale: one commit of 100,000 item
// inserts, one commit of 10,000 item updates, and a LoadAll of the result.
// Usage: storage_bench [items] [updates]
#include <sys/resource.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

#include "storage/schema_manager.h"
#include "storage/task_store.h"

namespace {

using Norvi::TaskInfoPtr;
using Norvi::TransferTaskInfo;

// Peak resident set of the process so far, in MiB.
double PeakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

template <typename Body>
void Measure(const char* what, Body body) {
  auto start = std::chrono::steady_clock::now();
  body();
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-34s %10.1f ms   peak RSS %7.1f MiB\n", what, ms, PeakMiB());
}

}  // namespace

int main(int argc, char** argv) {
  const int items = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int updates = argc > 2 ? std::atoi(argv[2]) : 10000;
  char pattern[] = "/tmp/norvi-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string path = dir + "/norvi.db";
  Norvi::SchemaManager().Prepare(path);

  Norvi::TaskStore store;
  store.Open(path);
  auto root = TransferTaskInfo::ForUpload(u"/data/tree", u"personal", 1, u"tree", 0, true,
                                          Norvi::FileExistsOption::ABORT);
  store.AddTask(root);
  store.Commit();
  std::vector<TaskInfoPtr> queued;
  queued.reserve(items);
  for (int i = 0; i < items; ++i) {
    auto name = u"file-" + Norvi::Utf8ToUtf16(std::to_string(i)) + u".dat";
    auto item = TransferTaskInfo::ForUpload(u"/data/tree/sub/" + name, u"personal", 2, name, 0,
                                            false, Norvi::FileExistsOption::ABORT);
    item->SetRoot(root);
    item->SetParent(root);
    item->totalBytes = 4096;
    queued.push_back(item);
  }
  std::printf("items %d, updates %d, file %s\n", items, updates, path.c_str());
  Measure("commit of item inserts", [&] {
    for (const auto& item : queued) store.AddItem(item);
    store.Commit();
  });
  Measure("commit of item updates", [&] {
    for (int i = 0; i < updates && i < items; ++i) {
      auto& item = queued[static_cast<size_t>(i) * (items / std::max(1, std::min(updates, items)))];
      item->transferredBytes = 4096;
      item->SetState(Norvi::TransferTaskState::COMPLETED);
      store.UpdateItem(item);
    }
    store.Commit();
  });
  queued.clear();
  root.reset();

  Norvi::TaskStore reader;
  reader.Open(path);
  size_t loaded = 0;
  Measure("LoadAll", [&] {
    auto roots = reader.LoadAll();
    for (const auto& r : roots) loaded += r->Items().size();
  });
  std::printf("loaded items %zu, database %.1f MiB\n", loaded,
              boost::filesystem::file_size(path) / 1048576.0);
  boost::filesystem::remove_all(dir);
  return loaded == static_cast<size_t>(items) ? 0 : 1;
}
