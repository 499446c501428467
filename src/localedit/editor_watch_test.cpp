/*
 * Runs WatchEditor against a fake desktop whose clock moves with the watch's own sleeps and waits,
 * so hours of editing cost no real time. Each case plans a launch, the holders of the copy and a
 * running instance, then compares the outcome, the ordered desktop calls, the finishing time and
 * the reported editors. The call lists are written with marks, because process ids are known only
 * once the fake has made them. Two further tests cover a copy replaced while it is held and a
 * watch with no callback.
 */
#include "localedit/editor_watch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/local_edit_env_fake.h"

namespace Norvi {
namespace {

using Plan = FakeLocalEditEnv::LaunchPlan;
// One second in the fake's clock units, nanoseconds, as NowNanos returns them.
constexpr int64_t kS = 1000 * FakeLocalEditEnv::kMs;
// A placeholder that is swapped for the real pid after the watch has run.
constexpr ProcessId kLaunched = -1;  // in a case's editors: the launched process
const std::string kCopy = "/edit/session/notes.txt";

// An editor that ends `livesNs` after its launch.
Plan Lives(int64_t livesNs, bool withProcess = true) {
  Plan plan;
  plan.livesNs = livesNs;
  plan.withProcess = withProcess;
  return plan;
}

Plan Refused(LaunchStatus status) {
  Plan plan;
  plan.status = status;
  return plan;
}

// A hold covers its start but not its end: one until 6 s is already gone for a probe at 6 s.
struct Holding {
  ProcessId pid;
  int64_t fromNs, untilNs;
};

// Each holder gets its own pid from 3000 up, so the count is one of distinct processes. Eleven is
// the smallest count the watch discards, its limit being ten.
std::vector<Holding> Many(int count, int64_t fromNs, int64_t untilNs) {
  std::vector<Holding> holdings;
  for (int i = 0; i < count; ++i) holdings.push_back(Holding{3000 + i, fromNs, untilNs});
  return holdings;
}

// `{C}` stands for the copy, `{P}` for the launched process, `{A}` for the
// running associated one.
std::string Fill(std::string line, ProcessId launched, ProcessId associated) {
  for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{C}", kCopy},
                                    {"{P}", std::to_string(launched)},
                                    {"{A}", std::to_string(associated)}}) {
    // Searches from the start again after each replacement, so a value must not contain its own
    // mark or the loop would not end.
    for (size_t at; (at = line.find(mark)) != std::string::npos;) line.replace(at, mark.size(), value);
  }
  return line;
}

// The calls of one polling stretch: for each count a one-second sleep and then a probe, with a
// negative count for a failed probe. {1, 0} gives sleep 1000, holders {C} 1, sleep 1000, holders
// {C} 0.
std::vector<std::string> Probes(const std::vector<int>& counts) {
  std::vector<std::string> calls;
  for (int n : counts) {
    calls.push_back("sleep 1000");
    calls.push_back(n < 0 ? "holders {C} failed" : "holders {C} " + std::to_string(n));
  }
  return calls;
}

std::vector<std::string> Join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The flags follow the field order: logLaunch, launchedIsEditor, holdersAreEditors.
constexpr EditorWatchOptions kExit{EditorWait::kForExit, false, false, false};
constexpr EditorWatchOptions kExitLaunchedEdits{EditorWait::kForExit, false, true, false};
constexpr EditorWatchOptions kExitHoldersEdit{EditorWait::kForExit, true, false, true};
constexpr EditorWatchOptions kLauncher{EditorWait::kForLauncher, false, true, false};

