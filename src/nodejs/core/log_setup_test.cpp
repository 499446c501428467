/*
 * Checks the level names, the escaping and the file logger. The first two tests run tables through
 * pure functions. The last one changes spdlog's process-wide default logger and writes real files,
 * so it saves the previous logger first and restores it at the end.
 */
#include "nodejs/core/log_setup.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/text.h"
#include "support/storage_testing.h"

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

TEST(LogSetupTest, ControlCharactersAreEscaped) {
  // The explicit length 14 keeps the text after the embedded NUL, where a plain C string would
  // end. The literal split after \x9b stops the hex escape from taking in the following 2.
  struct Case {
    std::string text;
    std::string logged;
  } cases[] = {
      {"plain 文件 name.txt", "plain 文件 name.txt"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"\x1b[31mred\x1b[0m", "\\x1B[31mred\\x1B[0m"},
      {std::string("nul\0bell\a del\x7f", 14), "nul\\x00bell\\x07 del\\x7F"},
      {"c1 \xc2\x9b" "2J and \xc2\x85 next", "c1 \\u009B2J and \\u0085 next"},
      {"not c1: \xc2\xa0 \xc3\x9b", "not c1: \xc2\xa0 \xc3\x9b"},
      {"cut \xc2", "cut \xc2"},
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControlCharacters(c.text), c.logged) << c.text;
}

TEST(LogSetupTest, FirstFileLoggerStaysAndNamesFilesByDate) {
  // The process id keeps runs going on at the same time out of each other's directory.
  const auto dir = fs::temp_directory_path() / fmt::format("log_setup_test_{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto previous = spdlog::default_logger();

  std::ofstream(dir / "plain-file") << "x";  // cannot hold a log file
  // A regular file stands where the log's directory would have to be, so opening fails and the
  // default logger must stay as it was.
  EXPECT_THROW(UseDailyFileLogger((dir / "plain-file" / "x.log").string()), spdlog::spdlog_ex);
  EXPECT_EQ(spdlog::default_logger(), previous);

  UseDailyFileLogger((dir / "first.log").string());
  UseDailyFileLogger((dir / "second.log").string());
  spdlog::default_logger()->set_level(spdlog::level::info);
  spdlog::info("hello");
  // A name from the server that would forge a line of its own.
  spdlog::info("name {}", "x.txt\n[2026-01-01 00:00:00.000] [norvi-transfer] [error] forged");
  // The logger flushes by itself only from error level up, so the two info lines need this before
  // the file is read.
  spdlog::default_logger()->flush();

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0: January 2026 is stored as 126 and 0.
  const auto expected = dir / fmt::format("first_{:04d}-{:02d}-{:02d}.log", local.tm_year + 1900,
                                          local.tm_mon + 1, local.tm_mday);
  EXPECT_EQ(spdlog::default_logger()->name(), kFileLoggerName);
  const std::string written = testing::ReadAll(expected.string());
  EXPECT_NE(written.find("[norvi-transfer] [info] hello\n"), std::string::npos);
  EXPECT_NE(written.find("[norvi-transfer] [info] name x.txt\\n[2026-01-01 00:00:00.000] [norvi-transfer] [error] forged\n"),
            std::string::npos)
      << written;
  // Two messages give two line ends; the line break inside the name was written as an escape.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 2);
  EXPECT_FALSE(fs::exists(dir / fmt::format("second_{:04d}-{:02d}-{:02d}.log",
                                            local.tm_year + 1900, local.tm_mon + 1,
                                            local.tm_mday)));

  // The old default goes back before the drop, because spdlog::drop also clears the default logger
  // when it has the dropped name.
  spdlog::set_default_logger(previous);
  spdlog::drop(kFileLoggerName);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace Norvi
