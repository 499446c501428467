#include "platform/linux/x11_window.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace Norvi {
namespace {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(X11WindowTest, WithoutADisplayNothingHappens) {
  ScopedEnv display("DISPLAY", nullptr);
  EXPECT_FALSE(ActivateWindowOfProcess(getpid()));
  ScopedEnv empty("DISPLAY", "");
  EXPECT_FALSE(ActivateWindowOfProcess(getpid()));
}

TEST(X11WindowTest, UnreachableDisplayOrNoProcessFindsNoWindow) {
  ScopedEnv display("DISPLAY", ":9999");
  EXPECT_FALSE(ActivateWindowOfProcess(getpid()));
  EXPECT_FALSE(ActivateWindowOfProcess(0));
}

}  // namespace
}  // namespace Norvi
