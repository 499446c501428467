/*
 * Runs the program calls against real processes in a desktop made up for the test. The fixture
 * fills a temporary folder with a type database, desktop entries and a scripted editor, and points
 * the XDG variables and PATH at it. Each test then creates a document whose extension picks the
 * association, and checks the status, the process or the file's content. Processes that would
 * sleep for long are killed by the test that started them.
 */
#include "platform/linux/desktop_programs.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "platform/linux/process.h"
#include "support/desktop_testing.h"

namespace Norvi {
namespace {

using testing::ScopedEnv;
using testing::WriteFile;

// A desktop of its own: XDG variables and PATH point into a temporary
// folder that associates *.doc1 with a scripted editor.
class DesktopProgramsTest : public ::testing::Test {
 protected:
  DesktopProgramsTest()
      : configHome_("XDG_CONFIG_HOME", xdg.File("config").c_str()),
        configDirs_("XDG_CONFIG_DIRS", xdg.File("config-dir").c_str()),
        dataHome_("XDG_DATA_HOME", xdg.File("data").c_str()),
        dataDirs_("XDG_DATA_DIRS", xdg.File("data-dir").c_str()),
        path_("PATH", (xdg.File("bin") + ":/usr/bin:/bin").c_str()) {
    WriteFile(xdg.File("data/mime/globs2"), "50:text/x-doc:*.doc1\n50:text/x-other:*.doc2\n");
    // Appends a line to its file and ends.
    WriteFile(xdg.File("bin/doc-editor"), "#!/bin/sh\necho edited >> \"$2\"\n", 0755);
    // The script's $1 is --append and its $2 the document, so the order of the arguments here
    // matters to the script.
    xdg.AddApp("doc-editor.desktop", "doc-editor --append %f", "MimeType=text/x-doc;\n");
    xdg.AddApp("broken.desktop", "missing-editor %f", "MimeType=text/x-other;\n");
  }

  // The default mode has no exec bit, since one would make the launch refuse the document.
  std::string Document(const std::string& name, mode_t mode = 0644) {
    WriteFile(xdg.File("files/" + name), "text\n", mode);
    return xdg.File("files/" + name);
  }

  // Declared before the ScopedEnv members because their initialisers ask it for paths, and members
  // are built in the order of declaration.
  testing::XdgFixture xdg;

 private:
  ScopedEnv configHome_, configDirs_, dataHome_, dataDirs_, path_;
};


TEST_F(DesktopProgramsTest, LaunchStartsTheAssociatedEditorOnTheFile) {
  const std::string file = Document("report.doc1");
  LaunchResult launched = LaunchAssociatedProgram(file);
  ASSERT_EQ(launched.status, LaunchStatus::kLaunched) << launched.message;
  ASSERT_TRUE(launched.process);
  EXPECT_GT(launched.process->pid(), 0);
  // Waiting without a timeout comes before reading, as the editor appends its line in a process of
  // its own.
  EXPECT_EQ(WaitForProcessExit(launched.process.get(), std::nullopt), WaitStatus::kExited);
  EXPECT_EQ(testing::ReadAll(file), "text\nedited\n");
  EXPECT_EQ(WaitForProcessExit(nullptr, std::chrono::milliseconds(0)), WaitStatus::kExited);
}

TEST_F(DesktopProgramsTest, LaunchOutcomes) {
  // Each row fails at a different step: no type matches .doc3, the exec bit refuses tool.doc1,
  // .doc2 leads to a program that is not there, and the last document does not exist.
  struct Case {
    std::string file;
    LaunchStatus status;
  } cases[] = {
      {Document("report.doc3"), LaunchStatus::kNoAssociation},
      {Document("tool.doc1", 0755), LaunchStatus::kRefusedExecutable},
      {Document("report.doc2"), LaunchStatus::kFailed},  // its program is missing
      {xdg.File("files/missing.doc1"), LaunchStatus::kFailed},
  };
  for (const auto& c : cases) {
    LaunchResult launched = LaunchAssociatedProgram(c.file);
    EXPECT_EQ(launched.status, c.status) << c.file;
    EXPECT_FALSE(launched.process) << c.file;
    EXPECT_FALSE(launched.message.empty()) << c.file;
  }
  // Refused before anything ran: the file is as it was.
  EXPECT_EQ(testing::ReadAll(xdg.File("files/tool.doc1")), "text\n");
}

TEST_F(DesktopProgramsTest, RunningInstanceOfTheAssociatedProgram) {
  // A copied binary is needed because the search goes by executable: a script would show up as its
  // interpreter, and the system's own sleep might be running elsewhere.
  testing::CopyProgram("/bin/sleep", xdg.File("bin/doc-viewer"));
  xdg.AddApp("doc-viewer.desktop", "doc-viewer %f", "MimeType=text/x-view;\n");
  // Replaces the fixture's type list, so from here on .view is the one extension with a type.
  WriteFile(xdg.File("data/mime/globs2"), "50:text/x-view:*.view\n");
  const std::string file = Document("picture.view");
  EXPECT_FALSE(FindRunningAssociatedProgram(file));

  auto running = SpawnProcess(xdg.File("bin/doc-viewer"), {"doc-viewer", "1000"});
  ASSERT_TRUE(running.process);
  auto found = FindRunningAssociatedProgram(file);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pid(), running.process->pid());
  // The millisecond runs out while the process still sleeps, which shows that the found handle is
  // tied to a live process; after the kill the same handle must report the end.
  EXPECT_EQ(WaitForProcessExit(found.get(), std::chrono::milliseconds(1)), WaitStatus::kTimedOut);
  kill(running.process->pid(), SIGKILL);
  EXPECT_EQ(WaitForProcessExit(found.get(), std::nullopt), WaitStatus::kExited);
  running.process->Wait(std::nullopt);
  EXPECT_FALSE(FindRunningAssociatedProgram(Document("other.doc3")));
}

TEST_F(DesktopProgramsTest, HoldersOfAFile) {
  const std::string file = Document("held.doc1");
  // The shell opens the document as descriptor 7, creates the marker file and then becomes sleep.
  // The order makes the marker proof that the document is open, and exec keeps the same pid and
  // descriptor, so exactly one holder is expected.
  auto holder = SpawnProcess("/bin/sh", {"sh", "-c", "exec 7<\"$1\"; : > \"$2\"; exec sleep 1000", "sh", file,
                                         xdg.File("held")});
  ASSERT_TRUE(holder.process);
  ASSERT_TRUE(testing::WaitForFile(xdg.File("held")));
  HoldersResult holders = ListFileHolders(file, {});
  EXPECT_TRUE(holders.ok);
  EXPECT_EQ(holders.holders, std::vector<ProcessId>{holder.process->pid()});
  kill(holder.process->pid(), SIGKILL);
  // The holder must have ended before the next listing, or its descriptor could still be found.
  holder.process->Wait(std::nullopt);
  holders = ListFileHolders(file, {});
  EXPECT_TRUE(holders.ok);
  EXPECT_TRUE(holders.holders.empty());
  EXPECT_FALSE(ListFileHolders(xdg.File("files/missing"), {}).ok);
}

}  // namespace
}  // namespace Norvi
