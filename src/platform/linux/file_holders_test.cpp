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
#include "base/text.h"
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

  auto holders = ReadFileHoldersFromProc(file);
  ASSERT_TRUE(holders);
  EXPECT_TRUE(Lists(holders->pids, holder.pid()));
  EXPECT_TRUE(HasDescriptor(ListOpenDescriptors(file), holder.pid(), 7));
  std::vector<FileHolder> scanned;
  EXPECT_TRUE(FindFileHolders(Utf8ToUtf16(file), scanned));
  EXPECT_TRUE(std::any_of(scanned.begin(), scanned.end(),
                          [&](const FileHolder& h) { return h.processId == holder.pid() && h.handle == 7; }));
  // An empty path lists every file, this one too.
  EXPECT_TRUE(HasDescriptor(ListOpenDescriptors(""), holder.pid(), 7));

  holder.Release();
  holders = ReadFileHoldersFromProc(file);
  ASSERT_TRUE(holders);
  EXPECT_FALSE(Lists(holders->pids, holder.pid()));
  EXPECT_FALSE(HasDescriptor(ListOpenDescriptors(file), holder.pid(), 7));
  EXPECT_FALSE(FindFileHolders(Utf8ToUtf16(file), scanned));
  EXPECT_TRUE(scanned.empty());
}

TEST(FileHoldersTest, TheProbeComparesFilesByInode) {
  testing::TempDir temp;
  const std::string longer = temp.File("report.txt.bak");
  WriteFile(longer, "text");
  WriteFile(temp.File("report.txt"), "other");
  link(longer.c_str(), temp.File("hard-link").c_str());
  Holder holder(temp, longer);

  EXPECT_FALSE(Lists(ReadFileHoldersFromProc(temp.File("report.txt"))->pids, holder.pid()));
  // The same file under another name or spelling is the same file to the probe.
  EXPECT_TRUE(Lists(ReadFileHoldersFromProc(temp.File("hard-link"))->pids, holder.pid()));
  EXPECT_TRUE(Lists(ReadFileHoldersFromProc(temp.path() + "/./report.txt.bak")->pids, holder.pid()));
  EXPECT_FALSE(ReadFileHoldersFromProc(temp.File("missing")));
}

// An editor that keeps the copy open and saves by writing a new file and
// renaming it over the copy holds a file the path no longer names: it
// still holds the copy for whoever knew what the path was before.
TEST(FileHoldersTest, AFileRenamedOverStillCountsForItsEarlierIdentity) {
  testing::TempDir temp;
  const std::string file = temp.File("copy.txt");
  WriteFile(file, "text");
  Holder holder(temp, file);
  const FileIdentity before = ReadFileHoldersFromProc(file)->identity;
  WriteFile(temp.File("copy.txt.new"), "saved");
  ASSERT_EQ(rename(temp.File("copy.txt.new").c_str(), file.c_str()), 0);

  const auto now = ReadFileHoldersFromProc(file);
  ASSERT_TRUE(now);
  EXPECT_FALSE(now->identity == before);
  EXPECT_FALSE(Lists(now->pids, holder.pid()));
  EXPECT_TRUE(Lists(ReadFileHoldersFromProc(file, {before})->pids, holder.pid()));
}

// The scanner finds the given path inside each descriptor's path: the file
// itself, a longer name, every file of a folder, a file deleted while open.
TEST(FileHoldersTest, TheScannerFindsThePathInsideEachDescriptorsPath) {
  testing::TempDir temp;
  const std::string file = temp.File("report.txt.bak");
  WriteFile(file, "text");
  Holder holder(temp, file);
  struct Case {
    const char* what;
    std::string path;
    bool found;
  };
  const Case cases[] = {
      {"the file", file, true},
      {"a part of its name", temp.File("report.txt"), true},
      {"its folder", temp.path(), true},
      {"another name", temp.File("other.txt"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(HasDescriptor(ListOpenDescriptors(c.path), holder.pid(), 7), c.found);
    std::vector<FileHolder> scanned;
    FindFileHolders(Utf8ToUtf16(c.path), scanned);
    EXPECT_EQ(std::any_of(scanned.begin(), scanned.end(),
                          [&](const FileHolder& h) { return h.processId == holder.pid() && h.handle == 7; }),
              c.found);
  }
  ASSERT_EQ(unlink(file.c_str()), 0);
  const auto deleted = ListOpenDescriptors(file);
  EXPECT_TRUE(HasDescriptor(deleted, holder.pid(), 7));
  for (const auto& open : deleted) EXPECT_EQ(open.path.find(" (deleted)"), std::string::npos);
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
  auto holders = ReadFileHoldersFromProc(file)->pids;
  std::sort(holders.begin(), holders.end());
  EXPECT_EQ(holders, LsofPids(file));
  EXPECT_EQ(holders.size(), 2u);
  first.Release();
  holders = ReadFileHoldersFromProc(file)->pids;
  EXPECT_EQ(holders, LsofPids(file));
  EXPECT_EQ(holders, std::vector<pid_t>{second.pid()});
}

}  // namespace
}  // namespace Norvi
