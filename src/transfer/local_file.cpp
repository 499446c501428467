/*
 * Turns UTF-16 paths into UTF-8 and runs POSIX calls on them, either through an owned descriptor
 * or straight on the path. A LocalFile owns at most one descriptor, and fd_ is -1 while it owns
 * none; moving and closing keep that true. Failed calls that must be reported go through
 * ThrowErrno, and the resulting error code is what LocalErrorToken and LocalReadErrorToken turn
 * into an error text. The path queries use stat where a final link counts as its target and lstat
 * where the link itself counts.
 */
#include "transfer/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "base/time.h"
#include "base/text.h"
#include "transfer/transfer_task_info.h"

namespace Norvi {
namespace {

// Reads errno, so nothing that could change it may run between the failed call and this one. The
// message for "open" on "/tmp/a" starts "open /tmp/a"; calls that know only the descriptor pass an
// empty path.
[[noreturn]] void ThrowErrno(const char* what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path);
}

}  // namespace

boost::filesystem::path ToPath(const std::u16string& path) { return boost::filesystem::path(Utf16ToUtf8(path)); }

LocalFile::~LocalFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The source gives up its descriptor; otherwise both destructors would close the same number,
// which may belong to another file by then.
LocalFile::LocalFile(LocalFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

LocalFile& LocalFile::operator=(LocalFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed unchecked, as in the destructor. Without the self check
    // above, a self-move would close the file and keep nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LocalFile LocalFile::OpenRead(const std::u16string& path) {
  std::string name = Utf16ToUtf8(path);
  // O_CLOEXEC keeps the descriptor out of programs started by exec. A final link is followed here,
  // unlike in OpenWrite.
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowErrno("open", name);
  return LocalFile(fd);
}

LocalFile LocalFile::OpenWrite(const std::u16string& path, bool truncate) {
  std::string name = Utf16ToUtf8(path);
  // O_NOFOLLOW makes open fail with ELOOP when the last component is a link. Links in the folders
  // before it are still followed.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : 0);
  int fd = ::open(name.c_str(), flags, 0666);
  struct stat st;
  // ELOOP also comes from a loop among the folders of the path, so lstat confirms that the name
  // itself is a link before anything is removed.
  if (fd < 0 && errno == ELOOP && ::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // Planted in place of our file: writing through it would write wherever
    // it points. A new file of our own takes its place.
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) ThrowErrno("unlink", name);
    // O_EXCL makes this fail with EEXIST if something took the name after the unlink, so a second
    // link is not followed either.
    fd = ::open(name.c_str(), flags | O_EXCL, 0666);
  }
  if (fd < 0) ThrowErrno("open", name);
  return LocalFile(fd);
}

