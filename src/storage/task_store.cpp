#include "storage/task_store.h"

#include <spdlog/spdlog.h>

#include <functional>
#include <map>
#include <optional>
#include <string_view>

#include "storage/sqlite_db.h"

namespace Norvi {

namespace TaskStoreSql {
const char* const kUpdateTask =
    "update transfer_task set   upload_id = ?,   local_path = ?,   remote_parent_id = ?,   "
    "remote_id = ?,   remote_name = ?,   file_exists_option = ?,   state = ?,   total_bytes = ?,   "
    "transferred_bytes = ?,   files = ?,   completed_files = ?,   failed_files = ?,   error = ?,   "
    "md5 = ?,   qmd5 = ?,   completed_at = ?  where task_id = ?;";
const char* const kSelectTasks =
    "SELECT   task_id, direction, upload_id, local_path, disk, share_id, remote_parent_id,   "
    "remote_id, remote_name, file_exists_option, state, is_folder, total_bytes,   "
    "transferred_bytes, files, completed_files, failed_files, md5, qmd5, error,   created_at, "
    "completed_at, ext FROM [transfer_task] ORDER BY id;";
const char* const kSelectItems =
    "SELECT   task_id, direction, root_task_id, parent_task_id, upload_id, local_path, disk,   "
    "share_id, remote_parent_id, remote_id, remote_name, file_exists_option, state,   is_folder, "
    "total_bytes, transferred_bytes, files, completed_files, failed_files,   md5, qmd5, error, "
    "created_at, completed_at FROM [transfer_item] ORDER BY id;";
}  // namespace TaskStoreSql

namespace {

using TaskStoreSql::kSelectItems;
using TaskStoreSql::kSelectTasks;
using TaskStoreSql::kUpdateTask;

const char* const kInsertTask =
    "insert into transfer_task (  task_id, upload_id, direction, local_path,   disk, share_id, "
    "remote_parent_id, remote_id, remote_name,   file_exists_option, state, is_folder, "
    "total_bytes, transferred_bytes,   files, completed_files, failed_files, md5, qmd5,   error, "
    "created_at, completed_at, ext) values (  ?, ?, ?, ?,   ?, ?, ?, ?, ?,   ?, ?, ?, ?, ?,   ?, "
    "?, ?, ?, ?,   ?, ?, ?, ?);";
const char* const kInsertItem =
    "insert into transfer_item (  task_id, root_task_id, parent_task_id, upload_id, direction, "
    "local_path,   disk, share_id, remote_parent_id, remote_id, remote_name,   "
    "file_exists_option, state, is_folder, total_bytes, transferred_bytes,   files, "
    "completed_files, failed_files, md5, qmd5,   error, created_at, completed_at) values (  ?, ?, "
    "?, ?, ?, ?,   ?, ?, ?, ?, ?, ?, ?,   ?, ?, ?, ?, ?, ?, ?,   ?, ?, ?, ?);";
const char* const kUpdateItem =
    "update transfer_item set   upload_id = ?,   local_path = ?,   remote_parent_id = ?,   "
    "remote_id = ?,   remote_name = ?,   file_exists_option = ?,   state = ?,   total_bytes = ?,   "
    "transferred_bytes = ?,   files = ?,   completed_files = ?,   failed_files = ?,   error = ?,   "
    "md5 = ?,   qmd5 = ?,   completed_at = ?  where task_id = ?;";
const char* const kDeleteTask = "delete from transfer_task where task_id = ?;";
const char* const kDeleteTaskItems = "delete from transfer_item where root_task_id = ?;";
const char* const kDeleteItem = "delete from transfer_item where task_id = ?;";

struct Block {
  const char* name;
  const char* beginLine;
  const char* endLine;
  const char* beginSql;
  const char* commitSql;
};

const Block kTaskAdd{"TASK ADD", "TASK ADD - begin, size: {}", "TASK ADD - end",
                     "begin transaction", "commit transaction"};
const Block kItemAdd{"TASK ITEMS ADD", "TASK ITEMS ADD - begin, size: {}", "TASK ITEMS ADD - end",
                     "begin transaction;", "commit transaction;"};
const Block kTaskUpdate{"TASK UPDATE", "TASK UPDATE - begin, size: {}", "TASK UPDATE - end",
                        "begin transaction", "commit transaction"};
const Block kItemUpdate{"TASK ITEMS UPDATE", "TASK ITEMS UPDATE - begin, size: {}",
                        "TASK ITEMS UPDATE - end", "begin transaction", "commit transaction"};
const Block kTaskRemove{"TASK REMOVE", "TASK REMOVE - begin, size: {}", "TASK REMOVE - end",
                        "begin transaction", "commit transaction"};
const Block kItemRemove{"TASK ITEMS REMOVE", "TASK ITEMS REMOVE - begin, size: {}",
                        "TASK ITEMS REMOVE - end", "begin transaction;", "commit transaction;"};

// A record's texts as UTF-8, alive until its statement has been stepped:
// those an update writes, and with ForInsert those only an insert writes
// (a busy tick updates a thousand rows and inserts none).
struct RowTexts {
  explicit RowTexts(const TransferTaskInfo& r)
      : id(Utf16ToUtf8(r.id)),
        uploadId(Utf16ToUtf8(r.UploadId())),
        localPath(Utf16ToUtf8(r.LocalPath())),
        remoteName(Utf16ToUtf8(r.RemoteName())),
        md5(Utf16ToUtf8(r.Md5())),
        qmd5(Utf16ToUtf8(r.Qmd5())),
        error(Utf16ToUtf8(r.Error())) {
    if (auto completed = r.CompletedAt()) completedAt = Utf16ToUtf8(ToIsoTimeString(*completed));
  }

