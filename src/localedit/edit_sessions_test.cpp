#include "localedit/edit_sessions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>

#include <cpprest/http_msg.h>

#include "platform/local_edit_env_fake.h"
#include "service/service_exception.h"
#include "storage/schema_manager.h"
#include "support/storage_testing.h"
#include "support/wait_until.h"
#include "transfer/digests.h"
#include "transfer/task_error.h"

namespace Norvi {
namespace {

namespace fs = boost::filesystem;
using testing::LogCapture;
using testing::TempDir;
using Plan = FakeLocalEditEnv::LaunchPlan;
constexpr int64_t kS = 1000 * FakeLocalEditEnv::kMs;
constexpr int64_t kNever = FakeLocalEditEnv::kNever;

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A gate a scripted body waits at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(m_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void AwaitReached() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return reached_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false, reached_ = false;
};

// A transfer whose run is the test's: by default it moves the whole file.
class ScriptedTransfer : public TransferTask {
 public:
  using Body = std::function<void(TransferTaskInfo&)>;
  ScriptedTransfer(TaskInfoPtr record, Body body, bool ignoreCancel)
      : TransferTask(std::move(record), nullptr), body_(std::move(body)), ignoreCancel_(ignoreCancel) {}
  // An upload measures its source first, as the real one does.
  pplx::task<TaskInfoPtr> Prepare() override {
    if (Record()->direction == TransferDirection::UPLOAD) {
      boost::system::error_code ignored;
      Record()->totalBytes = static_cast<int64_t>(fs::file_size(Utf16ToUtf8(Record()->LocalPath()), ignored));
      Notify(Record());
    }
    return pplx::task_from_result(Record());
  }
  pplx::task<TaskInfoPtr> Run() override {
    return OnPool([this] {
      TransferTaskInfo& r = *Record();
      r.files = 1;
      if (body_) body_(r);
      return Record();
    });
  }
  // Stands for an upload already past the point where a cancel holds.
  void Cancel() override {
    if (!ignoreCancel_) TransferTask::Cancel();
  }

 private:
  Body body_;
  bool ignoreCancel_;
};

void Whole(TransferTaskInfo& r, int64_t size) {
  r.totalBytes = size;
  r.transferredBytes = size;
  r.completedFiles = 1;
}

class ScriptedTransfers : public TransferFactory {
 public:
  std::shared_ptr<TransferTask> Download(const TaskInfoPtr& record) override {
    std::lock_guard<std::mutex> lock(m);
    downloads.push_back(record);
    ScriptedTransfer::Body body = downloadBody;
    if (!body) {
      const std::string content = downloadContent;
      const std::u16string md5 = withMd5 ? Utf8ToUtf16(Md5Hex(content.data(), content.size())) : u"";
      body = [content, md5](TransferTaskInfo& r) {
        WriteFile(Utf16ToUtf8(r.LocalPath()), content);
        r.SetMd5(md5);
        Whole(r, static_cast<int64_t>(content.size()));
      };
    }
    return std::make_shared<ScriptedTransfer>(record, body, false);
  }
  std::shared_ptr<TransferTask> Upload(const TaskInfoPtr& record) override {
    std::lock_guard<std::mutex> lock(m);
    if (refuseUploads) throw std::runtime_error(refusal);
    uploads.push_back(record);
    ScriptedTransfer::Body body;
    if (!uploadBodies.empty()) {
      body = std::move(uploadBodies.front());
      uploadBodies.pop_front();
    } else {
      body = [](TransferTaskInfo& r) { Whole(r, static_cast<int64_t>(fs::file_size(Utf16ToUtf8(r.LocalPath())))); };
    }
    const bool ignore = ignoreCancel;
    return std::make_shared<ScriptedTransfer>(record, body, ignore);
  }
  std::vector<TaskInfoPtr> Uploads() {
    std::lock_guard<std::mutex> lock(m);
    return uploads;
  }

  std::mutex m;
  std::string downloadContent = "hello";
  bool withMd5 = true;
  ScriptedTransfer::Body downloadBody;
  std::deque<ScriptedTransfer::Body> uploadBodies;
  bool ignoreCancel = false;
  bool refuseUploads = false;
  std::string refusal = "no upload today";  // the text of that exception
  std::vector<TaskInfoPtr> downloads;
  std::vector<TaskInfoPtr> uploads;
};

class ScriptedService : public EditService {
 public:
  void InsertLocalInteraction(const std::u16string&, int64_t fileId) override {
    std::lock_guard<std::mutex> lock(m);
    inserts.push_back(fileId);
    if (failInsert) failInsert();
  }
  void DeleteLocalInteraction(int64_t fileId) override {
    std::lock_guard<std::mutex> lock(m);
    deletes.push_back(fileId);
    if (failDelete) failDelete();
  }
  RemoteFileEntry GetFileInfo(int64_t fileId, const std::u16string& disk, int64_t) override {
    std::lock_guard<std::mutex> lock(m);
    ++infos;
    if (failInfo) failInfo();
    RemoteFileEntry e = entry;
    e.fileId = fileId;
    e.type = disk;
    return e;
  }
  std::vector<int64_t> Deletes() {
    std::lock_guard<std::mutex> lock(m);
    return deletes;
  }
  void SetVersion(int64_t v) {
    std::lock_guard<std::mutex> lock(m);
    entry.version = v;
  }

  std::mutex m;
  RemoteFileEntry entry = [] {
    RemoteFileEntry e;
    e.name = u"notes.txt";
    e.parentId = 34;
    e.size = 5;
    e.version = 1;
    return e;
  }();
  std::function<void()> failInsert, failInfo, failDelete;
  std::vector<int64_t> inserts, deletes;
  int infos = 0;
};

class EditSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SchemaManager().Prepare(dir.File("norvi.db"));
    ASSERT_TRUE(store.Open(dir.File("norvi.db")));
    tempDir = dir.File("edit");
    fs::create_directory(tempDir);
    Make();
  }
  void Make() {
    sessions = LocalEditSessions::Create(LocalEditDeps{env, &store, service, transfers}, Utf8ToUtf16(tempDir));
  }

  // Opens the file of `key` and waits for everything it started.
  std::u16string OpenAndWait(const FileKey& k) {
    sessions->Open(k).wait();
    return IdOfLast();
  }
  std::u16string IdOfLast() {
    std::lock_guard<std::mutex> lock(transfers->m);
    return transfers->downloads.empty() ? u"" : SessionIdOf(transfers->downloads.back());
  }
  static std::u16string SessionIdOf(const TaskInfoPtr& record) {
    return Utf8ToUtf16(fs::path(Utf16ToUtf8(record->LocalPath())).parent_path().filename().string());
  }
  std::string CopyOf(const std::u16string& id) { return tempDir + "/" + Utf16ToUtf8(id) + "/notes.txt"; }
  EditReport Report(const std::u16string& id) {
    auto r = sessions->Find(id);
    EXPECT_TRUE(r.has_value());
    return r.value_or(EditReport{});
  }
  LocalEditInfoPtr Stored(const std::u16string& id) {
    for (auto& s : store.LoadAll())
      if (s->id == id) return s;
    return nullptr;
  }
  // A stored session of an earlier run, with its copy (unless `content` is
  // null), loaded by a new sessions object.
  std::u16string StoredSession(int32_t step, const char* content = "hello") {
    auto s = LocalEditInfo::ForNewEdit(u"notes.txt", u"personal", 34, 12, 0, u"");
    ::mkdir((tempDir + "/" + Utf16ToUtf8(s->id)).c_str(), 0700);  // as a session makes it
    s->localPath = Utf8ToUtf16(CopyOf(s->id));
    s->step = step;
    s->version = 1;
    if (content) {
      WriteFile(CopyOf(s->id), content);
      s->fileSize = std::strlen(content);
      s->md5 = Utf8ToUtf16(Md5Hex(content, std::strlen(content)));
    }
    store.Insert(s);
    store.Flush();
    Make();
    return s->id;
  }
  // An editor that appends to the copy of the session opened next when it
  // ends `livesNs` after its launch.
  Plan Editor(int64_t livesNs, std::function<void()> onExit = nullptr) {
    Plan plan;
    plan.livesNs = livesNs;
    plan.onExit = std::move(onExit);
    return plan;
  }
  std::function<void()> Append(const std::function<std::string()>& path) {
    return [path] { std::ofstream(path(), std::ios::app) << " edited"; };
  }
  void WaitForCall(const std::string& prefix) {
    ASSERT_TRUE(test::WaitUntil([&] {
      for (const auto& call : env->Calls())
        if (call.rfind(prefix, 0) == 0) return true;
      return false;
    })) << prefix;
  }
  // Opens `k`; its editor changes the copy, whose save-back then waits at
  // `upload`.
  pplx::task<void> OpenUntilSaveBackHeld(const FileKey& k, Gate& upload) {
    transfers->uploadBodies.push_back([&upload](TransferTaskInfo& r) {
      upload.Wait();
      Whole(r, 12);
    });
    env->PlanLaunch(Editor(10 * kS, Append(NextCopy())));
    auto run = sessions->Open(k);
    upload.AwaitReached();
    return run;
  }
  static Plan Blocking(std::function<void()> onExit = nullptr) {
    Plan plan;
    plan.blocking = true;
    plan.onExit = std::move(onExit);
    return plan;
  }
  std::function<std::string()> NextCopy() {
    return [this] { return CopyOf(IdOfLast()); };
  }

