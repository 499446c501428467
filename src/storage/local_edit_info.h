// The record of one local-edit session: a remote file opened for editing
// in a local program.
//
// Thread safety: none of its own. The RemoteDisk that owns the session
// guards the fields with its session lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/time.h"
#include "base/text.h"

namespace Norvi {

struct LocalEditStep {
  enum Value : int32_t { DOWNLOADING = 0, EDITING = 1, UPLOADING = 2, COMPLETED = 3, ABORTED = 4 };
};

class LocalEditInfo;
using LocalEditInfoPtr = std::shared_ptr<LocalEditInfo>;

class LocalEditInfo : public std::enable_shared_from_this<LocalEditInfo> {
 public:
  // A new session: a fresh UUID as id, created now, everything else 0 or
  // empty. The opener then sets version, remoteSize, localPath and step.
  static LocalEditInfoPtr ForNewEdit(const std::u16string& fileName, const std::u16string& disk,
                                     int64_t remoteParentId, int64_t remoteId, int64_t shareId,
                                     const std::u16string& md5);
  // A stored session; the loader then sets version, step, localPath,
  // createdAt and error from the row.
  static LocalEditInfoPtr ForRestore(const std::u16string& id, const std::u16string& fileName,
                                     const std::u16string& disk, int64_t remoteParentId,
                                     int64_t remoteId, int64_t shareId, uint64_t fileSize,
                                     uint64_t transferredBytes, const std::u16string& md5,
                                     TimePoint createdAt);

  LocalEditInfo(const LocalEditInfo&) = delete;
  LocalEditInfo& operator=(const LocalEditInfo&) = delete;

  std::u16string id;
  std::u16string fileName;
  std::u16string disk;
  int64_t remoteParentId = 0;
  int64_t remoteId = 0;
  std::u16string localPath;
  int64_t shareId = 0;
  int64_t version = 0;
  uint64_t fileSize = 0;
  std::u16string md5;
  int64_t remoteSize = 0;  // not stored
  uint64_t transferredBytes = 0;
  bool modified = false;  // not stored
  int32_t step = 0;
  std::u16string error;
  TimePoint createdAt;
  uint32_t editorPid = 0;  // not stored; 0 until the editor is found

 private:
  struct Private {};

 public:
  explicit LocalEditInfo(Private) {}
};

}  // namespace Norvi
