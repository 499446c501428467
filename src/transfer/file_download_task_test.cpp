#include "transfer/file_download_task.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <set>

#include "support/open_files_listener.h"
#include "support/standin_fixture.h"
#include "support/wait_until.h"
#include "transfer/path_names.h"
#include "transfer/run_claims.h"
#include "transfer/task_scheduler.h"

namespace Norvi {
namespace {

using State = TransferTaskState;
namespace fs = boost::filesystem;

// Helpers shared by the tests. They build their JSON by plain concatenation, so a name passed in
// must already be valid inside a JSON string. Records and tasks are made separately: a test can
// change a record, or plant files that depend on its id, before the task sees it.
class FileDownloadTaskTest : public test::StandinTest {
 protected:
  // A remote file in the root folder; gives its id.
  int64_t Seed(const std::string& name, int64_t size, int seed = 0) {
    auto reply = Control("POST", "/__standin/seed",
                         R"({"parentId":1,"entries":[{"name":")" + name + R"(","size":)" +
                             std::to_string(size) + R"(,"seed":)" + std::to_string(seed) + "}]}");
    return reply.at("entries").at(0).at("id").as_number().to_int64();
  }
  // The record's creation time matters: under ABORT, CANCEL and OVERWRITE an entry at the target
  // that was written later may be taken for the record's own work. A file meant as a conflict
  // therefore has to be written before this is called.
  TaskInfoPtr Record(int64_t id, const std::string& path, int32_t option = FileExistsOption::ABORT) {
    return TransferTaskInfo::ForDownload(u"private", id, Utf8ToUtf16(path), 0, false, option);
  }
  // Makes a new task on each call. The FileDownloadTask constructor looks at state, counted bytes
  // and MD5 to decide whether the record ran before, so whatever a test sets on the record has to
  // be set by now. The same record passed twice gives a second run with the same part file name.
  TaskInfoPtr Download(const TaskInfoPtr& record) {
    return RunTask(std::make_shared<FileDownloadTask>(record, service_));
  }
  // The Range header of each content request ("" for none).
  std::vector<std::string> Ranges() {
    // A request without the header still adds an entry, so the length of the list is the number of
    // content requests and a comparison checks both their count and their order.
    std::vector<std::string> ranges;
    for (auto& entry : Log("/content/*")) {
      auto& headers = entry.at("headers");
      ranges.push_back(headers.has_field("range") ? headers.at("range").as_string() : "");
    }
    return ranges;
  }
  // A record that ran before: stopped after `counted` bytes of `id`.
  TaskInfoPtr Partial(int64_t id, const std::string& path, int64_t counted, int32_t option) {
    // Download resumes only if the count is above zero and both MD5 and size equal what the check
    // announces. They are read from the server's own entry here, so a test that wants a mismatch
    // changes the remote file afterwards. The MD5 alone makes the task treat the record as one
    // that ran before.
    auto record = Record(id, path, option);
    auto entry = Control("GET", "/__standin/entry?id=" + std::to_string(id));
    record->SetMd5(Utf8ToUtf16(entry.at("md5").as_string()));
    record->totalBytes = entry.at("size").as_number().to_int64();
    record->transferredBytes = counted;
    record->files = 1;
    return record;
  }
  // The download check of `id` announces `size` bytes, with the file's own
  // MD5 and address; the log starts afresh.
  void AnnounceSize(int64_t id, const std::string& name, int64_t size) {
    // A real download of the same file, run only to learn its MD5 and content address. It needs an
    // honest download check, so callers drop earlier faults first. Its result is deleted so that
    // it does not show up in the test's folder.
    auto probe = Download(Record(id, Local("probe")));
    fs::remove(Local("probe"));
    const auto content = Log("/content/*").at(0);
    Fault(R"({"path":"/download/check","envelope":{"statusCode":"OK","data":{"name":")" + name +
          R"(","size":)" + std::to_string(size) + R"(,"md5":")" + Utf16ToUtf8(probe->Md5()) +
          R"(","url":"http://127.0.0.1)" + content.at("path").as_string() + "?" +
          content.at("query").as_string() + R"("}}})");
    Control("POST", "/__standin/log/clear");
  }
  // Sorted because a directory iterator gives no fixed order. Hidden files are listed too, so an
  // exact comparison also proves that no part file was left.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(FileDownloadTaskTest, DownloadsInReportedPieces) {
  const int64_t id = Seed("r.bin", 100000, 4);
  auto record = Download(Record(id, Local("r.bin")));
  ASSERT_EQ(record->state, State::COMPLETED) << Utf16ToUtf8(record->Error());
  EXPECT_TRUE(Read(Local("r.bin")) == Content(id));
  EXPECT_EQ(record->RemoteName(), u"r.bin");
  EXPECT_EQ(record->totalBytes, 100000);
  EXPECT_EQ(record->files, 1);
  EXPECT_EQ(record->completedFiles, 1);
  EXPECT_TRUE(record->CompletedAt());
  EXPECT_EQ(Ranges(), std::vector<std::string>{""});
  // Prepare asks for the file info, then Run asks for the check and the content. The content
  // address comes from the check's answer, so the expected value is taken from the log itself.
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/nv/java/sc/file/info", "/download/check",
                                               Log("/content/*").at(0).at("path").as_string()}));
  // Every piece of at most 16 KiB is reported as it lands.
  auto bytes = listener_->Bytes();
  int64_t last = 0;
  int pieces = 0;
  // The listener can see one count several times, for example on a state change, so only a rise
  // counts as a piece.
  for (int64_t b : bytes) {
    if (b > last) {
      EXPECT_LE(b - last, 16384);
      ++pieces;
      last = b;
    }
  }
  // Six full pieces make 98304 bytes, so 100000 bytes need at least seven. A read may return less
  // than it was asked for, which makes more pieces legal.
  EXPECT_GE(pieces, 7);
  EXPECT_EQ(last, 100000);
}

