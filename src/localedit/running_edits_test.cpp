/*
 * Checks that counts nest and stay separate: a session entered twice runs until its second Leave,
 * and its end does not affect another session.
 */
#include "localedit/running_edits.h"

#include <gtest/gtest.h>

namespace Norvi {
namespace {

TEST(RunningEditsTest, RunningUntilTheLastPieceOfWorkLeaves) {
  RunningEdits running;
  EXPECT_FALSE(running.IsRunning(u"a"));
  running.Enter(u"a");
  running.Enter(u"a");
  running.Enter(u"b");
  running.Leave(u"a");
  EXPECT_TRUE(running.IsRunning(u"a"));
  running.Leave(u"a");
  EXPECT_FALSE(running.IsRunning(u"a"));
  EXPECT_TRUE(running.IsRunning(u"b"));
}

}  // namespace
}  // namespace Norvi
