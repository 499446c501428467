/*
 * Checks the transfer record on its own, with no scheduler, store or network: each test builds
 * records through the static factories, drives the setters and compares the fields. The state
 * tests follow the pair of state and previousState, since a stopped record is started again by
 * setting its previousState back. The later tests cover the failed-item list, the splitting and
 * joining of local paths, and the text accessors under two threads.
 */
#include "transfer/transfer_task_info.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace Norvi {
namespace {

using S = TransferTaskState;

TaskInfoPtr NewUpload() {
  return TransferTaskInfo::ForUpload(u"/tmp/a.txt", u"personal", 7, u"a.txt", 0, false,
                                     FileExistsOption::ABORT);
}

TEST(TransferTaskInfo, ConstructorsStartCreatedWithDefaults) {
  auto up = NewUpload();
  auto re = TransferTaskInfo::ForReupload(u"/x", u"d", 3, 99, u"x", 5, FileExistsOption::OVERWRITE);
  auto down = TransferTaskInfo::ForDownload(u"d", 42, u"/tmp/t", 1, true, FileExistsOption::AUTO_RENAME);
  auto restored = TransferTaskInfo::ForRestore(u"stored-id", TransferDirection::DOWNLOAD);
  for (const auto& r : {up, re, down, restored}) {
    EXPECT_EQ(r->state, S::CREATED);
    EXPECT_EQ(r->previousState, S::CREATED);
    EXPECT_EQ(r->seq, 0);
    // One sum stands for five counters, which is enough as long as none of them is negative.
    EXPECT_EQ(r->transferredBytes + r->totalBytes + r->files + r->completedFiles + r->failedFiles, 0);
    EXPECT_FALSE(r->CompletedAt().has_value());
    EXPECT_EQ(r->Root(), nullptr);
    EXPECT_EQ(r->Error(), u"");
    // The comparison is by pointer, so the expected value is true for the restored record and
    // false for the other three.
    EXPECT_EQ(r->hasRun, r == restored);  // a restored run may have gone further than its row
  }
  EXPECT_EQ(up->direction, TransferDirection::UPLOAD);
  EXPECT_EQ(up->remoteId, 0);
  EXPECT_EQ(re->remoteId, 99);
  EXPECT_FALSE(re->isFolder);
  EXPECT_EQ(down->direction, TransferDirection::DOWNLOAD);
  // ForDownload takes neither a remote parent nor a remote name, so both must keep their defaults.
  EXPECT_EQ(down->remoteParentId, 0);
  EXPECT_EQ(down->RemoteName(), u"");
  EXPECT_TRUE(down->isFolder);
  EXPECT_EQ(restored->id, u"stored-id");
  EXPECT_EQ(restored->fileExistsOption, FileExistsOption::ABORT);
}

TEST(TransferTaskInfo, IdsAreFreshVersion4Uuids) {
  std::set<std::u16string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = NewUpload()->id;
    ASSERT_EQ(id.size(), 36u);
    // Eight digits, a dash, four digits and a dash fill indexes 0 to 13, so index 14 is the
    // version digit.
    EXPECT_EQ(id[14], u'4');
    EXPECT_EQ(id[8], u'-');
    for (char16_t c : id) EXPECT_TRUE(c == u'-' || (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'));
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(TransferTaskInfo, SetStateTracksPreviousState) {
  auto r = NewUpload();
  r->SetState(S::TRANSFERRING);
  r->SetState(S::TRANSFERRING);  // same state: previousState unchanged
  EXPECT_EQ(r->previousState, S::CREATED);
  r->SetState(S::STOPPED);
  EXPECT_EQ(r->previousState, S::TRANSFERRING);
  // The argument is read out of the atomic before SetState runs, so overwriting previousState
  // inside the call can't disturb it. Afterwards previousState is STOPPED.
  r->SetState(r->previousState);  // start again
  EXPECT_EQ(r->state, S::TRANSFERRING);

  auto fresh = NewUpload();
  fresh->SetState(S::STOPPED);
  fresh->SetState(fresh->previousState);
  EXPECT_EQ(fresh->state, S::CREATED);

  auto restored = TransferTaskInfo::ForRestore(u"id", TransferDirection::UPLOAD);
  // A restored record begins as CREATED, so applying the stored STOPPED leaves CREATED as
  // previousState, whatever the record was doing before it was stored.
  restored->SetState(S::STOPPED);
  EXPECT_EQ(restored->previousState, S::CREATED);
}

// A stop that meets a finished record leaves it finished.
TEST(TransferTaskInfo, StopLeavesTerminalStatesAlone) {
  // STOPPED reports no change because it already equals the new state; the four rows after it
  // because they are terminal.
  const struct {
    int32_t from;
    bool changes;
  } cases[] = {{S::CREATED, true},    {S::PENDING, true},    {S::PREPARING, true},
               {S::TRANSFERRING, true}, {S::STOPPED, false},  {S::COMPLETED, false},
               {S::CANCELLED, false},  {S::FAILED, false},    {S::REMOVED, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    auto r = NewUpload();
    r->SetState(c.from);
    // Taken after the setup, because a refused change must leave previousState alone too. For
    // COMPLETED it is CREATED before and after the call.
    const int32_t previous = r->previousState;
    EXPECT_EQ(r->SetStateUnlessTerminal(S::STOPPED), c.changes);
    EXPECT_EQ(r->state, c.changes ? S::STOPPED : c.from);
    EXPECT_EQ(r->previousState, c.changes ? c.from : previous);
  }
}

TEST(TransferTaskInfo, TerminalStatesAndActivity) {
  struct Case {
    int32_t state;
    bool terminal, active;
  } cases[] = {
      {S::CREATED, false, true},   {S::PENDING, false, true},    {S::PREPARING, false, true},
      {S::TRANSFERRING, false, true}, {S::STOPPED, false, false}, {S::COMPLETED, true, true},
      {S::CANCELLED, true, false}, {S::FAILED, true, true},      {S::REMOVED, true, true},
      {0, false, true},            {512, false, true},          {S::COMPLETED | S::FAILED, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTerminalState(c.state), c.terminal) << c.state;
    auto r = NewUpload();
    // Stored directly, past SetState, so that values that are no state can be tried. The last row,
    // 32 | 128 = 160, holds two terminal bits and still isn't terminal: the whole value counts,
    // not a mask.
    r->state = c.state;
    EXPECT_EQ(r->IsActive(), c.active) << c.state;
  }
}

TEST(TransferTaskInfo, RemoveFailedItemByIdentity) {
  auto root = NewUpload();
  auto a = NewUpload(), b = NewUpload(), stranger = NewUpload();
  root->AddFailedItem(a);
  root->AddFailedItem(b);
  root->AddFailedItem(a);
  // Set by hand to match the three entries, a, b, a. Removing the stranger keeps 3; removing a
  // gives 2 and leaves b, a.
  root->failedFiles = 3;
  root->RemoveFailedItem(stranger);
  EXPECT_EQ(root->failedFiles, 3);
  root->RemoveFailedItem(a);  // the first entry only
  EXPECT_EQ(root->failedFiles, 2);
  EXPECT_EQ(root->FailedItems(), (TaskInfoList{b, a}));
}

TEST(TransferTaskInfo, LocalFileNameOnPosixPaths) {
  struct Case {
    std::u16string path, name, parent;
  } cases[] = {
      {u"/home/u/a.txt", u"a.txt", u"/home/u"},
      {u"/home/u/dir/", u".", u"/home/u/dir"},
      {u"a.txt", u"a.txt", u""},
      {u"/home/u/C:\\x.txt", u"C:\\x.txt", u"/home/u"},  // backslash is an ordinary character
      {u"/home/\u6587\u4ef6/\U0001F600.txt", u"\U0001F600.txt", u"/home/\u6587\u4ef6"},
  };
  // A trailing slash gives the name "." and keeps the folder as parent; a bare name has an empty
  // parent.
  for (const auto& c : cases) {
    auto r = NewUpload();
    r->SetLocalPath(c.path);
    EXPECT_EQ(r->LocalFileName(), c.name) << Utf16ToUtf8(c.path);
    EXPECT_EQ(r->LocalParentPath(), c.parent) << Utf16ToUtf8(c.path);
  }
}

TEST(TransferTaskInfo, SetLocalFileName) {
  struct Case {
    std::u16string path, name, expected;
  } cases[] = {
      {u"/home/u/a.txt", u"b (1).txt", u"/home/u/b (1).txt"},
      {u"a.txt", u"b.txt", u"b.txt"},
      {u"/a.txt", u"b.txt", u"/b.txt"},
  };
  // The join must add no slash to an empty parent and no second one after the root.
  for (const auto& c : cases) {
    auto r = NewUpload();
    r->SetLocalPath(c.path);
    r->SetLocalFileName(c.name);
    EXPECT_EQ(r->LocalPath(), c.expected);
  }
}

// A writer on one thread and a reader on another: the reader sees one of
// the written values whole, never a torn one (run under TSan to see races).
TEST(TransferTaskInfo, TextFieldsAreSafeAcrossThreads) {
  auto r = NewUpload();
  // The lengths differ, so a mix of one value's size with the other's characters would equal
  // neither.
  const std::u16string a(200, u'a'), b(300, u'b');
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      r->SetError(i % 2 ? a : b);
      r->SetMd5(i % 2 ? b : a);
      r->SetLocalPath(i % 2 ? u"/x/" + a : u"/y/" + b);
      r->remoteId = i;
    }
    done = true;
  });
  while (!done) {
    // Each text is checked by itself, because the writer may get in between two accessor calls.
    // The empty texts and a.txt are the values from before its first write.
    auto e = r->Error();
    auto m = r->Md5();
    auto name = r->LocalFileName();
    ASSERT_TRUE(e.empty() || e == a || e == b);
    ASSERT_TRUE(m.empty() || m == a || m == b);
    ASSERT_TRUE(name == u"a.txt" || name == a || name == b);
  }
  writer.join();
}

}  // namespace
}  // namespace Norvi