// What each file-exists option does with a name that is taken, and that files which are not the
// target of the content keep their bytes.
TEST_F(FileDownloadTaskTest, FileExistsRules) {
  struct Case {
    const char* name;
    int32_t option;
    std::vector<std::pair<std::string, std::string>> present;
    std::string target;
    State::Value state;
    std::string written;  // the file that receives the content
    std::u16string error;
  };
  // Longer than the 70000 bytes that replace it, so a target written in place without being cut
  // would keep a tail of the old text and fail the comparison.
  const std::string longer = std::string(300000, 'o');
  // AUTO_RENAME numbers the stem and keeps the extension. With "a.txt" and "a (1).txt" taken it
  // stops at "a (2).txt". "README" has no extension and becomes "README (1)". ".profile" splits
  // into an empty stem and the extension ".profile", which gives " (1).profile" with a leading
  // space.
  const std::vector<Case> cases = {
      {"abort", FileExistsOption::ABORT, {{"a.txt", "mine"}}, "a.txt", State::FAILED, "", u"$PathExists"},
      {"cancel does not write", FileExistsOption::CANCEL, {{"a.txt", "mine"}}, "a.txt", State::FAILED, "",
       u"$PathExists"},
      {"overwrite a longer file", FileExistsOption::OVERWRITE, {{"a.txt", longer}}, "a.txt",
       State::COMPLETED, "a.txt", u""},
      {"rename past two", FileExistsOption::AUTO_RENAME, {{"a.txt", "1"}, {"a (1).txt", "2"}}, "a.txt",
       State::COMPLETED, "a (2).txt", u""},
      {"rename without a dot", FileExistsOption::AUTO_RENAME, {{"README", "1"}}, "README",
       State::COMPLETED, "README (1)", u""},
      {"rename a dot file", FileExistsOption::AUTO_RENAME, {{".profile", "1"}}, ".profile",
       State::COMPLETED, " (1).profile", u""},
      {"nothing there", FileExistsOption::ABORT, {}, "new.txt", State::COMPLETED, "new.txt", u""},
  };
  const int64_t id = Seed("remote.txt", 70000, 1);
  const std::string remote = Content(id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    Control("POST", "/__standin/log/clear");
    // Before the record is made, so that these entries are older than it. A newer entry would
    // leave ABORT and CANCEL undecided in Prepare, and the download check would be asked before
    // the conflict was reported.
    for (auto& [name, bytes] : c.present) Write(name, bytes);
    auto record = Download(Record(id, Local(c.target), c.option));
    EXPECT_EQ(record->state, c.state);
    EXPECT_EQ(record->Error(), c.error);
    // A taken name ends the run through FailPathExists, which sets the error and the state without
    // throwing, and the file is not counted as failed.
    EXPECT_EQ(record->failedFiles, 0);
    for (auto& [name, bytes] : c.present) {
      if (name != c.written) EXPECT_EQ(Read(Local(name)), bytes) << name;
    }
    // ClaimTarget finds the name taken during Prepare, so the run ends before the service is asked
    // for an address.
    if (c.written.empty()) {
      EXPECT_TRUE(Log("/download/check").size() == 0);
    } else {
      EXPECT_EQ(record->LocalPath(), Utf8ToUtf16(Local(c.written)));
      EXPECT_TRUE(Read(Local(c.written)) == remote);
    }
    // No partial file is left behind.
    const bool newFile = !c.written.empty() &&
                         std::none_of(c.present.begin(), c.present.end(),
                                      [&c](auto& file) { return file.first == c.written; });
    // Three entries are expected for "rename past two" (two present, one new) but one for the
    // overwrite, where the content replaces an entry that was already counted.
    EXPECT_EQ(Names().size(), c.present.size() + (newFile ? 1 : 0));
  }
}