  TempDir dir;
  std::string tempDir;
  LocalEditStore store;
  std::shared_ptr<FakeLocalEditEnv> env = std::make_shared<FakeLocalEditEnv>();
  std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
  std::shared_ptr<ScriptedTransfers> transfers = std::make_shared<ScriptedTransfers>();
  std::shared_ptr<LocalEditSessions> sessions;
  const FileKey key{u"personal", 12, 34, 0};
};

// ---- open ----

TEST_F(EditSessionsTest, NewSessionDownloadsIntoItsOwnFolderAndEditsTheCopy) {
  env->PlanLaunch(Editor(10 * kS));
  const auto id = OpenAndWait(key);
  const EditReport r = Report(id);
  EXPECT_EQ(r.step, LocalEditStep::COMPLETED);
  EXPECT_FALSE(r.modified);
  EXPECT_EQ(r.fileName, u"notes.txt");
  EXPECT_EQ(ReadFile(CopyOf(id)), "hello");
  struct stat info;
  ASSERT_EQ(::stat((tempDir + "/" + Utf16ToUtf8(id)).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(transfers->downloads.size(), 1u);
  EXPECT_EQ(transfers->downloads[0]->fileExistsOption.load(), FileExistsOption::OVERWRITE);
  EXPECT_EQ(service->inserts, std::vector<int64_t>{12});
  EXPECT_EQ(service->Deletes(), std::vector<int64_t>{12});
  EXPECT_FALSE(sessions->HasKey(key));
  EXPECT_EQ(Stored(id)->step, LocalEditStep::COMPLETED);
}

// The decision of `open` by what the key's session is doing.
TEST_F(EditSessionsTest, OpenDecidesByTheSessionOfItsKey) {
  struct Case {
    const char* what;
    int32_t step;
    bool withError;
    bool newSession;
    const char* envCall;  // the one call the second open makes, if any
  };
  const Case cases[] = {
      {"error: a new session", LocalEditStep::EDITING, true, true, nullptr},
      {"downloading: nothing", LocalEditStep::DOWNLOADING, false, false, nullptr},
      {"editing: editor to the front", LocalEditStep::EDITING, false, false, "front 1000"},
      {"completed: nothing", LocalEditStep::COMPLETED, false, false, nullptr},
      {"aborted: nothing", LocalEditStep::ABORTED, false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env = std::make_shared<FakeLocalEditEnv>();
    transfers = std::make_shared<ScriptedTransfers>();
    Gate gate;
    transfers->downloadBody = [&](TransferTaskInfo& r) {
      if (transfers->downloads.size() == 1) gate.Wait();
      WriteFile(Utf16ToUtf8(r.LocalPath()), "hello");
      Whole(r, 5);
    };
    Make();
    env->PlanLaunch(Blocking());
    env->PlanLaunch(Editor(10 * kS));
    auto first = sessions->Open(key);
    gate.AwaitReached();
    const auto id = IdOfLast();
    if (c.step != LocalEditStep::DOWNLOADING) {
      gate.Open();
      WaitForCall("wait 1000");  // the watch has recorded its editor
    }
    if (c.step == LocalEditStep::ABORTED) sessions->Abort(id);
    if (c.step == LocalEditStep::COMPLETED) {
      SaveDialogResult chosen;
      chosen.status = SaveDialogStatus::kChosen;
      chosen.path = dir.File("saved.txt");
      env->PlanSaveDialog(chosen);
      sessions->LocalSaveAs(id);
      ASSERT_EQ(Report(id).step, LocalEditStep::COMPLETED);
    }
    if (c.withError) {
      // A copy gone during the edit leaves the session with an error.
      fs::remove(CopyOf(id));
      env->Release(env->LaunchedPid(0));
      first.wait();
      ASSERT_EQ(Report(id).error, u"$FileNotFound");
    }
    const auto callsBefore = env->Calls();
    auto second = sessions->Open(key);
    auto calls = env->Calls();
    EXPECT_EQ(transfers->downloads.size(), c.newSession ? 2u : 1u);
    if (!c.newSession) {
      calls.erase(calls.begin(), calls.begin() + callsBefore.size());
      EXPECT_EQ(calls, c.envCall ? std::vector<std::string>{c.envCall} : std::vector<std::string>{});
    }
    gate.Open();
    ASSERT_TRUE(test::WaitUntil([&] { return env->LaunchedPid(0) != 0; }));
    env->Release(env->LaunchedPid(0));
    first.wait();
    second.wait();
  }
}

TEST_F(EditSessionsTest, OpenOfAnUploadingSessionCancelsTheUploadAndEditsAgain) {
  Gate upload;
  auto first = OpenUntilSaveBackHeld(key, upload);
  const auto id = IdOfLast();
  EXPECT_EQ(Report(id).step, LocalEditStep::UPLOADING);
  sessions->TakeReports();

  env->PlanLaunch(Blocking());
  auto again = sessions->Open(key);
  const auto reports = sessions->TakeReports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0].step, LocalEditStep::EDITING);
  ASSERT_TRUE(test::WaitUntil([&] { return env->LaunchedPid(1) != 0; }));
  env->Release(env->LaunchedPid(1));
  upload.Open();
  first.wait();
  again.wait();
  const auto uploads = transfers->Uploads();
  ASSERT_EQ(uploads.size(), 2u);  // the cancelled one, and the copy again
  EXPECT_EQ(uploads[0]->state.load(), TransferTaskState::CANCELLED);
  EXPECT_EQ(uploads[1]->state.load(), TransferTaskState::COMPLETED);
  EXPECT_EQ(Report(id).step, LocalEditStep::COMPLETED);
}

// An open that cannot start its session reports it under a session of its
// own: nothing is stored, downloaded or kept for the file.
TEST_F(EditSessionsTest, OpenFailuresAreReportedAndStartNothing) {
  struct Case {
    const char* what;
    std::function<void()> failInsert, failInfo;
    std::u16string name;
    bool dropTempDir;
    const char* logged;
    std::u16string error;
  };
  const Case cases[] = {
      {"transport", [] { throw web::http::http_exception("reset"); }, nullptr, u"notes.txt", false,
       "时发生错误：$HttpError", u"$HttpError"},
      {"server", nullptr, [] { throw ServiceException(u"errorNoFile"); }, u"notes.txt", false, "错误码: errorNoFile",
       u"errorNoFile"},
      {"other", nullptr, [] { throw std::runtime_error("not json"); }, u"notes.txt", false, "时发生错误：not json",
       u"$UnknownError"},
      {"up and out", nullptr, nullptr, u"../escape.txt", false, "$InvalidFileName", u"$InvalidFileName"},
      {"a path", nullptr, nullptr, u"a/b.txt", false, "$InvalidFileName", u"$InvalidFileName"},
      {"dot dot", nullptr, nullptr, u"..", false, "$InvalidFileName", u"$InvalidFileName"},
      {"empty", nullptr, nullptr, u"", false, "$InvalidFileName", u"$InvalidFileName"},
      {"a NUL", nullptr, nullptr, std::u16string(u"a\0b.txt", 7), false, "$InvalidFileName", u"$InvalidFileName"},
      {"no tempDir", nullptr, nullptr, u"notes.txt", true, "时发生错误：No such file", u"$DirectoryNotFound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    service->failInsert = c.failInsert;
    service->failInfo = c.failInfo;
    service->entry.name = c.name;
    if (c.dropTempDir) fs::remove_all(tempDir);
    sessions->Open(key).wait();
    EXPECT_TRUE(log.Contains(c.logged));
    const auto reports = sessions->TakeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].error, c.error);
    EXPECT_EQ(reports[0].fileId, key.fileId);
    EXPECT_EQ(reports[0].disk, key.disk);
    EXPECT_FALSE(sessions->Find(reports[0].id).has_value());
    EXPECT_FALSE(sessions->HasKey(key));
    EXPECT_TRUE(transfers->downloads.empty());
    EXPECT_TRUE(store.LoadAll().empty());
    if (!c.dropTempDir) EXPECT_TRUE(fs::is_empty(tempDir));
  }
}

