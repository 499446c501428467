#include "nodejs/core/process_end.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace Norvi {
namespace {

// Each death test runs in a child of its own; what the child saved is read
// back from a file, which the child finds through the environment.
class ProcessEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string mine = ::testing::TempDir() + "process_end_" + std::to_string(getpid()) + "_";
    setenv("SHUTTLE_PROCESS_END_MARKER", mine.c_str(), 0);
    marker_ = std::string(getenv("SHUTTLE_PROCESS_END_MARKER")) +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override { std::remove(marker_.c_str()); }

  // The save appends `what` each time it runs.
  void SaveWrites(const std::string& what) {
    SetProcessEndSave([file = marker_, what] { std::ofstream(file, std::ios::app) << what; });
  }
  std::string Saved() const {
    std::ifstream in(marker_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string marker_;
};

// Stands for a static that a pool thread may still use: cpprest's I/O
// service, spdlog's registry. Made after init armed the end, as such
// statics are made on first use.
struct DestroyedAtExit {
  ~DestroyedAtExit() { std::abort(); }
};

TEST_F(ProcessEndTest, ExitWritesAndEndsWithItsStatusBeforeAnyStaticIsDestroyed) {
  EXPECT_EXIT(
      {
        SaveWrites("s");
        ArmProcessEnd();
        static DestroyedAtExit usedByAThread;
        BeginProcessEnd();
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
  // Once when the exit began, once in the exit handler.
  EXPECT_EQ(Saved(), "ss");
}

TEST_F(ProcessEndTest, AnExitWithoutTheHostsExitEventStillWrites) {
  EXPECT_EXIT(
      {
        SaveWrites("s");
        ArmProcessEnd();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Saved(), "s");
}

TEST_F(ProcessEndTest, AnUnhandledSignalWritesThenEndsTheProcessByThatSignal) {
  for (int signal : {SIGINT, SIGTERM}) {
    std::remove(marker_.c_str());
    EXPECT_EXIT(
        {
          SaveWrites("s");
          ArmProcessEnd();
          static DestroyedAtExit usedByAThread;
          EndBySignal(signal);
        },
        ::testing::KilledBySignal(signal), "")
        << signal;
    EXPECT_EQ(Saved(), "s") << signal;
  }
}

TEST_F(ProcessEndTest, AFailingSaveDoesNotStopTheEnd) {
  EXPECT_EXIT(
      {
        SetProcessEndSave([] { throw std::runtime_error("disk gone"); });
        BeginProcessEnd();
        std::exit(4);
      },
      ::testing::ExitedWithCode(4), "");
}

}  // namespace
}  // namespace Norvi
