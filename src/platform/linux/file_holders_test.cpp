#include "platform/linux/file_holders.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>

#include "platform/linux/process.h"
#include "platform/open_handle_scanner.h"
#include "service/text.h"
#include "support/desktop_testing.h"

namespace Norvi {
namespace {

using testing::WaitForFile;
using testing::WriteFile;

// A shell that opens `file` on descriptor 7, says so, closes it when a line
// arrives on its FIFO, says so, and then stays until killed. It starts no
// other process while it holds the file (a child would inherit the
// descriptor).
class Holder {
 public:
  Holder(const testing::TempDir& temp, const std::string& file) : temp_(temp) {
    mkfifo(temp.File("release").c_str(), 0600);
    process_ = SpawnProcess("/bin/sh", {"sh", "-c",
                                        "exec 7<\"$1\"; : > \"$2\"; read line < \"$3\";"
                                        " exec 7<&-; : > \"$4\"; exec sleep 1000",
                                        "sh", file, temp.File("held"), temp.File("release"), temp.File("released")})
                   .process;
    EXPECT_TRUE(process_ && WaitForFile(temp.File("held")));
  }
  ~Holder() {
    kill(process_->pid(), SIGKILL);
    process_->Wait(std::nullopt);
  }
  void Release() {
    std::ofstream(temp_.File("release")) << "go" << std::endl;
    EXPECT_TRUE(WaitForFile(temp_.File("released")));
  }
  pid_t pid() const { return process_->pid(); }

 private:
  const testing::TempDir& temp_;
  std::unique_ptr<PidfdProcess> process_;
};

bool Lists(const std::vector<pid_t>& pids, pid_t pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

bool HasDescriptor(const std::vector<OpenFileDescriptor>& open, pid_t pid, int fd) {
  return std::any_of(open.begin(), open.end(), [&](const auto& o) { return o.pid == pid && o.fd == fd; });
}

TEST(FileHoldersTest, HolderIsFoundWhileItHoldsTheFileAndNotAfter) {
  testing::TempDir temp;
  const std::string file = temp.File("copy.txt");
  WriteFile(file, "text");
  Holder holder(temp, file);

  auto holders = ProbeFileHolders(file);
  ASSERT_TRUE(holders);
  EXPECT_TRUE(Lists(*holders, holder.pid()));
  EXPECT_TRUE(HasDescriptor(ListOpenDescriptors(file), holder.pid(), 7));
  std::vector<FileHolder> scanned;
  EXPECT_TRUE(FindFileHolders(Utf8ToUtf16(file), scanned));
  EXPECT_TRUE(std::any_of(scanned.begin(), scanned.end(),
                          [&](const FileHolder& h) { return h.processId == holder.pid() && h.handle == 7; }));
  // An empty path lists every file, this one too.
  EXPECT_TRUE(HasDescriptor(ListOpenDescriptors(""), holder.pid(), 7));

  holder.Release();
  holders = ProbeFileHolders(file);
  ASSERT_TRUE(holders);
  EXPECT_FALSE(Lists(*holders, holder.pid()));
  EXPECT_FALSE(HasDescriptor(ListOpenDescriptors(file), holder.pid(), 7));
  EXPECT_FALSE(FindFileHolders(Utf8ToUtf16(file), scanned));
  EXPECT_TRUE(scanned.empty());
}

TEST(FileHoldersTest, PathsAreComparedWholeAndFilesByInode) {
  testing::TempDir temp;
  const std::string longer = temp.File("report.txt.bak");
  WriteFile(longer, "text");
  WriteFile(temp.File("report.txt"), "other");
  link(longer.c_str(), temp.File("hard-link").c_str());
  Holder holder(temp, longer);

  // A prefix of the held path is another file.
  EXPECT_FALSE(HasDescriptor(ListOpenDescriptors(temp.File("report.txt")), holder.pid(), 7));
  EXPECT_FALSE(Lists(*ProbeFileHolders(temp.File("report.txt")), holder.pid()));
  // The same file under another name or spelling is the same file to the probe.
  EXPECT_TRUE(Lists(*ProbeFileHolders(temp.File("hard-link")), holder.pid()));
  EXPECT_TRUE(Lists(*ProbeFileHolders(temp.path() + "/./report.txt.bak"), holder.pid()));
  EXPECT_FALSE(ProbeFileHolders(temp.File("missing")));
}

std::vector<pid_t> LsofPids(const std::string& file) {
  std::vector<pid_t> pids;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("lsof -t -w -- '" + file + "' 2>/dev/null").c_str(), "r"),
                                             pclose);
  int pid;
  while (pipe && fscanf(pipe.get(), "%d", &pid) == 1) pids.push_back(pid);
  std::sort(pids.begin(), pids.end());
  return pids;
}

// lsof reads the same /proc by its own code: both must name the same holders.
TEST(FileHoldersTest, AgreesWithLsof) {
  if (system("command -v lsof >/dev/null 2>&1") != 0) GTEST_SKIP() << "lsof is not installed";
  testing::TempDir temp;
  const std::string file = temp.File("copy.txt");
  WriteFile(file, "text");
  Holder first(temp, file);
  testing::TempDir other;
  Holder second(other, file);
  auto holders = *ProbeFileHolders(file);
  std::sort(holders.begin(), holders.end());
  EXPECT_EQ(holders, LsofPids(file));
  EXPECT_EQ(holders.size(), 2u);
  first.Release();
  holders = *ProbeFileHolders(file);
  EXPECT_EQ(holders, LsofPids(file));
  EXPECT_EQ(holders, std::vector<pid_t>{second.pid()});
}

}  // namespace
}  // namespace Norvi