// ---- the watch ----

// The same edit (the editor lives 10 s and changes the copy) through each
// way a watch starts: its waits, and what ends the session.
TEST_F(EditSessionsTest, EachWatchVariantWaitsAndSavesBack) {
  struct Case {
    const char* variant;
    std::vector<std::string> waits;  // the env calls after the launch
    bool deletesServerRecord;
  };
  const Case cases[] = {
      {"EditAfterDownload",
       {"wait 1000 3000", "holders", "wait 1000 3000", "holders", "wait 1000 3000", "holders", "wait 1000 3000"},
       true},
      {"ReeditAfterDownload", {"wait 1000 inf"}, true},
      {"ReeditLocalCopy", {"wait 1000 inf"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    env = std::make_shared<FakeLocalEditEnv>();
    service = std::make_shared<ScriptedService>();
    std::u16string id;
    std::string variant = c.variant;
    if (variant == "EditAfterDownload") {
      Make();
      env->PlanLaunch(Editor(10 * kS, Append(NextCopy())));
      id = OpenAndWait(key);
    } else {
      id = StoredSession(variant == "ReeditLocalCopy" ? LocalEditStep::EDITING : LocalEditStep::DOWNLOADING);
      env->PlanLaunch(Editor(10 * kS, Append([this, id] { return CopyOf(id); })));
      sessions->Reopen(id).wait();
    }
    auto calls = env->Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "launch " + CopyOf(id));
    std::vector<std::string> waits;
    for (size_t i = 1; i < calls.size(); ++i) waits.push_back(calls[i].rfind("holders", 0) == 0 ? "holders" : calls[i]);
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(env->NowNanos(), 10 * kS);
    const EditReport r = Report(id);
    EXPECT_EQ(r.step, LocalEditStep::COMPLETED);
    EXPECT_TRUE(r.modified);
    const auto uploads = transfers->Uploads();
    ASSERT_FALSE(uploads.empty());
    EXPECT_EQ(uploads.back()->LocalPath(), Utf8ToUtf16(CopyOf(id)));
    EXPECT_EQ(uploads.back()->remoteId.load(), 12);
    EXPECT_EQ(uploads.back()->fileExistsOption.load(), FileExistsOption::OVERWRITE);
    EXPECT_EQ(service->Deletes().size(), c.deletesServerRecord ? 1u : 0u);
    EXPECT_EQ(Stored(id)->step, LocalEditStep::COMPLETED);
  }
}

// What an unchanged copy does, by variant: completed, and the server's
// record ended only after an open.
TEST_F(EditSessionsTest, UnchangedCopyCompletesWithoutUpload) {
  env->PlanLaunch(Editor(10 * kS));
  const auto opened = OpenAndWait(key);
  EXPECT_EQ(service->Deletes().size(), 1u);
  const auto reopened = StoredSession(LocalEditStep::EDITING);
  service->deletes.clear();
  env->PlanLaunch(Editor(10 * kS));
  sessions->Reopen(reopened).wait();
  EXPECT_EQ(Report(reopened).step, LocalEditStep::COMPLETED);
  EXPECT_TRUE(service->Deletes().empty());
  EXPECT_TRUE(transfers->Uploads().empty());
  (void)opened;
}

// The launcher ends within its first wait and another program takes the
// copy over: it is done when that program lets the copy go.
TEST_F(EditSessionsTest, LauncherHandOffEndsWhenTheTakerLetsGo) {
  env->PlanLaunch(Editor(1 * kS));
  sessions->Open(key).wait();  // no holder: waits for the running instance, which there is none of
  EXPECT_EQ(env->Calls().back().substr(0, 10), "associated");
  EXPECT_EQ(env->NowNanos(), 2 * kS);

  env = std::make_shared<FakeLocalEditEnv>();
  Make();
  const FileKey other{u"personal", 13, 34, 0};
  env->PlanLaunch(Editor(1 * kS));
  const ProcessId taker = env->AddProcess(kNever);
  transfers->downloadBody = [&](TransferTaskInfo& r) {
    env->Hold(Utf16ToUtf8(r.LocalPath()), taker, 1 * kS, 8 * kS);
    WriteFile(Utf16ToUtf8(r.LocalPath()), "hello");
    Whole(r, 5);
  };
  sessions->Open(other).wait();
  EXPECT_EQ(env->NowNanos(), 8 * kS);
  EXPECT_EQ(env->Calls().back(), "holders " + CopyOf(IdOfLast()) + " 0");

  // More than ten holders make a failed probe, which shows no holding.
  env = std::make_shared<FakeLocalEditEnv>();
  Make();
  env->PlanLaunch(Editor(1 * kS));
  transfers->downloadBody = [&](TransferTaskInfo& r) {
    for (int i = 0; i < 11; ++i) env->Hold(Utf16ToUtf8(r.LocalPath()), 3000 + i, 1 * kS, 8 * kS);
    WriteFile(Utf16ToUtf8(r.LocalPath()), "hello");
    Whole(r, 5);
  };
  sessions->Open(FileKey{u"personal", 15, 34, 0}).wait();
  EXPECT_EQ(env->NowNanos(), 2 * kS);

  // Nobody takes it over: the running instance of the program is waited for.
  env = std::make_shared<FakeLocalEditEnv>();
  transfers->downloadBody = nullptr;
  Make();
  env->PlanLaunch(Editor(1 * kS));
  env->SetAssociatedProcess(env->AddProcess(30 * kS));
  sessions->Open(FileKey{u"personal", 14, 34, 0}).wait();
  EXPECT_EQ(env->NowNanos(), 30 * kS);
}

// An editor that ends at once handed the file on: after 2 s the copy is
// probed every second until no process holds it; a failed probe (more than
// ten holders) counts as held.
TEST_F(EditSessionsTest, ExitWaitProbesUntilNoHolderLeft) {
  struct Case {
    const char* what;
    int holders;
    int64_t untilNs;
    int64_t endsAt;
    int probes;
  };
  const Case cases[] = {
      {"no holders", 0, 0, 4 * kS, 1},
      {"one holder until 6 s", 1, 6 * kS, 7 * kS, 4},
      {"eleven holders until 6 s", 11, 6 * kS, 7 * kS, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env = std::make_shared<FakeLocalEditEnv>();
    const auto id = StoredSession(LocalEditStep::EDITING);
    for (int i = 0; i < c.holders; ++i) env->Hold(CopyOf(id), 2000 + i, 0, c.untilNs);
    env->PlanLaunch(Editor(1 * kS));
    sessions->Reopen(id).wait();
    EXPECT_EQ(env->NowNanos(), c.endsAt);
    int probes = 0, failed = 0;
    for (const auto& call : env->Calls()) {
      if (call.rfind("holders", 0) == 0) ++probes;
      if (call.find("failed") != std::string::npos) ++failed;
    }
    EXPECT_EQ(probes, c.probes);
    EXPECT_EQ(failed, 0);  // the fake lists them all; more than ten fails in the watch
    EXPECT_EQ(Report(id).step, LocalEditStep::COMPLETED);
  }
}

// No program takes the type: the session says so, and the copy stays for
// a save under another name.
TEST_F(EditSessionsTest, NoApplicationIsReportedLoggedAndSaved) {
  LogCapture log;
  const auto id = OpenAndWait(key);  // no launch planned: no program for it
  EXPECT_EQ(Report(id).step, LocalEditStep::EDITING);
  EXPECT_EQ(Report(id).error, kNoApplication);
  EXPECT_EQ(Stored(id)->error, kNoApplication);
  EXPECT_EQ(sessions->TakeReports().back().error, kNoApplication);
  EXPECT_TRUE(log.Contains(CopyOf(id)));
  EXPECT_TRUE(transfers->Uploads().empty());
  EXPECT_EQ(env->Calls(), std::vector<std::string>{"launch " + CopyOf(id)});
  EXPECT_EQ(ReadFile(CopyOf(id)), "hello");
  sessions->RemoteSaveAs(RemoteSaveAsRequest{id, 50, u"personal", 0, FileExistsOption::AUTO_RENAME}).wait();
  EXPECT_EQ(transfers->Uploads().size(), 1u);
  EXPECT_EQ(Report(id).step, LocalEditStep::COMPLETED);
}

TEST_F(EditSessionsTest, CopyDeletedBeforeReopenOrDuringTheEdit) {
  const auto before = StoredSession(LocalEditStep::EDITING, nullptr);
  sessions->Reopen(before).wait();
  EXPECT_EQ(Report(before).error, u"$FileNotFound");
  EXPECT_EQ(Stored(before)->error, u"$FileNotFound");  // the row is saved
  EXPECT_TRUE(env->Calls().empty());

  const auto during = StoredSession(LocalEditStep::EDITING);
  env->PlanLaunch(Editor(10 * kS, [this, during] { fs::remove(CopyOf(during)); }));
  sessions->Reopen(during).wait();
  EXPECT_EQ(Report(during).error, u"$FileNotFound");
  EXPECT_EQ(Report(during).step, LocalEditStep::EDITING);
  EXPECT_TRUE(Stored(during)->error.empty());  // the row is not
  EXPECT_TRUE(transfers->Uploads().empty());
}

// ---- mends ----

// A download that did not bring the whole file leaves the session with its
// error: nothing is launched or uploaded.
TEST_F(EditSessionsTest, IncompleteDownloadNeverEdits) {
  struct Case {
    const char* what;
    ScriptedTransfer::Body body;
    std::u16string error;
  };
  const Case cases[] = {
      {"stopped short", [](TransferTaskInfo& r) { r.totalBytes = 5; r.transferredBytes = 2; }, u"$UnknownError"},
      {"server refused", [](TransferTaskInfo&) { throw ServiceException(u"errorNoFile"); }, u"errorNoFile"},
      {"transport", [](TransferTaskInfo&) { throw web::http::http_exception("reset"); }, u"$HttpError"},
  };
  int64_t fileId = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    transfers->downloadBody = c.body;
    env->PlanLaunch(Editor(10 * kS));
    const auto id = OpenAndWait(FileKey{u"personal", ++fileId, 34, 0});
    EXPECT_EQ(Report(id).error, c.error);
    EXPECT_EQ(Report(id).step, LocalEditStep::DOWNLOADING);
    EXPECT_FALSE(sessions->TakeReports().empty());
  }
  EXPECT_TRUE(env->Calls().empty());
  EXPECT_TRUE(transfers->Uploads().empty());
}

TEST_F(EditSessionsTest, WholeDownloadClearsTheErrorOfTheOneBefore) {
  transfers->downloadBody = [](TransferTaskInfo&) { throw ServiceException(u"errorBusy"); };
  const auto id = OpenAndWait(key);
  ASSERT_EQ(Report(id).error, u"errorBusy");
  transfers->downloadBody = nullptr;
  Plan unstartable;
  unstartable.status = LaunchStatus::kFailed;
  env->PlanLaunch(unstartable);
  sessions->Reopen(id).wait();
  EXPECT_EQ(Report(id).step, LocalEditStep::EDITING);
  EXPECT_TRUE(Report(id).error.empty());
  EXPECT_TRUE(Stored(id)->error.empty());
}

// A session folder that is no longer the directory the session made (a
// link put in its place, a mode that lets others in) is never written or
// read through: the session fails before its download, its editor or its
// upload, and nothing outside tempDir changes.
TEST_F(EditSessionsTest, AFolderThatIsNotTheSessionsOwnFailsTheSession) {
  auto link = [](const std::string& folder, const std::string& outside) {
    fs::rename(folder, folder + ".moved");
    fs::create_symlink(outside, folder);
  };
  auto widen = [](const std::string& folder, const std::string&) { ::chmod(folder.c_str(), 0755); };
  struct Case {
    const char* what;
    int32_t step;
    std::function<void(const std::string&, const std::string&)> change;
    bool duringTheEdit;  // changed when the editor ends, before the save-back
  };
  const Case cases[] = {
      {"download into a link", LocalEditStep::DOWNLOADING, link, false},
      {"edit through a link", LocalEditStep::EDITING, link, false},
      {"download into a folder others may enter", LocalEditStep::DOWNLOADING, widen, false},
      {"save back through a link", LocalEditStep::EDITING, link, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string outside = dir.File("outside" + std::to_string(n++));
    fs::create_directory(outside);
    WriteFile(outside + "/notes.txt", "not the copy");
    const auto id = StoredSession(c.step);
    const std::string folder = tempDir + "/" + Utf16ToUtf8(id);
    const size_t callsBefore = env->Calls().size();
    if (c.duringTheEdit) {
      env->PlanLaunch(Editor(10 * kS, [&] {
        std::ofstream(CopyOf(id), std::ios::app) << " edited";
        c.change(folder, outside);
      }));
    } else {
      c.change(folder, outside);
    }
    sessions->Reopen(id).wait();
    EXPECT_EQ(Report(id).error, kEditFolderChanged);
    EXPECT_EQ(Stored(id)->error, kEditFolderChanged);
    EXPECT_EQ(ReadFile(outside + "/notes.txt"), "not the copy");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_EQ(env->Calls().size(), callsBefore + (c.duringTheEdit ? 2 : 0));  // launched and waited, or not at all
  }
  EXPECT_TRUE(transfers->downloads.empty());
  EXPECT_TRUE(transfers->Uploads().empty());
}

// The step goes to the store before the save-back starts, so a process
// killed while the copy goes up leaves a row that says an edit is on its
// way; reopening that row edits the copy again and sends it back.
TEST_F(EditSessionsTest, SaveBackIsStoredBeforeItsUploadAndResumedByReopen) {
  Gate upload;
  auto first = OpenUntilSaveBackHeld(key, upload);
  const auto id = IdOfLast();
  const auto stored = Stored(id);
  EXPECT_EQ(stored->step, LocalEditStep::UPLOADING);
  EXPECT_TRUE(stored->modified);
  upload.Open();
  first.wait();

  // The row a killed process left: nothing here runs it.
  const auto cut = StoredSession(LocalEditStep::UPLOADING, "hello edited");
  const auto history = sessions->History();
  auto listed = std::find_if(history.begin(), history.end(), [&](const EditReport& r) { return r.id == cut; });
  ASSERT_NE(listed, history.end());
  EXPECT_EQ(listed->step, LocalEditStep::UPLOADING);
  EXPECT_TRUE(listed->modified);
  EXPECT_EQ(listed->error, kTaskInterrupt);
  env->PlanLaunch(Editor(10 * kS));  // the user closes it unchanged: the edit still goes back
  sessions->Reopen(cut).wait();
  const auto uploads = transfers->Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads.back()->LocalPath(), Utf8ToUtf16(CopyOf(cut)));
  EXPECT_EQ(Report(cut).step, LocalEditStep::COMPLETED);
  EXPECT_EQ(Stored(cut)->step, LocalEditStep::COMPLETED);
}

// A download killed with its process leaves its part file in the session's
// folder; the next download of the session (another record, another part
// file) removes it, and nothing else.
TEST_F(EditSessionsTest, ADownloadRemovesThePartFilesOfTheOnesBefore) {
  const auto id = StoredSession(LocalEditStep::DOWNLOADING, nullptr);
  const std::string folder = tempDir + "/" + Utf16ToUtf8(id);
  WriteFile(folder + "/.0f9c2a1e-killed.part", "partial");
  WriteFile(folder + "/notes.txt~", "the editor's");
  env->PlanLaunch(Editor(10 * kS));
  sessions->Reopen(id).wait();
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"notes.txt", "notes.txt~"}));
  EXPECT_EQ(Report(id).step, LocalEditStep::COMPLETED);
}

