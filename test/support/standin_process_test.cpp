/*
 * Starts a real child process and checks its address, its token and a round trip through the
 * control API.
 */
#include "support/standin_process.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace Norvi::test {
namespace {

TEST(StandinProcessTest, StartsAndAnswersTheControlApi) {
  StandinProcess standin("tok");
  EXPECT_GT(standin.Port(), 0);
  EXPECT_EQ(standin.BaseUri(), "http://127.0.0.1:" + std::to_string(standin.Port()));
  EXPECT_EQ(standin.Token(), "tok");

  EXPECT_EQ(standin.Control("POST", "/__standin/reset"), R"({"ok":true})");
  std::string seeded = standin.Control("POST", "/__standin/seed", R"({"entries":[{"name":"a.txt","content":"hi"}]})");
  // The first entry seeded after a reset gets id 2, which the content request below relies on.
  EXPECT_NE(seeded.find(R"("id":2)"), std::string::npos) << seeded;
  EXPECT_EQ(standin.Control("GET", "/__standin/content?id=2"), "hi");
  // Still empty after the calls above: control requests are not logged.
  EXPECT_EQ(standin.Control("GET", "/__standin/log"), "[]");
  EXPECT_THROW(standin.Control("POST", "/__standin/faults", R"({"path":"/x","nosuch":1})"), std::runtime_error);
}

}  // namespace
}  // namespace Norvi::test
