#include "transfer/folder_download_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <boost/filesystem.hpp>

#include "support/recording_listener.h"
#include "support/fake_timed_condition.h"
#include "support/standin_fixture.h"
#include "support/wait_until.h"
#include "transfer/file_download_task.h"
#include "transfer/run_claims.h"
#include "transfer/task_control.h"
#include "transfer/task_scheduler.h"

namespace Norvi {
namespace {

namespace fs = boost::filesystem;
using State = TransferTaskState;
using web::json::value;

// Keeps the size of every batch.
class BatchListener : public TaskListener {
 public:
  void OnTasksChanged(const TaskInfoList& records) override {
    std::lock_guard<std::mutex> lock(mutex_);
    batches.push_back(records.size());
  }
  void OnTaskChanged(const TaskInfoPtr&) override {}
  std::vector<size_t> Batches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return batches;
  }

 private:
  std::mutex mutex_;
  std::vector<size_t> batches;
};

class FolderDownloadTaskTest : public test::StandinTest {
 protected:

  // Seeds folder "T" at the remote root with the given children.
  int64_t SeedTree(const std::string& children) {
    const value made = standin_->Seed(1, R"([{"name":"T","folder":true,"children":)" + children + "}]");
    return made.at(0).at("id").as_number().to_int64();
  }
  TaskInfoPtr Root(int64_t remoteId) {
    return TransferTaskInfo::ForDownload(u"private", remoteId, Utf8ToUtf16((dir_ / "T").string()),
                                         0, true, FileExistsOption::ABORT);
  }
  std::shared_ptr<FolderDownloadTask> Task(const TaskInfoPtr& record) {
    auto task = std::make_shared<FolderDownloadTask>(record, standin_->Service());
    task->SetListener(listener_);
    return task;
  }
  // (folderId, skip) of each listing request, in order.
  std::vector<std::pair<int64_t, int>> Pages() {
    std::vector<std::pair<int64_t, int>> pages;
    for (const auto& entry : standin_->Log("/nv/java/sc/files")) {
      const value data = test::StandinService::RequestData(entry);
      EXPECT_EQ(data.at("max").as_integer(), 500);
      pages.emplace_back(data.at("folderId").as_number().to_int64(), data.at("skip").as_integer());
    }
    return pages;
  }
  void WaitHeld() { StandinTest::WaitHeld(1); }

  std::shared_ptr<BatchListener> listener_ = std::make_shared<BatchListener>();
};

TEST_F(FolderDownloadTaskTest, ListsInPagesOf500) {
  struct Case {
    int files;
    std::vector<int> skips;
    std::vector<size_t> batches;
  } cases[] = {
      {0, {0}, {0}},
      {499, {0}, {499}},
      {500, {0, 500}, {500, 0}},
      {1200, {0, 500, 1000}, {500, 500, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    TearDown();  // each case gets a fresh folder and service state
    SetUp();
    listener_ = std::make_shared<BatchListener>();
    const int64_t id = SeedTree(
        c.files ? R"([{"name":"f{n}.txt","count":)" + std::to_string(c.files) + R"(,"content":"x"}])"
                : "[]");
    auto root = Root(id);
    auto done = Task(root)->Start().get();
    EXPECT_EQ(done->state, State::COMPLETED);
    EXPECT_EQ(root->files, c.files);
    EXPECT_EQ(root->completedFiles, c.files);
    EXPECT_EQ(root->Items().size(), static_cast<size_t>(c.files));
    std::vector<std::pair<int64_t, int>> expected;
    for (int skip : c.skips) expected.emplace_back(id, skip);
    EXPECT_EQ(Pages(), expected);
    EXPECT_EQ(listener_->Batches(), c.batches);
    EXPECT_TRUE(fs::is_directory(dir_ / "T"));
    if (c.files) EXPECT_TRUE(fs::exists(dir_ / "T" / ("f" + std::to_string(c.files) + ".txt")));
  }
}

TEST_F(FolderDownloadTaskTest, SubFoldersAreListedAfterAllTheirParentsPages) {
  const value made = standin_->Seed(1, R"([{"name":"T","folder":true,"children":[
      {"name":"A","folder":true,"children":[{"name":"a.txt","content":"aa"},
                                             {"name":"AA","folder":true,"children":[{"name":"deep.txt","content":"d"}]}]},
      {"name":"f{n}.txt","count":510,"content":"x"},
      {"name":"B","folder":true,"children":[{"name":"b.txt","content":"bbb"}]}]}])");
  const value& t = made.at(0);
  const int64_t id = t.at("id").as_number().to_int64();
  const int64_t a = t.at("children").at(0).at("id").as_number().to_int64();
  const int64_t b = t.at("children").at(511).at("id").as_number().to_int64();
  const int64_t aa = t.at("children").at(0).at("children").at(1).at("id").as_number().to_int64();
  auto root = Root(id);
  auto done = Task(root)->Start().get();
  EXPECT_EQ(done->state, State::COMPLETED);
  EXPECT_EQ(Pages(), (std::vector<std::pair<int64_t, int>>{{id, 0}, {id, 500}, {a, 0}, {b, 0}, {aa, 0}}));
  EXPECT_EQ(root->files, 513);
  EXPECT_EQ(root->totalBytes, 510 + 2 + 1 + 3);
  EXPECT_EQ(root->transferredBytes, root->totalBytes.load());
  EXPECT_EQ(fs::file_size(dir_ / "T" / "A" / "AA" / "deep.txt"), 1u);
  EXPECT_EQ(fs::file_size(dir_ / "T" / "B" / "b.txt"), 3u);
}

