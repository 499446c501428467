// MD5 digests of the transfer engine, as 32 lower-case hex digits: whole
// files, the quick digest of a large file's two ends, and sections.
//
// Thread safety: an Md5 object is used by one thread; the functions are
// stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Norvi {

constexpr int64_t kQuickDigestPart = 4194304;  // bytes at each end

class Md5 {
 public:
  Md5();
  ~Md5();
  // A digest that goes on from where `other` stands, apart from it: one
  // pass over shared leading bytes serves several digests.
  Md5(const Md5& other);
  Md5& operator=(const Md5& other);

  void Update(const void* data, size_t size);
  // The digest of everything given so far; the object is spent after it.
  std::string HexDigest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

std::string Md5Hex(const void* data, size_t size);

// The digests of a file of `size` bytes whose bytes are fed in order from
// the first: its MD5 and, when `quick`, its quick digest (for files of at
// least 8 MiB). What an upload sent can so be held against what it
// announced, without reading the file again.
class StreamDigests {
 public:
  StreamDigests(int64_t size, bool quick);
  // The same, for a file whose first `fed` bytes, none of its last part,
  // were already fed to `head`: the digests go on from it.
  StreamDigests(int64_t size, bool quick, const Md5& head, int64_t fed);

  // The next `size` bytes of the file. Bytes of either end of the file go
  // to the quick digest on a pool thread beside this one; it returns when
  // both digests have taken them.
  void Update(const void* data, size_t size);
  int64_t Fed() const { return fed_; }
  // Each may be taken once; QuickHex is empty unless asked for.
  std::string Md5Hex() { return whole_.HexDigest(); }
  std::string QuickHex() { return quick_ ? quick_->HexDigest() : std::string(); }

 private:
  const int64_t size_;
  int64_t fed_ = 0;
  Md5 whole_;
  std::optional<Md5> quick_;
};

class LocalFile;

// The quick digest of a file of `size` bytes whose first part `head` has
// taken already: the last part goes after it. Spends `head`.
std::string FinishQuickMd5(Md5& head, const LocalFile& file, int64_t size);

// Feeds the first `size` bytes of the file at `path` to fresh `digests`.
void FeedFromFile(StreamDigests& digests, const std::u16string& path, int64_t size);

// MD5 of the first `size` bytes of the file at `path`.
std::string FileMd5Hex(const std::u16string& path, int64_t size);
// MD5 of bytes [0, 4 MiB) followed by [size - 4 MiB, size); for files
// larger than 8 MiB, so that the two never overlap.
std::string QuickMd5Hex(const std::u16string& path, int64_t size);

// The file functions throw TaskError("$SourceFileChanged") when the file holds fewer than
// the bytes asked for, and std::system_error when it cannot be read.

}  // namespace Norvi
