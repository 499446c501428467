#include "nodejs/core/log_setup.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "service/text.h"

namespace Norvi {
namespace {

namespace fs = std::filesystem;

TEST(LogSetupTest, LevelNamesMatchExactly) {
  struct Case {
    const char16_t* name;
    spdlog::level::level_enum level;
  } cases[] = {
      {u"silly", spdlog::level::trace}, {u"debug", spdlog::level::debug},
      {u"verbose", spdlog::level::debug}, {u"info", spdlog::level::info},
      {u"warn", spdlog::level::warn},    {u"error", spdlog::level::err},
      {u"off", spdlog::level::off},      {u"Debug", spdlog::level::off},
      {u"trace", spdlog::level::off},    {u"", spdlog::level::off},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogLevelFromName(c.name), c.level) << Utf16ToUtf8(c.name);
  }
}

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(LogSetupTest, FirstFileLoggerStaysAndNamesFilesByDate) {
  const auto dir = fs::temp_directory_path() / fmt::format("log_setup_test_{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto previous = spdlog::default_logger();

  std::ofstream(dir / "plain-file") << "x";  // cannot hold a log file
  EXPECT_THROW(UseDailyFileLogger((dir / "plain-file" / "x.log").string()), spdlog::spdlog_ex);
  EXPECT_EQ(spdlog::default_logger(), previous);

  UseDailyFileLogger((dir / "first.log").string());
  UseDailyFileLogger((dir / "second.log").string());
  spdlog::default_logger()->set_level(spdlog::level::info);
  spdlog::info("hello");
  spdlog::default_logger()->flush();

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const auto expected = dir / fmt::format("first_{:04d}-{:02d}-{:02d}.log", local.tm_year + 1900,
                                          local.tm_mon + 1, local.tm_mday);
  EXPECT_EQ(spdlog::default_logger()->name(), kFileLoggerName);
  EXPECT_NE(Read(expected).find("[norvi-transfer] [info] hello"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / fmt::format("second_{:04d}-{:02d}-{:02d}.log",
                                            local.tm_year + 1900, local.tm_mon + 1,
                                            local.tm_mday)));

  spdlog::set_default_logger(previous);
  spdlog::drop(kFileLoggerName);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace Norvi