// Sizes that the service gives as negative count as none; they never wrap
// to a huge unsigned number in the reports.
TEST_F(EditSessionsTest, NegativeSizesCountAsNone) {
  transfers->downloadBody = [](TransferTaskInfo& r) {
    WriteFile(Utf16ToUtf8(r.LocalPath()), "hello");
    r.totalBytes = -5;
    r.transferredBytes = -5;
    r.completedFiles = 1;
  };
  const auto id = OpenAndWait(key);  // no program for it: stays EDITING
  EXPECT_EQ(Report(id).size, 0u);
  EXPECT_EQ(Report(id).transferredBytes, 0u);
  transfers->uploadBodies.push_back([](TransferTaskInfo& r) { Whole(r, -5); });
  sessions->Save(id, true).wait();
  EXPECT_EQ(Report(id).step, LocalEditStep::COMPLETED);
  EXPECT_EQ(Report(id).size, 0u);
  EXPECT_EQ(Report(id).transferredBytes, 0u);
  EXPECT_EQ(Stored(id)->fileSize, 0u);
}

TEST_F(EditSessionsTest, SaveWhileDownloadingIsRefused) {
  const auto id = StoredSession(LocalEditStep::DOWNLOADING);
  sessions->Save(id, true).wait();
  EXPECT_EQ(Report(id).error, kStillDownloading);
  EXPECT_EQ(Report(id).step, LocalEditStep::DOWNLOADING);
  EXPECT_EQ(sessions->TakeReports().size(), 1u);
  EXPECT_TRUE(transfers->Uploads().empty());
}

