/*
 * Tests DatabaseLock with files on disk and with other processes. LockError turns one attempt to
 * lock into text, empty for success, and drops the lock again before it returns, so probing a free
 * database leaves it free for the next step. Holder takes the same flock from a forked child, and
 * a spawned program shows what happens to the descriptor across exec.
 */
#include "storage/database_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "storage/sqlite_db.h"
#include "support/storage_testing.h"

namespace Norvi {
namespace {

using testing::TempDir;

std::string LockError(const std::string& path) {
  try {
    DatabaseLock lock(path);
    return "";
  } catch (const DatabaseUnavailable& e) {
    return e.what();
  }
}

// A child process that holds the lock of `path` until it is killed. The
// child makes only async-signal-safe calls: this process has threads.
class Holder {
 public:
  explicit Holder(const std::string& path) {
    const std::string lockPath = path + ".lock";
    // The child reports through this pipe once it has tried the lock, so the constructor returns
    // only after the outcome is known.
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // Opened after the fork, so the parent has no share in this flock and the child's death
      // alone frees it.
      int fd = open(lockPath.c_str(), O_RDWR | O_CREAT, 0644);
      char ok = fd >= 0 && flock(fd, LOCK_EX) == 0;
      if (write(ready[1], &ok, 1) != 1) _exit(2);
      for (;;) pause();
    }
    // With this end closed, a child that dies early makes the read return 0 instead of blocking,
    // and held_ stays false.
    close(ready[1]);
    char ok = 0;
    held_ = read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
  }
  ~Holder() { Kill(); }
  bool held() const { return held_; }
  // As a crash would end it.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // Waiting ensures that the child's descriptors are closed before the next probe. Setting pid_
    // to -1 then makes the destructor's call do nothing.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

TEST(DatabaseLock, OneHolderAtATimeUntilItEndsEvenByKill) {
  TempDir dir;
  const std::string path = dir.File("norvi.db");
  Holder other(path);
  ASSERT_TRUE(other.held());
  EXPECT_EQ(LockError(path), "database " + path + " is in use by another process");
  other.Kill();
  EXPECT_EQ(LockError(path), "") << "a killed holder leaves the file free";
  EXPECT_EQ(access((path + ".lock").c_str(), F_OK), 0) << "the lock file stays, harmlessly";

  std::optional<DatabaseLock> mine(std::in_place, path);
  EXPECT_EQ(LockError(path), "database " + path + " is in use by another process")
      << "a second hold, even in this process";
  EXPECT_TRUE(mine->Covers(path));
  // Until the file exists, realpath fails and the lock path comes from the name as given. From
  // here alias.db resolves to norvi.db, so both names lead to norvi.db.lock.
  std::ofstream(path).close();  // set up by now
  ASSERT_EQ(symlink(path.c_str(), dir.File("alias.db").c_str()), 0);
  EXPECT_TRUE(mine->Covers(dir.File("alias.db"))) << "another name of the same file";
  EXPECT_NE(LockError(dir.File("alias.db")), "");
  EXPECT_FALSE(mine->Covers(dir.File("other.db")));
  mine.reset();
  EXPECT_EQ(LockError(path), "");
}

// A program started while the lock is held (an editor of a local edit) may
// outlive this process: it must not keep the database held.
TEST(DatabaseLock, AChildProgramDoesNotInheritTheHold) {
  TempDir dir;
  const std::string path = dir.File("norvi.db");
  std::optional<DatabaseLock> mine(std::in_place, path);
  pid_t child = -1;
  char sleepPath[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {sleepPath, seconds, nullptr};
  ASSERT_EQ(posix_spawn(&child, sleepPath, nullptr, nullptr, argv, environ), 0);
  // The child is still sleeping here, so a descriptor it had inherited would keep the flock.
  mine.reset();
  EXPECT_EQ(LockError(path), "");
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(DatabaseLock, ALockFileThatCannotBeMadeNamesPathAndCause) {
  TempDir dir;
  mkdir(dir.File("folder").c_str(), 0755);
  struct Case {
    const char* name;
    std::string path;
    const char* cause;
  };
  const Case cases[] = {
      {"a missing folder", dir.File("missing/norvi.db"), "No such file or directory"},
      {"a directory", dir.File("folder"), "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = LockError(c.path);
    EXPECT_EQ(error.rfind("cannot open database " + c.path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.cause), std::string::npos) << error;
  }
  // The constructor tests for a directory before it opens the lock file.
  EXPECT_NE(access(dir.File("folder.lock").c_str(), F_OK), 0) << "nothing is left beside a directory";
}

}  // namespace
}  // namespace Norvi
