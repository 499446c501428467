#include "nodejs/core/log_setup.h"

#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/spdlog.h>

#include <utility>

namespace Norvi {

spdlog::level::level_enum LogLevelFromName(const std::u16string& name) {
  static const std::pair<const char16_t*, spdlog::level::level_enum> kLevels[] = {
      {u"silly", spdlog::level::trace}, {u"debug", spdlog::level::debug},
      {u"verbose", spdlog::level::debug}, {u"info", spdlog::level::info},
      {u"warn", spdlog::level::warn},    {u"error", spdlog::level::err},
  };
  for (const auto& [text, level] : kLevels) {
    if (name == text) return level;
  }
  return spdlog::level::off;
}

void UseDailyFileLogger(const std::string& path) {
  auto current = spdlog::default_logger();
  if (current && current->name() == kFileLoggerName) return;
  // The daily sink's own file names are stem_YYYY-MM-DD.ext.
  auto sink = std::make_shared<spdlog::sinks::daily_file_sink_mt>(path, 0, 0, false);
  auto logger = std::make_shared<spdlog::logger>(kFileLoggerName, std::move(sink));
  logger->set_level(spdlog::get_level());
  logger->flush_on(spdlog::level::err);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace Norvi