TEST_F(FolderDownloadTaskTest, RefusedPageEndsFailedWithItsError) {
  struct Case {
    std::string fault;
    std::u16string error;
  } cases[] = {
      {R"({"path":"/nv/java/sc/files","nth":2,"envelope":{"statusCode":"errorFolderNotExist"}})",
       u"errorFolderNotExist"},
      {R"({"path":"/nv/java/sc/files","nth":1,"dropAfterBytes":0})", u"$HttpError"},
      {R"({"path":"/nv/java/sc/files","nth":2,"body":"<html>","contentType":"text/html"})", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TearDown();  // each case gets a fresh folder and service state
    SetUp();
    const int64_t id = SeedTree(R"([{"name":"s","folder":true,"children":[{"name":"in.txt","content":"i"}]},
                                    {"name":"top.txt","content":"t"}])");
    standin_->Fault(c.fault);
    auto root = Root(id);
    auto done = Task(root)->Start().get();
    EXPECT_EQ(done->state, State::FAILED);
    EXPECT_EQ(done->Error(), c.error);
  }
}

TEST_F(FolderDownloadTaskTest, FirstPageLateByMoreThanThreeSeconds) {
  const int64_t id = SeedTree(R"([{"name":"a.txt","content":"a"},{"name":"b.txt","content":"b"}])");
  standin_->Fault(R"({"path":"/nv/java/sc/files","nth":1,"delayMs":3500})");
  auto root = Root(id);
  auto done = Task(root)->Start().get();
  EXPECT_EQ(done->state, State::COMPLETED);
  EXPECT_EQ(root->completedFiles, 2);
  EXPECT_TRUE(fs::exists(dir_ / "T" / "b.txt"));
}

// In virtual time: entries listed while the walk waits are taken at the 3 s
// bound, not before; the listing's end wakes the walk at once.
TEST_F(FolderDownloadTaskTest, WalkTakesNewItemsAtTheBoundAndEndsWithTheListing) {
  const int64_t id = SeedTree(R"([{"name":"a.txt","content":"a"},
                                  {"name":"sub","folder":true,"children":[{"name":"b.txt","content":"b"}]}])");
  standin_->Fault(R"({"path":"/nv/java/sc/files","nth":1,"hold":"top"})");
  standin_->Fault(R"({"path":"/nv/java/sc/files","nth":2,"hold":"sub"})");
  auto root = Root(id);
  auto wake = std::make_shared<test::FakeTimedCondition>();
  auto task = std::make_shared<FolderDownloadTask>(root, standin_->Service(), wake);
  task->SetListener(listener_);
  auto run = task->Start();
  standin_->WaitHeld(1);
  ASSERT_TRUE(test::WaitUntil([&] { return wake->Waits() == 1; }));  // the first pass found nothing
  standin_->Control("POST", "/__standin/release", R"({"name":"top"})");
  standin_->WaitHeld(1);  // the listing asks for "sub"
  EXPECT_EQ(root->Items().size(), 2u);

  wake->Advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(wake->Waits(), 1u);
  EXPECT_EQ(root->completedFiles, 0);
  wake->Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(test::WaitUntil([&] { return wake->Waits() == 2; }));
  EXPECT_EQ(root->completedFiles, 1);
  EXPECT_TRUE(fs::is_directory(dir_ / "T" / "sub"));

  standin_->Control("POST", "/__standin/release", R"({"name":"sub"})");
  ASSERT_TRUE(test::WaitUntil([&] { return run.is_done(); }));
  EXPECT_EQ(run.get()->state, State::COMPLETED);
  EXPECT_EQ(root->completedFiles, 2);
  EXPECT_EQ(wake->Waits(), 2u);
}

