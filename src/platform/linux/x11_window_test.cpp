#include "platform/linux/x11_window.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>


#include "support/desktop_testing.h"

namespace Norvi {
namespace {

TEST(X11WindowTest, WithoutADisplayNothingHappens) {
  testing::ScopedEnv display("DISPLAY", nullptr);
  EXPECT_FALSE(ActivateWindowOfProcess(getpid()));
  testing::ScopedEnv empty("DISPLAY", "");
  EXPECT_FALSE(ActivateWindowOfProcess(getpid()));
}

TEST(X11WindowTest, UnreachableDisplayOrNoProcessFindsNoWindow) {
  testing::ScopedEnv display("DISPLAY", ":9999");
  EXPECT_FALSE(ActivateWindowOfProcess(getpid()));
  EXPECT_FALSE(ActivateWindowOfProcess(0));
}

}  // namespace
}  // namespace Norvi
