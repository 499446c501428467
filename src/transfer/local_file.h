// A local file opened by path, for the transfer workers: positioned reads
// and writes that either move every byte or throw. Paths are UTF-16 and go
// to the file system as UTF-8.
//
// Thread safety: one LocalFile is used by one thread at a time. Failures
// throw std::system_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "base/time.h"
#include "base/text.h"

#include <boost/filesystem/path.hpp>

namespace Norvi {

// A UTF-16 path as the file system takes it (UTF-8 bytes).
boost::filesystem::path ToPath(const std::u16string& path);

class LocalFile {
 public:
  LocalFile() = default;
  ~LocalFile();  // closes without a check; call Close to learn of failures
  LocalFile(LocalFile&& other) noexcept;
  LocalFile& operator=(LocalFile&& other) noexcept;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  static LocalFile OpenRead(const std::u16string& path);
  // Created when missing; cut to length 0 when `truncate`. A symbolic link
  // at `path` is never followed: it is removed and a new empty file made.
  static LocalFile OpenWrite(const std::u16string& path, bool truncate);

  // Reads up to `size` bytes at `offset`; fewer only at the end of the file.
  size_t ReadAt(void* data, size_t size, int64_t offset) const;
  void WriteAt(const void* data, size_t size, int64_t offset) const;
  void Truncate(int64_t size) const;
  int64_t Size() const;
  // Closes and reports a failed close (a write the system could not finish).
  void Close();

  bool IsOpen() const { return fd_ >= 0; }

 private:
  explicit LocalFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A regular file's size and last write time, following links.
struct FileStamp {
  int64_t size = 0;
  int64_t writeTimeNs = 0;  // since 1970
};
// Nothing when the path is not a regular file or cannot be read.
std::optional<FileStamp> RegularFileStamp(const std::u16string& path);

// What is at a path, without following a final link for `Exists`.
bool PathExists(const std::u16string& path);
bool IsDirectory(const std::u16string& path);

// The size of a regular file (not followed through a final link); nothing
// for anything else, or when the path cannot be looked at.
std::optional<int64_t> RegularFileSize(const std::u16string& path);
// The last write time of what is at the path, or nothing.
std::optional<TimePoint> LastWriteTime(const std::u16string& path);

// Throws std::system_error when the path cannot name a file at all (a name
// too long for the file system); nothing when it can, taken or not.
void CheckPathName(const std::u16string& path);

// Makes one directory level; an existing directory is no failure.
void MakeDirectory(const std::u16string& path);

// Removes the file (or link) at `path`; nothing when there is none.
void RemoveFile(const std::u16string& path);

// Moves `from` over `to`, replacing a file there, in one step.
void ReplaceFile(const std::u16string& from, const std::u16string& to);
// Moves `from` to `to` in one step unless anything is at `to` (false then).
bool MoveNoReplace(const std::u16string& from, const std::u16string& to);

// Error texts of local file failures besides the table's tokens.
inline const std::u16string kDiskFull = u"$DiskFull";
inline const std::u16string kPermissionDenied = u"$PermissionDenied";

// The error text of a failed local file operation: kDiskFull (no space or
// quota left), "$FileNameTooLong", kPermissionDenied (also a read-only file
// system), "$DirectoryNotFound" (a folder on the path is missing),
// "$PathExists", and "$OpenFileFailed" for any other cause.
const std::u16string& LocalErrorToken(const std::error_code& code);
// The same for a file or folder that is read (an upload's source), where
// a missing one is "$PathNotFound".
const std::u16string& LocalReadErrorToken(const std::error_code& code);

}  // namespace Norvi