// In virtual time: a stop ends the walk's wait at once.
TEST_F(FolderDownloadTaskTest, StopEndsTheWalksWait) {
  const int64_t id = SeedTree(R"([{"name":"a.txt","content":"a"}])");
  standin_->Fault(R"({"path":"/nv/java/sc/files","nth":1,"hold":"page"})");
  auto root = Root(id);
  auto wake = std::make_shared<test::FakeTimedCondition>();
  auto task = std::make_shared<FolderDownloadTask>(root, standin_->Service(), wake);
  auto run = task->Start();
  standin_->WaitHeld(1);
  ASSERT_TRUE(test::WaitUntil([&] { return wake->Waits() == 1; }));
  task->Stop();
  ASSERT_TRUE(test::WaitUntil([&] { return run.is_done(); }));
  EXPECT_EQ(run.get()->state, State::STOPPED);
  EXPECT_EQ(wake->Waits(), 1u);
  standin_->Control("POST", "/__standin/release", R"({"name":"page"})");
}

TEST_F(FolderDownloadTaskTest, FailedFileFailsAloneAndHostileNamesNeverLeaveTheTarget) {
  const int64_t id = SeedTree(R"([{"name":"a.txt","content":"a"},{"name":"b.txt","content":"b"},
                                  {"name":"c.txt","content":"c"}])");
  standin_->Fault(R"({"path":"/download/check","nth":2,"envelope":{"statusCode":"errorFileNotExist"}})");
  standin_->Fault(R"({"path":"/nv/java/sc/files","nth":1,"envelope":{"statusCode":"OK","data":{"files":[
      {"type":"private","fileId":99,"parentId":1,"name":"..","size":1,"path":"","fullPath":"/..","folder":true}]}}})");
  auto root = Root(id);
  auto done = Task(root)->Start().get();
  EXPECT_EQ(done->state, State::FAILED);
  EXPECT_EQ(root->files, 1);
  EXPECT_EQ(root->failedFiles, 1);
  ASSERT_EQ(root->FailedItems().size(), 1u);
  EXPECT_EQ(root->FailedItems()[0]->Error(), u"$InvalidFileName");

  standin_->Control("POST", "/__standin/faults/clear");
  standin_->Fault(R"({"path":"/download/check","nth":2,"envelope":{"statusCode":"errorFileNotExist"}})");
  auto second = Root(id);
  fs::remove_all(dir_ / "T");
  EXPECT_EQ(Task(second)->Start().get()->state, State::FAILED);
  EXPECT_EQ(second->completedFiles, 2);
  EXPECT_EQ(second->failedFiles, 1);
  ASSERT_EQ(second->FailedItems().size(), 1u);
  EXPECT_EQ(second->FailedItems()[0]->Error(), u"errorFileNotExist");
}

