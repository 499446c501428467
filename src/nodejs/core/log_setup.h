// The process-wide logging set-up that init performs.
//
// Thread safety: call on the JavaScript thread; spdlog itself is safe from
// any thread once a logger is installed.
#pragma once

#include <spdlog/common.h>

#include <string>

namespace Norvi {

inline constexpr const char* kFileLoggerName = "norvi-transfer";

// The `logLevel` option: exact, case-sensitive names; anything else is off.
spdlog::level::level_enum LogLevelFromName(const std::u16string& name);

// Makes the daily file logger on `path` (UTF-8) the default logger, unless
// the default already is that logger: the first path stays for the life of
// the process. Files are named stem_YYYY-MM-DD.ext by the local date, begin
// at midnight and are appended to. Throws spdlog::spdlog_ex when the file
// cannot be opened; the default logger is then unchanged.
void UseDailyFileLogger(const std::string& path);

}  // namespace Norvi
