// Fixtures for the Linux desktop tests: files written into a temporary
// folder, XDG directories that point only there, and a child process that
// holds a file until told to let go.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/xdg_dirs.h"
#include "support/storage_testing.h"
#include "support/wait_until.h"

namespace Norvi::testing {

// Sets (or, with nullptr, unsets) an environment variable while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline void WriteFile(const std::string& path, const std::string& contents, mode_t mode = 0644) {
  boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
  chmod(path.c_str(), mode);
}

// A program copied under a name of the test's. Not boost's copy_file: the
// Boost 1.74 of Debian 12 does not fall back when copy_file_range refuses
// to cross file systems (EXDEV), as from /bin into a tmpfs /tmp.
inline void CopyProgram(const std::string& from, const std::string& to) { WriteFile(to, ReadAll(from), 0755); }

// XDG directories below one temporary folder: config/, config-dir/,
// data/ and data-dir/, no current desktop.
class XdgFixture {
 public:
  XdgFixture() {
    dirs.configHome = temp.File("config");
    dirs.configDirs = {temp.File("config-dir")};
    dirs.dataHome = temp.File("data");
    dirs.dataDirs = {temp.File("data-dir")};
  }
  std::string File(const std::string& relative) const { return temp.File(relative); }
  // A desktop entry `id` in data/applications (or `folder`), opening with `exec`.
  std::string AddApp(const std::string& id, const std::string& exec, const std::string& extra = "",
                     const std::string& folder = "data/applications") {
    std::string path = File(folder + "/" + id);
    WriteFile(path, "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=" + exec + "\n" + extra);
    return path;
  }

  TempDir temp;
  XdgDirs dirs;
};

// Waits until `path` exists; false after a generous bound, so that a broken
// child fails the test instead of hanging it.
inline bool WaitForFile(const std::string& path) {
  return test::WaitUntil([&] { return access(path.c_str(), F_OK) == 0; });
}

}  // namespace Norvi::testing
