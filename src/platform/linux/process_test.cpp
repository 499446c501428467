#include "platform/linux/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <fstream>
#include <sstream>

#include "support/desktop_testing.h"

namespace Norvi {
namespace {

using testing::WriteFile;


TEST(ProcessTest, ArgumentsReachTheProgramAsTheyStandWithoutAShell) {
  testing::TempDir temp;
  const std::string tricky = "a b;$(touch " + temp.File("pwned") + ")`id`'\"*";
  auto spawned = SpawnProcess("/bin/sh", {"sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", tricky, temp.File("out")});
  ASSERT_TRUE(spawned.process) << spawned.error;
  EXPECT_EQ(spawned.process->Wait(std::nullopt), WaitStatus::kExited);
  EXPECT_EQ(spawned.process->exitCode(), 0);
  EXPECT_EQ(testing::ReadAll(temp.File("out")), tricky);
  EXPECT_NE(access(temp.File("pwned").c_str(), F_OK), 0);
}

TEST(ProcessTest, ExitCodesTimeOutsAndMissingPrograms) {
  auto failing = SpawnProcess("/bin/sh", {"sh", "-c", "exit 7"});
  ASSERT_TRUE(failing.process);
  EXPECT_EQ(failing.process->Wait(std::nullopt), WaitStatus::kExited);
  EXPECT_EQ(failing.process->exitCode(), 7);
  EXPECT_EQ(failing.process->Wait(std::chrono::milliseconds(0)), WaitStatus::kExited);  // reaped: still ended

  auto sleeper = SpawnProcess("/bin/sleep", {"sleep", "1000"});
  ASSERT_TRUE(sleeper.process);
  EXPECT_EQ(sleeper.process->Wait(std::chrono::milliseconds(1)), WaitStatus::kTimedOut);
  kill(sleeper.process->pid(), SIGKILL);
  EXPECT_EQ(sleeper.process->Wait(std::nullopt), WaitStatus::kExited);
  EXPECT_FALSE(sleeper.process->exitCode());  // killed, not exited

  auto missing = SpawnProcess("/nonexistent/program", {"program"});
  EXPECT_FALSE(missing.process);
  EXPECT_FALSE(missing.error.empty());
}

// A descriptor of ours without close-on-exec (a log file, a copy being
// written) must not be held by the editor.
TEST(ProcessTest, ChildrenGetNoDescriptorsBeyondTheStandardStreams) {
  testing::TempDir temp;
  testing::WriteFile(temp.File("ours"), "x");
  int fd = open(temp.File("ours").c_str(), O_RDONLY);  // inheritable
  ASSERT_GE(fd, 3);
  auto spawned = SpawnProcess("/bin/sh", {"sh", "-c", "ls /proc/self/fd > \"$1\"", "sh", temp.File("fds")});
  close(fd);
  ASSERT_TRUE(spawned.process);
  spawned.process->Wait(std::nullopt);
  std::stringstream listed(testing::ReadAll(temp.File("fds")));
  std::vector<int> fds;
  for (int n; listed >> n;) fds.push_back(n);
  // 0-2, and the one that ls opens to list the folder.
  EXPECT_EQ(std::count_if(fds.begin(), fds.end(), [](int n) { return n > 2; }), 1) << testing::ReadAll(temp.File("fds"));
  EXPECT_EQ(std::count(fds.begin(), fds.end(), 1), 1);  // its stdout: the redirection
}

// Node ignores SIGPIPE; a launched editor must get the default back, or a
// shell could not even reset it (signals ignored at entry stay ignored).
TEST(ProcessTest, ChildrenStartWithDefaultSignals) {
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  auto spawned = SpawnProcess("/bin/sh", {"sh", "-c", "kill -PIPE $$; exit 0"});
  sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(spawned.process);
  EXPECT_EQ(spawned.process->Wait(std::nullopt), WaitStatus::kExited);
  EXPECT_FALSE(spawned.process->exitCode()) << "SIGPIPE stayed ignored";
}

TEST(ProcessTest, OpenedProcessesAreWaitedForWithoutBeingReaped) {
  auto sleeper = SpawnProcess("/bin/sleep", {"sleep", "1000"});
  ASSERT_TRUE(sleeper.process);
  auto opened = PidfdProcess::Open(sleeper.process->pid());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Wait(std::chrono::milliseconds(1)), WaitStatus::kTimedOut);
  kill(sleeper.process->pid(), SIGKILL);
  EXPECT_EQ(opened->Wait(std::nullopt), WaitStatus::kExited);
  // The child is still ours to reap.
  EXPECT_EQ(sleeper.process->Wait(std::nullopt), WaitStatus::kExited);
  EXPECT_FALSE(PidfdProcess::Open(sleeper.process->pid()));
  EXPECT_FALSE(PidfdProcess::Open(0));
}

TEST(ProcessTest, ProgramsResolveThroughThePathToTheirRealFile) {
  testing::TempDir temp;
  WriteFile(temp.File("a/tool"), "not executable", 0644);
  boost::filesystem::create_directories(temp.File("b/tool"));  // a folder
  WriteFile(temp.File("real/tool-1.2"), "#!/bin/sh\n", 0755);
  boost::filesystem::create_directories(temp.File("c"));
  symlink(temp.File("real/tool-1.2").c_str(), temp.File("c/tool").c_str());
  WriteFile(temp.File("d/tool"), "#!/bin/sh\n", 0755);
  const std::string path = temp.File("a") + ":" + temp.File("b") + ":" + temp.File("c") + ":" + temp.File("d");
  char* real = realpath(temp.File("real/tool-1.2").c_str(), nullptr);
  EXPECT_EQ(ResolveProgram("tool", path), real);
  EXPECT_EQ(ResolveProgram(temp.File("c/tool"), ""), real);
  free(real);
  EXPECT_EQ(ResolveProgram("tool", temp.File("a")), "");
  EXPECT_EQ(ResolveProgram(temp.File("a/tool"), path), "");
  EXPECT_EQ(ResolveProgram("", path), "");
}

TEST(ProcessTest, RunningProgramIsFoundByItsExecutable) {
  testing::TempDir temp;
  testing::CopyProgram("/bin/sleep", temp.File("my-editor"));
  const std::string program = ResolveProgram(temp.File("my-editor"), "");
  EXPECT_EQ(FindProcessRunning(program), 0);
  auto running = SpawnProcess(program, {"my-editor", "1000"});
  ASSERT_TRUE(running.process);
  EXPECT_EQ(FindProcessRunning(program), running.process->pid());
  kill(running.process->pid(), SIGKILL);
  running.process->Wait(std::nullopt);
  EXPECT_EQ(FindProcessRunning(program), 0);
}

// Another desktop session's instance (another display or session bus)
// is not the one our files go to.
TEST(ProcessTest, AnInstanceOfAnotherDesktopSessionIsNotOurs) {
  testing::TempDir temp;
  testing::CopyProgram("/bin/sleep", temp.File("my-editor"));
  const std::string program = ResolveProgram(temp.File("my-editor"), "");
  testing::ScopedEnv display("DISPLAY", ":41");
  for (const char* other : {"DISPLAY=:42", "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/another-bus"}) {
    SCOPED_TRACE(other);
    auto elsewhere = SpawnProcess("/usr/bin/env", {"env", other, program, "1000"});
    ASSERT_TRUE(elsewhere.process);
    // env has replaced itself with the program (a generous bound for a busy machine).
    for (int i = 0; i < 60000 && !RunsProgram(elsewhere.process->pid(), program); ++i) usleep(1000);
    ASSERT_TRUE(RunsProgram(elsewhere.process->pid(), program));
    EXPECT_EQ(FindProcessRunning(program), 0);
    kill(elsewhere.process->pid(), SIGKILL);
    elsewhere.process->Wait(std::nullopt);
  }
}

// A script's processes are its interpreter's; they count when they run it.
TEST(ProcessTest, RunningScriptIsFoundByTheInterpretersArgument) {
  testing::TempDir temp;
  WriteFile(temp.File("my-script"), "#!/bin/sh\nsleep 1000\n", 0755);
  const std::string program = ResolveProgram(temp.File("my-script"), "");
  // Names the script, but not as the script its interpreter runs.
  auto other = SpawnProcess("/bin/sh", {"sh", "-c", "sleep 1000; :", "sh", program});
  ASSERT_TRUE(other.process);
  EXPECT_EQ(FindProcessRunning(program), 0);
  EXPECT_FALSE(RunsProgram(other.process->pid(), program));
  auto running = SpawnProcess(program, {"my-script"});
  ASSERT_TRUE(running.process);
  EXPECT_EQ(FindProcessRunning(program), running.process->pid());
  EXPECT_TRUE(RunsProgram(running.process->pid(), program));
  // Each runs in a session and group of its own: the script's sleep goes too.
  for (auto* process : {running.process.get(), other.process.get()}) {
    kill(-process->pid(), SIGKILL);
    process->Wait(std::nullopt);
  }
}

}  // namespace
}  // namespace Norvi