// A server that ignores skip sends the first page for ever: the page that
// brings nothing new ends the folder. (The rule is bounded only so that a
// listing that follows such pages ends too.)
TEST_F(FolderDownloadTaskTest, PageWithoutNewEntriesEndsTheFolder) {
  const int64_t id = SeedTree(R"([{"name":"f{n}.txt","count":500,"content":"x"}])");
  standin_->Fault(R"({"path":"/nv/java/sc/files","ignoreSkip":true,"times":4})");
  auto root = Root(id);
  EXPECT_EQ(Task(root)->Start().get()->state, State::COMPLETED);
  EXPECT_EQ(Pages(), (std::vector<std::pair<int64_t, int>>{{id, 0}, {id, 500}}));
  EXPECT_EQ(root->Items().size(), 500u);
  EXPECT_EQ(root->files, 500);
  EXPECT_EQ(root->completedFiles, 500);
}

// Folders whose listings name the folder itself or one above it: that entry
// fails as an item and is not followed; the rest of the tree comes.
TEST_F(FolderDownloadTaskTest, EntryThatIsAFolderAboveFailsAndIsNotFollowed) {
  struct Case {
    const char* name;
    std::string alsoList;  // with A and B standing for their ids, T for the root's
    std::vector<std::string> failed;   // local paths below T of the failed items
    std::vector<std::string> folders;  // every local folder below T
  };
  const std::vector<Case> cases = {
      {"a folder lists itself", R"({"A":["A"]})", {"A/A"}, {"A", "B"}},
      {"a folder lists the root", R"({"A":["T"]})", {"A/T"}, {"A", "B"}},
      {"two folders list each other", R"({"A":["B"],"B":["A"]})", {"A/B/A", "B/A/B"},
       {"A", "A/B", "B", "B/A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();  // each case gets a fresh folder and service state
    SetUp();
    const value made = standin_->Seed(1, R"([{"name":"T","folder":true,"children":[
        {"name":"A","folder":true,"children":[{"name":"a.txt","content":"a"}]},
        {"name":"B","folder":true,"children":[{"name":"b.txt","content":"b"}]}]}])");
    const std::string t = std::to_string(made.at(0).at("id").as_number().to_int64());
    const std::string a = std::to_string(made.at(0).at("children").at(0).at("id").as_number().to_int64());
    const std::string b = std::to_string(made.at(0).at("children").at(1).at("id").as_number().to_int64());
    std::string rule = c.alsoList;
    for (auto [from, to] : {std::pair<std::string, std::string>{"\"A\"", a}, {"\"B\"", b}, {"\"T\"", t}}) {
      for (size_t at; (at = rule.find(from)) != std::string::npos;) {
        const bool key = rule[at + from.size()] == ':';
        rule.replace(at, from.size(), key ? "\"" + to + "\"" : to);
      }
    }
    // Bounded, so that a listing that follows the entries ends too.
    standin_->Fault(R"({"path":"/nv/java/sc/files","times":12,"alsoList":)" + rule + "}");
    auto root = Root(std::stoll(t));
    EXPECT_EQ(Task(root)->Start().get()->state, State::FAILED);
    std::vector<std::string> failed;
    for (const auto& item : root->FailedItems()) {
      EXPECT_EQ(item->Error(), kFolderCycle);
      failed.push_back(fs::relative(Utf16ToUtf8(item->LocalPath()), dir_ / "T").string());
    }
    std::sort(failed.begin(), failed.end());
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(root->failedFiles, static_cast<int64_t>(c.failed.size()));
    std::vector<std::string> folders;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "T")) {
      if (fs::is_directory(entry.path())) folders.push_back(fs::relative(entry.path(), dir_ / "T").string());
    }
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, c.folders);
    EXPECT_EQ(Read((dir_ / "T" / "A" / "a.txt").string()), "a");
    EXPECT_EQ(Read((dir_ / "T" / "B" / "b.txt").string()), "b");
  }
}

TEST_F(FolderDownloadTaskTest, StopDuringTheListingResumesWithoutSecondItems) {
  const int64_t id = SeedTree(R"([{"name":"f{n}.txt","count":520,"content":"x"},
                                  {"name":"s","folder":true,"children":[{"name":"in.txt","content":"i"}]}])");
  standin_->Fault(R"({"path":"/nv/java/sc/files","nth":2,"hold":"page2"})");
  auto root = Root(id);
  auto first = Task(root);
  auto run = first->Start();
  WaitHeld();
  first->Stop();
  standin_->Control("POST", "/__standin/release", R"({"name":"page2"})");
  EXPECT_EQ(run.get()->state, State::STOPPED);
  EXPECT_EQ(root->Items().size(), 500u);  // the page that came after the stop is dropped

  root->SetState(root->previousState);
  auto done = Task(root)->Start().get();
  EXPECT_EQ(done->state, State::COMPLETED);
  EXPECT_EQ(root->Items().size(), 522u);
  EXPECT_EQ(root->files, 521);
  EXPECT_EQ(root->completedFiles, 521);
  const auto pages = Pages();
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages[2], std::make_pair(id, 500));  // the root resumes where it stopped
  EXPECT_TRUE(fs::exists(dir_ / "T" / "s" / "in.txt"));
}

