/*
 * Checks that Exec lines become argument vectors and that entry files are parsed into their
 * fields. The Exec cases go through UnescapeStringValue and then ExpandExec, the order in which a
 * value read from a file is decoded, so a backslash in a case passes C++ escaping, string
 * unescaping and Exec quoting in turn. The reading test writes real files into a temporary folder
 * and looks at the fields that come back.
 */
#include "platform/linux/desktop_entry.h"

#include <gtest/gtest.h>

#include "support/desktop_testing.h"

namespace Norvi {
namespace {

using Args = std::vector<std::string>;

// In the case with \"quoted\", unescaping leaves \" alone because it is no string escape, and the
// quoting step then turns it into a plain quote. If unescaping dropped unknown backslashes, the
// quoted argument would end too early.
TEST(DesktopEntryTest, ExecExpandsFieldCodesAndQuotingForOneFile) {
  // The name holds a space, $, ; and backquotes, which an Exec line may not carry unquoted.
  // Getting it back unchanged as one argument shows that it is put in after the line has been
  // split and checked.
  const std::string file = "/tmp/my copy/$x;`y`.txt";
  struct Case {
    const char* exec;  // as written in the file, before string escapes
    std::optional<Args> expected;
  } cases[] = {
      {"editor %f", Args{"editor", file}},
      {"editor %F", Args{"editor", file}},
      {"editor %u", Args{"editor", file}},
      {"editor %U --new", Args{"editor", file, "--new"}},
      {"editor --file=%f", Args{"editor", "--file=" + file}},
      {"editor", Args{"editor", file}},                          // no file code: appended
      {"editor --flag", Args{"editor", "--flag", file}},
      {"editor %i %f", Args{"editor", "--icon", "accessories-text-editor", file}},
      {"editor --title=%c %f", Args{"editor", "--title=My Editor", file}},
      {"editor --entry %k %f", Args{"editor", "--entry", "/apps/my.desktop", file}},
      {"editor 100%% %f", Args{"editor", "100%", file}},
      {"editor %d %D %n %N %v %m %f", Args{"editor", file}},    // deprecated codes vanish
      {"\"/opt/My Editor/bin/ed\" %f", Args{"/opt/My Editor/bin/ed", file}},
      {"editor \"a \\\"quoted\\\" \\`word\\` \\$HOME\" %f", Args{"editor", "a \"quoted\" `word` $HOME", file}},
      {"editor \"\\\\\\\\server\" %f", Args{"editor", "\\server", file}},  // four backslashes give one
      {"editor \"%f\"", Args{"editor", "%f", file}},            // no codes inside quotes
      {"editor\\s%f", Args{"editor", file}},                    // \s is a space
      {"  editor   %f  ", Args{"editor", file}},
      {"editor %f %u", std::nullopt},                           // two file codes
      {"editor %F %f", std::nullopt},
      {"editor --x=%F", std::nullopt},                          // %F must stand alone
      {"editor %z", std::nullopt},                              // unknown code
      {"editor %", std::nullopt},
      {"editor \"unclosed %f", std::nullopt},
      {"editor \"a\"b", std::nullopt},
      {"editor \"$HOME\"", std::nullopt},                       // $ must be escaped in quotes
      {"editor \"\\q\"", std::nullopt},
      {"editor $HOME %f", std::nullopt},                        // reserved characters need quotes
      {"editor a;b %f", std::nullopt},
      {"editor 'a' %f", std::nullopt},
      {"sh -c \"rm %f\"", Args{"sh", "-c", "rm %f", file}},     // the file never enters shell text
      {"", std::nullopt},
      {"%d", std::nullopt},                                     // no program
  };
  for (const auto& c : cases) {
    DesktopEntry entry;
    entry.name = "My Editor";
    entry.icon = "accessories-text-editor";
    entry.path = "/apps/my.desktop";
    entry.exec = UnescapeStringValue(c.exec);
    EXPECT_EQ(ExpandExec(entry, file), c.expected) << c.exec;
  }
}

// With an empty icon %i has to vanish whole: a lone "--icon" would take the file as its value.
TEST(DesktopEntryTest, IconCodeWithoutIconGivesNothing) {
  DesktopEntry entry;
  entry.exec = "editor %i %f";
  EXPECT_EQ(ExpandExec(entry, "/f"), (Args{"editor", "/f"}));
}

// The later group repeats Exec and adds Hidden, so a reader that ran on past its group would give
// "other" and a hidden entry. The header's \r, the translated Name and the closing semicolon of
// MimeType must leave no trace either.
TEST(DesktopEntryTest, ReadsTheDesktopEntryGroupOnly) {
  testing::TempDir temp;
  testing::WriteFile(temp.File("a.desktop"),
                     "# comment\n"
                     "[Desktop Entry]\r\n"
                     "Type=Application\n"
                     "Name=Editor\n"
                     "Name[de]=Bearbeiter\n"
                     "Exec=ed\\s--x %f\n"
                     "MimeType=text/plain;text/x-c;\n"
                     "Terminal=true\n"
                     "[Desktop Action new]\n"
                     "Exec=other\n"
                     "Hidden=true\n");
  auto entry = ReadDesktopEntry(temp.File("a.desktop"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "Editor");
  EXPECT_EQ(entry->exec, "ed --x %f");
  EXPECT_EQ(entry->mimeTypes, (Args{"text/plain", "text/x-c"}));
  EXPECT_TRUE(entry->terminal);
  EXPECT_FALSE(entry->hidden);

  testing::WriteFile(temp.File("b.desktop"), "[Other]\nExec=x\n");
  EXPECT_FALSE(ReadDesktopEntry(temp.File("b.desktop")));
  EXPECT_FALSE(ReadDesktopEntry(temp.File("missing.desktop")));
}

}  // namespace
}  // namespace Norvi
