/*
 * Checks MimeDatabase against two small data folders written by the fixture, then against the
 * database installed on the machine. The fixture's files are in place before a test body runs, and
 * TypeOf builds a new database on each call, so a test can add or replace data files first. The
 * system tests skip themselves when what they need is not installed.
 */
#include "platform/linux/mime_type.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "support/desktop_testing.h"

namespace Norvi {
namespace {

using testing::WriteFile;

// Builds one rule line of a magic file. The value's length precedes it as two bytes, high byte
// first, so the value may hold a newline: MagicLine(0, 0, "BBB") gives ">0=", the bytes 00 03,
// "BBB" and a newline. The mask gets no length of its own, so it must be as long as the value.
std::string MagicLine(int indent, int offset, const std::string& value, const std::string& mask = "",
                      int range = 0) {
  std::string line = (indent ? std::to_string(indent) : "") + ">" + std::to_string(offset) + "=";
  line += static_cast<char>(value.size() >> 8);
  line += static_cast<char>(value.size() & 0xff);
  line += value;
  if (!mask.empty()) line += "&" + mask;
  if (range) line += "+" + std::to_string(range);
  return line + "\n";
}

class MimeTypeTest : public ::testing::Test {
 protected:
  // The weights and patterns are set so that one step decides: a.tar.gz matches *.gz at 60 and the
  // longer *.tar.gz at 40, so weight wins, while both matches of a.tar.bz weigh 50 and the longer
  // pattern wins.
  void SetUp() override {
    // The weaker folder (data-dir) and the stronger one (data).
    WriteFile(xdg.File("data-dir/mime/globs2"),
              "# comment\n"
              "50:text/x-weak:*.weak\n"
              "50:text/x-old:*.note\n"
              "50:application/x-ambiguous-a:*.amb\n"
              "50:application/x-ambiguous-b:*.amb\n"
              "50:text/x-case:*.CaSe:cs\n"
              "50:text/x-any-case:*.icase\n"
              "60:text/x-short:*.gz\n"
              "40:application/x-long:*.tar.gz\n"
              "50:text/x-ext:*.bz\n"
              "50:application/x-longer:*.tar.bz\n"
              "80:text/x-heavy:*.heavy.txt\n"
              "50:text/plain:*.txt\n"
              "50:text/x-literal:Makefile\n");
    // Without the __NOGLOBS__ line the weaker folder's *.note would still count, and a.note would
    // have two types of equal weight and pattern length.
    WriteFile(xdg.File("data/mime/globs2"),
              "50:text/x-old:__NOGLOBS__\n"
              "50:text/x-new:*.note\n");
    // The length is given because the header holds a NUL, at which a plain literal would end.
    std::string magic("MIME-Magic\0\n", 12);
    magic += "[80:application/x-ambiguous-b]\n" + MagicLine(0, 0, "BBB");
    // The mask keeps the high four bits of the byte at offset 2: 0x9f becomes 0x90 and matches,
    // 0xaf becomes 0xa0 and does not.
    magic += "[70:application/x-masked]\n" + MagicLine(0, 2, "\x90\x00", "\xf0\x00");
    // NEEDLE is found at offset 10 in the "ranged" case, but at 18 in "outside" it lies beyond the
    // range of 16.
    magic += "[60:application/x-ranged]\n" + MagicLine(0, 0, "NEEDLE", "", 16);
    // The second rule is a child of the first, so TOP alone is not enough: TOPKID matches and
    // TOPDOG falls back to text.
    magic += "[50:application/x-nested]\n" + MagicLine(0, 0, "TOP") + MagicLine(1, 3, "KID");
    magic += "[50:application/x-alias-old]\n" + MagicLine(0, 0, "ALIAS");
    WriteFile(xdg.File("data-dir/mime/magic"), magic);
    WriteFile(xdg.File("data-dir/mime/subclasses"), "text/x-weak text/x-base\ntext/x-base application/x-root\n");
    WriteFile(xdg.File("data-dir/mime/aliases"), "application/x-alias-old application/x-alias-new\n");
  }

  std::string TypeOf(const std::string& name, const std::string& contents) {
    WriteFile(xdg.File("files/" + name), contents);
    return MimeDatabase(xdg.dirs).TypeOfFile(xdg.File("files/" + name));
  }

