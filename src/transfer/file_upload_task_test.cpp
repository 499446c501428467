#include "transfer/file_upload_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <cstdio>

#include <gtest/gtest.h>

#include "support/open_files_listener.h"
#include "support/standin_fixture.h"

namespace Norvi {
namespace {

using State = TransferTaskState;
constexpr int64_t MiB = 1048576;

class FileUploadTaskTest : public test::StandinTest {
 protected:
  TaskInfoPtr Record(const std::string& path, const std::u16string& name = u"f.bin",
                     int32_t option = FileExistsOption::ABORT) {
    return TransferTaskInfo::ForUpload(Utf8ToUtf16(path), u"private", 1, name, 0, false, option);
  }
  TaskInfoPtr Upload(const TaskInfoPtr& record) {
    return RunTask(std::make_shared<FileUploadTask>(record, service_));
  }
  // The param objects of the logged section requests.
  std::vector<web::json::value> Sections() {
    std::vector<web::json::value> params;
    for (auto& entry : Log("/upload/section")) {
      for (auto& part : entry.at("parts").as_array()) {
        if (part.at("name").as_string() == "param") {
          params.push_back(web::json::value::parse(part.at("text").as_string()));
        }
      }
    }
    return params;
  }
  std::vector<int64_t> SectionStarts() {
    std::vector<int64_t> starts;
    for (auto& param : Sections()) starts.push_back(param.at("startPosition").as_number().to_int64());
    return starts;
  }
  // No bytes went out since the log was cleared: a small file, which has
  // no check, has its single request refused.
  void ExpectNothingSentAgain() {
    for (const char* path : {"/upload/single", "/upload/section", "/upload/complete"}) {
      for (const auto& entry : Log(path)) {
        EXPECT_EQ(entry.at("statusCode").as_string(), "errorSameFile") << path;
        EXPECT_EQ(std::string(path), "/upload/single");
      }
    }
  }
  // Uploads the record, stops it while a request is held under `hold`, then
  // lets that request go on and waits for the run to end.
  void StopWhileHeld(const TaskInfoPtr& record, const std::string& hold) {
    auto task = std::make_shared<FileUploadTask>(record, service_);
    auto run = task->Start();
    WaitHeld(1);
    task->Stop();
    Control("POST", "/__standin/release", R"({"name":")" + hold + R"("})");
    run.get();
  }
  // A restart of a stopped or restored record: as the scheduler does it.
  TaskInfoPtr Restart(const TaskInfoPtr& record) {
    record->SetState(State::TRANSFERRING);
    return Upload(record);
  }
};

std::vector<std::string> Repeat(const std::string& path, int times) {
  return std::vector<std::string>(times, path);
}

std::vector<std::string> Concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST_F(FileUploadTaskTest, SizeRoutes) {
  struct Case {
    int64_t size;
    std::vector<std::string> requests;
  };
  const std::vector<Case> cases = {
      {0, {"/upload/newemptyfile"}},
      {8192, {"/upload/single"}},
      {8193, {"/upload/check", "/upload/single"}},
      {4 * MiB + 1, {"/upload/check", "/upload/single"}},
      {8 * MiB, {"/upload/check", "/upload/single"}},
      {8 * MiB + 1, Concat({{"/upload/check"}, Repeat("/upload/section", 3), {"/upload/complete"}})},
      {64 * MiB, Concat({{"/upload/check"}, Repeat("/upload/section", 16), {"/upload/complete"}})},
      {64 * MiB + 1,
       Concat({{"/quick/check"}, Repeat("/upload/section", 17), {"/upload/complete"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Control("POST", "/__standin/log/clear");
    const std::string bytes = test::Pattern(static_cast<size_t>(c.size), c.size & 0xff);
    const std::string name = "f" + std::to_string(c.size);
    auto record = Upload(Record(Write(name, bytes), Utf8ToUtf16(name)));
    ASSERT_EQ(record->state, State::COMPLETED) << Utf16ToUtf8(record->Error());
    EXPECT_EQ(Paths(), c.requests);
    EXPECT_EQ(record->totalBytes, c.size);
    EXPECT_EQ(record->transferredBytes, c.size);
    EXPECT_EQ(record->files, 1);
    EXPECT_EQ(record->completedFiles, 1);
    EXPECT_TRUE(record->CompletedAt());
    EXPECT_FALSE(record->Dto().empty());
    EXPECT_EQ(Utf16ToUtf8(record->Md5()), test::OpenSslMd5(bytes));
    if (c.size > 64 * MiB) {
      EXPECT_EQ(Utf16ToUtf8(record->Qmd5()),
                test::OpenSslMd5(bytes.substr(0, 4 * MiB) + bytes.substr(bytes.size() - 4 * MiB)));
    } else {
      EXPECT_EQ(record->Qmd5(), u"");
    }
    EXPECT_TRUE(Content(record->remoteId) == bytes);
  }
}

TEST_F(FileUploadTaskTest, SectionsCarryOffsetsSizesAndDigests) {
  const std::string bytes = test::Pattern(8 * MiB + 1);
  auto record = Upload(Record(Write("s.bin", bytes)));
  ASSERT_EQ(record->state, State::COMPLETED);
  auto sections = Sections();
  ASSERT_EQ(sections.size(), 3u);
  const int64_t starts[] = {0, 4 * MiB, 8 * MiB};
  const int64_t sizes[] = {4 * MiB, 4 * MiB, 1};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sections[i].at("startPosition").as_number().to_int64(), starts[i]);
    EXPECT_EQ(sections[i].at("blockSize").as_number().to_int64(), sizes[i]);
    EXPECT_EQ(sections[i].at("blockMd5").as_string(),
              test::OpenSslMd5(bytes.substr(starts[i], sizes[i])));
  }
  // One report per section, each after its bytes were counted.
  auto reported = listener_->Bytes();
  EXPECT_NE(std::find(reported.begin(), reported.end(), 4 * MiB), reported.end());
  EXPECT_NE(std::find(reported.begin(), reported.end(), 8 * MiB), reported.end());
}

TEST_F(FileUploadTaskTest, SourceChecks) {
  const std::u16string smiles = [] {
    std::u16string text;
    for (int i = 0; i < 122; ++i) text += u"\U0001F600";  // two units each
    return text;
  }();
  mkdir(Local("dir").c_str(), 0755);
  const std::string sparse = Local("huge");
  ASSERT_EQ(truncate(Write("huge", "").c_str(), kMaxUploadSize + 1), 0);
  struct Case {
    const char* name;
    std::string path;
    std::u16string remoteName;
    std::u16string error;
    int64_t totalBytes;
  };
  const std::vector<Case> cases = {
      {"missing", Local("nothing"), u"n", u"$PathNotFound", 0},
      {"directory", Local("dir"), u"d", u"$PathIsNotFile", 0},
      {"245 units", Write("long", "x"), smiles + u"a", u"$FileNameTooLong", 0},
      {"too large", sparse, u"huge", u"$FileSizeTooLarge", kMaxUploadSize + 1},
      {"name beyond the system's", Local(std::string(300, 'p')), u"p", u"$FileNameTooLong", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = Upload(Record(c.path, c.remoteName));
    EXPECT_EQ(record->state, State::FAILED);
    EXPECT_EQ(record->Error(), c.error);
    EXPECT_EQ(record->totalBytes, c.totalBytes);
    EXPECT_EQ(listener_->States(), (std::vector<int32_t>{State::PREPARING, State::FAILED}));
  }
  EXPECT_TRUE(Paths().empty());

  // 244 units pass, and so does exactly 500 GiB (its quick digest reads only the two ends).
  ASSERT_EQ(truncate(sparse.c_str(), kMaxUploadSize), 0);
  for (auto [path, name] : {std::pair{Write("ok", "x"), smiles}, std::pair{sparse, std::u16string(u"h")}}) {
    auto task = std::make_shared<FileUploadTask>(Record(path, name), service_);
    auto record = task->CheckSource();
    EXPECT_EQ(record->state, State::PREPARING);
    EXPECT_EQ(record->Error(), u"");
    EXPECT_EQ(record->files, 1);
  }
}

TEST_F(FileUploadTaskTest, KnownContentIsNotSentAgain) {
  const std::string bytes = test::Pattern(100000, 3);
  ASSERT_EQ(Upload(Record(Write("a.bin", bytes), u"a.bin"))->state, State::COMPLETED);
  Control("POST", "/__standin/log/clear");
  auto record = Upload(Record(Write("b.bin", bytes), u"b.bin"));
  EXPECT_EQ(record->state, State::COMPLETED);
  EXPECT_EQ(Paths(), std::vector<std::string>{"/upload/check"});
  EXPECT_EQ(record->transferredBytes, 100000);
  EXPECT_GT(record->remoteId, 0);
  EXPECT_FALSE(record->Dto().empty());
  EXPECT_TRUE(record->CompletedAt());
}

TEST_F(FileUploadTaskTest, FailuresMapToErrors) {
  struct Case {
    const char* name;
    std::string fault;
    std::u16string error;
    int64_t failedFiles;
  };
  const std::vector<Case> cases = {
      // Every time: the client sends a request again on a new connection
      // when a reused one was closed under it.
      {"dropped connection", R"({"path":"/upload/single","times":0,"dropRequestAfterBytes":100})",
       u"$HttpError", 0},
      {"missing key",
       R"({"path":"/upload/single","envelope":{"statusCode":"OK","data":{"fileId":5}}})", u"", 1},
      {"refusal", R"({"path":"/upload/single","envelope":{"statusCode":"errorQuota"}})",
       u"errorQuota", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Control("POST", "/__standin/faults/clear");
    Fault(c.fault);
    auto record = Upload(Record(Write("e.bin", test::Pattern(1000)), u"e.bin"));
    EXPECT_EQ(record->state, State::FAILED);
    EXPECT_EQ(record->Error(), c.error);
    EXPECT_EQ(record->failedFiles, c.failedFiles);
    EXPECT_FALSE(record->CompletedAt());
  }
  Control("POST", "/__standin/faults/clear");
  ASSERT_EQ(Upload(Record(Write("same.bin", "one"), u"same.bin"))->state, State::COMPLETED);
  auto second = Upload(Record(Write("same2.bin", "two"), u"same.bin"));
  EXPECT_EQ(second->state, State::FAILED);
  EXPECT_EQ(second->Error(), u"errorSameFile");
  EXPECT_EQ(second->failedFiles, 1);
}

TEST_F(FileUploadTaskTest, FlagsFollowTheFileExistsOption) {
  struct Case {
    int32_t option;
    bool autoRename;
    bool ignoreSame;
  };
  for (const auto& c : std::vector<Case>{{FileExistsOption::ABORT, false, false},
                                         {FileExistsOption::CANCEL, false, false},
                                         {FileExistsOption::OVERWRITE, false, true},
                                         {FileExistsOption::AUTO_RENAME, true, false}}) {
    SCOPED_TRACE(c.option);
    Control("POST", "/__standin/reset");
    Upload(Record(Write("o.bin", test::Pattern(9000)), u"o.bin", c.option));
    auto check = web::json::value::parse(Log("/upload/check").at(0).at("body").as_string());
    EXPECT_EQ(check.at("data").at("autoRename").as_bool(), c.autoRename);
    EXPECT_EQ(check.at("data").at("ignoreSame").as_bool(), c.ignoreSame);
  }
}

// Both checks report the server's size; above 64 MiB the quick check does,
// and the full digest then comes from the file after the sections.
TEST_F(FileUploadTaskTest, ResumesAtTheServersSize) {
  for (int64_t size : {12 * MiB + 5, 64 * MiB + 1}) {
    SCOPED_TRACE(size);
    Control("POST", "/__standin/reset");
    const std::string bytes = test::Pattern(static_cast<size_t>(size), 4);
    Fault(R"({"method":"PUT","path":"/upload/section","nth":2,"envelope":{"statusCode":"errorBusy"}})");
    auto record = Upload(Record(Write("r.bin", bytes)));
    ASSERT_EQ(record->state, State::FAILED);
    EXPECT_EQ(record->transferredBytes, 4 * MiB);
    EXPECT_FALSE(record->UploadId().empty());

    Control("POST", "/__standin/log/clear");
    record = Restart(record);
    ASSERT_EQ(record->state, State::COMPLETED) << Utf16ToUtf8(record->Error());
    EXPECT_EQ(Paths().front(), size > 64 * MiB ? "/quick/check" : "/upload/check");
    EXPECT_EQ(SectionStarts().front(), 4 * MiB);
    EXPECT_EQ(SectionStarts().size(), static_cast<size_t>((size - 1) / (4 * MiB)));
    EXPECT_EQ(Utf16ToUtf8(record->Md5()), test::OpenSslMd5(bytes));
    EXPECT_TRUE(Content(record->remoteId) == bytes);
  }
}

// A file with a quick digest has its first section read before the quick
// check answers: it goes under the id that answer gives, also one longer
// than the room the body kept for it, and not at all when the check fails.
TEST_F(FileUploadTaskTest, FirstSectionReadBeforeTheCheckGoesUnderItsAnswer) {
  const std::string longId(300, 'x');
  struct Case {
    const char* name;
    std::string answer;  // the quick check's envelope; empty: the stand-in's own
    std::string id;      // the id the sections carry; empty: the stand-in's
    std::string error;   // the record's; empty: completed
  };
  const std::vector<Case> cases = {
      {"the service's id", "", "", ""},
      {"a short id", R"({"statusCode":"OK","data":{"qmd5Conflict":false,"uploadId":"u1"}})", "u1",
       "errorUploadNotExist"},
      {"an id beyond the kept room",
       R"({"statusCode":"OK","data":{"qmd5Conflict":false,"uploadId":")" + longId + R"("}})", longId,
       "errorUploadNotExist"},
      {"a refused check", R"({"statusCode":"errorFolderNotExist"})", "", "errorFolderNotExist"},
  };
  const std::string bytes = test::Pattern(static_cast<size_t>(64 * MiB + 1), 9);
  const std::string path = Write("q.bin", bytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Control("POST", "/__standin/reset");
    if (!c.answer.empty()) Fault(R"({"path":"/quick/check","envelope":)" + c.answer + "}");
    auto record = Upload(Record(path));
    EXPECT_EQ(Utf16ToUtf8(record->Error()), c.error);
    const auto sections = Sections();
    if (c.error == "errorFolderNotExist") {
      EXPECT_TRUE(sections.empty());
      continue;
    }
    ASSERT_FALSE(sections.empty());
    const auto& first = sections.front();
    EXPECT_EQ(first.at("startPosition").as_number().to_int64(), 0);
    EXPECT_EQ(first.at("blockSize").as_number().to_int64(), 4 * MiB);
    EXPECT_EQ(first.at("blockMd5").as_string(), test::OpenSslMd5(bytes.substr(0, 4 * MiB)));
    EXPECT_EQ(first.at("uploadId").as_string(), c.id.empty() ? sections.back().at("uploadId").as_string() : c.id);
    if (!c.error.empty()) {
      EXPECT_EQ(sections.size(), 1u);
      continue;
    }
    ASSERT_EQ(record->state, State::COMPLETED);
    EXPECT_EQ(sections.size(), 17u);
    EXPECT_TRUE(Content(record->remoteId) == bytes);
  }
}

TEST_F(FileUploadTaskTest, ResumeChecksTheSource) {
  enum Change { NONE, CONTENT, WRITE_TIME, UNKNOWN_TIME, NEW_UPLOAD_ID };
  struct Case {
    const char* name;
    Change change;
    int64_t firstStart;
  };
  const std::vector<Case> cases = {
      {"unchanged", NONE, 4 * MiB},
      {"other content and size", CONTENT, 0},
      {"same size, new write time", WRITE_TIME, 0},
      {"restored without a write time", UNKNOWN_TIME, 4 * MiB},
      {"server starts a new upload", NEW_UPLOAD_ID, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Control("POST", "/__standin/reset");
    std::string bytes = test::Pattern(10 * MiB, 1);
    const std::string path = Write("c.bin", bytes);
    struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    utimes(path.c_str(), old);
    Fault(R"({"method":"PUT","path":"/upload/section","nth":2,"envelope":{"statusCode":"errorBusy"}})");
    auto record = Upload(Record(path));
    ASSERT_EQ(record->transferredBytes, 4 * MiB);
    Control("POST", "/__standin/log/clear");
    Control("POST", "/__standin/faults/clear");
    const std::u16string oldMd5 = record->Md5();
    switch (c.change) {
      case NONE:
        break;
      case CONTENT:
        bytes = test::Pattern(9 * MiB, 2);
        Write("c.bin", bytes);
        break;
      case WRITE_TIME:
        bytes[5 * MiB] ^= 1;  // same size; only the write time tells
        Write("c.bin", bytes);
        break;
      case UNKNOWN_TIME:
        record->sourceWriteTime = 0;
        break;
      case NEW_UPLOAD_ID:
        Fault(R"({"path":"/upload/check","envelope":{"statusCode":"OK","data":{"uploadId":"fresh"}}})");
        break;
    }
    auto resumed = Restart(record);
    auto starts = SectionStarts();
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts.front(), c.firstStart);
    if (c.change == NEW_UPLOAD_ID) {
      EXPECT_EQ(Sections().front().at("uploadId").as_string(), "fresh");
      continue;  // the stand-in knows no such upload
    }
    ASSERT_EQ(resumed->state, State::COMPLETED) << Utf16ToUtf8(resumed->Error());
    EXPECT_EQ(Utf16ToUtf8(resumed->Md5()), test::OpenSslMd5(bytes));
    EXPECT_EQ(resumed->Md5() == oldMd5, c.change == NONE || c.change == UNKNOWN_TIME);
    EXPECT_TRUE(Content(resumed->remoteId) == bytes);
  }
}

// Digests that an earlier run left behind describe the file as it was then.
// The server holds an older version whose two ends equal the file's, so a
// stale full digest would make the upload check answer with that version.
TEST_F(FileUploadTaskTest, RetriedOrRestoredRecordTakesTheFilesOwnDigest) {
  const int64_t large = 64 * MiB + 1;
  auto seeded = Control("POST", "/__standin/seed",
                        R"({"parentId":1,"entries":[{"name":"old.bin","size":)" +
                            std::to_string(large) + R"(,"seed":3}]})");
  const std::string oldMd5 = seeded.at("entries").at(0).at("md5").as_string();
  std::string edited = Content(seeded.at("entries").at(0).at("id").as_number().to_int64());
  edited[32 * MiB] ^= 1;
  const std::string quick =
      test::OpenSslMd5(edited.substr(0, 4 * MiB) + edited.substr(edited.size() - 4 * MiB));
  const std::string small = test::Pattern(9 * MiB, 6);
  const std::string someDigest(32, 'f');
  struct Case {
    const char* name;
    const std::string* bytes;
    int32_t state;    // as the record comes back
    std::string md5;  // left by the earlier run
    std::string qmd5;
  };
  const std::vector<Case> cases = {
      {"retried", &edited, State::PENDING, oldMd5, ""},
      {"restored, write time unknown", &edited, State::TRANSFERRING, oldMd5, quick},
      {"retried after it shrank below the quick digest", &small, State::PENDING, "", someDigest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = Record(Write("new.bin", *c.bytes), u"new.bin");
    record->SetState(c.state);
    record->SetMd5(Utf8ToUtf16(c.md5));
    record->SetQmd5(Utf8ToUtf16(c.qmd5));
    record->totalBytes = static_cast<int64_t>(c.bytes->size());
    record->files = 1;
    record = Upload(record);
    ASSERT_EQ(record->state, State::COMPLETED) << Utf16ToUtf8(record->Error());
    EXPECT_EQ(Utf16ToUtf8(record->Md5()), test::OpenSslMd5(*c.bytes));
    EXPECT_TRUE(Content(record->remoteId) == *c.bytes);
    Control("POST", "/__standin/remove", "{\"id\":" + std::to_string(record->remoteId) + "}");
  }
}

// While a section is held at the server the next one is prepared already:
// the stop throws it away, and nothing goes after the held one.
TEST_F(FileUploadTaskTest, StopWhileASectionIsHeldThenStartResumes) {
  struct Case {
    const char* name;
    std::string action;     // how the held section ends after the stop
    int64_t counted;        // bytes counted when the run has ended
    std::vector<int64_t> resumed;  // sections sent by the next run
  };
  const std::vector<Case> cases = {
      {"reply arrives", "", 8 * MiB, {8 * MiB, 12 * MiB}},
      {"reply is a refusal", R"(,"envelope":{"statusCode":"errorBusy"})", 4 * MiB,
       {4 * MiB, 8 * MiB, 12 * MiB}},
      // The server stored the section before the reply was lost: the next
      // run goes on from what the server holds, not from the local count.
      {"reply is lost", R"(,"dropAfterBytes":0)", 4 * MiB, {8 * MiB, 12 * MiB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Control("POST", "/__standin/reset");
    const std::string bytes = test::Pattern(12 * MiB + 7, 9);
    Fault(R"({"method":"PUT","path":"/upload/section","nth":2,"hold":"second")" + c.action + "}");
    auto record = Record(Write("h.bin", bytes));
    StopWhileHeld(record, "second");
    EXPECT_EQ(record->state, State::STOPPED);
    EXPECT_EQ(record->previousState, State::TRANSFERRING);
    EXPECT_EQ(record->Error(), u"");
    EXPECT_EQ(record->failedFiles, 0);
    EXPECT_EQ(record->transferredBytes, c.counted);
    EXPECT_FALSE(record->CompletedAt());
    EXPECT_EQ(Log("/upload/complete").size(), 0u);
    EXPECT_EQ(SectionStarts(), (std::vector<int64_t>{0, 4 * MiB}));

    Control("POST", "/__standin/log/clear");
    record->SetState(record->previousState);
    record = Upload(record);
    ASSERT_EQ(record->state, State::COMPLETED);
    EXPECT_EQ(SectionStarts(), c.resumed);
    EXPECT_TRUE(Content(record->remoteId) == bytes);
  }
}

// A record that has run before (restored, restarted, started again after a
// stop) and finds its name taken by its source's own bytes was stored by
// that earlier run: it completes with that entry. A fresh record, or other
// bytes under the name, keep the service's answer.
TEST_F(FileUploadTaskTest, NameTakenByTheSourcesOwnBytes) {
  for (int64_t size : {int64_t{0}, int64_t{100}, int64_t{100000}, 12 * MiB + 3}) {
    SCOPED_TRACE(size);
    const std::string bytes = test::Pattern(static_cast<size_t>(size), 5);
    const std::string name = "own" + std::to_string(size);
    const std::u16string remoteName = Utf8ToUtf16(name);
    auto stored = Upload(Record(Write(name, bytes), remoteName));
    ASSERT_EQ(stored->state, State::COMPLETED);
    std::string other = bytes + "x";
    other.pop_back();
    if (size > 0) other[0] ^= 1;
    struct Case {
      const char* name;
      bool hasRun;
      const std::string* content;
      bool adopted;
    };
    for (const auto& c : {Case{"fresh", false, &bytes, false}, Case{"has run", true, &bytes, true},
                          Case{"has run, other bytes", true, &other, false}}) {
      SCOPED_TRACE(c.name);
      if (size == 0 && c.content == &other) continue;  // no other empty content
      Control("POST", "/__standin/log/clear");
      auto record = Record(Write(name + "-local", *c.content), remoteName);
      record->hasRun = c.hasRun;
      record = Upload(record);
      if (!c.adopted) {
        EXPECT_EQ(record->state, State::FAILED);
        EXPECT_EQ(record->Error(), u"errorSameFile");
        continue;
      }
      ASSERT_EQ(record->state, State::COMPLETED) << Utf16ToUtf8(record->Error());
      EXPECT_EQ(record->remoteId, stored->remoteId);
      EXPECT_EQ(record->transferredBytes, size);
      EXPECT_EQ(record->completedFiles, 1);
      EXPECT_TRUE(record->CompletedAt());
      ExpectNothingSentAgain();
    }
  }
}

// A stop while the last request is at the server holds: the success that
// answers it is thrown away. The next start finds the file stored under its
// name and completes at once, sending nothing again.
TEST_F(FileUploadTaskTest, StopDuringTheLastRequestThenStartCompletesAtOnce) {
  for (auto [size, last] : {std::pair{int64_t{1000}, "/upload/single"},
                            std::pair{8 * MiB + 1, "/upload/complete"}}) {
    SCOPED_TRACE(last);
    const std::string bytes = test::Pattern(static_cast<size_t>(size), 6);
    const std::string name = "last" + std::to_string(size);
    Fault(std::string(R"({"path":")") + last + R"(","hold":"last"})");
    auto record = Record(Write(name, bytes), Utf8ToUtf16(name));
    StopWhileHeld(record, "last");
    EXPECT_EQ(record->state, State::STOPPED);
    EXPECT_EQ(record->remoteId, 0);
    EXPECT_FALSE(record->CompletedAt());

    Control("POST", "/__standin/log/clear");
    record->SetState(record->previousState);
    record = Upload(record);
    ASSERT_EQ(record->state, State::COMPLETED) << Utf16ToUtf8(record->Error());
    EXPECT_EQ(record->remoteId,
              Control("GET", "/__standin/entry?path=/" + name).at("fileId").as_number().to_int64());
    ExpectNothingSentAgain();
  }
}

// A refusal of a section in the middle fails the run with the server's
// code; the section prepared behind it is never sent, nor the completion.
TEST_F(FileUploadTaskTest, SectionRefusedMidwayFailsWithItsCodeAndNothingAfterIt) {
  for (int nth : {1, 3, 5}) {
    SCOPED_TRACE(nth);
    Control("POST", "/__standin/reset");
    Fault(R"({"method":"PUT","path":"/upload/section","nth":)" + std::to_string(nth) +
          R"(,"envelope":{"statusCode":"errorBlockMd5"}})");
    auto record = Upload(Record(Write("m.bin", test::Pattern(20 * MiB, 3))));
    EXPECT_EQ(record->state, State::FAILED);
    EXPECT_EQ(record->Error(), u"errorBlockMd5");
    EXPECT_EQ(record->failedFiles, 1);
    std::vector<int64_t> sent;
    for (int i = 0; i < nth; ++i) sent.push_back(i * 4 * MiB);
    EXPECT_EQ(SectionStarts(), sent);
    EXPECT_EQ(record->transferredBytes, (nth - 1) * 4 * MiB);
    EXPECT_EQ(Log("/upload/complete").size(), 0u);
  }
}

// The source is released before COMPLETED is reported, so that the user
// may change or remove it as soon as the upload is done.
TEST_F(FileUploadTaskTest, SourceIsClosedBeforeCompletion) {
  for (int64_t size : {int64_t{1000}, 8 * MiB + 1}) {
    SCOPED_TRACE(size);
    auto watcher = std::make_shared<test::OpenFilesListener>(dir_.string());
    const std::string name = "c" + std::to_string(size);
    auto task = std::make_shared<FileUploadTask>(
        Record(Write(name, test::Pattern(static_cast<size_t>(size))), Utf8ToUtf16(name)), service_);
    task->SetListener(watcher);
    ASSERT_EQ(task->Start().get()->state, State::COMPLETED);
    EXPECT_GT(watcher->Completions(), 0);
    EXPECT_EQ(watcher->CompletionsWithOpenFiles(), 0);
  }
}

TEST_F(FileUploadTaskTest, StopBeforeASingleRequestSendsNothing) {
  auto record = Record(Write("x.bin", "abc"));
  auto task = std::make_shared<FileUploadTask>(record, service_);
  ASSERT_EQ(task->CheckSource()->state, State::PREPARING);
  task->Stop();
  EXPECT_EQ(task->Upload()->state, State::STOPPED);
  EXPECT_TRUE(Paths().empty());
}

// Rewrites bytes of the source when the first section has been counted:
// the section sent, the ones after it not yet.
class RewritingListener : public test::RecordingListener {
 public:
  RewritingListener(std::string path, std::vector<int64_t> offsets, bool keepWriteTime)
      : path_(std::move(path)), offsets_(std::move(offsets)), keepWriteTime_(keepWriteTime) {}
  void OnTaskChanged(const TaskInfoPtr& record) override {
    if (record->transferredBytes == 4 * MiB && !done_.exchange(true)) Rewrite();
    RecordingListener::OnTaskChanged(record);
  }

 private:
  void Rewrite() {
    struct stat before;
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    const std::string other = test::Pattern(MiB, 77);
    FILE* file = fopen(path_.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    for (int64_t offset : offsets_) {
      fseek(file, static_cast<long>(offset), SEEK_SET);
      fwrite(other.data(), 1, other.size(), file);
    }
    fclose(file);
    if (keepWriteTime_) {
      // A change the write time does not show (one within its tick): only
      // the digests can tell.
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
    }
  }

  const std::string path_;
  const std::vector<int64_t> offsets_;
  const bool keepWriteTime_;
  std::atomic<bool> done_{false};
};

// A source changed between its sections is not stored torn: whichever check
// sees it (write time, the full digest that the upload check announced, the
// quick digest of the ends), the run fails before the completion call and
// forgets the upload, so that a later run starts afresh.
TEST_F(FileUploadTaskTest, SourceChangedWhileItsSectionsGoIsNotCompleted) {
  const int64_t large = 64 * MiB + 1;
  // A stored file of that size whose ends equal the source's, so that the
  // quick check reports a conflict and the full digest is announced.
  auto seeded = Control("POST", "/__standin/seed",
                        R"({"parentId":1,"entries":[{"name":"twin.bin","size":)" +
                            std::to_string(large) + R"(,"seed":5}]})");
  std::string twinEdited = Content(seeded.at("entries").at(0).at("id").as_number().to_int64());
  twinEdited[20 * MiB] ^= 1;
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int64_t> offsets;  // 1 MiB rewritten at each
    bool keepWriteTime;
  };
  const std::vector<Case> cases = {
      {"large, middle rewritten, write time moves", test::Pattern(large, 8), {MiB, 40 * MiB}, false},
      {"sections, full digest announced", test::Pattern(12 * MiB + 3, 8), {MiB, 10 * MiB}, true},
      {"large, quick digest's end rewritten", test::Pattern(large, 8), {large - MiB}, true},
      {"large after a quick conflict, full digest announced", twinEdited, {MiB, 40 * MiB}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Control("POST", "/__standin/log/clear");
    const std::string name = "t" + std::to_string(&c - cases.data());
    const std::string path = Write(name, c.bytes);
    auto task = std::make_shared<FileUploadTask>(Record(path, Utf8ToUtf16(name)), service_);
    auto listener = std::make_shared<RewritingListener>(path, c.offsets, c.keepWriteTime);
    task->SetListener(listener);
    auto record = task->Start().get();
    EXPECT_EQ(record->state, State::FAILED);
    EXPECT_EQ(record->Error(), u"$SourceFileChanged");
    EXPECT_EQ(Log("/upload/complete").size(), 0u);
    EXPECT_GT(Sections().size(), 1u);
    EXPECT_EQ(record->UploadId(), u"");
    EXPECT_EQ(record->transferredBytes, 0);
  }
  EXPECT_EQ(Control("GET", "/__standin/entries").as_array().size(), 2u);  // root and twin
}

TEST_F(FileUploadTaskTest, ShrunkSourceFailsTheUpload) {
  const std::string path = Write("g.bin", test::Pattern(9 * MiB));
  auto record = Record(path);
  auto task = std::make_shared<FileUploadTask>(record, service_);
  task->CheckSource();
  ASSERT_EQ(truncate(path.c_str(), 5 * MiB), 0);
  record->SetState(State::TRANSFERRING);
  EXPECT_THROW(task->Upload(), TaskError);
}

}  // namespace
}  // namespace Norvi