  const RowTexts& ForInsert(const TransferTaskInfo& r) {
    disk = Utf16ToUtf8(r.Disk());
    createdAt = Utf16ToUtf8(ToIsoTimeString(r.CreatedAt()));
    ext = Utf16ToUtf8(r.Ext());
    return *this;
  }

  std::string id, uploadId, localPath, disk, remoteName, md5, qmd5, error, createdAt, completedAt,
      ext;
};

// Binds placeholders 1, 2, ... in turn; ok() is false after any failure.
class Binder {
 public:
  explicit Binder(Statement& stmt) : stmt_(stmt) {}
  Binder& Text(const std::string& value) { return Check(stmt_.BindText(next_, value)); }
  Binder& Int(int32_t value) { return Check(stmt_.BindInt(next_, value)); }
  Binder& Int64(int64_t value) { return Check(stmt_.BindInt64(next_, value)); }
  bool ok() const { return ok_; }

 private:
  Binder& Check(bool bound) {
    ok_ = ok_ && bound;
    ++next_;
    return *this;
  }
  Statement& stmt_;
  int next_ = 1;
  bool ok_ = true;
};

// The columns from upload_id through completed_at, in table order.
void BindRecordColumns(Binder& b, const TransferTaskInfo& r, const RowTexts& t) {
  b.Text(t.uploadId).Int(r.direction).Text(t.localPath).Text(t.disk).Int64(r.shareId)
      .Int64(r.remoteParentId).Int64(r.remoteId).Text(t.remoteName).Int(r.fileExistsOption)
      .Int(r.state).Int(r.isFolder ? 1 : 0).Int64(r.totalBytes).Int64(r.transferredBytes)
      .Int64(r.files).Int64(r.completedFiles).Int64(r.failedFiles).Text(t.md5).Text(t.qmd5)
      .Text(t.error).Text(t.createdAt).Text(t.completedAt);
}

// `rootId` and `parentId` are bound for items only.
bool RunInsert(Statement& stmt, const TransferTaskInfo& r, const RowTexts& t, bool item,
               const std::string& rootId, const std::string& parentId) {
  Binder b(stmt);
  b.Text(t.id);
  if (item) b.Text(rootId).Text(parentId);
  BindRecordColumns(b, r, t);
  if (!item) b.Text(t.ext);
  return b.ok() && stmt.Run();
}

bool RunUpdate(Statement& stmt, const TransferTaskInfo& r, const RowTexts& t) {
  Binder b(stmt);
  b.Text(t.uploadId).Text(t.localPath).Int64(r.remoteParentId).Int64(r.remoteId)
      .Text(t.remoteName).Int(r.fileExistsOption).Int(r.state).Int64(r.totalBytes)
      .Int64(r.transferredBytes).Int64(r.files).Int64(r.completedFiles).Int64(r.failedFiles)
      .Text(t.error).Text(t.md5).Text(t.qmd5).Text(t.completedAt).Text(t.id);
  return b.ok() && stmt.Run();
}

bool RunWithId(Statement& stmt, const std::string& id) {
  return stmt.BindText(1, id) && stmt.Run();
}

// Runs one block in its own transaction. On the first failure it rolls
// back, logs and gives false; the caller keeps the records queued.
template <typename Body>
bool RunBlock(sqlite3* db, const Block& block, size_t size, Body body) {
  spdlog::debug(fmt::runtime(block.beginLine), size);
  std::string error;
  bool ok = ExecSql(db, block.beginSql, &error);
  if (ok && !body()) {
    ok = false;
    error = DatabaseError(db);
  }
  if (ok) ok = ExecSql(db, block.commitSql, &error);
  if (!ok) {
    spdlog::error("{} 失败, 已回滚, 下次提交重试: {}", block.name, error);
    RollbackIfActive(db);
    return false;
  }
  spdlog::debug(block.endLine);
  return true;
}

// Takes `queued` out of the store for one block and puts it back when the
// block fails. An empty container skips its block.
template <typename Container, typename Run>
bool CommitContainer(Container& queued, Run run) {
  if (queued.empty()) return true;
  Container records;
  records.swap(queued);
  if (run(records)) return true;
  queued.swap(records);  // nothing else was queued: the commit holds the lock
  return false;
}

// Fills the columns from upload_id on; `first` is upload_id's index.
void FillRecord(TransferTaskInfo& r, sqlite3_stmt* s, int first) {
  r.SetUploadId(ColumnText(s, first));
  r.SetLocalPath(ColumnText(s, first + 1));
  r.SetDisk(ColumnText(s, first + 2));
  r.shareId = ColumnInt64(s, first + 3, "share_id");
  r.remoteParentId = ColumnInt64(s, first + 4, "remote_parent_id");
  r.remoteId = ColumnInt64(s, first + 5, "remote_id");
  r.SetRemoteName(ColumnText(s, first + 6));
  r.fileExistsOption = ColumnInt32(s, first + 7, "file_exists_option");
  r.SetState(ColumnInt32(s, first + 8, "state"));
  r.isFolder = ColumnInt64(s, first + 9, "is_folder") != 0;
  r.totalBytes = ColumnInt64(s, first + 10, "total_bytes");
  r.transferredBytes = ColumnInt64(s, first + 11, "transferred_bytes");
  r.files = ColumnInt64(s, first + 12, "files");
  r.completedFiles = ColumnInt64(s, first + 13, "completed_files");
  r.failedFiles = ColumnInt64(s, first + 14, "failed_files");
  r.SetMd5(ColumnText(s, first + 15));
  r.SetQmd5(ColumnText(s, first + 16));
  r.SetError(ColumnText(s, first + 17));
  auto created = ColumnTime(s, first + 18, "created_at");
  if (!created) spdlog::warn("数据库字段值无效, created_at: {}", Utf16ToUtf8(r.id));
  r.SetCreatedAt(created.value_or(TimePoint{}));
  r.SetCompletedAt(ColumnTime(s, first + 19, "completed_at"));
}

// The ids read so far, as views of the records' own ids: a load of a
// hundred thousand rows copies no id for this.
using SeenIds = std::set<std::u16string_view>;

// Makes the record of one row and fills it; nothing for a repeated id.
TaskInfoPtr ReadRecord(sqlite3_stmt* s, int first, SeenIds& seen) {
  const std::u16string id = ColumnText(s, 0);
  if (seen.count(id)) {
    spdlog::warn("重复的任务记录, 已跳过, {}", Utf16ToUtf8(id));
    return nullptr;
  }
  auto record = TransferTaskInfo::ForRestore(id, ColumnInt32(s, 1, "direction"));
  seen.insert(record->id);
  FillRecord(*record, s, first);
  return record;
}

}  // namespace

TaskStore& TaskStore::Instance() {
  static TaskStore* instance = new TaskStore;
  return *instance;
}

TaskStore::TaskStore() = default;

TaskStore::~TaskStore() { CloseDatabase(connection); }

bool TaskStore::Open(const std::string& path, int busyTimeoutMs) {
  std::lock_guard<std::mutex> lock(mutex);
  CloseDatabase(connection);
  connection = OpenDatabase(path, busyTimeoutMs);
  return connection != nullptr;
}

void TaskStore::AddTask(const TaskInfoPtr& task) {
  std::lock_guard<std::mutex> lock(mutex);
  tasksToAdd.push_back(task);
}

void TaskStore::UpdateTask(const TaskInfoPtr& task) {
  std::lock_guard<std::mutex> lock(mutex);
  tasksToUpdate.insert(task);
}

void TaskStore::RemoveTask(const TaskInfoPtr& task) {
  std::lock_guard<std::mutex> lock(mutex);
  tasksToRemove.insert(task);
}

void TaskStore::AddItem(const TaskInfoPtr& item) {
  std::lock_guard<std::mutex> lock(mutex);
  itemsToAdd.push_back(item);
}

void TaskStore::UpdateItem(const TaskInfoPtr& item) {
  std::lock_guard<std::mutex> lock(mutex);
  itemsToUpdate.insert(item);
}

void TaskStore::RemoveItem(const TaskInfoPtr& item) {
  std::lock_guard<std::mutex> lock(mutex);
  itemsToRemove.insert(item);
}

bool TaskStore::HasQueued() {
  std::lock_guard<std::mutex> lock(mutex);
  return !tasksToAdd.empty() || !tasksToUpdate.empty() || !tasksToRemove.empty() ||
         !itemsToAdd.empty() || !itemsToUpdate.empty() || !itemsToRemove.empty();
}

void TaskStore::Commit() {
  std::lock_guard<std::mutex> lock(mutex);
  sqlite3* db = connection;
  spdlog::debug("Commit begin");

  // A record whose row exists (queued twice, or restored and added again)
  // rewrites that row instead of adding a second one. The update goes
  // first so that the transaction's first statement is a write: a read
  // first would make SQLite refuse to wait for another writer. An item
  // whose first report was an update (it was made FAILED, or its add was
  // lost) gets its row the same way: an item's first report inserts it,
  // whatever its state. `adding`: the records were queued as adds.
  auto writes = [db](const Block& block, bool item, bool adding) {
    return [db, &block, item, adding](const auto& records) {
      return RunBlock(db, block, records.size(), [&] {
        // A task's update never adds its row: that block prepares no insert.
        const bool mayInsert = adding || item;
        std::optional<Statement> insert;
        if (mayInsert) insert.emplace(db, item ? kInsertItem : kInsertTask);
        Statement update(db, item ? kUpdateItem : kUpdateTask);
        if ((insert && !insert->Prepared()) || !update.Prepared()) return false;
        for (const auto& r : records) {
          RowTexts texts(*r);
          if (!RunUpdate(update, *r, texts)) return false;
          if (sqlite3_changes(db) != 0 || !mayInsert) continue;
          std::string rootId, parentId;
          if (item) {
            auto root = r->Root();
            auto parent = r->Parent();
            if (!root || !parent) {
              if (adding) spdlog::warn("条目缺少上级任务, 不写入, {}", texts.id);
              continue;
            }
            // The rows of a removed task are gone: a late report of one of
            // its items must not bring one back.
            if (!adding && root->state == TransferTaskState::REMOVED) continue;
            rootId = Utf16ToUtf8(root->id);
            parentId = Utf16ToUtf8(parent->id);
          }
          if (!RunInsert(*insert, *r, texts.ForInsert(*r), item, rootId, parentId)) return false;
        }
        return true;
      });
    };
  };
  auto taskRemoves = [db](const RecordSet& records) {
    return RunBlock(db, kTaskRemove, records.size(), [&] {
      for (const char* sql : {kDeleteTask, kDeleteTaskItems}) {
        Statement remove(db, sql);
        if (!remove.Prepared()) return false;
        for (const auto& r : records) {
          if (!RunWithId(remove, Utf16ToUtf8(r->id))) return false;
        }
      }
      return true;
    });
  };
  auto itemRemoves = [db](const RecordSet& records) {
    return RunBlock(db, kItemRemove, records.size(), [&] {
      Statement remove(db, kDeleteItem);
      if (!remove.Prepared()) return false;
      for (const auto& r : records) {
        if (!RunWithId(remove, Utf16ToUtf8(r->id))) return false;
      }
      return true;
    });
  };

  // The order keeps rows consistent when one record passes through several
  // containers between two commits. A failed block stops the commit so that
  // it and every later block run again, in this order, next time.
  const std::function<bool()> blocks[] = {
      [&] { return CommitContainer(tasksToAdd, writes(kTaskAdd, false, true)); },
      [&] { return CommitContainer(itemsToAdd, writes(kItemAdd, true, true)); },
      [&] { return CommitContainer(tasksToUpdate, writes(kTaskUpdate, false, false)); },
      [&] { return CommitContainer(itemsToUpdate, writes(kItemUpdate, true, false)); },
      [&] { return CommitContainer(tasksToRemove, taskRemoves); },
      [&] { return CommitContainer(itemsToRemove, itemRemoves); },
  };
  for (const auto& block : blocks) {
    if (!block()) break;
  }
  spdlog::debug("Commit end");
}

TaskInfoList TaskStore::LoadAll() {
  std::lock_guard<std::mutex> lock(mutex);
  TaskInfoList roots;
  SeenIds seen;
  std::map<std::u16string, TaskInfoPtr> rootFolders;
  auto read = [this, &seen](const char* sql, int first, auto keep) {
    Statement select(connection, sql);
    int rc = SQLITE_ERROR;
    while (select.Prepared() && (rc = select.Step()) == SQLITE_ROW) {
      if (auto record = ReadRecord(select.get(), first, seen)) keep(select.get(), record);
    }
    // Part of the rows is not all of them: a busy or broken file must not
    // pass for one with fewer tasks.
    if (rc != SQLITE_DONE) {
      std::string error = DatabaseError(connection);
      spdlog::error("读取任务记录失败, {}", error);
      throw DatabaseUnavailable("the stored tasks cannot be read: " + error);
    }
  };

  read(kSelectTasks, 2, [&](sqlite3_stmt* s, const TaskInfoPtr& task) {
    task->SetExt(ColumnText(s, 22));
    if (task->isFolder) rootFolders[task->id] = task;
    roots.push_back(task);
  });

  // Items are linked after all are read, so that a child stored before its
  // parent folder (as old migrations could leave them) still finds it. The
  // roots are all read by now: a row holds its stored root folder (none
  // when its root is no stored folder task) and, unless it is that root,
  // the id of its parent.
  struct Row {
    TaskInfoPtr item;
    const TransferTaskInfo* root;
    std::optional<std::u16string> parentId;
  };
  std::vector<Row> rows;
  std::map<std::u16string, size_t> folderRows;
  read(kSelectItems, 4, [&](sqlite3_stmt* s, const TaskInfoPtr& item) {
    if (item->isFolder) folderRows[item->id] = rows.size();
    auto root = rootFolders.find(ColumnText(s, 2));
    const TransferTaskInfo* rootRecord = root == rootFolders.end() ? nullptr : root->second.get();
    std::optional<std::u16string> parentId = ColumnText(s, 3);
    if (rootRecord && *parentId == rootRecord->id) parentId.reset();
    rows.push_back({item, rootRecord, std::move(parentId)});
  });

  // An item is kept when its root is a stored folder task and its parent is
  // that root or a kept folder item of the same root.
  enum class Fate { Unknown, Visiting, Kept, Dropped };
  std::vector<Fate> fate(rows.size(), Fate::Unknown);
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<size_t> chain;
    size_t j = i;
    Fate result = Fate::Dropped;  // also for a cycle of parents
    while (true) {
      if (fate[j] != Fate::Unknown) {
        if (fate[j] == Fate::Kept) result = Fate::Kept;
        break;
      }
      fate[j] = Fate::Visiting;
      chain.push_back(j);
      if (!rows[j].root) break;
      if (!rows[j].parentId) {
        result = Fate::Kept;
        break;
      }
      auto parent = folderRows.find(*rows[j].parentId);
      if (parent == folderRows.end() || rows[parent->second].root != rows[j].root) break;
      j = parent->second;
    }
    for (size_t k : chain) fate[k] = result;
  }

  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    if (fate[i] != Fate::Kept) {
      spdlog::warn("条目缺少上级任务, 已跳过, {}", Utf16ToUtf8(row.item->id));
      continue;
    }
    const TaskInfoPtr& root = rootFolders[row.root->id];
    const TaskInfoPtr& parent = row.parentId ? rows[folderRows[*row.parentId]].item : root;
    root->AddItem(row.item);
    if (row.item->state == TransferTaskState::FAILED) root->AddFailedItem(row.item);
    if (parent != root) parent->AddItem(row.item);
    row.item->SetRoot(root);
    row.item->SetParent(parent);
  }
  return roots;
}

}  // namespace Norvi