// Killed while its files came, the folder's last changes not yet stored: the
// run after the restart finds the files that are in place and the part file
// of the one that was coming, and fails none of them.
TEST_F(FolderDownloadTaskTest, KilledRunResumesWithoutFailedItems) {
  const int64_t id = SeedTree(R"([{"name":"f{n}.bin","count":5,"size":30000},
                                  {"name":"s","folder":true,"children":[{"name":"in.bin","size":20000}]}])");
  auto root = Root(id);
  ASSERT_EQ(Task(root)->Start().get()->state, State::COMPLETED);
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "T")) {
    if (!fs::is_regular_file(entry.path())) continue;
    std::ifstream in(entry.path().string(), std::ios::binary);
    files[entry.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_EQ(files.size(), 6u);

  // As stored before the kill: the items as listed, nothing since.
  TaskInfoPtr coming;
  for (const auto& item : root->Items()) {
    item->SetState(State::CREATED);
    item->SetMd5(u"");
    item->transferredBytes = 0;
    item->completedFiles = 0;
    if (!item->isFolder && !coming) coming = item;
  }
  root->SetState(State::TRANSFERRING);
  // One file was still coming: half of it waits in its part file.
  const std::string target = Utf16ToUtf8(coming->LocalPath());
  fs::rename(target, Utf16ToUtf8(PartFilePath(*coming)));
  fs::resize_file(Utf16ToUtf8(PartFilePath(*coming)), 15000);
  standin_->Control("POST", "/__standin/log/clear");

  auto done = Task(root)->Start().get();
  EXPECT_EQ(done->state, State::COMPLETED);
  EXPECT_EQ(root->failedFiles, 0);
  EXPECT_TRUE(root->FailedItems().empty());
  EXPECT_EQ(root->completedFiles, 6);
  EXPECT_EQ(standin_->Log("/content/*").size(), 1u);
  size_t found = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "T")) {
    if (!fs::is_regular_file(entry.path())) continue;
    ++found;
    std::ifstream in(entry.path().string(), std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == files[entry.path().string()])
        << entry.path();
  }
  EXPECT_EQ(found, 6u);  // no part file left
}

// Killed before even the listed items were stored: the restored task lists
// again, and its new items find the files that the killed run brought.
TEST_F(FolderDownloadTaskTest, KilledRunWhoseItemsWereNeverStored) {
  const int64_t id = SeedTree(R"([{"name":"f{n}.bin","count":4,"size":10000},
                                  {"name":"s","folder":true,"children":[{"name":"in.bin","size":5000}]}])");
  auto first = Root(id);
  ASSERT_EQ(Task(first)->Start().get()->state, State::COMPLETED);
  for (const TaskInfoPtr& item : first->Items()) {
    if (!item->isFolder) ASSERT_TRUE(fs::exists(Utf16ToUtf8(item->LocalPath())));
  }
  standin_->Control("POST", "/__standin/log/clear");

  // The root as first stored: its row, made before any of its work.
  auto root = TransferTaskInfo::ForRestore(first->id, TransferDirection::DOWNLOAD);
  root->SetDisk(first->Disk());
  root->remoteId = id;
  root->isFolder = true;
  root->SetLocalPath(first->LocalPath());
  root->SetCreatedAt(std::chrono::time_point_cast<std::chrono::seconds>(first->CreatedAt()));
  EXPECT_EQ(Task(root)->Start().get()->state, State::COMPLETED);
  EXPECT_EQ(root->failedFiles, 0);
  EXPECT_EQ(root->completedFiles, 5);
  EXPECT_TRUE(standin_->Log("/content/*").empty());
}

