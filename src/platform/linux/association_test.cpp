/*
 * Runs FindAssociation against a desktop made of temporary files: a small MIME database, one
 * editor that opens documents and shell scripts, and a search path with only that editor's folder.
 * Each test writes a file, with the name, contents and mode that matter, and checks the status
 * that comes back. The last test calls ReasonFileWouldRun by itself.
 */
#include "platform/linux/association.h"

#include <gtest/gtest.h>

#include "platform/linux/executable_check.h"
#include "platform/linux/mime_type.h"
#include "support/desktop_testing.h"

namespace Norvi {
namespace {

using Status = Association::Status;
using testing::WriteFile;

class AssociationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(xdg.File("data/mime/globs2"),
              "50:text/x-doc:*.doc1\n50:application/x-shellscript:*.sh\n50:application/x-desktop:*.desktop\n"
              "50:text/x-python:*.py\n50:application/x-thing:*.thing\n");
    // Makes Python files a subclass of an executable type, so run.py below is refused through its
    // parent type, not its own.
    WriteFile(xdg.File("data/mime/subclasses"), "text/x-python application/x-executable\n");
    WriteFile(xdg.File("bin/editor"), "#!/bin/sh\n", 0755);
    xdg.AddApp("editor.desktop", "editor --open %f", "MimeType=text/x-doc;text/plain;application/x-shellscript;\n");
    searchPath = xdg.File("bin");
  }
  // Writes the file first, so a test for a missing file has to call FindAssociation itself.
  Association Find(const std::string& name, const std::string& contents, mode_t mode = 0644) {
    WriteFile(xdg.File("files/" + name), contents, mode);
    return FindAssociation(xdg.File("files/" + name), xdg.dirs, searchPath);
  }

  testing::XdgFixture xdg;
  std::string searchPath;
};

TEST_F(AssociationTest, DocumentsOpenInTheirProgramWithTheFileAsArgument) {
  auto found = Find("report.doc1", "words");
  ASSERT_EQ(found.status, Status::kFound) << found.message;
  EXPECT_EQ(found.mimeType, "text/x-doc");
  // The program is the resolved path, while the first argument stays "editor" as the Exec line has
  // it.
  EXPECT_EQ(found.program, boost::filesystem::canonical(xdg.File("bin/editor")).string());
  EXPECT_EQ(found.arguments, (std::vector<std::string>{"editor", "--open", xdg.File("files/report.doc1")}));
}

TEST_F(AssociationTest, NoAssociationUnusableEntriesAndMissingFiles) {
  EXPECT_EQ(Find("a.thing", "x").status, Status::kNoAssociation);
  // The length is given because a plain literal would end at its leading zero byte.
  EXPECT_EQ(Find("data.bin", std::string("\0\1", 2)).status, Status::kNoAssociation);
  EXPECT_EQ(FindAssociation(xdg.File("missing.doc1"), xdg.dirs, searchPath).status, Status::kUnreadable);
  // This folder is never made, so the entry is still found but its program is not.
  searchPath = xdg.File("nowhere");
  auto unusable = Find("report.doc1", "words");
  EXPECT_EQ(unusable.status, Status::kUnusable);
  EXPECT_NE(unusable.message.find("not found"), std::string::npos);
}

TEST_F(AssociationTest, DownloadedCodeIsRefused) {
  // Gives these types a program too, so that a refusal cannot be mistaken for a missing
  // association.
  xdg.AddApp("runner.desktop", "editor %f", "MimeType=text/x-python;application/x-desktop;\n");
  // Mode 0654 sets the exec bit for the group alone, which is enough to refuse. The ELF literal is
  // in two parts because E is a hex digit and would otherwise be read into the \x7f escape.
  struct Case {
    const char* name;
    std::string contents;
    mode_t mode;
  } cases[] = {
      {"tool.doc1", "words", 0755},                                  // exec bit
      {"group.doc1", "words", 0654},
      {"elf.doc1", std::string("\x7f" "ELF\2\1\1", 7), 0644},        // ELF image
      {"script.doc1", "#!/bin/sh\nrm -rf ~\n", 0644},                // #! script
      {"launcher.desktop", "[Desktop Entry]\nExec=x\n", 0644},       // desktop entry
      {"LAUNCHER.DESKTOP", "[Desktop Entry]\nExec=x\n", 0644},
      {"run.sh", "rm -rf ~\n", 0644},                                 // a type that is run
      {"run.py", "import os\n", 0644},                                // subclass of x-executable
  };
  for (const auto& c : cases) {
    auto found = Find(c.name, c.contents, c.mode);
    EXPECT_EQ(found.status, Status::kRefusedExecutable) << c.name;
    EXPECT_FALSE(found.message.empty()) << c.name;
  }
}

TEST_F(AssociationTest, EntryThatWouldRunTheFileItselfIsRefused) {
  // The default listed here must win over editor.desktop, which also claims text/x-doc.
  WriteFile(xdg.File("data/applications/mimeapps.list"), "[Default Applications]\ntext/x-doc=self.desktop\n");
  xdg.AddApp("self.desktop", "%f");
  // The program would be the document: it is not executable, so nothing runs;
  // made executable it is refused before the association is looked at.
  EXPECT_EQ(Find("report.doc1", "words").status, Status::kUnusable);
  EXPECT_EQ(Find("report2.doc1", "words", 0755).status, Status::kRefusedExecutable);
}

TEST(ExecutableCheckTest, PlainDocumentsPass) {
  testing::TempDir temp;
  XdgDirs dirs;
  dirs.dataHome = temp.File("none");
  MimeDatabase mime(dirs);
  WriteFile(temp.File("a.txt"), "#not a script\n");
  EXPECT_EQ(ReasonFileWouldRun(temp.File("a.txt"), "text/plain", mime), "");
  // The same harmless text is refused once its type is one that is run: the type alone decides.
  EXPECT_NE(ReasonFileWouldRun(temp.File("a.txt"), "application/x-sharedlib", mime), "");
}

}  // namespace
}  // namespace Norvi