  testing::XdgFixture xdg;
};

TEST_F(MimeTypeTest, FileNamesAndContentsGiveTheirTypes) {
  struct Case {
    const char* name;
    std::string contents;
    const char* type;
  } cases[] = {
      {"a.weak", "x", "text/x-weak"},
      {"A.WEAK", "x", "text/x-weak"},                        // globs ignore case by default
      {"a.icase", "x", "text/x-any-case"},
      {"a.CaSe", "x", "text/x-case"},                        // "cs": only this spelling
      {"a.case", "plain words", "text/plain"},
      {"a.note", "x", "text/x-new"},                         // __NOGLOBS__ of the stronger folder
      {"a.tar.gz", "x", "text/x-short"},                     // weight first
      {"a.tar.bz", "x", "application/x-longer"},             // then the longest pattern
      {"a.heavy.txt", "x", "text/x-heavy"},
      {"Makefile", "x", "text/x-literal"},
      {"a.amb", "BBB and more", "application/x-ambiguous-b"},  // magic picks among the globs
      {"b.amb", "no magic", "application/x-ambiguous-a"},    // else the first glob
      {"masked", std::string("xx\x9f\x12", 4), "application/x-masked"},
      {"unmasked", std::string("xx\xaf\x12", 4), "application/octet-stream"},
      {"ranged", "0123456789NEEDLE", "application/x-ranged"},
      {"outside", "0123456789ABCDEFGHNEEDLE", "text/plain"},
      {"nested", "TOPKID", "application/x-nested"},
      {"nested-no-kid", "TOPDOG", "text/plain"},
      {"alias", "ALIAS", "application/x-alias-new"},
      {"text", "héllo wörld\n", "text/plain"},
      {"binary", std::string("a\0b", 3), "application/octet-stream"},
      {"bad-utf8", "\xff\xfe text", "application/octet-stream"},
      {"empty.weak", "", "text/plain"},
      {"empty", "", "text/plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(TypeOf(c.name, c.contents), c.type) << c.name;
}

TEST_F(MimeTypeTest, FoldersAndMissingFiles) {
  MimeDatabase mime(xdg.dirs);
  EXPECT_EQ(mime.TypeOfFile(xdg.File("")), "inode/directory");
  // The name would match *.txt, but a file that cannot be examined gets no type from its name.
  EXPECT_EQ(mime.TypeOfFile(xdg.File("missing.txt")), "");
}

TEST_F(MimeTypeTest, ParentsFollowSubclassesAliasesAndTextPlain) {
  MimeDatabase mime(xdg.dirs);
  // text/plain is in no subclasses line; a text type has it as an implied parent. It precedes
  // application/x-root because that is a grandparent, reached one level later.
  EXPECT_EQ(mime.TypeAndAncestors("text/x-weak"),
            (std::vector<std::string>{"text/x-weak", "text/x-base", "text/plain", "application/x-root"}));
  EXPECT_TRUE(mime.IsA("application/x-alias-old", "application/x-alias-new"));
  EXPECT_FALSE(mime.IsA("text/plain", "text/x-weak"));
}

TEST_F(MimeTypeTest, MalformedMagicFileAddsNothing) {
  // The rule breaks off before any offset or value. It sits in the stronger folder, and the weaker
  // folder's rules must still load.
  WriteFile(xdg.File("data/mime/magic"), std::string("MIME-Magic\0\n[50:x/broken]\n>zz", 30));
  EXPECT_EQ(TypeOf("ranged", "NEEDLE"), "application/x-ranged");
}

// The database of this machine, as a user's desktop reads it.
TEST(MimeTypeSystemTest, SystemDatabaseKnowsCommonFiles) {
  if (access("/usr/share/mime/globs2", R_OK) != 0) GTEST_SKIP() << "no shared-mime-info";
  XdgDirs dirs;
  dirs.dataHome = "/nonexistent";
  dirs.dataDirs = {"/usr/share"};
  MimeDatabase mime(dirs);
  testing::TempDir temp;
  WriteFile(temp.File("notes.txt"), "hello\n");
  WriteFile(temp.File("picture"), std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0'));
  EXPECT_EQ(mime.TypeOfFile(temp.File("notes.txt")), "text/plain");
  EXPECT_EQ(mime.TypeOfFile(temp.File("picture")), "image/png");
  // A position-independent executable has the ELF type of a shared library, so either answer is
  // right.
  EXPECT_TRUE(mime.IsA(mime.TypeOfFile("/bin/true"), "application/x-executable") ||
              mime.IsA(mime.TypeOfFile("/bin/true"), "application/x-sharedlib"));
}

// The type gio prints for a file, or "" when it cannot be run or prints none. The 14 is the length
// of "content-type: ", so a line ending in "content-type: text/plain" gives "text/plain".
std::string GioType(const std::string& file) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(
      popen(("gio info -a standard::content-type '" + file + "' 2>/dev/null").c_str(), "r"), pclose);
  char line[512];
  std::string type;
  while (pipe && fgets(line, sizeof line, pipe.get())) {
    std::string text(line);
    size_t colon = text.find("content-type: ");
    if (colon != std::string::npos) type = text.substr(colon + 14, text.find_first_of("\r\n", colon) - colon - 14);
  }
  return type;
}

// GIO reads the same database by its own code (xdgmime): the two agree.
TEST(MimeTypeSystemTest, AgreesWithGio) {
  if (access("/usr/share/mime/globs2", R_OK) != 0 || system("command -v gio >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no shared-mime-info or no gio";
  }
  testing::TempDir temp;
  const std::pair<const char*, std::string> files[] = {
      {"a.txt", "hello\n"},
      {"a.doc", "x"},
      {"report.PDF", "%PDF-1.4\n"},
      {"noname-pdf", "%PDF-1.4\n"},
      {"picture", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0')},
      {"script", "#!/bin/sh\necho\n"},
      {"x.svg", "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"notes.md", "# title\n"},
      {"archive.tar.gz", std::string("\x1f\x8b\x08\x00", 4) + std::string(16, '\0')},
      {"data.json", "{}"},
      {"page.html", "<html></html>"},
      {"Makefile", "all:\n"},
      {"binary", std::string("\x01\x02\x00\x03", 4)},
      {"empty", ""},
      {"empty.doc", ""},
      {"program", testing::ReadAll("/bin/true")},
      {"library.so", testing::ReadAll("/proc/self/exe").substr(0, 8192)},
  };
  XdgDirs dirs;
  dirs.dataHome = "/nonexistent";
  dirs.dataDirs = {"/usr/share"};
  MimeDatabase mime(dirs);
  // gio inherits these variables through popen. They must name the same folders as `dirs` and stay
  // set through the loop, or the two sides would read different databases.
  testing::ScopedEnv dataHome("XDG_DATA_HOME", "/nonexistent");
  testing::ScopedEnv dataDirs("XDG_DATA_DIRS", "/usr/share");
  for (const auto& [name, contents] : files) {
    WriteFile(temp.File(name), contents);
    EXPECT_EQ(mime.TypeOfFile(temp.File(name)), GioType(temp.File(name))) << name;
  }
}

}  // namespace
}  // namespace Norvi
