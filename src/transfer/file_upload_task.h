// Uploads one local file into one remote folder: checks the source and
// digests it (Prepare), offers it to the server by digest, then sends it as
// an empty file, in one request (up to 8 MiB) or in 4 MiB sections with a
// completion call (Run). A partial sectioned upload resumes at the size the
// server holds, provided the source has not changed since. A source that
// changes while its sections go fails "$SourceFileChanged" before the
// completion, so no torn file is stored. A source that cannot be read fails
// with its cause ("$PermissionDenied", "$FileNameTooLong", ...). A record
// that has run before and finds its name taken by the source's own bytes
// completes with that entry.
//
// Sections go one at a time, in order; the next is read and digested into
// a second buffer while one is in flight. A file with a quick digest has
// its first section read in Prepare, in the same pass as that digest (the
// section's digest and the start of the whole file's come from it), so Run
// sends it as soon as the checks have given the upload id.
//
// Thread safety: as TransferTask. The bodies run on pool threads (or the
// caller's, under RunHere) and block them while they wait for the file and
// the service.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "transfer/transfer_task.h"

namespace Norvi {

class LocalFile;
class RemoteFileEntry;
class TransferApiClient;

constexpr int64_t kMaxUploadSize = 536870912000;     // 500 GiB, inclusive
constexpr size_t kMaxRemoteNameUnits = 244;          // UTF-16 units, inclusive
constexpr int64_t kNoCheckUploadSize = 8192;         // up to this: no server check
constexpr int64_t kFullDigestUploadSize = 67108864;  // up to this: MD5 in Prepare
constexpr int64_t kSingleUploadSize = 8388608;       // up to this: one request
constexpr int64_t kSectionSize = 4194304;

class FileUploadTask : public TransferTask {
 public:
  FileUploadTask(TaskInfoPtr record, std::shared_ptr<HttpService> service);
  ~FileUploadTask() override;

  pplx::task<TaskInfoPtr> Prepare() override;  // CheckSource on the pool
  pplx::task<TaskInfoPtr> Run() override;      // Upload on the pool

  // The Prepare body: source checks ("$PathNotFound", "$PathIsNotFile",
  // "$FileNameTooLong", "$FileSizeTooLarge" make the record FAILED) and the
  // digest. A record past PREPARING is a resume: it keeps its digests and
  // offsets unless the source's size or last-write time changed. Digests
  // taken here replace any that an earlier run left.
  TaskInfoPtr CheckSource();
  // The Run body.
  TaskInfoPtr Upload();
  // MD5 of the first totalBytes bytes of the source, and MD5 of its first
  // and last 4 MiB, as 32 lower-case hex digits. A source that ends early
  // throws TaskError("$SourceFileChanged").
  std::u16string FileMd5();
  std::u16string QuickMd5();

 private:
  // A resumed record's source still has the size and write time (or, when
  // the write time is unknown, the digest) that its offsets belong to.
  bool SourceUnchanged();
  // An answer's upload id and uploaded size. A new upload id without a size
  // means the server starts over, so the offset goes back to 0.
  void TakeOffer(const std::optional<std::u16string>& uploadId,
                 const std::optional<uint64_t>& uploadedSize);
  struct FirstSection;
  // Reads the first section for Run while it takes the quick digest, which
  // it gives.
  std::u16string ReadFirstSection();
  // The checks, the bytes and the completion.
  void Send(std::unique_ptr<FirstSection> first);
  // The sections from the resume offset on, and the checks that every byte
  // sent is of the source's version; false when a stop ended them. `first`
  // serves when the sections start at 0.
  bool SendSections(TransferApiClient& api, LocalFile& file, std::unique_ptr<FirstSection> first);
  // Completes the record with the entry that holds its name, when that has
  // the source's size and MD5.
  bool TakeEarlierCopy();
  // Fails the run with "$SourceFileChanged", forgetting the upload id and
  // offset.
  [[noreturn]] void SourceChanged();
  // The record completed by the entry the server made.
  void Finish(const RemoteFileEntry& entry, bool report);

  std::unique_ptr<FirstSection> first_;  // from Prepare to Run
};

}  // namespace Norvi
