/*
 * Runs LocalFile and the path helpers on real files, inside a temporary directory with a unique
 * name that each file-system test makes and removes at its end. The first test carries its files
 * from step to step, so the order of its lines matters. The second puts links where a file is to
 * be written, and the last checks the error texts from made-up codes without touching the disk.
 */
#include "transfer/local_file.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/text.h"

namespace Norvi {
namespace {

TEST(LocalFileTest, CreateWriteReadReplace) {
  const auto dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path();
  boost::filesystem::create_directory(dir);
  const std::u16string a = Utf8ToUtf16((dir / "a").string());
  const std::u16string b = Utf8ToUtf16((dir / "b").string());

  LocalFile file = LocalFile::OpenWrite(a, true);
  file.WriteAt("hello world", 11, 0);
  file.Close();

  // Opened without truncation, so the 11 bytes must still be there.
  LocalFile keep = LocalFile::OpenWrite(a, false);
  EXPECT_EQ(keep.Size(), 11);
  // Offset 6 is the "w" of "hello world"; one byte changes and the length stays 11.
  keep.WriteAt("W", 1, 6);
  keep.Close();
  char buffer[32];
  LocalFile reader = LocalFile::OpenRead(a);
  EXPECT_EQ(reader.ReadAt(buffer, sizeof buffer, 0), 11u);  // short only at the end
  EXPECT_EQ(std::string(buffer, 11), "hello World");
  // Offset 20 lies past the 11 bytes, which is an end of file and not an error.
  EXPECT_EQ(reader.ReadAt(buffer, 4, 20), 0u);
  const auto stamp = RegularFileStamp(a);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->size, 11);
  EXPECT_GT(stamp->writeTimeNs, 0);
  EXPECT_FALSE(RegularFileStamp(Utf8ToUtf16(dir.string())));  // not a file
  EXPECT_FALSE(RegularFileStamp(Utf8ToUtf16((dir / "none").string())));

  // Puts an empty file at b, so the size of 11 after the replace can only come from a.
  EXPECT_EQ(LocalFile::OpenWrite(b, true).Size(), 0);
  ReplaceFile(a, b);
  EXPECT_FALSE(PathExists(a));
  EXPECT_EQ(LocalFile::OpenRead(b).Size(), 11);
  EXPECT_TRUE(IsDirectory(Utf8ToUtf16(dir.string())));
  EXPECT_THROW(LocalFile::OpenRead(Utf8ToUtf16((dir / "none").string())), std::system_error);

  // Moves that leave a taken name alone.
  const std::u16string c = Utf8ToUtf16((dir / "c").string());
  // The rename took a away, so it is made again, empty. Its size of 0 tells it apart from b's 11
  // bytes in the checks that follow.
  LocalFile::OpenWrite(a, true).Close();
  EXPECT_FALSE(MoveNoReplace(a, b));
  EXPECT_EQ(LocalFile::OpenRead(b).Size(), 11);
  EXPECT_TRUE(MoveNoReplace(a, c));
  EXPECT_FALSE(PathExists(a));
  // Size 0 shows that c is the file that was a.
  EXPECT_EQ(RegularFileSize(c), std::optional<int64_t>(0));
  EXPECT_FALSE(RegularFileSize(Utf8ToUtf16(dir.string())));
  boost::filesystem::create_symlink(Utf16ToUtf8(b), dir / "link");
  EXPECT_FALSE(RegularFileSize(Utf8ToUtf16((dir / "link").string())));  // a link, not its file
  RemoveFile(c);
  RemoveFile(c);  // nothing there: no failure
  EXPECT_FALSE(PathExists(c));
  MakeDirectory(c);
  MakeDirectory(c);  // there already
  EXPECT_TRUE(IsDirectory(c));
  // Only one level is made, so the missing parent "none" gives ENOENT.
  EXPECT_THROW(MakeDirectory(Utf8ToUtf16((dir / "none" / "deeper").string())), std::system_error);
  // A component of 300 bytes is over the 255 that common Linux file systems allow.
  EXPECT_THROW(CheckPathName(Utf8ToUtf16((dir / std::string(300, 'n')).string())), std::system_error);
  CheckPathName(Utf8ToUtf16((dir / "free").string()));
  boost::filesystem::remove_all(dir);
}

// A link in place of a file to write is removed, whatever it points at
// (a file, a device, nothing), and the write lands in a new file.
TEST(LocalFileTest, OpenWriteNeverFollowsALink) {
  namespace fs = boost::filesystem;
  const auto dir = fs::temp_directory_path() / fs::unique_path();
  fs::create_directory(dir);
  const std::u16string path = Utf8ToUtf16((dir / "part").string());
  // The targets are a file with content, a device whose writes fail with ENOSPC, and a name with
  // nothing behind it. A followed link would show as a changed file, a throwing write or a newly
  // made file.
  for (const std::string& target : {(dir / "other").string(), std::string("/dev/full"), (dir / "none").string()}) {
    SCOPED_TRACE(target);
    if (target == (dir / "other").string()) {
      LocalFile other = LocalFile::OpenWrite(Utf8ToUtf16(target), true);
      other.WriteAt("keep", 4, 0);
      other.Close();
    }
    fs::create_symlink(target, Utf16ToUtf8(path));
    // Truncation is off, so size 0 proves a new file: following the link to "other" would give 4.
    LocalFile file = LocalFile::OpenWrite(path, false);
    EXPECT_EQ(file.Size(), 0);
    file.WriteAt("new", 3, 0);
    file.Close();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Utf16ToUtf8(path))));
    EXPECT_EQ(RegularFileSize(path), std::optional<int64_t>(3));
    // Frees the name for the next round, where create_symlink throws if it is taken.
    RemoveFile(path);
  }
  // Still the 4 bytes of "keep": neither emptied nor overwritten through the link.
  EXPECT_EQ(RegularFileSize(Utf8ToUtf16((dir / "other").string())), std::optional<int64_t>(4));
  // O_CREAT did not make the missing target through the link.
  EXPECT_FALSE(PathExists(Utf8ToUtf16((dir / "none").string())));
  fs::remove_all(dir);
}

// The read and write columns differ only for ENOENT and ENOTDIR.
TEST(LocalFileTest, ErrorTokensOfWritesAndReads) {
  struct Case {
    int error;
    std::u16string write;
    std::u16string read;
  } cases[] = {
      {ENOSPC, u"$DiskFull", u"$DiskFull"},
      {EDQUOT, u"$DiskFull", u"$DiskFull"},
      {EACCES, u"$PermissionDenied", u"$PermissionDenied"},
      {EPERM, u"$PermissionDenied", u"$PermissionDenied"},
      {EROFS, u"$PermissionDenied", u"$PermissionDenied"},
      {ENAMETOOLONG, u"$FileNameTooLong", u"$FileNameTooLong"},
      {ENOENT, u"$DirectoryNotFound", u"$PathNotFound"},  // a read's source is what is missing
      {ENOTDIR, u"$DirectoryNotFound", u"$PathNotFound"},
      {EEXIST, u"$PathExists", u"$PathExists"},
      {EIO, u"$OpenFileFailed", u"$OpenFileFailed"},
      {ELOOP, u"$OpenFileFailed", u"$OpenFileFailed"},
  };
  for (const Case& c : cases) {
    const std::error_code code(c.error, std::generic_category());
    // The errno value is printed on failure, to tell which row broke.
    EXPECT_EQ(LocalErrorToken(code), c.write) << c.error;
    EXPECT_EQ(LocalReadErrorToken(code), c.read) << c.error;
  }
}

}  // namespace
}  // namespace Norvi
