#include "storage/database_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "storage/sqlite_db.h"

namespace Norvi {
namespace {

// Beside the file itself, so that two names of one database (a symbolic
// link) share one lock. SQLite follows the link in the same way.
std::string LockPathOf(const std::string& dbPath) {
  std::unique_ptr<char, decltype(&free)> real(realpath(dbPath.c_str(), nullptr), &free);
  return (real ? std::string(real.get()) : dbPath) + ".lock";
}

DatabaseUnavailable CannotOpen(const std::string& dbPath, const std::string& cause) {
  return DatabaseUnavailable(fmt::format("cannot open database {}: {}", dbPath, cause));
}

}  // namespace

DatabaseLock::DatabaseLock(const std::string& dbPath) {
  struct stat st;
  if (stat(dbPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw CannotOpen(dbPath, std::strerror(EISDIR));
  const std::string lockPath = LockPathOf(dbPath);
  // Close-on-exec: an editor or any other child started later must not
  // inherit the hold and keep it after this process has ended.
  fd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw CannotOpen(dbPath, fmt::format("cannot create {}: {}", lockPath, std::strerror(errno)));
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    close(fd_);
    fd_ = -1;
    if (error == EWOULDBLOCK)
      throw DatabaseUnavailable(fmt::format("database {} is in use by another process", dbPath));
    throw CannotOpen(dbPath, fmt::format("cannot lock {}: {}", lockPath, std::strerror(error)));
  }
}

DatabaseLock::~DatabaseLock() {
  if (fd_ >= 0) close(fd_);
}

DatabaseLock::DatabaseLock(DatabaseLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

DatabaseLock& DatabaseLock::operator=(DatabaseLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool DatabaseLock::Covers(const std::string& dbPath) const {
  struct stat held, named;
  return fd_ >= 0 && fstat(fd_, &held) == 0 && stat(LockPathOf(dbPath).c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace Norvi
