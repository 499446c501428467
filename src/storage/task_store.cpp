#include "storage/task_store.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_set>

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

// One block of a commit: its log lines and transaction texts, which rows
// it writes (`item`: transfer_item, else transfer_task) and whether its
// records were queued as adds.
struct Block {
  const char* name;
  const char* beginLine;
  const char* endLine;
  const char* beginSql;
  const char* commitSql;
  bool item;
  bool adding;
};

const Block kTaskAdd{"TASK ADD", "TASK ADD - begin, size: {}", "TASK ADD - end",
                     "begin transaction", "commit transaction", false, true};
const Block kItemAdd{"TASK ITEMS ADD", "TASK ITEMS ADD - begin, size: {}", "TASK ITEMS ADD - end",
                     "begin transaction;", "commit transaction;", true, true};
const Block kTaskUpdate{"TASK UPDATE", "TASK UPDATE - begin, size: {}", "TASK UPDATE - end",
                        "begin transaction", "commit transaction", false, false};
const Block kItemUpdate{"TASK ITEMS UPDATE", "TASK ITEMS UPDATE - begin, size: {}",
                        "TASK ITEMS UPDATE - end", "begin transaction", "commit transaction",
                        true, false};
const Block kTaskRemove{"TASK REMOVE", "TASK REMOVE - begin, size: {}", "TASK REMOVE - end",
                        "begin transaction", "commit transaction", false, false};
const Block kItemRemove{"TASK ITEMS REMOVE", "TASK ITEMS REMOVE - begin, size: {}",
                        "TASK ITEMS REMOVE - end", "begin transaction;", "commit transaction;",
                        true, false};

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

// The parent ids of an item's row.
struct ItemLinks {
  std::string rootId;
  std::string parentId;
};

