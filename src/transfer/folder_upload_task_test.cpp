#include "transfer/folder_upload_task.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <boost/filesystem.hpp>

#include "support/recording_listener.h"
#include "support/standin_fixture.h"

namespace Norvi {
namespace {

namespace fs = boost::filesystem;
using State = TransferTaskState;
using web::json::value;

class FolderUploadTaskTest : public test::StandinTest {
 protected:
  // Top exists before any file is written, so a test that writes nothing still has an empty root
  // to upload.
  void SetUp() override {
    StandinTest::SetUp();
    fs::create_directories(dir_ / "Top");
  }

  fs::path Local(const std::string& relative) { return dir_ / "Top" / relative; }
  // Makes missing parents, so a nested path needs no set-up. The stream is a temporary and closes
  // at the end of its statement, so the content is on disk before a walk looks at the size.
  void WriteFile(const std::string& relative, const std::string& content) {
    fs::create_directories(Local(relative).parent_path());
    std::ofstream(Local(relative).string(), std::ios::binary) << content;
  }
  // Each call makes a new record. A test that resumes must keep the one it got and wrap it in a
  // second task, since the items and remote ids live in the record.
  TaskInfoPtr Root() {
    return TransferTaskInfo::ForUpload(Utf8ToUtf16((dir_ / "Top").string()), u"private", 1,
                                       u"Top", 0, true, FileExistsOption::ABORT);
  }
  std::shared_ptr<FolderUploadTask> Task(const TaskInfoPtr& record) {
    auto task = std::make_shared<FolderUploadTask>(record, standin_->Service());
    task->SetListener(listener_);
    return task;
  }
  // The names of remote folders made and files sent, in request order.
  std::vector<std::string> RemoteOrder() {
    // Reads folder requests and single uploads only. A file sent in sections would be missing from
    // the list, so a test that compares whole orders has to keep its files small.
    std::vector<std::string> names;
    const value log = standin_->Control("GET", "/__standin/log");
    for (const auto& entry : log.as_array()) {
      const std::string path = entry.at("path").as_string();
      if (path == "/nv/java/sc/folders") {
        names.push_back(test::StandinService::RequestData(entry).at("name").as_string());
      } else if (path == "/upload/single") {
        for (const auto& part : entry.at("parts").as_array()) {
          // Only the "param" part is JSON with the name in it; the other parts must be skipped
          // before the parse.
          if (part.at("name").as_string() != "param") continue;
          names.push_back(value::parse(part.at("text").as_string()).at("name").as_string());
        }
      }
    }
    return names;
  }
  // Matches by name alone, so a test that uses this must not call a sub-folder "Top".
  int RootFolderRequests() {
    int count = 0;
    for (const auto& entry : standin_->Log("/nv/java/sc/folders")) {
      const value data = test::StandinService::RequestData(entry);
      if (data.at("name").as_string() == "Top") ++count;
    }
    return count;
  }

