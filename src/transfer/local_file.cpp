#include "transfer/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "service/text.h"

namespace Norvi {
namespace {

[[noreturn]] void ThrowErrno(const char* what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path);
}

}  // namespace

boost::filesystem::path ToPath(const std::u16string& path) { return boost::filesystem::path(Utf16ToUtf8(path)); }

LocalFile::~LocalFile() {
  if (fd_ >= 0) ::close(fd_);
}

LocalFile::LocalFile(LocalFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

LocalFile& LocalFile::operator=(LocalFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LocalFile LocalFile::OpenRead(const std::u16string& path) {
  std::string name = Utf16ToUtf8(path);
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowErrno("open", name);
  return LocalFile(fd);
}

LocalFile LocalFile::OpenWrite(const std::u16string& path, bool truncate) {
  std::string name = Utf16ToUtf8(path);
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0666);
  if (fd < 0) ThrowErrno("open", name);
  return LocalFile(fd);
}

bool LocalFile::CreateNew(const std::u16string& path, LocalFile* file) {
  std::string name = Utf16ToUtf8(path);
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    ThrowErrno("create", name);
  }
  *file = LocalFile(fd);
  return true;
}

size_t LocalFile::ReadAt(void* data, size_t size, int64_t offset) const {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd_, static_cast<char*>(data) + done, size - done, offset + done);
    if (n < 0) {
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
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) ThrowErrno("close", "");
}

bool PathExists(const std::u16string& path) {
  struct stat st;
  return ::lstat(Utf16ToUtf8(path).c_str(), &st) == 0;
}

bool IsDirectory(const std::u16string& path) {
  struct stat st;
  return ::stat(Utf16ToUtf8(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void RemoveEmptyFile(const std::u16string& path) {
  const std::string name = Utf16ToUtf8(path);
  struct stat st;
  if (::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    ::unlink(name.c_str());
  }
}

void ReplaceFile(const std::u16string& from, const std::u16string& to) {
  std::string target = Utf16ToUtf8(to);
  if (::rename(Utf16ToUtf8(from).c_str(), target.c_str()) != 0) ThrowErrno("rename to", target);
}

}  // namespace Norvi