// `links` is given for items only.
bool RunInsert(Statement& stmt, const TransferTaskInfo& r, const RowTexts& t,
               const ItemLinks* links) {
  Binder b(stmt);
  b.Text(t.id);
  if (links) b.Text(links->rootId).Text(links->parentId);
  BindRecordColumns(b, r, t);
  if (!links) b.Text(t.ext);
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

// The links of the row an item's update found missing; nothing when the
// item gets no row.
std::optional<ItemLinks> LinksOfMissingItemRow(const TransferTaskInfo& item, const Block& block,
                                               const std::string& id) {
  auto root = item.Root();
  auto parent = item.Parent();
  if (!root || !parent) {
    if (block.adding) spdlog::warn("条目缺少上级任务, 不写入, {}", id);
    return std::nullopt;
  }
  // The rows of a removed task are gone: a late report of one of its items
  // must not bring one back.
  if (!block.adding && root->state == TransferTaskState::REMOVED) return std::nullopt;
  return ItemLinks{Utf16ToUtf8(root->id), Utf16ToUtf8(parent->id)};
}

// A record whose row exists (queued twice, or restored and added again)
// rewrites that row instead of adding a second one. The update goes first
// so that the transaction's first statement is a write: a read first would
// make SQLite refuse to wait for another writer. An item whose first report
// was an update (it was made FAILED, or its add was lost) gets its row the
// same way: an item's first report inserts it, whatever its state.
template <typename Records>
bool WriteRows(sqlite3* db, const Block& block, const Records& records) {
  std::optional<Statement> insert;
  // A task's update never adds its row: that block prepares no insert.
  if (block.adding || block.item) insert.emplace(db, block.item ? kInsertItem : kInsertTask);
  Statement update(db, block.item ? kUpdateItem : kUpdateTask);
  if ((insert && !insert->Prepared()) || !update.Prepared()) return false;
  for (const auto& r : records) {
    RowTexts texts(*r);
    if (!RunUpdate(update, *r, texts)) return false;
    if (!insert || sqlite3_changes(db) != 0) continue;
    std::optional<ItemLinks> links;
    if (block.item && !(links = LinksOfMissingItemRow(*r, block, texts.id))) continue;
    if (!RunInsert(*insert, *r, texts.ForInsert(*r), links ? &*links : nullptr)) return false;
  }
  return true;
}

// A task's rows go with the rows of its items.
bool DeleteRows(sqlite3* db, const Block& block, const std::set<TaskInfoPtr>& records) {
  const std::vector<const char*> deletes =
      block.item ? std::vector<const char*>{kDeleteItem}
                 : std::vector<const char*>{kDeleteTask, kDeleteTaskItems};
  for (const char* sql : deletes) {
    Statement remove(db, sql);
    if (!remove.Prepared()) return false;
    for (const auto& r : records) {
      if (!RunWithId(remove, Utf16ToUtf8(r->id))) return false;
    }
  }
  return true;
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
template <typename Container, typename Write>
bool CommitBlock(sqlite3* db, const Block& block, Container& queued, Write write) {
  if (queued.empty()) return true;
  Container records;
  records.swap(queued);
  if (RunBlock(db, block, records.size(), [&] { return write(db, block, records); })) return true;
  queued.swap(records);  // nothing else was queued: the commit holds the lock
  return false;
}

// The columns of a task or an item row, found by name in the select that
// reads it (root_task_id and parent_task_id are an item's, ext a task's).
struct RecordColumns {
  explicit RecordColumns(sqlite3_stmt* s)
      : taskId(s, "task_id"),
        direction(s, "direction"),
        rootTaskId(s, "root_task_id"),
        parentTaskId(s, "parent_task_id"),
        uploadId(s, "upload_id"),
        localPath(s, "local_path"),
        disk(s, "disk"),
        shareId(s, "share_id"),
        remoteParentId(s, "remote_parent_id"),
        remoteId(s, "remote_id"),
        remoteName(s, "remote_name"),
        fileExistsOption(s, "file_exists_option"),
        state(s, "state"),
        isFolder(s, "is_folder"),
        totalBytes(s, "total_bytes"),
        transferredBytes(s, "transferred_bytes"),
        files(s, "files"),
        completedFiles(s, "completed_files"),
        failedFiles(s, "failed_files"),
        md5(s, "md5"),
        qmd5(s, "qmd5"),
        error(s, "error"),
        createdAt(s, "created_at"),
        completedAt(s, "completed_at"),
        ext(s, "ext") {}

  Column taskId, direction, rootTaskId, parentTaskId, uploadId, localPath, disk, shareId,
      remoteParentId, remoteId, remoteName, fileExistsOption, state, isFolder, totalBytes,
      transferredBytes, files, completedFiles, failedFiles, md5, qmd5, error, createdAt,
      completedAt, ext;
};

// Fills the columns from upload_id on.
void FillRecord(TransferTaskInfo& r, sqlite3_stmt* s, const RecordColumns& c) {
  r.SetUploadId(ColumnText(s, c.uploadId));
  r.SetLocalPath(ColumnText(s, c.localPath));
  r.SetDisk(ColumnText(s, c.disk));
  r.shareId = ColumnInt64(s, c.shareId);
  r.remoteParentId = ColumnInt64(s, c.remoteParentId);
  r.remoteId = ColumnInt64(s, c.remoteId);
  r.SetRemoteName(ColumnText(s, c.remoteName));
  r.fileExistsOption = ColumnInt32(s, c.fileExistsOption);
  r.SetState(ColumnInt32(s, c.state));
  r.isFolder = ColumnInt64(s, c.isFolder) != 0;
  r.totalBytes = ColumnInt64(s, c.totalBytes);
  r.transferredBytes = ColumnInt64(s, c.transferredBytes);
  r.files = ColumnInt64(s, c.files);
  r.completedFiles = ColumnInt64(s, c.completedFiles);
  r.failedFiles = ColumnInt64(s, c.failedFiles);
  r.SetMd5(ColumnText(s, c.md5));
  r.SetQmd5(ColumnText(s, c.qmd5));
  r.SetError(ColumnText(s, c.error));
  auto created = ColumnTime(s, c.createdAt);
  if (!created) spdlog::warn("数据库字段值无效, created_at: {}", Utf16ToUtf8(r.id));
  r.SetCreatedAt(created.value_or(TimePoint{}));
  r.SetCompletedAt(ColumnTime(s, c.completedAt));
}

// The ids read so far, as views of the records' own ids: a load of a
// hundred thousand rows copies no id for this. Hashed, and sized before the
// first row: the lookups of an ordered set were most of a load's time.
using SeenIds = std::unordered_set<std::u16string_view>;

// How many rows both tables hold; 0 when that cannot be read (the selects
// that follow report the cause).
size_t StoredRows(sqlite3* db) {
  Statement count(db, "SELECT (SELECT count(*) FROM transfer_task) + (SELECT count(*) FROM transfer_item);");
  if (!count.Prepared() || count.Step() != SQLITE_ROW) return 0;
  return static_cast<size_t>(std::max<sqlite3_int64>(0, sqlite3_column_int64(count.get(), 0)));
}

// Makes the record of one row and fills it; nothing for a repeated id.
TaskInfoPtr ReadRecord(sqlite3_stmt* s, const RecordColumns& c, SeenIds& seen) {
  const std::u16string id = ColumnText(s, c.taskId);
  if (seen.count(id)) {
    spdlog::warn("重复的任务记录, 已跳过, {}", Utf16ToUtf8(id));
    return nullptr;
  }
  auto record = TransferTaskInfo::ForRestore(id, ColumnInt32(s, c.direction));
  seen.insert(record->id);
  FillRecord(*record, s, c);
  return record;
}

// Hands every row's new record to `keep`. Part of the rows is not all of
// them: a busy or broken file must not pass for one with fewer tasks.
template <typename Keep>
void ReadRecords(sqlite3* db, const char* sql, SeenIds& seen, Keep keep) {
  Statement select(db, sql);
  int rc = SQLITE_ERROR;
  if (select.Prepared()) {
    const RecordColumns columns(select.get());
    while ((rc = select.Step()) == SQLITE_ROW) {
      if (auto record = ReadRecord(select.get(), columns, seen)) keep(select.get(), columns, record);
    }
  }
  if (rc != SQLITE_DONE) {
    std::string error = DatabaseError(db);
    spdlog::error("读取任务记录失败, {}", error);
    throw DatabaseUnavailable("the stored tasks cannot be read: " + error);
  }
}

// An item row as read: its stored root folder (null when its root is no
// stored folder task) and, unless it is that root, the id of its parent.
struct ItemRow {
  TaskInfoPtr item;
  const TransferTaskInfo* root;
  std::optional<std::u16string> parentId;
};

// Row indices of the folder items, by id.
using FolderRows = std::map<std::u16string, size_t>;

// Which rows are kept: an item is kept when its root is a stored folder
// task and its parent is that root or a kept folder item of the same root.
// Each row is visited once; a cycle of parents is dropped.
std::vector<bool> KeptRows(const std::vector<ItemRow>& rows, const FolderRows& folderRows) {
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
  std::vector<bool> kept(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) kept[i] = fate[i] == Fate::Kept;
  return kept;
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
  // A second's commit looks up each changed task in the index of random
  // ids: with SQLite's default 2 MiB of cache, a store of 100k tasks reads
  // most of those pages from the file again at every tick. The cache grows
  // only as far as the file needs.
  if (connection) ExecSql(connection, "PRAGMA cache_size = -8192;");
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
  // The order keeps rows consistent when one record passes through several
  // containers between two commits. A failed block stops the commit so that
  // it and every later block run again, in this order, next time.
  CommitBlock(db, kTaskAdd, tasksToAdd, WriteRows<TaskInfoList>) &&
      CommitBlock(db, kItemAdd, itemsToAdd, WriteRows<TaskInfoList>) &&
      CommitBlock(db, kTaskUpdate, tasksToUpdate, WriteRows<RecordSet>) &&
      CommitBlock(db, kItemUpdate, itemsToUpdate, WriteRows<RecordSet>) &&
      CommitBlock(db, kTaskRemove, tasksToRemove, DeleteRows) &&
      CommitBlock(db, kItemRemove, itemsToRemove, DeleteRows);
  spdlog::debug("Commit end");
}

TaskInfoList TaskStore::LoadAll() {
  std::lock_guard<std::mutex> lock(mutex);
  TaskInfoList roots;
  SeenIds seen;
  seen.reserve(StoredRows(connection));
  std::map<std::u16string, TaskInfoPtr> rootFolders;
  ReadRecords(connection, kSelectTasks, seen,
              [&](sqlite3_stmt* s, const RecordColumns& c, const TaskInfoPtr& task) {
                task->SetExt(ColumnText(s, c.ext));
                if (task->isFolder) rootFolders[task->id] = task;
                roots.push_back(task);
              });

  // Items are linked after all are read, so that a child stored before its
  // parent folder (as old migrations could leave them) still finds it. The
  // roots are all read by now.
  std::vector<ItemRow> rows;
  FolderRows folderRows;
  ReadRecords(connection, kSelectItems, seen,
              [&](sqlite3_stmt* s, const RecordColumns& c, const TaskInfoPtr& item) {
                if (item->isFolder) folderRows[item->id] = rows.size();
                auto root = rootFolders.find(ColumnText(s, c.rootTaskId));
                const TransferTaskInfo* rootRecord =
                    root == rootFolders.end() ? nullptr : root->second.get();
                std::optional<std::u16string> parentId = ColumnText(s, c.parentTaskId);
                if (rootRecord && *parentId == rootRecord->id) parentId.reset();
                rows.push_back({item, rootRecord, std::move(parentId)});
              });

  const std::vector<bool> kept = KeptRows(rows, folderRows);
  for (size_t i = 0; i < rows.size(); ++i) {
    const ItemRow& row = rows[i];
    if (!kept[i]) {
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