// The first save-back is cancelled by a second open; the editor is then
// closed without a further change: the copy still goes back.
TEST_F(EditSessionsTest, CopyWhoseUploadWasCancelledStillCountsAsChanged) {
  transfers->withMd5 = false;  // nothing to compare the content with
  Gate upload;
  auto first = OpenUntilSaveBackHeld(key, upload);
  env->PlanLaunch(Editor(10 * kS));
  auto again = sessions->Open(key);
  upload.Open();
  first.wait();
  again.wait();
  ASSERT_EQ(transfers->Uploads().size(), 2u);
  EXPECT_EQ(Report(IdOfLast()).step, LocalEditStep::COMPLETED);
}

// The cancel came too late to stop the first upload: its completion, after
// the second open, changes nothing.
TEST_F(EditSessionsTest, LateCompletionOfACancelledUploadChangesNothing) {
  transfers->ignoreCancel = true;
  Gate upload;
  auto first = OpenUntilSaveBackHeld(key, upload);
  const auto id = IdOfLast();
  env->PlanLaunch(Blocking());
  auto again = sessions->Open(key);
  upload.Open();
  first.wait();
  EXPECT_EQ(Report(id).step, LocalEditStep::EDITING);
  EXPECT_TRUE(sessions->HasKey(key));
  EXPECT_TRUE(service->Deletes().empty());
  ASSERT_TRUE(test::WaitUntil([&] { return env->LaunchedPid(1) != 0; }));
  env->Release(env->LaunchedPid(1));
  again.wait();
}

TEST_F(EditSessionsTest, SaveBackGoesToTheServersParentFolder) {
  env->PlanLaunch(Editor(10 * kS, Append(NextCopy())));
  const FileKey elsewhere{u"personal", 12, 99, 0};
  OpenAndWait(elsewhere);
  ASSERT_EQ(transfers->Uploads().size(), 1u);
  EXPECT_EQ(transfers->Uploads()[0]->remoteParentId.load(), 34);
  EXPECT_EQ(Report(IdOfLast()).folderId, 34);
  EXPECT_FALSE(sessions->HasKey(elsewhere));
}

TEST_F(EditSessionsTest, AbortCancelsTheUploadAndStopsTheWatch) {
  // During the edit: the watch uploads nothing and leaves ABORTED alone.
  std::u16string id;
  env->PlanLaunch(Editor(10 * kS, [this, &id] {
    id = IdOfLast();
    std::ofstream(CopyOf(id), std::ios::app) << " edited";
    sessions->Abort(id);
  }));
  OpenAndWait(key);
  EXPECT_EQ(Report(id).step, LocalEditStep::ABORTED);
  EXPECT_TRUE(transfers->Uploads().empty());

  // During the upload: it is cancelled and its end changes nothing.
  Gate upload;
  auto run = OpenUntilSaveBackHeld(FileKey{u"personal", 13, 34, 0}, upload);
  const auto uploading = IdOfLast();
  sessions->Abort(uploading);
  upload.Open();
  run.wait();
  EXPECT_EQ(transfers->Uploads().back()->state.load(), TransferTaskState::CANCELLED);
  EXPECT_EQ(Report(uploading).step, LocalEditStep::ABORTED);
  EXPECT_EQ(Stored(uploading)->step, LocalEditStep::ABORTED);
}

