// The rows of local_edit. Local editing queues an insert or an update of a
// session and writes it at once with Flush; LoadAll reads every session.
//
// Thread safety: every operation takes `mutex` (not recursive), which
// guards the queue and the connection. Callers may hold a RemoteDisk's
// session lock while calling Insert or Update (that lock comes first);
// the store takes no other lock.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "storage/local_edit_info.h"
#include "storage/schema_manager.h"

struct sqlite3;

namespace Norvi {

// One queued write, holding the session's values as they were when it was
// queued (UTF-8 texts, the time as stored text).
struct LocalEditStatement {
  enum class Kind { Insert, Update };

  static LocalEditStatement Of(Kind kind, const LocalEditInfo& session);
  // The statement with its values written in, as Flush prints it.
  std::string ToSql() const;

  Kind kind;
  std::string id;
  std::string fileName;
  std::string disk;
  int64_t version;
  int64_t remoteParentId;
  int64_t remoteId;
  std::string localPath;
  int64_t shareId;
  int32_t step;
  uint64_t fileSize;
  uint64_t transferredBytes;
  std::string md5;
  std::string error;
  std::string createdAt;
};

class LocalEditStore {
 public:
  // The process-wide store, for the addon's set-up (and tests); the rest
  // is handed the store it uses. Never destroyed: pool threads may still
  // flush while the process exits.
  static LocalEditStore& Instance();

  LocalEditStore();
  ~LocalEditStore();
  LocalEditStore(const LocalEditStore&) = delete;
  LocalEditStore& operator=(const LocalEditStore&) = delete;

  // Opens the connection on `path` (UTF-8), closing the one it replaces.
  // Logs and returns false when SQLite cannot open the file.
  bool Open(const std::string& path, int busyTimeoutMs = kDatabaseBusyTimeoutMs);

  // Queue a write of the session as it is now. Callers Flush right after.
  void Insert(const LocalEditInfoPtr& session);
  void Update(const LocalEditInfoPtr& session);

  // Prints the batch to standard output, then writes it in one
  // transaction. A batch that fails is rolled back, logged and kept queued
  // (ahead of later statements) for the next flush.
  void Flush();
  // Whether a Flush would have anything to write (a batch that failed).
  bool HasQueued();

  // New records for every stored session, newest first. Empty when the
  // table cannot be read.
  std::vector<LocalEditInfoPtr> LoadAll();

 private:
  std::vector<LocalEditStatement> pendingStatements;
  sqlite3* connection = nullptr;
  std::mutex mutex;
};

}  // namespace Norvi
