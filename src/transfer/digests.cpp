/*
 * Computes MD5 digests with OpenSSL's EVP interface over buffers, whole files and the two ends of
 * large files. Md5 owns one OpenSSL context; StreamDigests runs a whole digest and an optional
 * quick one over bytes that arrive in order, using its running position to pick out the ends. The
 * file functions read through Feed in pieces of at most 1 MiB, so memory does not grow with the
 * file.
 */
#include "transfer/digests.h"

#include <openssl/evp.h>
#include <pplx/pplxtasks.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "transfer/local_file.h"
#include "transfer/transfer_task.h"

namespace Norvi {
namespace {

constexpr size_t kReadSize = 1048576;

// Feeds [offset, offset + length) of the file to the digest.
template <typename Digest>
void Feed(Digest& md5, const LocalFile& file, int64_t offset, int64_t length) {
  // A small file gets a small buffer; for length 0 it is empty and nothing is read.
  std::vector<unsigned char> buffer(static_cast<size_t>(std::min<int64_t>(length, kReadSize)));
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, kReadSize));
    size_t got = file.ReadAt(buffer.data(), want, offset);
    // Checked before Update, so a short piece never enters the digest.
    if (got < want) throw TaskError(ErrorToken(TransferError::SourceFileChanged));
    md5.Update(buffer.data(), got);
    offset += static_cast<int64_t>(got);
    length -= static_cast<int64_t>(got);
  }
}

}  // namespace

// The pointer is null when OpenSSL cannot allocate; each path that fills the context checks for
// that, and freeing null does nothing.
struct Md5::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Md5::Md5() : context_(std::make_unique<Context>()) {
  if (!context_->ctx || EVP_DigestInit_ex(context_->ctx, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 is not available");
  }
}

// The new context is not initialised here: the copy brings the algorithm along with the state.
Md5::Md5(const Md5& other) : context_(std::make_unique<Context>()) { *this = other; }

Md5& Md5::operator=(const Md5& other) {
  if (this == &other) return *this;
  if (!context_->ctx || EVP_MD_CTX_copy_ex(context_->ctx, other.context_->ctx) != 1) {
    throw std::runtime_error("MD5 cannot be copied");
  }
  return *this;
}

Md5::~Md5() = default;

void Md5::Update(const void* data, size_t size) {
  if (EVP_DigestUpdate(context_->ctx, data, size) != 1) throw std::runtime_error("MD5 failed");
}

std::string Md5::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->ctx, digest, &length) != 1) {
    throw std::runtime_error("MD5 failed");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xd4 becomes "d4". MD5's 16 bytes give 32 digits.
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

std::string Md5Hex(const void* data, size_t size) {
  Md5 md5;
  md5.Update(data, size);
  return md5.HexDigest();
}

StreamDigests::StreamDigests(int64_t size, bool quick) : size_(size) {
  if (quick) {
    // Below 8 MiB the two ends would overlap; at exactly 8 MiB they just meet.
    if (size < 2 * kQuickDigestPart) throw std::invalid_argument("file too small for a quick digest");
    quick_.emplace();
  }
}

StreamDigests::StreamDigests(int64_t size, bool quick, const Md5& head, int64_t fed)
    : StreamDigests(size, quick) {
  // Beyond the first part, `head` would hold middle bytes that do not belong in the quick digest.
  // Without one, `fed` may go up to `size`.
  if (fed < 0 || fed > size || (quick && fed > kQuickDigestPart)) {
    throw std::invalid_argument("the bytes fed reach past the first part");
  }
  // Both digests begin with the same bytes.
  whole_ = head;
  if (quick_) quick_.emplace(head);
  fed_ = fed;
}

void StreamDigests::Update(const void* data, size_t size) {
  // The parts of [fed_, fed_ + size) that lie in either end, in order.
  const auto* bytes = static_cast<const unsigned char*>(data);
  const int64_t end = fed_ + static_cast<int64_t>(size);
  std::vector<std::pair<const unsigned char*, size_t>> ends;
  if (quick_) {
    for (auto [from, to] : {std::pair{int64_t{0}, kQuickDigestPart},
                            std::pair{size_ - kQuickDigestPart, size_}}) {
      // Example: in a 9 MiB file with 3 MiB fed, the next 3 MiB cover [3, 6). The ends are [0, 4)
      // and [5, 9), so [3, 4) and [5, 6) go to the quick digest.
      const int64_t a = std::max(from, fed_);
      const int64_t b = std::min(to, end);
      if (a < b) ends.emplace_back(bytes + (a - fed_), static_cast<size_t>(b - a));
    }
  }
  if (ends.empty()) {
    whole_.Update(data, size);
  } else {
    // The two digests run side by side: fed one after the other, the file's
    // first and last sections would take twice as long as the others, and
    // the last one's time adds to the end of an upload.
    pplx::task<void> quick = pplx::create_task([this, ends] {
      for (const auto& [at, length] : ends) quick_->Update(at, length);
    });
    try {
      whole_.Update(data, size);
    } catch (...) {
      try {
        quick.get();  // it reads the caller's bytes
      } catch (...) {
      }
      // The whole digest's error is the one reported; one from the pool task is dropped.
      throw;
    }
    // Waits, and rethrows what the task threw.
    quick.get();
  }
  fed_ += static_cast<int64_t>(size);
}

std::string FinishQuickMd5(Md5& head, const LocalFile& file, int64_t size) {
  // `head` must hold exactly the first part. For 9 MiB, reading starts at 5 MiB.
  Feed(head, file, size - kQuickDigestPart, kQuickDigestPart);
  return head.HexDigest();
}

void FeedFromFile(StreamDigests& digests, const std::u16string& path, int64_t size) {
  LocalFile file = LocalFile::OpenRead(path);
  Feed(digests, file, 0, size);
}

std::string FileMd5Hex(const std::u16string& path, int64_t size) {
  LocalFile file = LocalFile::OpenRead(path);
  Md5 md5;
  Feed(md5, file, 0, size);
  return md5.HexDigest();
}

std::string QuickMd5Hex(const std::u16string& path, int64_t size) {
  // Checked before opening, so a bad size is reported even for a missing file.
  if (size < 2 * kQuickDigestPart) throw std::invalid_argument("file too small for a quick digest");
  LocalFile file = LocalFile::OpenRead(path);
  Md5 md5;
  Feed(md5, file, 0, kQuickDigestPart);
  return FinishQuickMd5(md5, file, size);
}

}  // namespace Norvi
