// Measures the task store at folder-task scale beside raw SQLite anchors
// measured in the same run on the same file:
//   - one commit of 100,000 item inserts, one commit of 10,000 item updates;
//   - one commit of 1,000 root-task updates (what a busy tick writes)
//     against the same 1,000 updates bound and stepped directly in one
//     transaction;
//   - a LoadAll of the result against the same two selects stepped
//     directly with every column read into a row of plain values, and
//     against python3's sqlite3 fetching them (bench/raw_load.py), when
//     python3 is there.
// Usage: storage_bench [items] [updates]
//        storage_bench fill DB TASKS     (TASKS root tasks with ids made as
//                                         the system makes them, every
//                                         tenth FAILED, the rest COMPLETED)
//        storage_bench load DB          (prints LOAD_MS=, a LoadAll of DB)
//        storage_bench update-anchor DB COUNT [PAUSE_MS]
//                                        (prints UPDATE_MS=, the raw anchor
//                                         of COUNT task updates on DB, the
//                                         transaction PAUSE_MS after its read)
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "base/ids.h"
#include "storage/schema_manager.h"
#include "storage/sqlite_db.h"
#include "storage/task_store.h"

namespace {

using Norvi::TaskInfoPtr;
using Norvi::TransferTaskInfo;

using Norvi::TaskStoreSql::kSelectItems;
using Norvi::TaskStoreSql::kSelectTasks;
using Norvi::TaskStoreSql::kUpdateTask;

// Peak resident set of the process so far, in MiB.
double PeakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

template <typename Body>
double Measure(const char* what, Body body) {
  auto start = std::chrono::steady_clock::now();
  body();
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-40s %10.1f ms   peak RSS %7.1f MiB\n", what, ms, PeakMiB());
  return ms;
}

// One row as plain values: what any reader of the table must at least make.
struct RawRow {
  std::vector<std::string> texts;
  std::vector<int64_t> numbers;
};

void RawSelect(sqlite3* db, const char* sql, std::vector<RawRow>& rows) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  const int columns = sqlite3_column_count(stmt);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    RawRow row;
    for (int c = 0; c < columns; ++c) {
      if (sqlite3_column_type(stmt, c) == SQLITE_INTEGER) {
        row.numbers.push_back(sqlite3_column_int64(stmt, c));
      } else {
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        row.texts.emplace_back(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
      }
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
}

// The milliseconds bench/raw_load.py reports on `path`; 0 without python3.
double PythonLoad(const std::string& path) {
  const std::string command = "python3 " SHUTTLE_SOURCE_DIR "/bench/raw_load.py '" + path + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return 0;
  double ms = 0;
  char line[256];
  while (std::fgets(line, sizeof line, pipe)) std::sscanf(line, "PY_MS=%lf", &ms);
  pclose(pipe);
  return ms;
}

// `count` updates of the first rows of transfer_task in one transaction,
// bound and stepped directly: each row gets its own values back with more
// bytes transferred, as a tick writes a running task's row. The rows are
// read beforehand.
double RawTaskUpdates(const std::string& path, int count, int pauseMs = 0) {
  sqlite3* db = Norvi::OpenDatabase(path, 5000);
  // The update's placeholders in order: 1 to 16 the values, 17 the id.
  const char* const kRead =
      "select upload_id, local_path, remote_parent_id, remote_id, remote_name, file_exists_option, state, "
      "total_bytes, transferred_bytes, files, completed_files, failed_files, error, md5, qmd5, completed_at, "
      "task_id from transfer_task order by id limit ?";
  const int kTransferred = 8;  // transferred_bytes, from 0
  std::vector<std::vector<std::string>> rows;
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, kRead, -1, &select, nullptr);
  sqlite3_bind_int(select, 1, count);
  while (sqlite3_step(select) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < 17; ++c) {
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(select, c));
      row.emplace_back(text ? text : "");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(select);
  // A tick's commit comes a second after the last write to the file; right
  // after one (as when the anchor runs just after the tick) the same
  // transaction costs the file system less.
  if (pauseMs > 0) usleep(static_cast<useconds_t>(pauseMs) * 1000);
  auto start = std::chrono::steady_clock::now();
  sqlite3_exec(db, "begin transaction", nullptr, nullptr, nullptr);
  sqlite3_stmt* update = nullptr;
  sqlite3_prepare_v2(db, kUpdateTask, -1, &update, nullptr);
  for (const auto& row : rows) {
    for (int c = 0; c < 17; ++c) {
      if (c == kTransferred) {
        sqlite3_bind_int64(update, c + 1, std::atoll(row[c].c_str()) + 4096);
      } else {
        sqlite3_bind_text(update, c + 1, row[c].c_str(), static_cast<int>(row[c].size()), SQLITE_STATIC);
      }
    }
    sqlite3_step(update);
    sqlite3_reset(update);
  }
  sqlite3_finalize(update);
  sqlite3_exec(db, "commit transaction", nullptr, nullptr, nullptr);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  Norvi::CloseDatabase(db);
  return ms;
}

TaskInfoPtr RootTask(int i, int32_t state) {
  auto name = u"file-" + Norvi::Utf8ToUtf16(std::to_string(i)) + u".dat";
  auto task = TransferTaskInfo::ForRestore(Norvi::NewUuid(), Norvi::TransferDirection::UPLOAD);
  task->SetLocalPath(u"/data/some/folder/" + name);
  task->SetDisk(u"personal");
  task->SetRemoteName(name);
  task->remoteParentId = 1;
  task->remoteId = 1000 + i;
  task->totalBytes = 1 << 20;
  task->transferredBytes = 1 << 20;
  task->SetState(state);
  task->SetCreatedAt(Norvi::Now());
  if (state == Norvi::TransferTaskState::COMPLETED) task->SetCompletedAt(Norvi::Now());
  if (state == Norvi::TransferTaskState::FAILED) task->SetError(u"$HttpError");
  return task;
}

int Fill(const std::string& path, int tasks) {
  Norvi::SchemaManager().Prepare(path);
  Norvi::TaskStore store;
  if (!store.Open(path)) return 1;
  for (int i = 0; i < tasks; ++i)
    store.AddTask(RootTask(i, i % 10 == 9 ? Norvi::TransferTaskState::FAILED : Norvi::TransferTaskState::COMPLETED));
  store.Commit();
  return store.HasQueued() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "fill") == 0) return Fill(argv[2], std::atoi(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "load") == 0) {
    Norvi::TaskStore store;
    if (!store.Open(argv[2])) return 1;
    Norvi::TaskInfoList roots;
    auto start = std::chrono::steady_clock::now();
    roots = store.LoadAll();
    std::printf("LOAD_MS=%.3f\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return 0;
  }
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "update-anchor") == 0) {
    std::printf("UPDATE_MS=%.3f\n", RawTaskUpdates(argv[2], std::atoi(argv[3]), argc > 4 ? std::atoi(argv[4]) : 0));
    return 0;
  }
  const int items = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int updates = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int tickTasks = 1000;
  char pattern[] = "/tmp/norvi-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string path = dir + "/norvi.db";
  Norvi::SchemaManager().Prepare(path);

  Norvi::TaskStore store;
  store.Open(path);
  auto root = TransferTaskInfo::ForUpload(u"/data/tree", u"personal", 1, u"tree", 0, true,
                                          Norvi::FileExistsOption::ABORT);
  store.AddTask(root);
  std::vector<TaskInfoPtr> tickRecords;
  for (int i = 0; i < tickTasks; ++i) {
    tickRecords.push_back(RootTask(i, Norvi::TransferTaskState::TRANSFERRING));
    store.AddTask(tickRecords.back());
  }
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
  const double raw = Measure("raw: 1,000 task updates, one transaction", [&] { RawTaskUpdates(path, tickTasks); });
  const double commit = Measure("commit of 1,000 task updates", [&] {
    for (const auto& task : tickRecords) {
      task->transferredBytes += 4096;
      store.UpdateTask(task);
    }
    store.Commit();
  });
  std::printf("task updates vs raw: %.2f\n", commit / raw);
  queued.clear();
  tickRecords.clear();
  root.reset();

  sqlite3* db = Norvi::OpenDatabase(path, 5000);
  // Results stay alive outside the figures: freeing them is no part of a load.
  std::vector<RawRow> rawRows;
  const double select = Measure("raw: both selects, every column", [&] {
    RawSelect(db, kSelectTasks, rawRows);
    RawSelect(db, kSelectItems, rawRows);
  });
  Norvi::CloseDatabase(db);
  Norvi::TaskStore reader;
  reader.Open(path);
  Norvi::TaskInfoList roots;
  const double load = Measure("LoadAll", [&] { roots = reader.LoadAll(); });
  size_t loaded = 0;
  for (const auto& r : roots) loaded += r->Items().size();
  std::printf("LoadAll vs raw: %.2f (%zu rows)\n", load / select, rawRows.size());
  if (const double python = PythonLoad(path)) {
    std::printf("%-40s %10.1f ms\n", "python3 sqlite3: both selects, fetchall", python);
    std::printf("LoadAll vs python3: %.2f\n", load / python);
  }
  std::printf("loaded items %zu, database %.1f MiB\n", loaded,
              boost::filesystem::file_size(path) / 1048576.0);
  boost::filesystem::remove_all(dir);
  return loaded == static_cast<size_t>(items) ? 0 : 1;
}
