// A local file opened by path, for the transfer workers: positioned reads
// and writes that either move every byte or throw. Paths are UTF-16 and go
// to the file system as UTF-8.
//
// Thread safety: one LocalFile is used by one thread at a time. Failures
// throw std::system_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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
  // Created when missing; cut to length 0 when `truncate`.
  static LocalFile OpenWrite(const std::u16string& path, bool truncate);
  // A new empty file for writing, or false when anything is at the path.
  static bool CreateNew(const std::u16string& path, LocalFile* file);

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

// What is at a path, without following a final link for `Exists`.
bool PathExists(const std::u16string& path);
bool IsDirectory(const std::u16string& path);

// Removes the regular file at `path` when it is empty; nothing otherwise.
void RemoveEmptyFile(const std::u16string& path);

// Moves `from` over `to`, replacing a file there, in one step.
void ReplaceFile(const std::u16string& from, const std::u16string& to);

}  // namespace Norvi