// removeItem of a failed item while the walk waits for the listing: the
// item that the listing brings next is still downloaded.
TEST_F(FolderDownloadTaskTest, RemovedItemChangesNothingTheWalkStillVisits) {
  const int64_t id = SeedTree(R"([{"name":"a.bin","size":100},{"name":"b.bin","size":200},
                                  {"name":"sub","folder":true,"children":[{"name":"c.bin","size":300}]}])");
  standin_->Fault(R"({"path":"/download/check","nth":1,"envelope":{"statusCode":"errorNoRight"}})");
  standin_->Fault(R"({"path":"/nv/java/sc/files","nth":2,"hold":"sub"})");
  auto root = Root(id);
  auto scheduler = std::make_shared<TaskScheduler>(standin_->Service(), 0, 0, listener_, std::make_shared<RunClaims>());
  scheduler->AddTask(root);
  WaitHeld();
  ASSERT_TRUE(test::WaitUntil([&] { return root->completedFiles.load() + root->failedFiles.load() >= 2; }));
  ASSERT_EQ(root->FailedItems().size(), 1u);
  ASSERT_TRUE(RemoveItem(*scheduler, root->id, root->FailedItems()[0]->id));
  standin_->Control("POST", "/__standin/release", R"({"name":"sub"})");

  ASSERT_TRUE(test::WaitUntil([&] { return IsTerminalState(root->state.load()); }));
  EXPECT_EQ(root->state, State::COMPLETED);
  EXPECT_EQ(root->files, 2);
  EXPECT_EQ(root->completedFiles, 2);
  EXPECT_EQ(fs::file_size(dir_ / "T" / "sub" / "c.bin"), 300u);
}

