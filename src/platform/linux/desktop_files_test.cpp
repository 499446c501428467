/*
 * Tests the replacing copy on real files and the save dialog against a shell script that stands in
 * for zenity. The dialog fixture points PATH, HOME and the display variables at values of its own,
 * and the script writes the arguments it received to a file, which the tests compare with what
 * they expect. The environment belongs to the whole process, so the fixture saves it before each
 * test and puts it back afterwards.
 */
#include "platform/linux/desktop_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <fstream>

#include "support/storage_testing.h"

namespace Norvi {
namespace {

namespace fs = boost::filesystem;
using testing::ReadAll;
using testing::TempDir;

void Write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Gives 0 when the file cannot be read by stat, so a missing file fails the mode comparisons
// instead of passing them.
mode_t ModeOf(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(CopyFileReplacingTest, ReplacesWholeAndKeepsTheTargetsMode) {
  TempDir dir;
  // 200000 bytes are more than three of the copy's 65536-byte buffers (196608), so the loop has to
  // go round again for the last 3392.
  Write(dir.File("from"), std::string(200000, 'x'));
  Write(dir.File("to"), "old");
  ::chmod(dir.File("to").c_str(), 0640);
  const CopyResult copied = CopyFileReplacing(dir.File("from"), dir.File("to"));
  ASSERT_TRUE(copied.ok) << copied.message;
  EXPECT_EQ(ReadAll(dir.File("to")), std::string(200000, 'x'));
  EXPECT_EQ(ModeOf(dir.File("to")), 0640u);

  ASSERT_TRUE(CopyFileReplacing(dir.File("from"), dir.File("new")).ok);
  EXPECT_EQ(ReadAll(dir.File("new")).size(), 200000u);
  // Just the owner's bits are compared, because the rest of a new file's mode depends on the umask
  // the tests run under.
  EXPECT_EQ(ModeOf(dir.File("new")) & 0600, 0600u);
  // The three entries are from, to and new; a fourth would be a temporary file left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

TEST(CopyFileReplacingTest, FailureLeavesTheTargetAsItWas) {
  TempDir dir;
  Write(dir.File("to"), "old");
  // The source is opened before anything is created, so this failure comes before a temporary file
  // exists.
  const CopyResult missing = CopyFileReplacing(dir.File("absent"), dir.File("to"));
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.message.find("No such file"), std::string::npos);
  EXPECT_EQ(ReadAll(dir.File("to")), "old");
  Write(dir.File("from"), "new");
  EXPECT_FALSE(CopyFileReplacing(dir.File("from"), dir.File("no/such/folder/to")).ok);
  fs::create_directory(dir.File("folder"));
  // Here the copy gets as far as the rename, which cannot put a file over a folder; the count
  // below then shows that the temporary file was removed.
  EXPECT_FALSE(CopyFileReplacing(dir.File("from"), dir.File("folder")).ok);  // a folder is not replaced
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

// A zenity of our own on PATH that records its arguments and answers as
// the test says.
class SaveDialogTest : public ::testing::Test {
 public:
  void SetUp() override {
    // An unset variable is saved as nullopt, not as an empty string, so that TearDown can unset it
    // again instead of leaving it set but empty.
    for (const char* name : {"PATH", "DISPLAY", "WAYLAND_DISPLAY", "HOME", "XDG_CONFIG_HOME", "XDG_DOCUMENTS_DIR"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    // PATH will hold this folder alone, so an installed zenity cannot be found and a test without
    // the script really has none. The script still runs, as it names /bin/sh in full and needs
    // nothing but printf and exit from it.
    fs::create_directory(dir.File("bin"));
    ::setenv("PATH", dir.File("bin").c_str(), 1);
    ::setenv("DISPLAY", ":99", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    fs::create_directory(dir.File("home"));
    ::setenv("HOME", dir.File("home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DOCUMENTS_DIR");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // The fake prints `answer` and exits with `code`.
  void FakeZenity(const std::string& answer, int code) {
    // The script writes one argument per line and truncates the record at each run, so Args()
    // shows the latest call. The answer goes between single quotes in the script and so must not
    // contain one.
    const std::string script = dir.File("bin/zenity");
    Write(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + dir.File("args") +
                      "'\nprintf '%s\\n' '" + answer + "'\nexit " + std::to_string(code) + "\n");
    ::chmod(script.c_str(), 0755);
  }
  std::string Args() { return ReadAll(dir.File("args")); }

  TempDir dir;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(SaveDialogTest, AsksWithAnArgumentVectorAndGivesTheChoice) {
  FakeZenity(dir.File("chosen.md"), 0);
  // If a shell ever saw this name, the substitution would create "pwned" in the working folder;
  // the last check looks for that file.
  const std::string odd = "a $(touch pwned) `x`; b.txt";
  const SaveDialogResult answer = AskSavePathWithZenity(SaveDialogRequest{odd, "txt"});
  ASSERT_EQ(answer.status, SaveDialogStatus::kChosen) << answer.message;
  EXPECT_EQ(answer.path, dir.File("chosen.md"));
  EXPECT_EQ(Args(),
            "--file-selection\n--save\n--confirm-overwrite\n--filename=" + dir.File("home") + "/" + odd +
                "\n--file-filter=Text Files(*.txt) | *.txt\n--file-filter=All Files(*.*) | *\n");
  EXPECT_FALSE(fs::exists("pwned"));
}

// The dialog starts in the user's documents folder when one is set and
// there, else in the home folder; never in the host's working folder.
TEST_F(SaveDialogTest, StartsInTheDocumentsFolderOrTheHomeFolder) {
  struct Case {
    const char* what;
    const char* userDirs;  // the line of ~/.config/user-dirs.dirs, if any
    const char* env;       // $XDG_DOCUMENTS_DIR, if set
    const char* folder;    // under dir
  };
  const Case cases[] = {
      {"nothing set", nullptr, nullptr, "home"},
      {"user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"", nullptr, "home/Docs"},
      {"user-dirs.dirs names a missing folder", "XDG_DOCUMENTS_DIR=\"$HOME/Gone\"", nullptr, "home"},
      {"the environment", nullptr, "env-docs", "env-docs"},
  };
  fs::create_directories(dir.File("home/Docs"));
  fs::create_directories(dir.File("home/.config"));
  fs::create_directories(dir.File("env-docs"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one home folder, so the file of the case before must go; removing a file
    // that is not there is no error.
    fs::remove(dir.File("home/.config/user-dirs.dirs"));
    if (c.userDirs) Write(dir.File("home/.config/user-dirs.dirs"), std::string("# xdg-user-dirs\n") + c.userDirs + "\n");
    if (c.env) {
      ::setenv("XDG_DOCUMENTS_DIR", dir.File(c.env).c_str(), 1);
    } else {
      ::unsetenv("XDG_DOCUMENTS_DIR");
    }
    FakeZenity(dir.File("x.txt"), 0);
    // The answer is ignored, since the starting folder shows in the recorded --filename argument.
    AskSavePathWithZenity(SaveDialogRequest{"a.txt", "txt"});
    EXPECT_NE(Args().find("--filename=" + dir.File(c.folder) + "/a.txt\n"), std::string::npos) << Args();
  }
}

TEST_F(SaveDialogTest, NameWithoutExtensionGetsTheDefaultUnlessThatNameExists) {
  // The fake names a path without creating it, so report.txt does not exist at the first call and
  // the extension is added. Once it exists, the second call has to give back plain "report", the
  // name that the dialog had confirmed.
  FakeZenity(dir.File("report"), 0);
  EXPECT_EQ(AskSavePathWithZenity(SaveDialogRequest{"report", "txt"}).path, dir.File("report.txt"));
  Write(dir.File("report.txt"), "someone's");  // not the name the user confirmed
  EXPECT_EQ(AskSavePathWithZenity(SaveDialogRequest{"report", "txt"}).path, dir.File("report"));
}

// Whatever the reason for having no path, the result must carry an empty path and a message.
TEST_F(SaveDialogTest, NoPathBranches) {
  struct Case {
    const char* what;
    std::function<void(SaveDialogTest&)> setUp;
    SaveDialogStatus status;
  };
  const Case cases[] = {
      {"cancelled", [](SaveDialogTest& t) { t.FakeZenity("", 1); }, SaveDialogStatus::kCancelled},
      {"zenity failed", [](SaveDialogTest& t) { t.FakeZenity("", 5); }, SaveDialogStatus::kFailed},
      {"relative answer", [](SaveDialogTest& t) { t.FakeZenity("relative.txt", 0); }, SaveDialogStatus::kFailed},
      {"no zenity", [](SaveDialogTest&) {}, SaveDialogStatus::kUnavailable},
      {"no display",
       [](SaveDialogTest& t) {
         // The script would answer with a usable path, so kUnavailable shows that the missing
         // display decides the outcome, not the program.
         t.FakeZenity("/tmp/x.txt", 0);
         ::unsetenv("DISPLAY");
       },
       SaveDialogStatus::kUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes what the previous case left: its script and, for a case that unset it, the display.
    // Each setUp then adds just what its case needs.
    fs::remove(dir.File("bin/zenity"));
    ::setenv("DISPLAY", ":99", 1);
    c.setUp(*this);
    const SaveDialogResult answer = AskSavePathWithZenity(SaveDialogRequest{"a.txt", "txt"});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE(answer.path.empty());
    EXPECT_FALSE(answer.message.empty());
  }
}

}  // namespace
}  // namespace Norvi