TEST_F(EditSessionsTest, FailedSavesSetTheErrorAndReportIt) {
  struct Case {
    const char* what;
    std::function<void(LocalEditSessions&, const std::u16string&)> act;
    std::u16string error;
  };
  const Case cases[] = {
      {"save", [](LocalEditSessions& s, const std::u16string& id) { s.Save(id, true).wait(); }, u"errorQuota"},
      {"remoteSaveAs",
       [](LocalEditSessions& s, const std::u16string& id) {
         s.RemoteSaveAs(RemoteSaveAsRequest{id, 50, u"personal", 0, FileExistsOption::ABORT}).wait();
       },
       u"errorQuota"},
      {"localSaveAs copy", [](LocalEditSessions& s, const std::u16string& id) { s.LocalSaveAs(id); }, kCopyFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    const auto id = StoredSession(LocalEditStep::EDITING);
    transfers->uploadBodies.push_back([](TransferTaskInfo&) { throw ServiceException(u"errorQuota"); });
    SaveDialogResult chosen;
    chosen.status = SaveDialogStatus::kChosen;
    chosen.path = dir.File("out.txt");
    env->PlanSaveDialog(chosen);
    env->FailNextCopy("disk full");
    c.act(*sessions, id);
    transfers->uploadBodies.clear();
    EXPECT_EQ(Report(id).error, c.error);
    EXPECT_EQ(Report(id).step, LocalEditStep::EDITING);
    EXPECT_EQ(Stored(id)->error, c.error);
    EXPECT_EQ(sessions->TakeReports().size(), 1u);
    EXPECT_FALSE(log.Lines(spdlog::level::err).empty());
  }
}

// The version check before a save: each kind of failure gives its error
// text and its log line, and nothing is uploaded.
TEST_F(EditSessionsTest, FailedVersionChecksGiveTheirErrorText) {
  struct Case {
    const char* what;
    std::function<void()> failInfo;
    std::u16string error;
    const char* logged;
  };
  const Case cases[] = {
      {"transport", [] { throw web::http::http_exception("reset"); }, u"$HttpError", "发生错误：$HttpError"},
      {"server", [] { throw ServiceException(u"errorBusy"); }, u"errorBusy", "服务端返回 errorBusy"},
      {"ours", [] { throw TaskError(u"$PathIsNotFile"); }, u"$PathIsNotFile", "$PathIsNotFile"},
      {"other", [] { throw std::runtime_error("not json"); }, u"$UnknownError", "发生错误：not json"},
      {"cancelled", [] { throw pplx::task_canceled(); }, u"$UnknownError", "发生错误："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    const auto id = StoredSession(LocalEditStep::EDITING);
    service->failInfo = c.failInfo;
    sessions->Save(id, false).wait();
    EXPECT_EQ(Report(id).error, c.error);
    EXPECT_EQ(Stored(id)->error, c.error);
    EXPECT_EQ(Report(id).step, LocalEditStep::EDITING);
    EXPECT_TRUE(log.Contains(c.logged));
    EXPECT_TRUE(transfers->Uploads().empty());
  }
}

TEST_F(EditSessionsTest, ModifiedOnlyWhenTheCopyChanged) {
  env->PlanLaunch(Editor(10 * kS));
  EXPECT_FALSE(Report(OpenAndWait(key)).modified);
  env->PlanLaunch(Editor(10 * kS, Append(NextCopy())));
  EXPECT_TRUE(Report(OpenAndWait(key)).modified);
}

// Same size, same second: the content decides.
TEST_F(EditSessionsTest, SameSizeEditWithinTheSecondIsSavedBack) {
  env->PlanLaunch(Editor(10 * kS, [this] {
    const std::string copy = CopyOf(IdOfLast());
    const auto written = fs::last_write_time(copy);
    WriteFile(copy, "HELLO");
    fs::last_write_time(copy, written);
  }));
  const auto id = OpenAndWait(key);
  ASSERT_EQ(transfers->Uploads().size(), 1u);
  EXPECT_EQ(Report(id).step, LocalEditStep::COMPLETED);
}

TEST_F(EditSessionsTest, OwnUploadIsNoConflictForTheNextSave) {
  env->PlanLaunch(Editor(10 * kS, Append(NextCopy())));
  transfers->uploadBodies.push_back([this](TransferTaskInfo& r) {
    Whole(r, 12);
    service->SetVersion(2);  // what our upload makes of the file
    r.remoteVersion = 2;     // and the server's reply says so
  });
  const auto id = OpenAndWait(key);
  sessions->Save(id, false).wait();
  EXPECT_TRUE(Report(id).error.empty());
  EXPECT_EQ(transfers->Uploads().size(), 2u);

  service->SetVersion(3);  // someone else's
  sessions->Save(id, false).wait();
  EXPECT_EQ(Report(id).error, kVersionConflict);
  EXPECT_EQ(transfers->Uploads().size(), 2u);
}

// The version a session takes after its own upload is the one that upload
// made: from the server's reply, else from the file's entry only when it
// holds our bytes. A colleague's version that landed meanwhile stays a
// conflict for the next save.
TEST_F(EditSessionsTest, TheVersionAfterOurUploadIsOurUploads) {
  struct Case {
    const char* what;
    int64_t replyVersion;  // 0: the reply gives none
    bool entryHoldsOurs;   // the entry read afterwards has our MD5
    bool nextSaveConflicts;
  };
  const Case cases[] = {
      {"from the reply", 2, false, false},
      {"from the entry with our bytes", 0, true, false},
      {"a colleague's entry", 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service = std::make_shared<ScriptedService>();
    transfers = std::make_shared<ScriptedTransfers>();
    Make();
    const auto id = StoredSession(LocalEditStep::EDITING);
    WriteFile(CopyOf(id), "ours");
    const std::u16string ourMd5 = Utf8ToUtf16(Md5Hex("ours", 4));
    transfers->uploadBodies.push_back([&](TransferTaskInfo& r) {
      Whole(r, 4);
      r.SetMd5(ourMd5);
      r.remoteVersion = c.replyVersion;
      // Ours made version 2; a colleague's change then made version 3.
      std::lock_guard<std::mutex> lock(service->m);
      service->entry.version = c.replyVersion ? 2 : 3;
      service->entry.md5 = c.entryHoldsOurs ? ourMd5 : u"0123456789abcdef0123456789abcdef";
    });
    sessions->Save(id, true).wait();
    ASSERT_EQ(Report(id).step, LocalEditStep::COMPLETED);
    sessions->Save(id, false).wait();
    EXPECT_EQ(Report(id).error, c.nextSaveConflicts ? kVersionConflict : u"");
    EXPECT_EQ(transfers->Uploads().size(), c.nextSaveConflicts ? 1u : 2u);
  }
}

// The save-back after the editor closes checks the version as a save
// does: a file that moved on meanwhile is not replaced. The session stays
// EDITING with the error and its copy, and save(id, true) finishes it.
TEST_F(EditSessionsTest, SaveBackChecksTheVersionFirst) {
  struct Case {
    const char* what;
    std::function<void(ScriptedService&)> meanwhile;
    std::u16string error;
  };
  const Case cases[] = {
      {"a colleague's version", [](ScriptedService& s) { s.SetVersion(2); }, kVersionConflict},
      {"the check fails", [](ScriptedService& s) { s.failInfo = [] { throw web::http::http_exception("reset"); }; },
       u"$HttpError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service = std::make_shared<ScriptedService>();
    transfers = std::make_shared<ScriptedTransfers>();
    Make();
    env->PlanLaunch(Editor(10 * kS, [this, &c] {
      std::ofstream(CopyOf(IdOfLast()), std::ios::app) << " edited";
      c.meanwhile(*service);
    }));
    const auto id = OpenAndWait(key);
    EXPECT_TRUE(transfers->Uploads().empty());
    const EditReport r = Report(id);
    EXPECT_EQ(r.step, LocalEditStep::EDITING);
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(r.modified);
    EXPECT_EQ(Stored(id)->error, c.error);
    EXPECT_EQ(Stored(id)->step, LocalEditStep::EDITING);
    EXPECT_EQ(sessions->TakeReports().back().error, c.error);
    EXPECT_EQ(ReadFile(CopyOf(id)), "hello edited");
    EXPECT_TRUE(service->Deletes().empty());

    service->failInfo = nullptr;
    sessions->Save(id, true).wait();
    ASSERT_EQ(transfers->Uploads().size(), 1u);
    EXPECT_EQ(Report(id).step, LocalEditStep::COMPLETED);
    EXPECT_TRUE(Report(id).error.empty());
  }
}

// A launcher that hands the copy to an editor already running and exits at
// once, an editor that reads the copy and keeps no descriptor on it (as
// Linux GUI editors do): a resumed session and an edit again after a
// cancelled upload wait for the running instance, and the edit made in it
// goes back when it quits.
TEST_F(EditSessionsTest, ResumedWatchWaitsForTheRunningInstance) {
  // A running instance reads the copy for a moment (as it loads or saves it):
  // that hold ending says nothing of the instance, which is still waited for.
  enum Start { Reopened, OpenedWhileUploading, ReopenedAndReadBriefly };
  for (Start start : {Reopened, OpenedWhileUploading, ReopenedAndReadBriefly}) {
    SCOPED_TRACE(start == Reopened                ? "reopen of an EDITING session"
                 : start == OpenedWhileUploading ? "open of an UPLOADING session"
                                                  : "reopen, the copy read for a moment");
    env = std::make_shared<FakeLocalEditEnv>();
    transfers = std::make_shared<ScriptedTransfers>();
    service = std::make_shared<ScriptedService>();
    Make();
    std::u16string id;
    Gate upload;
    pplx::task<void> first = pplx::task_from_result();
    if (start != OpenedWhileUploading) {
      id = StoredSession(LocalEditStep::EDITING);
    } else {
      first = OpenUntilSaveBackHeld(key, upload);
      id = IdOfLast();
    }
    const int64_t from = env->NowNanos();
    env->SetAssociatedProcess(env->AddProcess(from + 40 * kS, Append([this, id] { return CopyOf(id); })));
    env->PlanLaunch(Editor(1 * kS));  // the launcher
    if (start == ReopenedAndReadBriefly) {
      // Over the first probe after the launcher's end (2 s after it).
      const int64_t readAt = from + 5 * kS / 2;
      env->Hold(CopyOf(id), env->AddProcess(readAt + kS), readAt, readAt + kS);
    }
    auto watch = start == OpenedWhileUploading ? sessions->Open(key) : sessions->Reopen(id);
    upload.Open();
    first.wait();
    watch.wait();
    EXPECT_EQ(env->NowNanos(), from + 40 * kS);
    EXPECT_TRUE(Report(id).modified);
    EXPECT_EQ(Report(id).step, LocalEditStep::COMPLETED);
    const auto uploads = transfers->Uploads();
    ASSERT_FALSE(uploads.empty());
    EXPECT_EQ(uploads.back()->state.load(), TransferTaskState::COMPLETED);
  }
}

// An editor that keeps the copy open and saves by writing a new file and
// renaming it over the copy holds a file that the path no longer is: it is
// still the editor of the copy until it lets go, and the last save goes
// back. A launched program that lets go of the copy but still runs is
// waited for too.
TEST_F(EditSessionsTest, AHolderOfAnyEarlierCopyStillHoldsIt) {
  struct Case {
    const char* what;
    bool reopen;              // ReeditLocalCopy instead of the first edit
    int64_t launcherLivesNs;  // the launched program
    int64_t holdsUntilNs;     // from the launch; a taker when the launcher is quick
    bool renames;             // saves by rename at 3 s and 9 s
    int64_t endsAt;
  };
  const Case cases[] = {
      {"first edit, taker saves by rename", false, 1 * kS, 10 * kS, true, 10 * kS},
      {"resumed, taker saves by rename", true, 1 * kS, 10 * kS, true, 11 * kS},
      {"first edit, the editor lets go and runs on", false, 20 * kS, 5 * kS, false, 20 * kS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env = std::make_shared<FakeLocalEditEnv>();
    transfers = std::make_shared<ScriptedTransfers>();
    Make();
    std::string copy;
    const bool quickLauncher = c.launcherLivesNs < 5 * kS;
    // The last save is the one that reaches the copy here; its size tells it.
    auto lastSave = [&copy] { std::ofstream(copy, std::ios::app) << " second save"; };
    const ProcessId taker = quickLauncher ? env->AddProcess(c.holdsUntilNs, lastSave) : 0;
    auto script = [&, taker](const std::string& path) {
      copy = path;
      const ProcessId holder = quickLauncher ? taker : env->LaunchedPid(0);
      env->Hold(path, holder, quickLauncher ? 1 * kS : 0, c.holdsUntilNs);
      if (c.renames) {
        env->ReplaceFile(path, 3 * kS);
        env->ReplaceFile(path, 9 * kS);
      }
    };
    Plan launcher = Editor(c.launcherLivesNs, quickLauncher ? std::function<void()>() : lastSave);
    std::u16string id;
    if (c.reopen) {
      id = StoredSession(LocalEditStep::EDITING);
      env->PlanLaunch(std::move(launcher));
      script(CopyOf(id));
      sessions->Reopen(id).wait();
    } else {
      transfers->downloadBody = [&](TransferTaskInfo& r) {
        WriteFile(Utf16ToUtf8(r.LocalPath()), "hello");
        Whole(r, 5);
        script(Utf16ToUtf8(r.LocalPath()));
      };
      launcher.livesNs = c.launcherLivesNs;
      env->PlanLaunch(std::move(launcher));
      id = OpenAndWait(key);
    }
    EXPECT_EQ(env->NowNanos(), c.endsAt);
    const auto uploads = transfers->Uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]->totalBytes.load(), 5 + 12);
    EXPECT_EQ(Report(id).step, LocalEditStep::COMPLETED);
  }
}

// ---- completions ----

// A save made while an earlier upload of the copy is still on its way: that
// upload's completion does not end the session, whose latest save is the
// one that counts (refused, failed, or still to complete).
TEST_F(EditSessionsTest, AnUploadOvertakenByALaterSaveDoesNotEndTheSession) {
  enum Earlier { ForcedSave, SaveBack };
  enum Later { Refused, UploadFailed, Completed };
  struct Case {
    const char* what;
    Earlier earlier;
    Later later;
    int32_t step;
    std::u16string error;
    size_t deletes;
  };
  const Case cases[] = {
      {"save, then a refused save", ForcedSave, Refused, LocalEditStep::EDITING, u"errorBusy", 0},
      {"save, then a failed save", ForcedSave, UploadFailed, LocalEditStep::EDITING, u"errorQuota", 0},
      {"save, then a completed save", ForcedSave, Completed, LocalEditStep::COMPLETED, u"", 1},
      {"save-back, then a refused save", SaveBack, Refused, LocalEditStep::UPLOADING, u"errorBusy", 0},
      {"save-back, then a completed save", SaveBack, Completed, LocalEditStep::COMPLETED, u"", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    transfers = std::make_shared<ScriptedTransfers>();
    service = std::make_shared<ScriptedService>();
    Make();
    Gate first;
    pplx::task<void> earlier;
    std::u16string id;
    if (c.earlier == ForcedSave) {
      id = OpenAndWait(key);  // no program for it: the session stays EDITING
      transfers->uploadBodies.push_back([&first](TransferTaskInfo& r) {
        first.Wait();
        Whole(r, 5);
      });
      earlier = sessions->Save(id, true);
      first.AwaitReached();
    } else {
      earlier = OpenUntilSaveBackHeld(key, first);
      id = IdOfLast();
    }
    const size_t deletesBefore = service->Deletes().size();
    WriteFile(CopyOf(id), "the later content");
    if (c.later == Refused) service->failInfo = [] { throw ServiceException(u"errorBusy"); };
    if (c.later == UploadFailed) {
      transfers->uploadBodies.push_back([](TransferTaskInfo&) { throw ServiceException(u"errorQuota"); });
    }
    sessions->Save(id, c.later != Refused).wait();
    service->failInfo = nullptr;
    first.Open();
    earlier.wait();
    EXPECT_EQ(Report(id).step, c.step);
    EXPECT_EQ(Report(id).error, c.error);
    EXPECT_EQ(Stored(id)->error, c.error);
    EXPECT_EQ(sessions->HasKey(key), c.step != LocalEditStep::COMPLETED);
    EXPECT_EQ(service->Deletes().size() - deletesBefore, c.deletes);
  }
}


// Every upload's end, by kind and outcome: which forget the key, end the
// server's record, or set an error.
TEST_F(EditSessionsTest, CompletionTable) {
  enum Kind { SaveBack, SaveBackOnReopen, Save, RemoteSaveAs };
  enum Outcome { Completes, Refused, StopsShort };
  struct Case {
    const char* what;
    Kind kind;
    Outcome outcome;
    int32_t step;
    bool serverRecordDeleted;
    std::u16string error;
  };
  const Case cases[] = {
      {"save-back completed", SaveBack, Completes, LocalEditStep::COMPLETED, true, u""},
      {"save-back failed", SaveBack, Refused, LocalEditStep::UPLOADING, false, u"errorQuota"},
      {"save-back stopped short", SaveBack, StopsShort, LocalEditStep::UPLOADING, false, u"$UnknownError"},
      {"save-back after reopen completed", SaveBackOnReopen, Completes, LocalEditStep::COMPLETED, false, u""},
      {"save-back after reopen failed", SaveBackOnReopen, Refused, LocalEditStep::UPLOADING, false, u"errorQuota"},
      {"save completed", Save, Completes, LocalEditStep::COMPLETED, true, u""},
      {"save failed", Save, Refused, LocalEditStep::EDITING, false, u"errorQuota"},
      {"remoteSaveAs completed", RemoteSaveAs, Completes, LocalEditStep::COMPLETED, false, u""},
      {"remoteSaveAs failed", RemoteSaveAs, Refused, LocalEditStep::EDITING, false, u"errorQuota"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service = std::make_shared<ScriptedService>();
    env = std::make_shared<FakeLocalEditEnv>();
    Make();
    std::u16string id = c.kind == SaveBack ? u"" : StoredSession(LocalEditStep::EDITING);
    if (c.outcome == Refused) {
      transfers->uploadBodies.push_back([](TransferTaskInfo&) { throw ServiceException(u"errorQuota"); });
    }
    if (c.outcome == StopsShort) transfers->uploadBodies.push_back([](TransferTaskInfo& r) { r.transferredBytes = 1; });
    switch (c.kind) {
      case SaveBack:
        env->PlanLaunch(Editor(10 * kS, Append(NextCopy())));
        id = OpenAndWait(key);
        EXPECT_EQ(sessions->HasKey(key), c.outcome != Completes);
        break;
      case SaveBackOnReopen:
        env->PlanLaunch(Editor(10 * kS, Append([this, id] { return CopyOf(id); })));
        sessions->Reopen(id).wait();
        break;
      case Save:
        sessions->Save(id, true).wait();
        break;
      case RemoteSaveAs:
        sessions->RemoteSaveAs(RemoteSaveAsRequest{id, 50, u"team", 0, FileExistsOption::ABORT}).wait();
        break;
    }
    EXPECT_EQ(Report(id).step, c.step);
    EXPECT_EQ(Report(id).error, c.error);
    EXPECT_EQ(Stored(id)->error, c.error);
    EXPECT_EQ(service->Deletes().size(), c.serverRecordDeleted ? 1u : 0u);
    transfers->uploadBodies.clear();
  }
}

// ---- methods, history, lifetimes ----

TEST_F(EditSessionsTest, LocalSaveAsCopiesTheChosenPathOrLogsTheCancel) {
  LogCapture log;
  const auto id = StoredSession(LocalEditStep::EDITING);
  sessions->LocalSaveAs(id);  // no dialog can be shown
  EXPECT_TRUE(log.Contains("Call \"GetSaveFileName\" error: 0"));
  EXPECT_EQ(Report(id).step, LocalEditStep::EDITING);

  SaveDialogResult chosen;
  chosen.status = SaveDialogStatus::kChosen;
  chosen.path = dir.File("copy.txt");
  env->PlanSaveDialog(chosen);
  sessions->LocalSaveAs(id);
  EXPECT_EQ(ReadFile(dir.File("copy.txt")), "hello");
  EXPECT_EQ(Report(id).step, LocalEditStep::COMPLETED);
  EXPECT_EQ(Stored(id)->step, LocalEditStep::COMPLETED);
  EXPECT_EQ(env->DialogRequests().back().defaultExtension, "txt");
}

TEST_F(EditSessionsTest, RemoteSaveAsUploadsIntoTheGivenFolder) {
  const auto id = StoredSession(LocalEditStep::EDITING);
  sessions->RemoteSaveAs(RemoteSaveAsRequest{id, 50, u"team", 7, FileExistsOption::AUTO_RENAME}).wait();
  const auto upload = transfers->Uploads().at(0);
  EXPECT_EQ(upload->remoteParentId.load(), 50);
  EXPECT_EQ(upload->Disk(), u"team");
  EXPECT_EQ(upload->shareId.load(), 7);
  EXPECT_EQ(upload->fileExistsOption.load(), FileExistsOption::AUTO_RENAME);
  EXPECT_EQ(upload->RemoteName(), u"notes.txt");
  EXPECT_EQ(Report(id).step, LocalEditStep::COMPLETED);
  EXPECT_EQ(Report(id).size, 5u);
  EXPECT_TRUE(service->Deletes().empty());
}

TEST_F(EditSessionsTest, UnknownIdsChangeNothing) {
  const std::u16string unknown = u"no-such-session";
  sessions->Reopen(unknown).wait();
  sessions->Save(unknown, false).wait();
  sessions->RemoteSaveAs(RemoteSaveAsRequest{unknown, 1, u"d", 0, 0}).wait();
  sessions->LocalSaveAs(unknown);
  sessions->Abort(unknown);
  EXPECT_FALSE(sessions->Find(unknown));
  EXPECT_TRUE(sessions->TakeReports().empty());
  EXPECT_TRUE(store.LoadAll().empty());
  EXPECT_TRUE(env->Calls().empty());
}

TEST_F(EditSessionsTest, ReportsAreOnePerSessionWithTheirValuesNow) {
  const auto id = StoredSession(LocalEditStep::EDITING);
  sessions->Save(id, true).wait();
  sessions->LocalSaveAs(id);  // no dialog: unchanged
  sessions->Abort(id);
  const auto reports = sessions->TakeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].step, LocalEditStep::ABORTED);
  EXPECT_TRUE(sessions->TakeReports().empty());
}

TEST_F(EditSessionsTest, HistoryShowsLiveSessionsAndInterruptsOnlyTheRest) {
  const auto stale = StoredSession(LocalEditStep::EDITING);
  const auto done = StoredSession(LocalEditStep::COMPLETED);
  Gate upload;
  auto run = OpenUntilSaveBackHeld(key, upload);
  const auto live = IdOfLast();

  std::map<std::u16string, EditReport> history;
  for (auto& r : sessions->History()) history[r.id] = r;
  ASSERT_EQ(history.size(), 2u);  // the completed one is not listed
  EXPECT_EQ(history[live].step, LocalEditStep::UPLOADING);  // stored as EDITING
  EXPECT_TRUE(history[live].error.empty());
  EXPECT_EQ(history[stale].error, kTaskInterrupt);
  EXPECT_TRUE(Stored(stale)->error.empty());
  upload.Open();
  run.wait();
  (void)done;
}

// Two sessions objects of one process share its running table: a session
// that the one runs is no interrupted session to the other, while an object
// with a table of its own knows nothing of it.
TEST_F(EditSessionsTest, ASharedRunningTableShowsTheOthersWork) {
  auto running = std::make_shared<RunningEdits>();
  auto make = [&](std::shared_ptr<RunningEdits> table) {
    LocalEditDeps deps{env, &store, service, transfers};
    if (table) deps.running = table;
    return LocalEditSessions::Create(deps, Utf8ToUtf16(tempDir));
  };
  sessions = make(running);
  Gate upload;
  auto run = OpenUntilSaveBackHeld(key, upload);
  const auto live = IdOfLast();
  auto errorIn = [&](LocalEditSessions& other) {
    for (const auto& r : other.History())
      if (r.id == live) return r.error;
    return std::u16string(u"not listed");
  };
  EXPECT_EQ(errorIn(*make(running)), u"");
  EXPECT_EQ(errorIn(*make(nullptr)), kTaskInterrupt);
  upload.Open();
  run.wait();
  EXPECT_FALSE(running->IsRunning(live));
}

// The object goes while its watch and upload run: they finish the edit.
TEST_F(EditSessionsTest, WorkOutlivesItsSessionsObject) {
  env->PlanLaunch(Blocking(Append(NextCopy())));
  auto run = sessions->Open(key);
  ASSERT_TRUE(test::WaitUntil([&] { return env->LaunchedPid(0) != 0; }));
  const auto id = IdOfLast();
  std::weak_ptr<LocalEditSessions> gone = sessions;
  sessions.reset();
  EXPECT_FALSE(gone.expired());
  env->Release(env->LaunchedPid(0));
  run.wait();
  EXPECT_EQ(Stored(id)->step, LocalEditStep::COMPLETED);
  ASSERT_EQ(transfers->Uploads().size(), 1u);
  EXPECT_EQ(transfers->Uploads()[0]->state.load(), TransferTaskState::COMPLETED);
}

// A watch that throws ends in the continuation that takes its exception:
// logged, the session shows "$UnknownError" instead of an upload that is not
// there, no LogEditTaskDone line, the process goes on. An exception without
// a text is a failure all the same.
TEST_F(EditSessionsTest, AWatchThatThrowsIsLoggedAndEndsQuietly) {
  transfers->refuseUploads = true;
  for (const std::string refusal : {"no upload today", ""}) {
    SCOPED_TRACE("refusal: \"" + refusal + "\"");
    transfers->refusal = refusal;
    const auto broken = StoredSession(LocalEditStep::EDITING);
    env->PlanLaunch(Editor(10 * kS, Append([this, broken] { return CopyOf(broken); })));
    LogCapture log;
    EXPECT_NO_THROW(sessions->Reopen(broken).wait());
    EXPECT_TRUE(log.Contains("任务异常结束: " + refusal));
    EXPECT_EQ(Report(broken).error, u"$UnknownError");
    EXPECT_EQ(Stored(broken)->error, u"$UnknownError");
    EXPECT_FALSE(sessions->TakeReports().empty());
    for (const auto& line : log.Lines(spdlog::level::debug)) EXPECT_FALSE(line.empty());
  }

  LogCapture log;
  const auto fine = StoredSession(LocalEditStep::EDITING);
  env->PlanLaunch(Editor(10 * kS));
  sessions->Reopen(fine).wait();  // unchanged: one empty line at the end
  const auto lines = log.Lines(spdlog::level::debug);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().empty());
}

// The owner's going ends nothing: reports stop only once its work has ended.
TEST_F(EditSessionsTest, FinishedOnlyWhenDisownedAndIdle) {
  env->PlanLaunch(Blocking());
  auto run = sessions->Open(key);
  ASSERT_TRUE(test::WaitUntil([&] { return env->LaunchedPid(0) != 0; }));
  EXPECT_FALSE(sessions->Finished());
  sessions->Disown();
  EXPECT_FALSE(sessions->Finished());
  env->Release(env->LaunchedPid(0));
  run.wait();
  EXPECT_TRUE(sessions->Finished());
  EXPECT_FALSE(sessions->TakeReports().empty());  // the end of the edit is still there to flush
}

TEST_F(EditSessionsTest, LongNamesReachTheDialogWhole) {
  const std::u16string longName(300, u'n');
  auto s = LocalEditInfo::ForNewEdit(longName, u"personal", 34, 12, 0, u"");
  s->localPath = u"/nonexistent/x";
  store.Insert(s);
  store.Flush();
  Make();
  sessions->LocalSaveAs(s->id);
  ASSERT_EQ(env->DialogRequests().size(), 1u);
  EXPECT_EQ(env->DialogRequests()[0].suggestedName, std::string(300, 'n'));
}

// Many editors open at once each block a pool thread; transfers still run.
TEST_F(EditSessionsTest, ManyOpenEditorsDoNotStarveTransfers) {
  constexpr int kEditors = 120;
  for (int i = 0; i < kEditors; ++i) {
    env->PlanLaunch(Blocking());
  }
  std::vector<pplx::task<void>> runs;
  for (int i = 0; i < kEditors; ++i) runs.push_back(sessions->Open(FileKey{u"personal", 1000 + i, 34, 0}));
  ASSERT_TRUE(test::WaitUntil([&] { return env->LaunchedPid(kEditors - 1) != 0; }));
  // Every editor is open; a save of each still gets through.
  std::vector<pplx::task<void>> saves;
  for (const auto& d : transfers->downloads) saves.push_back(sessions->Save(SessionIdOf(d), true));
  for (auto& s : saves) s.wait();
  EXPECT_EQ(transfers->Uploads().size(), static_cast<size_t>(kEditors));
  for (int i = 0; i < kEditors; ++i) env->Release(env->LaunchedPid(i));
  for (auto& r : runs) r.wait();
}

}  // namespace
}  // namespace Norvi