// A stop, cancel or remove of the folder ends the file that is coming at
// once: the held request for the rest of it never brings it to its name. A
// stopped folder started again finishes that file from its part file; a
// cancelled or removed one keeps nothing of it.
TEST_F(FolderDownloadTaskTest, StopCancelOrRemoveEndsTheFileInFlight) {
  enum Action { kStop, kCancel, kRemove };
  const struct {
    const char* name;
    Action action;
  } cases[] = {{"stop", kStop}, {"cancel", kCancel}, {"remove", kRemove}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();  // each case gets a fresh folder and service state
    SetUp();
    const value made = standin_->Seed(1, R"([{"name":"T","folder":true,"children":[
        {"name":"k.bin","size":300000,"seed":5}]}])");
    const int64_t fileId = made.at(0).at("children").at(0).at("id").as_number().to_int64();
    // The first reply ends early, cleanly; the request for the rest waits.
    standin_->Fault(R"([{"path":"/content/*","nth":1,"shortBodyBytes":100000},
                        {"path":"/content/*","nth":2,"hold":"rest"}])");
    auto root = Root(made.at(0).at("id").as_number().to_int64());
    auto scheduler = std::make_shared<TaskScheduler>(standin_->Service(), 0, 0, listener_, std::make_shared<RunClaims>());
    scheduler->AddTask(root);
    WaitHeld();
    ASSERT_EQ(root->Items().size(), 1u);
    const TaskInfoPtr file = root->Items()[0];
    const fs::path target = dir_ / "T" / "k.bin";
    const fs::path part = Utf16ToUtf8(PartFilePath(*file));
    ASSERT_EQ(fs::file_size(part), 100000u);

    switch (c.action) {
      case kStop:
        scheduler->Stop(root->id);
        break;
      case kCancel:
        scheduler->Cancel(root->id);
        break;
      case kRemove:
        scheduler->Remove(root->id);
        break;
    }
    // Were the request still waiting, it would now bring the rest.
    standin_->Control("POST", "/__standin/release", R"({"name":"rest"})");
    ASSERT_TRUE(test::WaitUntil([&] { return !scheduler->Claims().IsClaimed(root->id); }));
    EXPECT_NE(file->state, State::COMPLETED);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(root->failedFiles, 0);
    EXPECT_TRUE(root->FailedItems().empty());
    if (c.action != kStop) {
      // The part file goes on the thread that ended the run, after its claim.
      test::WaitUntil([&] { return !fs::exists(part); });
      EXPECT_FALSE(fs::exists(part));
      continue;
    }
    EXPECT_EQ(root->state, State::STOPPED);
    EXPECT_TRUE(fs::exists(part) && fs::file_size(part) == 100000u);

    standin_->Control("POST", "/__standin/log/clear");
    scheduler->Start(root->id);
    ASSERT_TRUE(test::WaitUntil([&] { return IsTerminalState(root->state.load()); }));
    EXPECT_EQ(root->state, State::COMPLETED);
    EXPECT_EQ(root->completedFiles, 1);
    EXPECT_EQ(root->failedFiles, 0);
    EXPECT_TRUE(root->FailedItems().empty());
    const auto content = standin_->Log("/content/*");
    ASSERT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0].at("headers").at("range").as_string(), "bytes=100000-");
    EXPECT_TRUE(Read(target.string()) == standin_->Content(fileId));
    EXPECT_FALSE(fs::exists(part));
  }
}

TEST_F(FolderDownloadTaskTest, RestoredTreeIsNotListedAgain) {
  // As a restore leaves it: items linked to their folders, a folder item's
  // own items list filled, no children lists.
  const value made = standin_->Seed(1, R"([{"name":"T","folder":true,"children":[
      {"name":"s","folder":true,"children":[{"name":"in.txt","content":"i"}]},
      {"name":"top.txt","content":"tt"}]}])");
  const value& t = made.at(0);
  auto root = Root(t.at("id").as_number().to_int64());
  root->SetState(State::TRANSFERRING);
  auto item = [&](const value& entry, const fs::path& path, const TaskInfoPtr& parent) {
    auto record = TransferTaskInfo::ForDownload(u"private", entry.at("id").as_number().to_int64(),
                                                Utf8ToUtf16(path.string()), 0,
                                                entry.at("folder").as_bool(), 0);
    record->SetRoot(root);
    record->SetParent(parent);
    std::lock_guard<std::mutex> lock(root->listLock);
    root->items.push_back(record);
    return record;
  };
  auto s = item(t.at("children").at(0), dir_ / "T" / "s", root);
  auto top = item(t.at("children").at(1), dir_ / "T" / "top.txt", root);
  auto in = item(t.at("children").at(0).at("children").at(0), dir_ / "T" / "s" / "in.txt", s);
  in->totalBytes = 1;
  in->SetState(State::COMPLETED);
  {
    std::lock_guard<std::mutex> lock(s->listLock);
    s->items.push_back(in);
  }

  auto done = Task(root)->Start().get();
  EXPECT_EQ(done->state, State::COMPLETED);
  EXPECT_TRUE(standin_->Log("/nv/java/sc/files").empty());
  EXPECT_EQ(standin_->Log("/download/check").size(), 1u);
  EXPECT_EQ(root->Items().size(), 3u);
  EXPECT_EQ(root->files, 2);
  EXPECT_EQ(root->completedFiles, 2);
  EXPECT_EQ(root->transferredBytes, 3);
  EXPECT_EQ(fs::file_size(dir_ / "T" / "top.txt"), 2u);
}

TEST_F(FolderDownloadTaskTest, RunEndsOnlyAfterTheListingHasEnded) {
  const int64_t id = SeedTree(R"([{"name":"a.txt","content":"a"}])");
  standin_->Fault(R"({"path":"/nv/java/sc/files","nth":1,"hold":"page"})");
  // The walk fails at once: the local root's parent does not exist.
  auto root = TransferTaskInfo::ForDownload(u"private", id,
                                            Utf8ToUtf16((dir_ / "missing" / "T").string()), 0,
                                            true, FileExistsOption::ABORT);
  auto run = Task(root)->Start();
  WaitHeld();
  EXPECT_FALSE(run.is_done());
  standin_->Control("POST", "/__standin/release", R"({"name":"page"})");
  EXPECT_EQ(run.get()->state, State::FAILED);
  EXPECT_EQ(root->Error(), u"$DirectoryNotFound");
  EXPECT_TRUE(root->Items().empty());  // the page that came after the walk ended is dropped
}

}  // namespace
}  // namespace Norvi