// How a run reacts to the status of a content reply, both from the first byte and when it resumes.
// The earlier bytes lie in the target itself, not in a part file, so these cases also pass through
// the step in Download that moves such a file into the part file.
TEST_F(FileDownloadTaskTest, ContentReplies) {
  struct Case {
    const char* name;
    int64_t counted;      // bytes of an earlier run
    std::string fault;
    State::Value state;
    std::vector<std::string> ranges;
  };
  // A 200 to a range sends the whole file, so FetchOnce sets its offset back to 0 and no second
  // request is needed. A 416 is neither 200 nor 206 and throws before the part file is opened,
  // which leaves the count at 1000.
  const std::vector<Case> cases = {
      {"fresh", 0, "", State::COMPLETED, {""}},
      {"resume with 206", 1000, "", State::COMPLETED, {"bytes=1000-"}},
      {"200 to a range starts over", 1000, R"({"path":"/content/*","ignoreRange":true})",
       State::COMPLETED, {"bytes=1000-"}},
      {"416 fails", 1000, R"({"path":"/content/*","status":416})", State::FAILED, {"bytes=1000-"}},
  };
  const int64_t id = Seed("c.bin", 50000, 7);
  const std::string remote = Content(id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Control("POST", "/__standin/log/clear");
    Control("POST", "/__standin/faults/clear");
    if (!c.fault.empty()) Fault(c.fault);
    // The partial file holds the first bytes, then junk that must not stay.
    const std::string path = Write("c.bin", remote.substr(0, c.counted) + std::string(c.counted, 'j'));
    auto record = Partial(id, path, c.counted, FileExistsOption::ABORT);
    record->SetState(State::TRANSFERRING);
    record = Download(record);
    EXPECT_EQ(record->state, c.state);
    EXPECT_EQ(Ranges(), c.ranges);
    if (c.state == State::COMPLETED) {
      EXPECT_TRUE(Read(path) == remote);
    } else {
      EXPECT_EQ(record->Error(), u"$HttpError");
      // The count survives an HTTP failure, so a later run can still resume from it.
      EXPECT_EQ(record->transferredBytes, c.counted);
    }
  }
}

// The connection breaks in the middle of the body, unlike a reply that ends cleanly. The run does
// not ask again by itself; what arrived has to serve the next run.
TEST_F(FileDownloadTaskTest, ShortBodyStaysResumable) {
  const int64_t id = Seed("s.bin", 200000, 2);
  Fault(R"({"path":"/content/*","dropAfterBytes":70000})");
  auto record = Download(Record(id, Local("s.bin")));
  EXPECT_NE(record->state, State::COMPLETED);
  EXPECT_EQ(record->completedFiles, 0);
  const int64_t counted = record->transferredBytes;
  EXPECT_GT(counted, 0);
  // An upper bound only, because bytes sent just before the break need not all have been read.
  EXPECT_LE(counted, 70000);
  // The bytes wait in the record's part file, not under the final name.
  EXPECT_FALSE(fs::exists(Local("s.bin")));
  // FetchOnce writes a piece before it adds it to the count, so the count is not ahead of the
  // file. A resume depends on that: a part file shorter than the count makes the run start again.
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(Utf16ToUtf8(PartFilePath(*record)))), counted);

  Control("POST", "/__standin/log/clear");
  record->SetState(State::TRANSFERRING);
  record = Download(record);
  ASSERT_EQ(record->state, State::COMPLETED);
  EXPECT_EQ(Ranges(), std::vector<std::string>{"bytes=" + std::to_string(counted) + "-"});
  EXPECT_TRUE(Read(Local("s.bin")) == Content(id));
}

// A reply that ends cleanly before the end: the run asks again from where
// it ended, and fails after kFruitlessContentRequests that bring nothing.
TEST_F(FileDownloadTaskTest, RepliesThatEndEarly) {
  struct Case {
    const char* name;
    std::string faults;
    State::Value state;
    int64_t transferred;
    std::vector<std::string> ranges;
  };
  // In the first case the offsets go 0, 70000, 140000, 200000, each request making progress. In
  // the last case the first reply brings 70000 bytes and the next three bring none, so the third
  // fruitless one throws: four requests in all. Fetch does not reset its fruitless counter on
  // progress, so the limit holds for the whole run.
  const std::vector<Case> cases = {
      {"each brings bytes", R"({"path":"/content/*","shortBodyBytes":70000,"times":2})", State::COMPLETED,
       200000, {"", "bytes=70000-", "bytes=140000-"}},
      {"one brings none, the next the rest",
       R"([{"path":"/content/*","shortBodyBytes":70000},{"path":"/content/*","nth":2,"shortBodyBytes":0}])",
       State::COMPLETED, 200000, {"", "bytes=70000-", "bytes=70000-"}},
      {"three bring none",
       R"([{"path":"/content/*","shortBodyBytes":70000},)"
       R"({"path":"/content/*","nth":2,"times":3,"shortBodyBytes":0}])",
       State::FAILED, 70000, {"", "bytes=70000-", "bytes=70000-", "bytes=70000-"}},
  };
  const int64_t id = Seed("e.bin", 200000, 16);
  const std::string remote = Content(id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Control("POST", "/__standin/faults/clear");
    Control("POST", "/__standin/log/clear");
    Fault(c.faults);
    // A target of its own for each case, so that the finished file of one case is not a conflict
    // for the next under ABORT.
    auto record = Download(Record(id, Local(std::string(c.name) + ".bin")));
    EXPECT_EQ(record->state, c.state);
    EXPECT_EQ(record->transferredBytes, c.transferred);
    EXPECT_EQ(Ranges(), c.ranges);
    if (c.state == State::COMPLETED) {
      EXPECT_TRUE(Read(Utf16ToUtf8(record->LocalPath())) == remote);
    } else {
      EXPECT_EQ(record->Error(), u"$HttpError");
      EXPECT_EQ(record->completedFiles, 0);
      // What came stays for a later run.
      EXPECT_TRUE(Read(Utf16ToUtf8(PartFilePath(*record))) == remote.substr(0, c.transferred));
    }
  }
}

// The check announces another size than the content has. Shorter content
// stays resumable; longer content is another file than announced.
TEST_F(FileDownloadTaskTest, ContentOfAnotherSizeThanAnnouncedFails) {
  struct Case {
    const char* name;
    int64_t announced;
    std::u16string error;
    int64_t transferred;
    std::vector<std::string> ranges;
    bool partKept;
  };
  // With 50000 announced, the first reply ends at 30000 and the request for the rest fails at
  // once; three fruitless replies would show three ranged requests. With 20000 announced, the
  // reply's length of 30000 is already too large, so FetchOnce fails before it opens the part
  // file.
  const std::vector<Case> cases = {
      {"body shorter", 50000, u"$HttpError", 30000, {"", "bytes=30000-"}, true},
      {"body longer", 20000, kContentMismatch, 0, {""}, false},
  };
  const int64_t id = Seed("t.bin", 30000, 2);
  const std::string real = Content(id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes before AnnounceSize, whose probe needs the server's true answers. The announcement left
    // by the last case would otherwise spoil it.
    Control("POST", "/__standin/faults/clear");
    AnnounceSize(id, "t.bin", c.announced);
    auto record = Download(Record(id, Local("t.bin")));
    EXPECT_EQ(record->state, State::FAILED);
    EXPECT_EQ(record->Error(), c.error);
    EXPECT_EQ(record->transferredBytes, c.transferred);
    EXPECT_EQ(record->completedFiles, 0);
    EXPECT_FALSE(record->CompletedAt());
    EXPECT_EQ(Ranges(), c.ranges);
    EXPECT_FALSE(fs::exists(Local("t.bin")));
    const std::string part = Utf16ToUtf8(PartFilePath(*record));
    if (c.partKept) {
      EXPECT_TRUE(Read(part) == real);
      fs::remove(part);
    } else {
      EXPECT_FALSE(fs::exists(part));
    }
  }
}

// A file put together from several replies, or from the part file of an
// earlier run, takes its name only when it is the file the check announced;
// otherwise nothing of it stays and the next run starts afresh.
TEST_F(FileDownloadTaskTest, AssembledContentIsTheAnnouncedFile) {
  enum Start { FRESH, RESUMED, RESUMED_ALTERED };
  struct Case {
    const char* name;
    Start start;
    std::string fault;
    State::Value state;
    std::vector<std::string> ranges;
  };
  // New content of the same size passes the size check in FetchOnce, and only the MD5 over the
  // assembled file exposes it. New content of 150000 bytes is caught earlier, by the total in the
  // Content-Range header. When a range is answered from byte 0, that reply is dropped and the next
  // request goes out without a Range header, hence the empty second entry.
  const std::vector<Case> cases = {
      {"replaced after an early end", FRESH,
       R"({"path":"/content/*","shortBodyBytes":70000,"swapContent":{"size":200000,"seed":9}})", State::FAILED,
       {"", "bytes=70000-"}},
      {"replaced by a shorter file after an early end", FRESH,
       R"({"path":"/content/*","shortBodyBytes":70000,"swapContent":{"size":150000,"seed":9}})", State::FAILED,
       {"", "bytes=70000-"}},
      {"kept bytes altered", RESUMED_ALTERED, "", State::FAILED, {"bytes=70000-"}},
      {"a range answered from byte 0", RESUMED, R"({"path":"/content/*","rangeFromZero":true})",
       State::COMPLETED, {"bytes=70000-", ""}},
      {"resumed", RESUMED, "", State::COMPLETED, {"bytes=70000-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The swap faults change the remote file itself, so each case starts with a reset server and a
    // newly seeded file.
    Control("POST", "/__standin/reset");
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    const int64_t id = Seed("a.bin", 200000, 21);
    TaskInfoPtr record = Record(id, Local("a.bin"));
    if (c.start != FRESH) {
      record = Partial(id, Local("a.bin"), 70000, FileExistsOption::ABORT);
      record->SetState(State::TRANSFERRING);
      std::string kept = Content(id).substr(0, 70000);
      // XOR with a value other than zero is sure to change the byte, while the length stays at
      // 70000. The size test for resuming therefore still passes, and the fault shows up only in
      // the MD5.
      if (c.start == RESUMED_ALTERED) kept[100] = static_cast<char>(kept[100] ^ 0x5a);
      // Write takes a name within the test's folder, so only the last component of the full part
      // file path is passed on.
      Write(fs::path(Utf16ToUtf8(PartFilePath(*record))).filename().string(), kept);
    }
    if (!c.fault.empty()) Fault(c.fault);
    record = Download(record);
    EXPECT_EQ(record->state, c.state);
    EXPECT_EQ(Ranges(), c.ranges);
    if (c.state == State::COMPLETED) {
      EXPECT_TRUE(Read(Local("a.bin")) == Content(id));
      continue;
    }
    EXPECT_EQ(record->Error(), kContentMismatch);
    EXPECT_EQ(record->completedFiles, 0);
    EXPECT_EQ(record->transferredBytes, 0);
    // FailMismatch deletes the part file and sets the count to 0. If the bad bytes stayed, the
    // next run would resume from them and fail in the same way.
    EXPECT_TRUE(fs::is_empty(dir_));

    Control("POST", "/__standin/faults/clear");
    Control("POST", "/__standin/log/clear");
    record->SetState(State::TRANSFERRING);
    record = Download(record);
    ASSERT_EQ(record->state, State::COMPLETED);
    // No Range header: the second run asks for the file from its first byte.
    EXPECT_EQ(Ranges(), std::vector<std::string>{""});
    EXPECT_TRUE(Read(Local("a.bin")) == Content(id));
  }
}

// A file announced larger than the server sends, from a server that answers
// every range with the whole file: the bytes sent again are no progress.
TEST_F(FileDownloadTaskTest, RefetchedBytesAreNoProgress) {
  const int64_t id = Seed("g.bin", 30000, 2);
  AnnounceSize(id, "g.bin", 50000);
  // Bounded, so that a run that takes the whole file again as progress ends
  // too (once ranges are honoured, with 416).
  Fault(R"({"path":"/content/*","ignoreRange":true,"times":20})");
  auto record = Download(Record(id, Local("g.bin")));
  EXPECT_EQ(record->state, State::FAILED);
  EXPECT_EQ(record->Error(), u"$HttpError");
  // The first request brings 30000 bytes and sets the mark. Each of the next three starts over at
  // 0 and ends at 30000 again, which is not past the mark, so the third one ends the run: 1 + 3
  // requests.
  EXPECT_EQ(Log("/content/*").size(), 1u + kFruitlessContentRequests);
  EXPECT_EQ(record->transferredBytes, 30000);
  EXPECT_FALSE(fs::exists(Local("g.bin")));
}

// A link planted where the part file goes is removed, never written
// through, and never becomes the downloaded file.
TEST_F(FileDownloadTaskTest, LinkInPlaceOfThePartFileIsNotFollowed) {
  const int64_t full = Seed("f.bin", 100000, 22);
  auto reply = Control("POST", "/__standin/seed", R"({"parentId":1,"entries":[{"name":"e.bin"}]})");
  // Seeded without a size, so the entry is an empty file. The two ids cover both places that open
  // the part file: FetchOnce for content and EmptyFile for a file without any.
  const int64_t empty = reply.at("entries").at(0).at("id").as_number().to_int64();
  for (int64_t id : {full, empty}) {
    SCOPED_TRACE(id);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    const std::string victim = Write("victim", "not to be touched");
    auto record = Record(id, Local("d.bin"));
    // The part file's name comes from the record's id, so the link can be planted once the record
    // exists and before the run starts.
    fs::create_symlink(victim, Utf16ToUtf8(PartFilePath(*record)));
    record = Download(record);
    ASSERT_EQ(record->state, State::COMPLETED) << Utf16ToUtf8(record->Error());
    EXPECT_EQ(Read(victim), "not to be touched");
    // symlink_status looks at the entry itself. A plain status call would follow a link and report
    // its target as a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Local("d.bin"))));
    EXPECT_TRUE(Read(Local("d.bin")) == Content(id));
    EXPECT_EQ(Names(), (std::vector<std::string>{"d.bin", "victim"}));
  }
}

TEST_F(FileDownloadTaskTest, ResumeIsChecked) {
  enum Change { NONE, REMOTE_CHANGED, LOCAL_SHORTER, LOCAL_LONGER };
  struct Case {
    const char* name;
    Change change;
    std::string range;
  };
  // The count is 30000 in each case. A local file of 20000 bytes cannot hold that many, so the run
  // starts from 0. One of 45000 bytes is cut back to 30000 and resumed there, since bytes past the
  // count were not recorded as complete.
  const std::vector<Case> cases = {
      {"unchanged", NONE, "bytes=30000-"},
      {"remote changed", REMOTE_CHANGED, ""},
      {"local file shorter than counted", LOCAL_SHORTER, ""},
      {"local file ahead of the count", LOCAL_LONGER, "bytes=30000-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Control("POST", "/__standin/reset");
    const int64_t id = Seed("k.bin", 90000, 3);
    const std::string before = Content(id);
    auto record = Partial(id, Local("k.bin"), 30000, FileExistsOption::ABORT);
    record->SetState(State::TRANSFERRING);
    int64_t local = c.change == LOCAL_SHORTER ? 20000 : c.change == LOCAL_LONGER ? 45000 : 30000;
    Write("k.bin", before.substr(0, local));
    if (c.change == REMOTE_CHANGED) {
      // The size stays at 90000, so only the MD5 tells the run that its counted bytes belong to
      // older content.
      Control("POST", "/__standin/update", R"({"id":)" + std::to_string(id) + R"(,"size":90000,"seed":11})");
    }
    record = Download(record);
    ASSERT_EQ(record->state, State::COMPLETED);
    EXPECT_EQ(Ranges(), std::vector<std::string>{c.range});
    EXPECT_TRUE(Read(Local("k.bin")) == Content(id));
  }
}

// A restored stopped record comes back CREATED: its own partial file is not
// an existing target.
TEST_F(FileDownloadTaskTest, OwnPartialFileIsNoConflict) {
  // AUTO_RENAME is the telling case: if the record's own partial file counted as a conflict, the
  // download would end up as "p (1).bin". Download moves the partial bytes from the target into
  // the part file before it claims the name, so the name is free by then.
  for (int32_t option : {FileExistsOption::ABORT, FileExistsOption::CANCEL, FileExistsOption::AUTO_RENAME}) {
    SCOPED_TRACE(option);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    Control("POST", "/__standin/reset");
    const int64_t id = Seed("p.bin", 60000, 5);
    const std::string remote = Content(id);
    Write("p.bin", remote.substr(0, 16384));
    auto record = Download(Partial(id, Local("p.bin"), 16384, option));
    ASSERT_EQ(record->state, State::COMPLETED) << Utf16ToUtf8(record->Error());
    EXPECT_EQ(record->LocalPath(), Utf8ToUtf16(Local("p.bin")));
    EXPECT_EQ(Ranges(), std::vector<std::string>{"bytes=16384-"});
    EXPECT_TRUE(Read(Local("p.bin")) == remote);
  }
}

// A run of the same record after a kill or a stop finds what the earlier run
// left, also when the store lost the record's last changes (a kill comes
// before the next commit): its part file, or its file whole in place.
TEST_F(FileDownloadTaskTest, LaterRunFindsItsOwnWork) {
  enum Moment { DURING_RESOLVE, DURING_CONTENT, AFTER_CONTENT };
  struct Case {
    const char* name;
    Moment moment;
    bool stateLost;  // the record comes back as it was first stored
    size_t contentRequests;  // of the second run
  };
  // A record whose state was lost has no MD5 and no count, so a part file found again is not
  // resumed from and the content is fetched once more. After a finished download the target
  // already holds the remote file whole; ClaimTarget confirms size and MD5 and answers Own, and no
  // content is requested.
  const std::vector<Case> cases = {
      {"stopped while resolving, started again", DURING_RESOLVE, false, 1},
      {"killed during the content", DURING_CONTENT, true, 1},
      {"killed after the content", AFTER_CONTENT, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    Control("POST", "/__standin/reset");
    const int64_t id = Seed("k.bin", 400000, 13);
    auto record = Record(id, Local("k.bin"));
    auto task = std::make_shared<FileDownloadTask>(record, service_);
    // Stopped as its first piece is reported: the loop ends before the next.
    struct StopAtFirstPiece : TaskListener {
      void OnTasksChanged(const TaskInfoList&) override {}
      void OnTaskChanged(const TaskInfoPtr& r) override {
        if (r->transferredBytes.load() > 0 && r->state.load() == State::TRANSFERRING) task->Stop();
      }
      // A plain pointer suffices because the test's own `task` stays alive until after the run has
      // ended.
      FileDownloadTask* task;
    };
    if (c.moment == DURING_CONTENT) {
      auto stopper = std::make_shared<StopAtFirstPiece>();
      stopper->task = task.get();
      task->SetListener(stopper);
    }
    if (c.moment == DURING_RESOLVE) Fault(R"({"path":"/nv/java/sc/file/info","hold":"info"})");
    auto run = task->Start();
    if (c.moment == DURING_RESOLVE) {
      // Stop must come while Prepare is waiting for the file info. Without this wait it could
      // arrive before the request was sent, which would be another case.
      WaitHeld(1);
      task->Stop();
      Control("POST", "/__standin/release", R"({"name":"info"})");
    }
    run.get();
    ASSERT_EQ(record->state, c.moment == AFTER_CONTENT ? State::COMPLETED : State::STOPPED);

    TaskInfoPtr again = record;
    if (c.stateLost) {
      // The same id as before, because the part file's name is built from it. With another id the
      // second run could not find, replace or remove what the first one left.
      again = TransferTaskInfo::ForRestore(record->id, TransferDirection::DOWNLOAD);
      again->SetDisk(record->Disk());
      again->remoteId = id;
      again->SetLocalPath(record->LocalPath());
      // Stored to whole seconds.
      again->SetCreatedAt(std::chrono::time_point_cast<std::chrono::seconds>(record->CreatedAt()));
    } else {
      // Puts a stopped record back into the state it had before the stop, with its count and MD5
      // intact.
      record->SetState(record->previousState);
    }
    Control("POST", "/__standin/faults/clear");
    Control("POST", "/__standin/log/clear");
    again = Download(again);
    ASSERT_EQ(again->state, State::COMPLETED) << Utf16ToUtf8(again->Error());
    EXPECT_EQ(again->transferredBytes, 400000);
    EXPECT_EQ(Log("/content/*").size(), c.contentRequests);
    EXPECT_TRUE(Read(Local("k.bin")) == Content(id));
    // The first run's part file has to be gone as well, whether the second run moved it into place
    // or Finish removed it.
    EXPECT_EQ(Names(), std::vector<std::string>{"k.bin"});
  }
}

// Until the content is whole, the final name holds nothing of it: looked at
// with every piece, as it is reported.
TEST_F(FileDownloadTaskTest, ContentWaitsInThePartFile) {
  struct Watcher : TaskListener {
    void OnTasksChanged(const TaskInfoList&) override {}
    void OnTaskChanged(const TaskInfoPtr& record) override {
      const int64_t bytes = record->transferredBytes.load();
      // The last piece is left out: once the count has reached the total, the file may take its
      // final name at any moment.
      if (bytes == 0 || bytes >= record->totalBytes.load()) return;
      ++pieces;
      if (fs::exists(Utf16ToUtf8(record->LocalPath()))) ++underTheName;
      if (!fs::exists(Utf16ToUtf8(PartFilePath(*record)))) ++withoutPart;
    }
    int pieces = 0;
    int underTheName = 0;
    int withoutPart = 0;
  };
  const int64_t id = Seed("w.bin", 120000, 14);
  auto watcher = std::make_shared<Watcher>();
  auto task = std::make_shared<FileDownloadTask>(Record(id, Local("w.bin")), service_);
  task->SetListener(watcher);
  ASSERT_EQ(task->Start().get()->state, State::COMPLETED);
  // 120000 bytes in pieces of at most 16384 take eight or more, and the last is not counted. The
  // bound shows that the watcher really looked; with no looks the two zero counts below would
  // prove nothing.
  EXPECT_GE(watcher->pieces, 5);
  EXPECT_EQ(watcher->underTheName, 0);
  EXPECT_EQ(watcher->withoutPart, 0);
  EXPECT_EQ(Names(), std::vector<std::string>{"w.bin"});
  EXPECT_TRUE(Read(Local("w.bin")) == Content(id));
}

// Each local cause has its own error text, and nothing of the content stays:
// not under the final name, not in the part file. A folder where no file
// can be made refuses the part file (also to root); a file size limit fails
// a write once bytes have come.
TEST_F(FileDownloadTaskTest, LocalFailuresNameTheirCause) {
  struct Case {
    const char* name;
    std::string target;  // absolute, or in dir_
    rlim_t sizeLimit;    // RLIM_INFINITY for none
    std::u16string error;
    size_t contentRequests;
  };
  // At a limit of 50000 three full pieces fit (49152 bytes) and the fourth does not. The folder
  // refuses the part file only after the content reply was accepted, hence one request. The long
  // name is refused by CheckPathName beforehand; the part file's own name does not contain it, so
  // without that check the content would be fetched first and fail at the final move.
  const std::vector<Case> cases = {
      {"a write fails", "big.bin", 50000, u"$OpenFileFailed", 1},
      {"permission", "/sys/shuttle-test-denied.bin", RLIM_INFINITY, u"$PermissionDenied", 1},
      {"name too long", std::string(300, 'n') + ".bin", RLIM_INFINITY, u"$FileNameTooLong", 0},
  };
  const int64_t id = Seed("l.bin", 100000, 15);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Control("POST", "/__standin/log/clear");
    auto record = Record(id, c.target[0] == '/' ? c.target : Local(c.target));
    const std::string part = Utf16ToUtf8(PartFilePath(*record));
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    // The limit applies to the whole process, so the old one is put back right after the run,
    // before any expectation. Only the soft limit is changed, which a process may raise again up
    // to the hard one.
    const rlimit before = limit;
    // A write past the limit fails with EFBIG instead of raising SIGXFSZ.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    limit.rlim_cur = c.sizeLimit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    record = Download(record);
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(record->state, State::FAILED);
    EXPECT_EQ(record->Error(), c.error);
    EXPECT_EQ(record->failedFiles, 1);
    EXPECT_EQ(Log("/content/*").size(), c.contentRequests);
    // symlink_status also reports a link whose target is missing, which a plain exists would count
    // as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
    EXPECT_TRUE(fs::is_empty(dir_));
  }
}

// OVERWRITE touches the existing file only in Commit, once the content is whole. A failure at any
// of the three stages tried here therefore leaves the old file as it was.
TEST_F(FileDownloadTaskTest, FailedOverwriteKeepsTheExistingFile) {
  const int64_t id = Seed("o.bin", 80000, 6);
  for (std::string fault : {R"({"path":"/content/*","status":500})",
                            R"({"path":"/content/*","dropAfterBytes":40000})",
                            R"({"path":"/download/check","envelope":{"statusCode":"errorDenied"}})"}) {
    SCOPED_TRACE(fault);
    Control("POST", "/__standin/faults/clear");
    Fault(fault);
    Write("o.bin", "the user's own file");
    auto record = Download(Record(id, Local("o.bin"), FileExistsOption::OVERWRITE));
    EXPECT_NE(record->state, State::COMPLETED);
    EXPECT_EQ(Read(Local("o.bin")), "the user's own file");
  }
  // The refusal is the record's error and no content was asked for.
  EXPECT_TRUE(Log("/content/*").size() == 2);
}

// The service refuses the check for an empty file with its own code, which EmptyFile turns into
// success. It still goes through a part file and Commit, so the file-exists option holds here too.
TEST_F(FileDownloadTaskTest, EmptyRemoteFile) {
  auto reply = Control("POST", "/__standin/seed", R"({"parentId":1,"entries":[{"name":"e.txt"}]})");
  const int64_t id = reply.at("entries").at(0).at("id").as_number().to_int64();
  for (int32_t option : {FileExistsOption::ABORT, FileExistsOption::OVERWRITE}) {
    SCOPED_TRACE(option);
    fs::remove(Local("e.txt"));
    // Content that has to vanish, so that a size of 0 proves the replacement. The ABORT case needs
    // the name free instead.
    if (option == FileExistsOption::OVERWRITE) Write("e.txt", "old text");
    auto record = Download(Record(id, Local("e.txt"), option));
    EXPECT_EQ(record->state, State::COMPLETED);
    EXPECT_EQ(record->totalBytes, 0);
    EXPECT_EQ(record->files, 1);
    EXPECT_EQ(record->completedFiles, 1);
    EXPECT_TRUE(record->CompletedAt());
    EXPECT_TRUE(fs::exists(Local("e.txt")));
    EXPECT_EQ(fs::file_size(Local("e.txt")), 0u);
  }
  EXPECT_TRUE(Log("/content/*").size() == 0);
}

// Whoever learns of the completion may use the file at once: it is closed
// (and, for OVERWRITE, in place) before COMPLETED is reported.
TEST_F(FileDownloadTaskTest, FileIsClosedBeforeCompletion) {
  const int64_t full = Seed("full.bin", 100000, 3);
  auto reply = Control("POST", "/__standin/seed", R"({"parentId":1,"entries":[{"name":"empty.txt"}]})");
  const int64_t empty = reply.at("entries").at(0).at("id").as_number().to_int64();
  struct Case {
    const char* name;
    int64_t id;
    int32_t option;
    std::string present;  // at the target before the run
  };
  // Covers both ways Commit gives a file its name, replacing and moving to a free name, each with
  // content and without. An empty `present` means that nothing is at the target.
  const std::vector<Case> cases = {
      {"new file", full, FileExistsOption::ABORT, ""},
      {"overwrite", full, FileExistsOption::OVERWRITE, "old"},
      {"empty remote file", empty, FileExistsOption::ABORT, ""},
      {"empty remote file over a file", empty, FileExistsOption::OVERWRITE, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Local("t"));
    if (!c.present.empty()) Write("t", c.present);
    auto watcher = std::make_shared<test::OpenFilesListener>(dir_.string());
    auto task = std::make_shared<FileDownloadTask>(Record(c.id, Local("t"), c.option), service_);
    task->SetListener(watcher);
    ASSERT_EQ(task->Start().get()->state, State::COMPLETED);
    // Guards the next check, which would also pass if the listener had seen no completion at all.
    EXPECT_GT(watcher->Completions(), 0);
    EXPECT_EQ(watcher->CompletionsWithOpenFiles(), 0);
    EXPECT_TRUE(Read(Local("t")) == Content(c.id));
  }
}

// A failure before any byte leaves the folder as it was, so that the same
// download can be made again under ABORT.
TEST_F(FileDownloadTaskTest, FailureBeforeTheContentLeavesNothingBehind) {
  const int64_t id = Seed("x.bin", 100);
  struct Case {
    const char* name;
    int32_t option;
    std::string fault;
    std::u16string error;
    bool contentAsked;
  };
  const std::vector<Case> cases = {
      {"refused check", FileExistsOption::ABORT,
       R"({"path":"/download/check","envelope":{"statusCode":"errorNoRight"}})", u"errorNoRight", false},
      {"refused check, renamed", FileExistsOption::AUTO_RENAME,
       R"({"path":"/download/check","envelope":{"statusCode":"errorNoRight"}})", u"errorNoRight", false},
      {"content refused", FileExistsOption::CANCEL, R"({"path":"/content/*","status":503})", u"$HttpError",
       true},
  };
  Write("x.bin", "mine");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Control("POST", "/__standin/faults/clear");
    Control("POST", "/__standin/log/clear");
    Fault(c.fault);
    // The AUTO_RENAME case aims at the name that is taken, so that the walk to a new name really
    // happens. The other cases need a free name, or they would fail with "$PathExists" before the
    // planted fault was reached.
    const std::string target = c.option == FileExistsOption::AUTO_RENAME ? "x.bin" : "y.bin";
    auto record = Download(Record(id, Local(target), c.option));
    EXPECT_EQ(record->state, State::FAILED);
    EXPECT_EQ(record->Error(), c.error);
    // An error code from the service counts the file as failed; the HTTP failure of a content
    // request does not.
    EXPECT_EQ(record->failedFiles, c.contentAsked ? 0 : 1);
    EXPECT_EQ(Log("/content/*").size(), c.contentAsked ? 1u : 0u);
    // Rules out a part file as well as an "x (1).bin" reserved by the refused rename. A 503 is
    // thrown before FetchOnce opens the part file.
    EXPECT_EQ(Names(), std::vector<std::string>{"x.bin"});
    EXPECT_EQ(Read(Local("x.bin")), "mine");
  }
}

TEST_F(FileDownloadTaskTest, DirectoryTargetGetsTheReportedName) {
  const int64_t id = Seed("inside.bin", 5000, 8);
  fs::create_directory(Local("folder"));
  // OVERWRITE skips the claim in Prepare. Under another option the folder itself would be an entry
  // that takes the name, and the run would fail before the check told it the file's name.
  auto record = Download(Record(id, Local("folder"), FileExistsOption::OVERWRITE));
  ASSERT_EQ(record->state, State::COMPLETED);
  EXPECT_EQ(record->LocalPath(), Utf8ToUtf16(Local("folder/inside.bin")));
  EXPECT_TRUE(Read(Local("folder/inside.bin")) == Content(id));
  // Counts a single entry in the folder. The part file is placed there too, because its path is
  // worked out after the reported name was added to the local path.
  EXPECT_EQ(std::distance(fs::directory_iterator(Local("folder")), fs::directory_iterator()), 1);
}

TEST_F(FileDownloadTaskTest, HostileNamesNeverLeaveTheFolder) {
  const int64_t id = Seed("h.bin", 5000);
  // The check's own answer gives a real content address.
  const std::string url = [&] {
    // An ordinary download to a plain target, whose logged request supplies a working content
    // address. With it, a bad name that slipped through would really be written somewhere and be
    // noticed below.
    auto download = std::make_shared<FileDownloadTask>(Record(id, Local("probe")), service_);
    RunTask(download);
    auto log = Log("/content/*");
    return "http://127.0.0.1:" + std::to_string(standin_->Port()) + log.at(0).at("path").as_string() +
           "?" + log.at(0).at("query").as_string();
  }();
  fs::create_directory(Local("folder"));
  // As JSON text: the last one holds a NUL.
  for (std::string name : {"", ".", "..", "../evil", "a/b", "/tmp/abs", "a\\u0000b"}) {
    SCOPED_TRACE(name);
    Control("POST", "/__standin/faults/clear");
    Fault(R"({"path":"/download/check","envelope":{"statusCode":"OK","data":{"name":")" + name +
          R"(","size":5000,"md5":"00000000000000000000000000000000","url":")" + url + R"("}}})");
    auto record = Download(Record(id, Local("folder"), FileExistsOption::OVERWRITE));
    EXPECT_EQ(record->state, State::FAILED);
    EXPECT_EQ(record->Error(), kInvalidFileName);
    // The name is checked before it is joined to the path, so the record still points at the
    // folder after the failure.
    EXPECT_EQ(record->LocalPath(), Utf8ToUtf16(Local("folder")));
    EXPECT_TRUE(fs::is_empty(Local("folder")));
  }
  // Looks one level up as well: "../evil" would land beside the folder, not in it. "probe" is the
  // file from the first download.
  EXPECT_EQ(Names(), (std::vector<std::string>{"folder", "probe"}));
}

TEST_F(FileDownloadTaskTest, ConcurrentRenamesReserveTheirNames) {
  const int64_t id = Seed("same.txt", 300000, 9);
  const std::string remote = Content(id);
  Write("same.txt", "mine");
  // At this rate 300000 bytes take about a tenth of a second, which gives the three runs time to
  // overlap.
  Fault(R"({"path":"/content/*","throttleBytesPerSec":3000000,"times":0})");
  std::vector<TaskInfoPtr> records;
  std::vector<pplx::task<TaskInfoPtr>> runs;
  for (int i = 0; i < 3; ++i) {
    records.push_back(Record(id, Local("same.txt"), FileExistsOption::AUTO_RENAME));
    auto task = std::make_shared<FileDownloadTask>(records.back(), service_);
    runs.push_back(task->Start());
  }
  std::set<std::u16string> targets;
  for (auto& run : runs) {
    auto record = run.get();
    EXPECT_EQ(record->state, State::COMPLETED);
    targets.insert(record->LocalPath());
    EXPECT_TRUE(Read(Utf16ToUtf8(record->LocalPath())) == remote);
  }
  // The names settle in Commit: a run that finds its name taken by then moves on to the next
  // number and tries again. A sibling's copy holds the same bytes as the remote file, so MayBeOwn
  // rules out entries of unknown origin under AUTO_RENAME; otherwise two records could end up
  // sharing one file.
  EXPECT_EQ(targets.size(), 3u);
  EXPECT_EQ(Read(Local("same.txt")), "mine");
}

TEST_F(FileDownloadTaskTest, StopDuringABlockedReadHoldsAndResumes) {
  const int64_t id = Seed("slow.bin", 2000000, 10);
  // 2000000 bytes at this rate would take 50 seconds, so the stop finds the run waiting for more
  // of the body.
  Fault(R"({"path":"/content/*","throttleBytesPerSec":40000})");
  auto record = Record(id, Local("slow.bin"));
  auto task = std::make_shared<FileDownloadTask>(record, service_);
  auto run = task->Start();
  // The stop must come after some bytes were counted; with a count of 0 the second run would have
  // nothing to resume and would send no Range header.
  ASSERT_TRUE(test::WaitUntil([&] { return record->transferredBytes.load() != 0; }));
  task->Stop();
  run.get();
  EXPECT_EQ(record->state, State::STOPPED);
  EXPECT_EQ(record->Error(), u"");
  const int64_t counted = record->transferredBytes;
  EXPECT_LT(counted, 2000000);

  Control("POST", "/__standin/faults/clear");
  Control("POST", "/__standin/log/clear");
  record->SetState(record->previousState);
  record = Download(record);
  ASSERT_EQ(record->state, State::COMPLETED);
  EXPECT_EQ(Ranges(), std::vector<std::string>{"bytes=" + std::to_string(counted) + "-"});
  EXPECT_TRUE(Read(Local("slow.bin")) == Content(id));
}

// Each running task holds pool threads while it waits; far more of them than
// the HTTP library's 40 threads still all finish.
TEST_F(FileDownloadTaskTest, ManyWaitingDownloadsAllFinish) {
  const int64_t id = Seed("m.bin", 20000, 12);
  Fault(R"({"path":"/content/*","delayMs":300,"times":0})");
  std::vector<pplx::task<TaskInfoPtr>> runs;
  for (int i = 0; i < 60; ++i) {
    auto task = std::make_shared<FileDownloadTask>(Record(id, Local("m" + std::to_string(i))), service_);
    runs.push_back(task->Start());
  }
  // If the waiting tasks used up the threads that deliver their replies, a get() here would block
  // for good, so a failure would show as a hang and not as a wrong state.
  for (auto& run : runs) EXPECT_EQ(run.get()->state, State::COMPLETED);
}

TEST_F(FileDownloadTaskTest, StopDuringResolveSkipsTheRun) {
  const int64_t id = Seed("w.bin", 100);
  Fault(R"({"path":"/nv/java/sc/file/info","hold":"info"})");
  auto record = Record(id, Local("w.bin"));
  auto task = std::make_shared<FileDownloadTask>(record, service_);
  auto run = task->Start();
  // Makes sure that Prepare is under way and blocked on its request before the cancel.
  WaitHeld(1);
  task->Cancel();
  Control("POST", "/__standin/release", R"({"name":"info"})");
  run.get();
  EXPECT_EQ(record->state, State::CANCELLED);
  // The cancel came during Prepare, so Run, which starts with the download check, must not have
  // asked the service for anything.
  EXPECT_TRUE(Log("/download/check").size() == 0);
}

// Through the scheduler, while the content flows: cancel and remove leave
// neither the part file nor anything under the final name once the run has
// ended; stop keeps the part file for the next run.
TEST_F(FileDownloadTaskTest, CancelAndRemoveInFlightDropThePartFileStopKeepsIt) {
  enum Action { kCancel, kRemove, kStop };
  const int64_t id = Seed("flow.bin", 2000000, 13);
  Fault(R"({"path":"/content/*","throttleBytesPerSec":40000,"times":0})");
  for (const Action action : {kCancel, kRemove, kStop}) {
    SCOPED_TRACE(action);
    // A scheduler and a set of claims for each action, so that one action's run cannot hold back
    // or release another's.
    auto scheduler = std::make_shared<TaskScheduler>(service_, 0, 0, nullptr, std::make_shared<RunClaims>());
    // The action's number goes into the name, which keeps the targets of the three rounds apart.
    auto record = Record(id, Local("flow" + std::to_string(action) + ".bin"));
    const std::string part = Utf16ToUtf8(PartFilePath(*record));
    scheduler->AddTask(record);
    ASSERT_TRUE(test::WaitUntil([&] { return record->transferredBytes.load() != 0; }));
    ASSERT_TRUE(fs::exists(part));
    if (action == kCancel) scheduler->Cancel(record->id);
    if (action == kRemove) scheduler->Remove(record->id);
    if (action == kStop) scheduler->Stop(record->id);
    // Cancel, remove and stop take effect while the content is still arriving. The claim on the id
    // is let go when the run ends, and until then its writer may still have the part file open.
    ASSERT_TRUE(test::WaitUntil([&] { return !scheduler->Claims().IsClaimed(record->id); }));
    // Removed by the thread that ended the run, right after it let go.
    if (action != kStop) test::WaitUntil([&] { return !fs::exists(part); });
    // For cancel and remove the result of the wait above is not tested; a part file that outlasts
    // the wait fails here.
    EXPECT_EQ(fs::exists(part), action == kStop);
    EXPECT_FALSE(fs::exists(Utf16ToUtf8(record->LocalPath())));
  }
}

}  // namespace
}  // namespace Norvi
