// The process-wide logging set-up that init performs.
//
// Thread safety: call on the JavaScript thread; spdlog itself is safe from
// any thread once a logger is installed.
#pragma once

#include <spdlog/common.h>

#include <string>
#include <string_view>

namespace Norvi {

inline constexpr const char* kFileLoggerName = "norvi-transfer";

// The `logLevel` option: exact, case-sensitive names; anything else is off.
spdlog::level::level_enum LogLevelFromName(const std::u16string& name);

// Text as it goes into a log line: control characters (C0, DEL and, in
// UTF-8, C1) become escapes (\n, \r, \t, \xHH, \u00HH), so that a name
// from the server cannot end a line, forge the next one or send a terminal
// escape sequence. Everything else is kept byte for byte.
std::string EscapeControlCharacters(std::string_view text);

// Makes the daily file logger on `path` (UTF-8) the default logger, unless
// the default already is that logger: the first path stays for the life of
// the process. Files are named stem_YYYY-MM-DD.ext by the local date, begin
// at midnight and are appended to. Every message goes through
// EscapeControlCharacters. Throws spdlog::spdlog_ex when the file
// cannot be opened; the default logger is then unchanged.
void UseDailyFileLogger(const std::string& path);

}  // namespace Norvi
