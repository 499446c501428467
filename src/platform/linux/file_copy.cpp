/*
 * Copies a file by writing a temporary one beside the target and renaming it into place. Until the
 * rename the target is untouched, so a failure at any step leaves it as it was.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/linux/desktop_files.h"

namespace Norvi {

namespace {

// The process's umask without changing it (umask(2) would, for all threads).
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "Umask:\t0022" the text after the colon is read as octal, skipping the tab, and gives
    // 022; a new file then gets 0666 & ~022 = 0644.
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

CopyResult Failed(const std::string& what) { return CopyResult{false, what + ": " + std::strerror(errno)}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives up ownership, so that the destructor does not close the descriptor a second time.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

CopyResult CopyFileReplacing(const std::string& from, const std::string& to) {
  Fd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) return Failed("open " + from);
  struct stat target;
  const mode_t mode = ::stat(to.c_str(), &target) == 0 ? (target.st_mode & 07777) : (0666 & ~CurrentUmask());

  // The same folder means the same file system, without which rename could not replace the target
  // in one step.
  std::string temporary = to + ".XXXXXX";
  Fd out(::mkostemp(temporary.data(), O_CLOEXEC));
  if (out.get() < 0) return Failed("create beside " + to);
  auto fail = [&](const std::string& what) {
    // The message is made before unlink, which may change errno.
    CopyResult result = Failed(what);
    ::unlink(temporary.c_str());
    return result;
  };
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(source.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read " + from);
    }
    for (ssize_t done = 0; done < n;) {
      // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
      const ssize_t w = ::write(out.get(), buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail("write " + to);
      }
      done += w;
    }
  }
  // mkostemp creates the file with mode 0600, so the mode is set here; fsync gets the data to disk
  // before the name points to it.
  if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0) return fail("finish " + to);
  if (::close(out.Release()) != 0) return fail("close " + to);
  if (::rename(temporary.c_str(), to.c_str()) != 0) return fail("replace " + to);
  return CopyResult{true, {}};
}

}  // namespace Norvi
