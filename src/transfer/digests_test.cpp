/*
 * Checks the digests against a separately computed MD5 of the same bytes, first in memory, then
 * for a temporary file read whole, by its ends and as a stream. The sizes are chosen so that
 * pieces do not line up with the digest's own boundaries.
 */
#include "transfer/digests.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "support/standin_fixture.h"
#include "transfer/transfer_task.h"

namespace Norvi {
namespace {

TEST(DigestsTest, PiecesGiveTheOneShotDigest) {
  const std::string bytes = test::Pattern(3000000, 5);
  Md5 md5;
  md5.Update(bytes.data(), 1);
  md5.Update(bytes.data() + 1, bytes.size() - 1);
  EXPECT_EQ(md5.HexDigest(), test::OpenSslMd5(bytes));
  EXPECT_EQ(Md5Hex("", 0), "d41d8cd98f00b204e9800998ecf8427e");

  // A copy goes on from where its original stood, and apart from it.
  Md5 head;
  head.Update(bytes.data(), 1000);
  Md5 copy(head);
  // From here the two differ: the copy covers 1000 + 5 bytes, the original all of them. Shared
  // state would spoil both.
  copy.Update(bytes.data() + 1000, 5);
  head.Update(bytes.data() + 1000, bytes.size() - 1000);
  EXPECT_EQ(copy.HexDigest(), test::OpenSslMd5(bytes.substr(0, 1005)));
  EXPECT_EQ(head.HexDigest(), test::OpenSslMd5(bytes));
}

TEST(DigestsTest, FilesAndTheirEnds) {
  const auto dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path();
  boost::filesystem::create_directory(dir);
  // With 9,437,187 bytes the last part starts at 5,242,883, off any 1 MiB boundary, and leaves a
  // middle that only the whole digest sees.
  const std::string bytes = test::Pattern(9 * 1048576 + 3, 2);
  const std::string path = (dir / "f").string();
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // it is read.
  std::ofstream(path, std::ios::binary).write(bytes.data(), bytes.size());
  const std::u16string wide = Utf8ToUtf16(path);

  EXPECT_EQ(FileMd5Hex(wide, bytes.size()), test::OpenSslMd5(bytes));
  EXPECT_EQ(FileMd5Hex(wide, 0), test::OpenSslMd5(""));
  EXPECT_EQ(QuickMd5Hex(wide, bytes.size()),
            test::OpenSslMd5(bytes.substr(0, kQuickDigestPart) +
                             bytes.substr(bytes.size() - kQuickDigestPart)));
  // Fed in pieces of any size, in order, the stream gives both digests.
  for (size_t piece : {size_t{1} << 20, size_t{4194304}, size_t{3000007}}) {
    SCOPED_TRACE(piece);
    // With pieces of 3,000,007 the second one covers [3000007, 6000014): it holds the end of the
    // first part and the start of the last, so one Update feeds both.
    StreamDigests stream(static_cast<int64_t>(bytes.size()), true);
    for (size_t at = 0; at < bytes.size(); at += piece) {
      stream.Update(bytes.data() + at, std::min(piece, bytes.size() - at));
    }
    EXPECT_EQ(stream.Fed(), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(stream.Md5Hex(), FileMd5Hex(wide, bytes.size()));
    EXPECT_EQ(stream.QuickHex(), QuickMd5Hex(wide, bytes.size()));
  }
  // Bytes fed to a digest first are taken up by both digests of the stream.
  for (size_t fed : {size_t{0}, size_t{3}, size_t{kQuickDigestPart}}) {
    SCOPED_TRACE(fed);
    Md5 head;
    head.Update(bytes.data(), fed);
    StreamDigests stream(static_cast<int64_t>(bytes.size()), true, head, static_cast<int64_t>(fed));
    EXPECT_EQ(stream.Fed(), static_cast<int64_t>(fed));
    stream.Update(bytes.data() + fed, bytes.size() - fed);
    EXPECT_EQ(stream.Md5Hex(), test::OpenSslMd5(bytes));
    EXPECT_EQ(stream.QuickHex(), QuickMd5Hex(wide, bytes.size()));
  }
  EXPECT_THROW(StreamDigests(static_cast<int64_t>(bytes.size()), true, Md5(), kQuickDigestPart + 1),
               std::invalid_argument);
  StreamDigests fromFile(static_cast<int64_t>(bytes.size()), false);
  FeedFromFile(fromFile, wide, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(fromFile.Md5Hex(), test::OpenSslMd5(bytes));
  EXPECT_EQ(fromFile.QuickHex(), "");
  // A file that ended before its recorded size changed under the reader.
  for (auto digest : {FileMd5Hex, QuickMd5Hex}) {
    try {
      // One byte too many: the whole digest runs short in its last read, the quick one in its last
      // part, which also starts a byte later.
      digest(wide, bytes.size() + 1);
      ADD_FAILURE() << "no failure";
    } catch (const TaskError& e) {
      EXPECT_EQ(e.Token(), u"$SourceFileChanged");
    }
  }
  // A file that cannot be opened is a system error, not a changed source.
  EXPECT_THROW(FileMd5Hex(Utf8ToUtf16((dir / "missing").string()), 1), std::system_error);
  boost::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace Norvi
