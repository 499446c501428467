/*
 * Drives Notifier through whole ticks on one thread, with FakeContext standing in for the
 * JavaScript side. Each test builds its own Notifier instead of using the shared instance, so no
 * records or handlers carry over between tests. The cases cover merging of duplicates, calls back
 * into the notifier from inside a tick, and handlers that come or go while a tick runs.
 */
#include "nodejs/core/notifier.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace Norvi {
namespace {

TaskInfoPtr Root(const std::u16string& id) {
  return TransferTaskInfo::ForRestore(id, TransferDirection::UPLOAD);
}

// Records what each tick emitted; `onEmit` plays the JavaScript callback.
class FakeContext : public TickContext {
 public:
  // Null is enough because the handlers in these tests ignore the isolate.
  v8::Isolate* isolate() const override { return nullptr; }
  void EmitChangedTasks(const ChangedSet& changed) override {
    // Copied, since Tick clears the set once the emit returns.
    emitted.emplace_back(changed.begin(), changed.end());
    if (onEmit) onEmit();
  }

  std::vector<TaskInfoList> emitted;
  std::function<void()> onEmit;
};

TEST(NotifierTest, TickEmitsEachChangedRecordOnceThenEmpties) {
  Notifier notifier;
  FakeContext context;
  auto a = Root(u"a");
  auto b = Root(u"b");
  notifier.Enqueue(a);
  notifier.Enqueue(a);
  notifier.EnqueueAll({b, a});
  notifier.Tick(context);
  notifier.Tick(context);

  ASSERT_EQ(context.emitted.size(), 2u);
  // Three enqueues of `a` and one of `b` leave two records. The second tick still emits, but with
  // an empty set.
  EXPECT_EQ(context.emitted[0].size(), 2u);
  EXPECT_TRUE(context.emitted[1].empty());
}

TEST(NotifierTest, RecordEnqueuedDuringEmitGoesOutWithTheNextTick) {
  Notifier notifier;
  FakeContext context;
  auto a = Root(u"a");
  auto b = Root(u"b");
  notifier.Enqueue(a);
  // Re-entering the notifier from inside the tick must not deadlock.
  context.onEmit = [&] {
    notifier.Enqueue(b);
    context.onEmit = nullptr;
  };
  notifier.Tick(context);
  notifier.Tick(context);

  ASSERT_EQ(context.emitted.size(), 2u);
  EXPECT_EQ(context.emitted[0], TaskInfoList{a});
  // `b` arrived after the set was taken, so it waits in the fresh one for the second tick.
  EXPECT_EQ(context.emitted[1], TaskInfoList{b});
}

TEST(NotifierTest, HandlersRunEveryTickInRegistrationOrder) {
  Notifier notifier;
  FakeContext context;
  std::vector<int> calls;
  int first = 1, second = 2;
  auto record = [&](v8::Isolate*, void* owner) { calls.push_back(*static_cast<int*>(owner)); };
  notifier.AddTickHandler({record, &first});
  notifier.AddTickHandler({record, &second});
  notifier.Tick(context);
  notifier.RemoveTickHandler(&first);
  notifier.RemoveTickHandler(&first);  // already gone: no effect
  notifier.Tick(context);

  // The first tick gives 1, 2; after the removal the second gives only 2.
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 2}));
}

TEST(NotifierTest, HandlerRemovedDuringTickIsSkippedAndOthersStillRun) {
  Notifier notifier;
  FakeContext context;
  std::vector<std::string> calls;
  int a = 0, b = 0, c = 0;
  notifier.AddTickHandler({[&](v8::Isolate*, void*) {
                             calls.push_back("a");
                             notifier.RemoveTickHandler(&b);
                           },
                           &a});
  notifier.AddTickHandler({[&](v8::Isolate*, void*) { calls.push_back("b"); }, &b});
  notifier.AddTickHandler({[&](v8::Isolate*, void*) {
                             calls.push_back("c");
                             // Registered during a tick: runs from the next one.
                             notifier.AddTickHandler(
                                 {[&](v8::Isolate*, void*) { calls.push_back("d"); }, &c});
                           },
                           &c});
  notifier.Tick(context);
  // The snapshot holds a, b and c. Removing b makes its serial unknown before its turn, and d is
  // missing because it was added after the snapshot, though it shares c's owner.
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "c"}));
}

TEST(NotifierTest, HandlerThatRemovesItselfFinishesItsRun) {
  Notifier notifier;
  FakeContext context;
  int owner = 0;
  std::string seen;
  // `text` lives inside the callable itself, so reading it after the removal shows that the
  // callable still exists.
  notifier.AddTickHandler({[&, text = std::string("still here")](v8::Isolate*, void* who) {
                             notifier.RemoveTickHandler(who);
                             seen = text;  // the tick's copy keeps the callable alive
                           },
                           &owner});
  notifier.Tick(context);
  // No handler is left for this tick, so `seen` keeps the value from the first.
  notifier.Tick(context);
  EXPECT_EQ(seen, "still here");
}

}  // namespace
}  // namespace Norvi