// What the user's program does (the launch plan) and who holds the copy
// when, against the calls the watch makes on the desktop, when it ends and
// whom it takes for the editor.
TEST(EditorWatchTest, PlanAndHoldersGiveTheCalls) {
  struct Case {
    const char* what;
    EditorWatchOptions options;
    std::optional<Plan> plan;  // none: no program opens the type
    std::vector<Holding> holdings;
    int64_t associatedEndsNs;  // 0: no instance of the program runs
    // From the first time up to, but not including, the second; a second time of 0 means no probe
    // fails.
    std::pair<int64_t, int64_t> failingProbes;
    EditorOutcome outcome;
    std::vector<std::string> calls;
    // Clock time at which the watch returns, counted from the fake's start at 0.
    int64_t endsNs;
    std::vector<ProcessId> editors;
  };
  const std::vector<std::string> launched = {"launch {C}", "wait {P} inf"};
  // Times add up from the calls. With a holder until 6 s, the program ends at 1 s and the
  // two-second sleep leads to the first probe at 3 s. Probes at 3, 4 and 5 s report pid 2000, the
  // one at 6 s finds nobody, and a last sleep ends the watch at 7 s. In the launcher case with a
  // taker until 8 s, the probes run from 2 s to 8 s. No associated lookup follows there, because a
  // hold that was seen and then released is enough.
  const Case cases[] = {
      {"no program for the type", kExitLaunchedEdits, std::nullopt, {}, 0, {}, EditorOutcome::kNoApplication,
       {"launch {C}"}, 0, {}},
      {"a copy that would run is refused", kExitLaunchedEdits, Refused(LaunchStatus::kRefusedExecutable), {}, 0, {},
       EditorOutcome::kRefusedExecutable, {"launch {C}"}, 0, {}},
      {"a program that does not start", kExitLaunchedEdits, Refused(LaunchStatus::kFailed), {}, 0, {},
       EditorOutcome::kLaunchFailed, {"launch {C}"}, 0, {}},
      {"an editor open for 10 s is done when it ends", kExitLaunchedEdits, Lives(10 * kS), {}, 0, {},
       EditorOutcome::kDone, launched, 10 * kS, {kLaunched}},
      {"the launched process is the editor only when asked", kExit, Lives(10 * kS), {}, 0, {}, EditorOutcome::kDone,
       launched, 10 * kS, {}},
      {"ended at once, nothing holds the copy, no instance runs", kExit, Lives(1 * kS), {}, 0, {},
       EditorOutcome::kDone, Join({launched, {"sleep 2000", "holders {C} 0", "sleep 1000", "associated {C} 0"}}),
       4 * kS, {}},
      {"ended at once, nothing holds the copy: the running instance decides", kExit, Lives(1 * kS), {}, 30 * kS, {},
       EditorOutcome::kDone,
       Join({launched, {"sleep 2000", "holders {C} 0", "sleep 1000", "associated {C} {A}", "wait {A} inf"}}),
       30 * kS, {}},
      {"ended at once, a holder until 6 s is the editor", kExitHoldersEdit, Lives(1 * kS), {{2000, 0, 6 * kS}}, 0,
       {}, EditorOutcome::kDone,
       Join({launched, {"sleep 2000", "holders {C} 1"}, Probes({1, 1, 0}), {"sleep 1000", "associated {C} 0"}}),
       7 * kS, {2000, 2000, 2000}},
      {"holders are the editor only when asked", kExit, Lives(1 * kS), {{2000, 0, 6 * kS}}, 0, {},
       EditorOutcome::kDone,
       Join({launched, {"sleep 2000", "holders {C} 1"}, Probes({1, 1, 0}), {"sleep 1000", "associated {C} 0"}}),
       7 * kS, {}},
      {"a hold that ends leaves the running instance to decide", kExit, Lives(1 * kS), {{2000, 0, 4 * kS}},
       30 * kS, {}, EditorOutcome::kDone,
       Join({launched,
             {"sleep 2000", "holders {C} 1", "sleep 1000", "holders {C} 0", "sleep 1000", "associated {C} {A}",
              "wait {A} inf"}}),
       30 * kS, {}},
      {"more than ten holders tell nothing", kExitHoldersEdit, Lives(1 * kS), Many(11, 0, 6 * kS), 0, {},
       EditorOutcome::kDone,
       Join({launched, {"sleep 2000", "holders {C} 11"}, Probes({11, 11, 0}), {"sleep 1000", "associated {C} 0"}}),
       7 * kS, {}},
      {"a failed probe tells nothing", kExit, Lives(1 * kS), {}, 0, {3 * kS, 5 * kS}, EditorOutcome::kDone,
       Join({launched, {"sleep 2000", "holders {C} failed"}, Probes({-1, 0}), {"sleep 1000", "associated {C} 0"}}),
       6 * kS, {}},
      {"launcher: handed off, nobody takes the copy", kLauncher, Lives(1 * kS), {}, 0, {}, EditorOutcome::kDone,
       {"launch {C}", "wait {P} 3000", "sleep 1000", "holders {C} 0", "associated {C} 0"}, 2 * kS, {kLaunched}},
      {"launcher: handed off, the taker lets go at 8 s", kLauncher, Lives(1 * kS), {{2000, 1 * kS, 8 * kS}}, 0, {},
       EditorOutcome::kDone, Join({{"launch {C}", "wait {P} 3000"}, Probes({1, 1, 1, 1, 1, 1, 0})}), 8 * kS,
       {kLaunched}},
      {"launcher: one that outlives its waits decides by its end", kLauncher, Lives(10 * kS), {}, 0, {},
       EditorOutcome::kDone,
       {"launch {C}", "wait {P} 3000", "holders {C} 0", "wait {P} 3000", "holders {C} 0", "wait {P} 3000",
        "holders {C} 0", "wait {P} 3000"},
       10 * kS, {kLaunched}},
      {"launcher: no process to wait for", kLauncher, Lives(1 * kS, false), {}, 0, {}, EditorOutcome::kDone,
       {"launch {C}", "sleep 1000", "holders {C} 0", "associated {C} 0"}, 1 * kS, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLocalEditEnv env;
    // Pid 0 means no running instance, so nothing is registered and the lookup is expected to
    // report 0.
    const ProcessId associated = c.associatedEndsNs ? env.AddProcess(c.associatedEndsNs) : 0;
    if (associated) env.SetAssociatedProcess(associated);
    if (c.plan) env.PlanLaunch(*c.plan);
    for (const Holding& h : c.holdings) env.Hold(kCopy, h.pid, h.fromNs, h.untilNs);
    if (c.failingProbes.second) env.FailProbes(c.failingProbes.first, c.failingProbes.second);
    std::vector<ProcessId> editors;
    EXPECT_EQ(WatchEditor(env, kCopy, c.options, [&](ProcessId pid) { editors.push_back(pid); }), c.outcome);
    // The pid exists only after the launch, which is why the marks are filled in and kLaunched
    // replaced after the watch returns.
    const ProcessId pid = env.LaunchedPid(0);
    std::vector<std::string> calls;
    for (const auto& line : c.calls) calls.push_back(Fill(line, pid, associated));
    // Compares order as well as content. Identify, which the watch calls before launching, has no
    // line in the expected lists.
    EXPECT_EQ(env.Calls(), calls);
    EXPECT_EQ(env.NowNanos(), c.endsNs);
    std::vector<ProcessId> expected;
    for (ProcessId e : c.editors) expected.push_back(e == kLaunched ? pid : e);
    // Repeats count: a holder is reported once for each probe that finds it, not once for the
    // whole watch.
    EXPECT_EQ(editors, expected);
  }
}

// An editor that saves by writing a new file and renaming it over the copy
// still holds the file the copy was: it is the editor until it lets go.
TEST(EditorWatchTest, AHolderOfAnEarlierCopyStillHoldsIt) {
  FakeLocalEditEnv env;
  env.PlanLaunch(Lives(1 * kS));
  env.Hold(kCopy, 2000, 0, 6 * kS);
  // The replacement falls between the first probe at 3 s and the end of the hold at 6 s. The watch
  // passes the identities it has seen to later probes, so pid 2000 is still found at 4 and 5 s.
  // Probing the new file alone would miss it and end the watch early.
  env.ReplaceFile(kCopy, 4 * kS);
  std::vector<ProcessId> editors;
  EXPECT_EQ(WatchEditor(env, kCopy, kExitHoldersEdit, [&](ProcessId pid) { editors.push_back(pid); }),
            EditorOutcome::kDone);
  EXPECT_EQ(env.NowNanos(), 7 * kS);
  EXPECT_EQ(editors, (std::vector<ProcessId>{2000, 2000, 2000}));
}

// Without anyone to tell, the watch waits all the same.
TEST(EditorWatchTest, NoOneToTellOfTheEditor) {
  FakeLocalEditEnv env;
  env.PlanLaunch(Lives(1 * kS));
  env.Hold(kCopy, 2000, 0, 3500 * FakeLocalEditEnv::kMs);
  // An empty callback turns holder reporting off even though the options ask for it; calling an
  // empty std::function would throw. The probe at 3 s finds the holder, the one at 4 s does not,
  // and the last sleep ends at 5 s.
  EXPECT_EQ(WatchEditor(env, kCopy, kExitHoldersEdit, nullptr), EditorOutcome::kDone);
  EXPECT_EQ(env.NowNanos(), 5 * kS);
}

}  // namespace
}  // namespace Norvi