  // The test framework builds a new fixture object for each test, so reports do not leak between
  // tests. They do pile up within a test that calls TearDown and SetUp itself.
  std::shared_ptr<test::RecordingListener> listener_ = std::make_shared<test::RecordingListener>();
};

int Depth(const TaskInfoPtr& item) {
  int depth = 0;
  for (auto p = item->Parent(); p; p = p->Parent()) ++depth;
  return depth;
}

TEST_F(FolderUploadTaskTest, UploadsBreadthFirstIntoFoldersMadeForThem) {
  WriteFile("a.txt", "alpha");
  WriteFile("one/b.txt", "bravo");
  WriteFile("one/deep/c.txt", "charlie");
  fs::create_directories(Local("two"));
  WriteFile("z.txt", "zulu");
  auto root = Root();
  auto done = Task(root)->Start().get();

  ASSERT_EQ(done->state, State::COMPLETED) << Utf16ToUtf8(done->Error());
  EXPECT_EQ(root->files, 4);
  EXPECT_EQ(root->completedFiles, 4);
  // The lengths of alpha, bravo, charlie and zulu, 21 bytes in all; folders add nothing.
  EXPECT_EQ(root->totalBytes, 5 + 5 + 7 + 4);
  EXPECT_EQ(root->transferredBytes, root->totalBytes.load());
  EXPECT_TRUE(root->CompletedAt());
  EXPECT_FALSE(root->Dto().empty());

  // Breadth first: depth never falls, and every parent comes first.
  const TaskInfoList items = root->Items();
  // Seven items: four files and the folders one, one/deep and two. The root is not in its own
  // list.
  ASSERT_EQ(items.size(), 7u);
  for (size_t i = 1; i < items.size(); ++i) EXPECT_LE(Depth(items[i - 1]), Depth(items[i]));
  // The order of siblings is up to the directory, so the expected names are built from the items
  // themselves instead of being written out.
  std::vector<std::string> names{"Top"};
  for (const auto& item : items) {
    EXPECT_EQ(item->state, State::COMPLETED);
    // Items directly under the root are skipped, because the root is not in the list and the
    // search for it would give end().
    if (item->Parent() != root) {
      auto parent = std::find(items.begin(), items.end(), item->Parent());
      EXPECT_LT(parent - items.begin(), std::find(items.begin(), items.end(), item) - items.begin());
    }
    names.push_back(Utf16ToUtf8(item->RemoteName()));
  }
  EXPECT_EQ(RemoteOrder(), names);

  // The root is made with ignoreSame, sub-folders with no flag.
  const auto folders = standin_->Log("/nv/java/sc/folders");
  // Top, one, two and one/deep, one request each.
  ASSERT_EQ(folders.size(), 4u);
  for (size_t i = 0; i < folders.size(); ++i) {
    const value data = test::StandinService::RequestData(folders[i]);
    EXPECT_EQ(data.has_field("ignoreSame"), i == 0);
    if (i == 0) EXPECT_TRUE(data.at("ignoreSame").as_bool());
    EXPECT_FALSE(data.has_field("autoRename"));
  }
  const value c = standin_->EntryAt("/Top/one/deep/c.txt");
  ASSERT_FALSE(c.is_null());
  EXPECT_EQ(c.at("size").as_integer(), 7);
  EXPECT_FALSE(standin_->EntryAt("/Top/two").is_null());
}

TEST_F(FolderUploadTaskTest, EmptyFolderAndFolderOfFoldersComplete) {
  struct Case {
    // Paths below Top; the first case has none and uploads an empty root.
    std::vector<std::string> folders;
  } cases[] = {{{}}, {{"x", "x/y", "w"}}};
  for (const Case& c : cases) {
    TearDown();  // each case gets a fresh folder and service state
    SetUp();
    for (const auto& f : c.folders) fs::create_directories(Local(f));
    auto root = Root();
    auto done = Task(root)->Start().get();
    EXPECT_EQ(done->state, State::COMPLETED);
    EXPECT_EQ(root->files, 0);
    // Folders are items but not files: x, x/y and w give three items while the file count stays 0.
    EXPECT_EQ(root->Items().size(), c.folders.size());
    EXPECT_FALSE(standin_->EntryAt("/Top").is_null());
    for (const auto& f : c.folders) EXPECT_FALSE(standin_->EntryAt("/Top/" + f).is_null()) << f;
  }
}

TEST_F(FolderUploadTaskTest, FileGoneAfterTheWalkFailsAlone) {
  WriteFile("a.txt", "alpha");
  WriteFile("b.txt", "bravo");
  WriteFile("c.txt", "charlie");
  auto root = Root();
  auto task = Task(root);
  // Walks by hand so that b.txt has its item before it is deleted. Start then finds items in the
  // record and goes on to the run; a second walk would miss b.txt and the upload would succeed.
  task->ScanLocalFolder();
  fs::remove(Local("b.txt"));
  auto done = task->Start().get();  // the walk is not done again

  EXPECT_EQ(done->state, State::FAILED);
  EXPECT_EQ(root->files, 3);
  EXPECT_EQ(root->completedFiles, 2);
  EXPECT_EQ(root->failedFiles, 1);
  const TaskInfoList failed = root->FailedItems();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->RemoteName(), u"b.txt");
  EXPECT_EQ(failed[0]->Error(), u"$PathNotFound");
  // The cause stays with the item. The root only turns FAILED, and its own error is kept for
  // failures of the task as a whole.
  EXPECT_TRUE(root->Error().empty());
}

TEST_F(FolderUploadTaskTest, SpecialFilesAndLinkCyclesDoNotFailTheFolder) {
  WriteFile("a.txt", "alpha");
  ASSERT_EQ(::mkfifo(Local("pipe").c_str(), 0600), 0);
  // The target does not exist, so following the link gives neither a folder nor a regular file.
  fs::create_symlink(dir_ / "nowhere", Local("dangling"));
  fs::create_directories(Local("sub"));
  fs::create_directory_symlink(Local(""), Local("sub/loop"));
  auto root = Root();
  auto done = Task(root)->Start().get();

  EXPECT_EQ(done->state, State::FAILED);
  // a.txt, pipe and dangling. The folder sub is no file, and sub/loop adds to neither the files
  // nor the failures.
  EXPECT_EQ(root->files, 3);
  EXPECT_EQ(root->completedFiles, 1);
  EXPECT_EQ(root->failedFiles, 2);
  for (const auto& item : root->FailedItems()) EXPECT_EQ(item->Error(), u"$PathIsNotFile");
  EXPECT_FALSE(standin_->EntryAt("/Top/sub").is_null());
  EXPECT_TRUE(standin_->EntryAt("/Top/sub/loop").is_null());
}

// Runs `body` as an ordinary user when the tests run as root, whom no mode
// keeps from reading: the denials must be real ones.
void AsOrdinaryUser(const std::function<void()>& body) {
  // The destructor gives the rights back on every way out, an early return or an exception
  // included. It aborts if that fails, as the tests that follow would otherwise run as the wrong
  // user.
  struct Restore {
    bool root = ::geteuid() == 0;
    ~Restore() {
      if (root && ::seteuid(0) != 0) std::abort();
    }
  } restore;
  // Only the effective user changes, so the switch back to 0 stays possible. If the switch fails,
  // the assertion returns before body runs, so nothing is checked with root's rights.
  if (restore.root) ASSERT_EQ(::seteuid(65534), 0) << std::strerror(errno);
  body();
}

TEST_F(FolderUploadTaskTest, UnreadableFilesAndFoldersFailAloneWithTheirCause) {
  WriteFile("a.txt", "alpha");
  WriteFile("locked.txt", "locked");
  WriteFile("closed/inner.txt", "inner");
  WriteFile("open/e.txt", "echo");
  // Sets the modes outright, so that a strict umask cannot deny the ordinary user more than the
  // two entries meant to be closed.
  for (const char* path : {"", "closed", "open"}) ::chmod(Local(path).c_str(), 0755);
  for (const char* path : {"a.txt", "open/e.txt"}) ::chmod(Local(path).c_str(), 0644);
  ::chmod(dir_.c_str(), 0755);
  ::chmod(Local("locked.txt").c_str(), 0);
  ::chmod(Local("closed").c_str(), 0);
  struct Reopen {
    std::string path;
    ~Reopen() { ::chmod(path.c_str(), 0755); }  // so that the folder can be removed
  } reopen{Local("closed").string()};

  AsOrdinaryUser([&] {
    auto root = Root();
    auto done = Task(root)->Start().get();
    EXPECT_EQ(done->state, State::FAILED);
    EXPECT_TRUE(done->Error().empty());
    // The four are a.txt, locked.txt, open/e.txt and closed; inner.txt is never seen, since its
    // folder cannot be listed.
    EXPECT_EQ(root->files, 4);  // the closed folder counts as a failed file
    EXPECT_EQ(root->completedFiles, 2);
    EXPECT_EQ(root->failedFiles, 2);
    std::map<std::string, std::u16string> failed;
    // Keyed by name, so the comparison does not depend on the order in which the directory gave
    // its entries.
    for (const auto& item : root->FailedItems()) failed[Utf16ToUtf8(item->RemoteName())] = item->Error();
    EXPECT_EQ(failed, (std::map<std::string, std::u16string>{{"closed", u"$PermissionDenied"},
                                                             {"locked.txt", u"$PermissionDenied"}}));
    EXPECT_FALSE(standin_->EntryAt("/Top/a.txt").is_null());
    EXPECT_FALSE(standin_->EntryAt("/Top/open/e.txt").is_null());
    EXPECT_TRUE(standin_->EntryAt("/Top/closed").is_null());
  });

  // A root that cannot be listed fails the task with its cause.
  ::chmod(Local("").c_str(), 0);
  // Drops the first run's requests, so that the empty Paths() at the end speaks for the unreadable
  // root alone: it fails before anything is sent.
  Control("POST", "/__standin/log/clear");
  AsOrdinaryUser([&] {
    auto root = Root();
    EXPECT_EQ(Task(root)->Start().get()->state, State::FAILED);
    EXPECT_EQ(root->Error(), u"$PermissionDenied");
  });
  ::chmod(Local("").c_str(), 0755);
  EXPECT_TRUE(Paths().empty());
}

TEST_F(FolderUploadTaskTest, EntryBeyondTheLongestPathFailsAloneAsTooLong) {
  WriteFile("a.txt", "alpha");
  // Folders of 200-byte names down past the longest path the system takes,
  // made one level at a time; a file at the bottom.
  const std::string name(200, 'd');
  // Works relative to an open folder, because the full path soon becomes too long to pass to mkdir
  // or open.
  int fd = ::open(Local("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Each level adds 201 bytes, the name and a separator. With a PATH_MAX of 4096 and a root path
  // of 40 bytes, the loop makes 23 levels and ends at 4663, well past the limit.
  for (size_t length = Local("").string().size(); length < PATH_MAX + 400; length += name.size() + 1) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    // The next folder is opened through the current one, so fd may be closed only after this.
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(fd = next, 0);
  }
  ::close(::openat(fd, "f.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  ::close(fd);

  auto root = Root();
  auto done = Task(root)->Start().get();
  EXPECT_EQ(done->state, State::FAILED);
  EXPECT_EQ(root->completedFiles, 1);
  const TaskInfoList failed = root->FailedItems();
  // One failure, however many levels lie below: the first folder whose path is too long cannot be
  // listed, so nothing under it gets an item.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->Error(), u"$FileNameTooLong");
  // PATH_MAX counts the terminating zero, so a path of exactly that many bytes is already too
  // long. The record still keeps it whole.
  EXPECT_GE(Utf16ToUtf8(failed[0]->LocalPath()).size(), static_cast<size_t>(PATH_MAX));

  // Cut the tree in two, so that both halves can be removed by path.
  fs::path middle = Local("");
  // Ten levels come to 2010 bytes, which leaves both the part that stays and the part that moves
  // short enough to be reached by path.
  for (int i = 0; i < 10; ++i) middle /= name;
  fs::rename(middle, dir_ / "cut");
}

TEST_F(FolderUploadTaskTest, StopAndStartMakeNoSecondRootFolder) {
  WriteFile("a.txt", "alpha");
  WriteFile("sub/b.txt", "bravo");
  WriteFile("sub/c.txt", "charlie");
  // The first folder request makes Top and the second makes sub; the second is held until the
  // release by name.
  standin_->Fault(R"({"path":"/nv/java/sc/folders","nth":2,"hold":"sub"})");
  auto root = Root();
  auto first = Task(root);
  auto run = first->Start();
  WaitHeld(1);
  // The stop has to come between WaitHeld and the release. The request for sub is then under way
  // when the token is cancelled, and its answer still arrives.
  first->Stop();
  standin_->Control("POST", "/__standin/release", R"({"name":"sub"})");
  EXPECT_EQ(run.get()->state, State::STOPPED);
  EXPECT_LE(root->completedFiles, 1);  // a.txt went first or not, by directory order

  // Leaves the stopped state so that the record can be started again. The new task takes over the
  // same items, with the remote ids the first run gave them.
  root->SetState(root->previousState);
  auto done = Task(root)->Start().get();
  EXPECT_EQ(done->state, State::COMPLETED);
  EXPECT_EQ(RootFolderRequests(), 1);
  EXPECT_EQ(standin_->Log("/nv/java/sc/folders").size(), 2u);  // "sub" is not made again
  // Three over both runs together, so no file was sent twice.
  EXPECT_EQ(standin_->Log("/upload/single").size(), 3u);
  EXPECT_EQ(root->files, 3);
  EXPECT_EQ(root->completedFiles, 3);
  EXPECT_FALSE(standin_->EntryAt("/Top/sub/c.txt").is_null());
}

// Keeps every record reported one by one.
class RecordsListener : public TaskListener {
 public:
  void OnTasksChanged(const TaskInfoList&) override {}
  void OnTaskChanged(const TaskInfoPtr& record) override {
    // Reports come in on the task's thread while the test may read from its own, so both sides
    // take the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    reported_.push_back(record);
  }
  // Compares pointers, so it counts reports of this very record and not of another with the same
  // path.
  size_t ReportsOf(const TaskInfoPtr& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::count(reported_.begin(), reported_.end(), record);
  }

 private:
  std::mutex mutex_;
  TaskInfoList reported_;
};

TEST_F(FolderUploadTaskTest, StopDuringAFileStopsItAndTheNextRunResumesIt) {
  constexpr int64_t MiB = 1048576;
  std::ofstream(Local("big.bin").string()).close();
  // Sections start every 4 MiB, so this size gives four of them, at 0, 4, 8 and 12 MiB, the last
  // holding 7 bytes.
  fs::resize_file(Local("big.bin"), 12 * MiB + 7);  // sparse
  standin_->Fault(R"({"method":"PUT","path":"/upload/section","nth":2,"hold":"second"})");
  // Reads the log anew at each call, so after the log is cleared it gives the second run's
  // sections only.
  auto sectionStarts = [&] {
    std::vector<int64_t> starts;
    for (const auto& entry : standin_->Log("/upload/section")) {
      for (const auto& part : entry.at("parts").as_array()) {
        if (part.at("name").as_string() != "param") continue;
        starts.push_back(
            value::parse(part.at("text").as_string()).at("startPosition").as_number().to_int64());
      }
    }
    return starts;
  };
  auto root = Root();
  auto first = Task(root);
  auto run = first->Start();
  WaitHeld(1);
  first->Stop();
  standin_->Control("POST", "/__standin/release", R"({"name":"second"})");
  EXPECT_EQ(run.get()->state, State::STOPPED);
  // The file shares the folder's token: it stops after the held section.
  const TaskInfoPtr big = root->Items().at(0);
  EXPECT_NE(big->state, State::COMPLETED);
  EXPECT_EQ(sectionStarts(), (std::vector<int64_t>{0, 4 * MiB}));
  EXPECT_TRUE(standin_->Log("/upload/complete").empty());
  EXPECT_EQ(root->completedFiles, 0);

  standin_->Control("POST", "/__standin/log/clear");
  root->SetState(root->previousState);
  auto reports = std::make_shared<RecordsListener>();
  auto second = std::make_shared<FolderUploadTask>(root, standin_->Service());
  second->SetListener(reports);
  EXPECT_EQ(second->Start().get()->state, State::COMPLETED);
  // The held section was answered after the stop and still counts as stored, so the second run
  // starts at 8 MiB and not at 4.
  EXPECT_EQ(sectionStarts(), (std::vector<int64_t>{8 * MiB, 12 * MiB}));
  EXPECT_EQ(RootFolderRequests(), 0);
  EXPECT_EQ(root->completedFiles, 1);
  // Counts the whole file, although this run sent only the last 4 MiB and 7 bytes.
  EXPECT_EQ(root->transferredBytes, 12 * MiB + 7);
  // The file's own reports reach the folder's listener.
  EXPECT_GT(reports->ReportsOf(big), 0u);
  EXPECT_EQ(big->state, State::COMPLETED);
}

// Stops its task when the walk reports its n-th batch.
class StopOnBatch : public TaskListener {
 public:
  explicit StopOnBatch(int n) : n_(n) {}
  void OnTasksChanged(const TaskInfoList&) override {
    // Stops on the thread that reports, in the middle of the walk, so the cancelled token is there
    // before the next directory is read. The test for equality makes it stop once, not at each
    // later batch.
    if (auto task = task_.lock(); task && ++seen_ == n_) task->Stop();
  }
  void OnTaskChanged(const TaskInfoPtr&) override {}
  // Weak, because the task is given this listener as a shared pointer and a strong link back could
  // keep both alive. It must be set before the start, or no stop takes place.
  std::weak_ptr<TransferTask> task_;

 private:
  const int n_;
  std::atomic<int> seen_{0};
};

TEST_F(FolderUploadTaskTest, StopDuringOrAfterTheWalkLeavesNoItemsTwice) {
  // A stop at the first batch leaves the five folders d0 to d4; one at the seventh leaves these
  // and their five files.
  struct Case {
    const char* name;
    int stopAtBatch;
    size_t itemsAtStop;
  } cases[] = {
      {"after the top directory", 1, 5},
      {"after the last batch of the walk", 7, 10},  // top, five sub-folders, then all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();  // each case gets a fresh folder and service state
    SetUp();
    for (int i = 0; i < 5; ++i) WriteFile("d" + std::to_string(i) + "/f.txt", "x");
    auto root = Root();
    auto first = std::make_shared<FolderUploadTask>(root, standin_->Service());
    auto stopper = std::make_shared<StopOnBatch>(c.stopAtBatch);
    stopper->task_ = first;
    first->SetListener(stopper);
    EXPECT_EQ(first->Start().get()->state, State::STOPPED);
    EXPECT_EQ(root->Items().size(), c.itemsAtStop);
    EXPECT_EQ(RootFolderRequests(), 0);

    root->SetState(root->previousState);
    EXPECT_EQ(Task(root)->Start().get()->state, State::COMPLETED);
    // Ten in both cases. Had the unfinished walk been added to instead of dropped, the first case
    // would end with its five folders listed twice.
    EXPECT_EQ(root->Items().size(), 10u);
    EXPECT_EQ(root->files, 5);
    EXPECT_EQ(RootFolderRequests(), 1);
  }

  // A stop that lands after the walk, as the run begins, makes no root folder.
  TearDown();
  SetUp();
  WriteFile("a.txt", "alpha");
  auto root = Root();
  auto task = Task(root);
  task->ScanLocalFolder();
  task->Stop();
  // Calls the run directly, with the token already cancelled, to reach the moment between walk and
  // run that a stop through Start would seldom hit.
  EXPECT_EQ(task->UploadItems()->state, State::STOPPED);
  EXPECT_EQ(RootFolderRequests(), 0);
  EXPECT_EQ(root->remoteId, 0);
}

TEST_F(FolderUploadTaskTest, RestoredTreeUploadsEachItemIntoItsParentsFolder) {
  // As a restore leaves it: links and items set, children lists empty, and a
  // sub-folder made remotely whose id never reached its child's row.
  WriteFile("sub/b.txt", "bravo");
  const value made = standin_->Seed(1, R"([{"name":"Top","folder":true,"children":[{"name":"sub","folder":true}]}])");
  const int64_t topId = made.at(0).at("id").as_number().to_int64();
  const int64_t subId = made.at(0).at("children").at(0).at("id").as_number().to_int64();
  auto root = Root();
  // A root that has its remote id is not made again, which the empty folder log at the end relies
  // on.
  root->remoteId = topId;
  root->SetState(State::TRANSFERRING);
  auto sub = TransferTaskInfo::ForUpload(Utf8ToUtf16(Local("sub").string()), u"private", topId,
                                         u"sub", 0, true, 0);
  sub->remoteId = subId;
  sub->SetState(State::COMPLETED);
  // The remote parent is left at 0 on purpose: the run has to take it from sub, the item's parent,
  // when the file's turn comes.
  auto file = TransferTaskInfo::ForUpload(Utf8ToUtf16(Local("sub/b.txt").string()), u"private", 0,
                                          u"b.txt", 0, false, 0);
  file->SetState(State::PENDING);
  for (const auto& item : {sub, file}) {
    item->SetRoot(root);
    // The items list is shared with running tasks, so it is changed under the record's list lock.
    std::lock_guard<std::mutex> lock(root->listLock);
    root->items.push_back(item);
  }
  sub->SetParent(root);
  file->SetParent(sub);
  root->completedFiles = 7;  // stale counts are recomputed

  auto done = Task(root)->Start().get();
  EXPECT_EQ(done->state, State::COMPLETED);
  EXPECT_EQ(file->remoteParentId, subId);
  EXPECT_EQ(root->files, 1);
  EXPECT_EQ(root->completedFiles, 1);
  EXPECT_FALSE(standin_->EntryAt("/Top/sub/b.txt").is_null());
  EXPECT_TRUE(standin_->Log("/nv/java/sc/folders").empty());
}

// Notes the thread of every report.
class ThreadListener : public TaskListener {
 public:
  void OnTasksChanged(const TaskInfoList&) override {}
  void OnTaskChanged(const TaskInfoPtr& record) override {
    std::lock_guard<std::mutex> lock(lock_);
    // Copies the count at the time of the report, because the record goes on changing and would
    // later show the final value for every report.
    reports_.push_back({record, record->completedFiles.load(), std::this_thread::get_id()});
  }
  struct Report {
    TaskInfoPtr record;
    int64_t completedFiles;  // as reported
    std::thread::id thread;
  };
  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> lock(lock_);
    return reports_;
  }

 private:
  std::mutex lock_;
  std::vector<Report> reports_;
};

// One file at a time, and each on the folder's own thread: the file's steps
// are not handed to other pool threads while the folder waits for them.
TEST_F(FolderUploadTaskTest, FilesRunOnTheFoldersThread) {
  for (int i = 0; i < 5; ++i) WriteFile("f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
  WriteFile("sub/big.bin", std::string(9 * 1048576, 'b'));  // sections as well
  auto root = Root();
  auto threads = std::make_shared<ThreadListener>();
  auto task = std::make_shared<FolderUploadTask>(root, standin_->Service());
  task->SetListener(threads);
  ASSERT_EQ(task->Start().get()->state, State::COMPLETED);
  const auto reports = threads->Reports();
  // The folder's thread is the one that reports its progress after a file.
  auto progress = std::find_if(reports.begin(), reports.end(), [&](const auto& r) {
    // Only the root's reports with a completed file are sure to come from the running folder task;
    // earlier ones may come from elsewhere.
    return r.record == root && r.completedFiles > 0;
  });
  ASSERT_NE(progress, reports.end());
  size_t itemReports = 0;
  for (const auto& report : reports) {
    if (report.record == root) continue;
    ++itemReports;
    EXPECT_EQ(report.thread, progress->thread) << Utf16ToUtf8(report.record->LocalPath());
  }
  // Six files with three reports each make at least 18. Reports of the folder sub are counted too,
  // hence no exact number.
  EXPECT_GE(itemReports, 6u * 3);  // preparing, transferring, completed for each file
}

// A tree that has run before (here as a restore leaves it after a kill: the
// server made the sub-folder and took both files, the rows never learnt of
// it) reuses its sub-folder and completes its files with their stored
// copies. A fresh tree meets the same remote folder as a conflict.
TEST_F(FolderUploadTaskTest, TreeThatHasRunBeforeTakesWhatItMade) {
  for (bool hasRun : {true, false}) {
    SCOPED_TRACE(hasRun);
    standin_->Reset();
    WriteFile("a.txt", "alpha");
    WriteFile("sub/b.txt", "bravo");
    const value made = standin_->Seed(
        1, R"([{"name":"Top","folder":true,"children":[{"name":"a.txt","content":"alpha"},)"
           R"({"name":"sub","folder":true,"children":[{"name":"b.txt","content":"bravo"}]}]}])");
    const int64_t topId = made.at(0).at("id").as_number().to_int64();
    const int64_t subId = made.at(0).at("children").at(1).at("id").as_number().to_int64();
    auto root = Root();
    root->remoteId = topId;
    // The one difference between the two rounds; the local files, the remote tree and the items
    // are the same.
    root->hasRun = hasRun;
    root->SetState(State::TRANSFERRING);
    // Adds a record as a restore would. The run follows the order of this list, so a parent has to
    // be added before its children, as sub is before sub/b.txt.
    auto item = [&](const std::string& relative, bool isFolder, const TaskInfoPtr& parent) {
      auto record = TransferTaskInfo::ForUpload(Utf8ToUtf16(Local(relative).string()), u"private", 0,
                                                Utf8ToUtf16(fs::path(relative).filename().string()),
                                                0, isFolder, FileExistsOption::ABORT);
      // Both files hold five bytes, alpha and bravo.
      record->totalBytes = isFolder ? 0 : 5;
      record->SetState(State::PENDING);
      record->SetRoot(root);
      record->SetParent(parent);
      std::lock_guard<std::mutex> lock(root->listLock);
      root->items.push_back(record);
      return record;
    };
    auto a = item("a.txt", false, root);
    auto sub = item("sub", true, root);
    auto b = item("sub/b.txt", false, sub);

    auto done = Task(root)->Start().get();
    const auto folders = standin_->Log("/nv/java/sc/folders");
    // The one request is for sub; Top has its id already.
    ASSERT_EQ(folders.size(), 1u);
    const value request = test::StandinService::RequestData(folders[0]);
    if (!hasRun) {
      EXPECT_FALSE(request.has_field("ignoreSame"));
      EXPECT_EQ(done->state, State::FAILED);
      // The conflict becomes the task's own error, unlike a single file's failure, which leaves
      // the root's error empty.
      EXPECT_EQ(done->Error(), u"errorSameFile");
      continue;
    }
    EXPECT_TRUE(request.at("ignoreSame").as_bool());
    EXPECT_EQ(done->state, State::COMPLETED) << Utf16ToUtf8(done->Error());
    EXPECT_EQ(sub->remoteId, subId);
    EXPECT_EQ(a->remoteId, made.at(0).at("children").at(0).at("id").as_number().to_int64());
    // The indexes follow the order of the seed: child 0 of Top is a.txt, child 1 is sub, and b.txt
    // is the only child of sub.
    EXPECT_EQ(b->remoteId, made.at(0).at("children").at(1).at("children").at(0).at("id").as_number().to_int64());
    EXPECT_EQ(root->completedFiles, 2);
    for (const auto& entry : standin_->Log("/upload/single")) {
      EXPECT_EQ(entry.at("statusCode").as_string(), "errorSameFile");  // refused, nothing stored
    }
  }
}

}  // namespace
}  // namespace Norvi
