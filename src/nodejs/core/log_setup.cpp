/*
 * Turns log messages into escaped text and installs the daily file logger as the default.
 * UseDailyFileLogger joins a file sink to a formatter that sends each payload through
 * EscapeControlCharacters before spdlog's pattern lays out the line. LogLevelFromName stands
 * apart: it only maps a name to a level, and the new logger takes over whatever level is in force
 * when it is installed.
 */
#include "nodejs/core/log_setup.h"

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <utility>

namespace Norvi {

namespace {

// The default pattern, applied to the escaped message.
class EscapingFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::string escaped = EscapeControlCharacters(std::string_view(msg.payload.data(), msg.payload.size()));
    // The message holds a view of its payload, so `escaped` has to outlive the format call below.
    spdlog::details::log_msg copy = msg;
    copy.payload = spdlog::string_view_t(escaped.data(), escaped.size());
    pattern_.format(copy, dest);
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<EscapingFormatter>(); }

 private:
  spdlog::pattern_formatter pattern_;
};

}  // namespace

std::string EscapeControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the `< 0x20` test,
    // escaping all non-ASCII text.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02X}", byte);
    } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("\\u00{:02X}", static_cast<unsigned char>(text[++i]));
    } else {
      out += text[i];
    }
  }
  return out;
}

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
  logger->set_formatter(std::make_unique<EscapingFormatter>());
  logger->set_level(spdlog::get_level());
  logger->flush_on(spdlog::level::err);
  // Comes last, so an exception from opening the file leaves the old default in place.
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace Norvi