size_t LocalFile::ReadAt(void* data, size_t size, int64_t offset) const {
  size_t done = 0;
  // pread may return less than asked before the end, so the loop goes on until the buffer is full
  // or a read gives 0. Asking for 32 bytes at offset 0 of an 11-byte file reads 11, then 0, and
  // returns 11.
  while (done < size) {
    ssize_t n = ::pread(fd_, static_cast<char*>(data) + done, size - done, offset + done);
    if (n < 0) {
      // A signal interrupted the call before any byte moved; the same range is tried again.
      if (errno == EINTR) continue;
      ThrowErrno("read", "");
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

void LocalFile::WriteAt(const void* data, size_t size, int64_t offset) const {
  size_t done = 0;
  while (done < size) {
    // A short write continues behind the bytes already taken: if 4 of 10 bytes at offset 100 were
    // written, the next call writes 6 at offset 104.
    ssize_t n = ::pwrite(fd_, static_cast<const char*>(data) + done, size - done, offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("write", "");
    }
    done += static_cast<size_t>(n);
  }
}

void LocalFile::Truncate(int64_t size) const {
  if (::ftruncate(fd_, size) != 0) ThrowErrno("truncate", "");
}

int64_t LocalFile::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) ThrowErrno("stat", "");
  return st.st_size;
}

void LocalFile::Close() {
  int fd = fd_;
  // Forgotten before the close, so that the destructor does not close the number again when this
  // throws. A second Close finds -1 and does nothing.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) ThrowErrno("close", "");
}

std::optional<FileStamp> RegularFileStamp(const std::u16string& path) {
  struct stat st;
  if (::stat(Utf16ToUtf8(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005. The LL constant keeps
  // the product in 64 bits.
  return FileStamp{st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

bool PathExists(const std::u16string& path) {
  struct stat st;
  return ::lstat(Utf16ToUtf8(path).c_str(), &st) == 0;
}

bool IsDirectory(const std::u16string& path) {
  struct stat st;
  return ::stat(Utf16ToUtf8(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<int64_t> RegularFileSize(const std::u16string& path) {
  struct stat st;
  // lstat reports a link as a link, so S_ISREG refuses it even when it points at a regular file.
  if (::lstat(Utf16ToUtf8(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_size;
}

std::optional<TimePoint> LastWriteTime(const std::u16string& path) {
  struct stat st;
  if (::lstat(Utf16ToUtf8(path).c_str(), &st) != 0) return std::nullopt;
  const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return TimePoint(std::chrono::duration_cast<Ticks>(since));
}

void CheckPathName(const std::u16string& path) {
  const std::string name = Utf16ToUtf8(path);
  struct stat st;
  // Other failures pass, above all ENOENT, which is the usual answer for a name that is still
  // free.
  if (::lstat(name.c_str(), &st) != 0 && errno == ENAMETOOLONG) ThrowErrno("stat", name);
}

void MakeDirectory(const std::u16string& path) {
  const std::string name = Utf16ToUtf8(path);
  if (::mkdir(name.c_str(), 0777) == 0) return;
  // Saved because the stat inside IsDirectory may overwrite errno, and the throw below must report
  // why mkdir failed.
  const int error = errno;
  // A link to a directory passes too, since IsDirectory follows it. A regular file at the path
  // still ends in EEXIST.
  if (error == EEXIST && IsDirectory(path)) return;
  errno = error;
  ThrowErrno("mkdir", name);
}

void RemoveFile(const std::u16string& path) {
  const std::string name = Utf16ToUtf8(path);
  if (::unlink(name.c_str()) != 0 && errno != ENOENT) ThrowErrno("unlink", name);
}

void ReplaceFile(const std::u16string& from, const std::u16string& to) {
  std::string target = Utf16ToUtf8(to);
  if (::rename(Utf16ToUtf8(from).c_str(), target.c_str()) != 0) ThrowErrno("rename to", target);
}

bool MoveNoReplace(const std::u16string& from, const std::u16string& to) {
  const std::string source = Utf16ToUtf8(from);
  const std::string target = Utf16ToUtf8(to);
  // The kernel checks the target and renames as one operation; a separate PathExists check would
  // leave a gap in which another process could take the name.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) ThrowErrno("rename to", target);
  // A file system without the flag: a hard link is just as exclusive.
  if (::link(source.c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) return false;
    ThrowErrno("link to", target);
  }
  // Linking first means the file has a name throughout. If this unlink fails, the throw leaves the
  // file reachable under both names.
  if (::unlink(source.c_str()) != 0) ThrowErrno("unlink", source);
  return true;
}

// Looks at the number alone and not at the category, so the code must carry an errno value, as
// those from ThrowErrno do.
const std::u16string& LocalErrorToken(const std::error_code& code) {
  switch (code.value()) {
    case ENOSPC:
    case EDQUOT:
      return kDiskFull;
    case ENAMETOOLONG:
      return ErrorToken(TransferError::FileNameTooLong);
    case EACCES:
    case EPERM:
    case EROFS:
      return kPermissionDenied;
    case ENOENT:
    case ENOTDIR:
      return ErrorToken(TransferError::DirectoryNotFound);
    case EEXIST:
      return ErrorToken(TransferError::PathExists);
    default:
      return ErrorToken(TransferError::OpenFileFailed);
  }
}

const std::u16string& LocalReadErrorToken(const std::error_code& code) {
  // Both cases are settled before the shared table, which would blame the folder; for a source,
  // the path itself is what is missing.
  if (code.value() == ENOENT || code.value() == ENOTDIR) return ErrorToken(TransferError::PathNotFound);
  return LocalErrorToken(code);
}

}  // namespace Norvi
