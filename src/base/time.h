// Time at the system's edges: a time is a TimePoint inside the system,
// ISO 8601 text in the database and seconds since 1970 in JavaScript.
//
// Every function is stateless and safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>
#include <string>

namespace Norvi {

// 100-ns ticks since 1970-01-01T00:00:00 UTC, signed 64-bit.
using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, Ticks>;

// The system clock's reading in ticks.
TimePoint Now();

// Seconds since 1970 as a double (JavaScript dates use this times 1000).
double ToUnixSeconds(TimePoint time);

// "YYYY-MM-DDTHH:MM:SS" in UTC, whole seconds truncated toward zero.
std::u16string ToIsoTimeString(TimePoint time);

// Reads the ISO 8601 extended form back, to whole seconds; a date alone is
// that day's midnight. Throws std::out_of_range or std::invalid_argument on
// text that is not a date and time (the empty text included).
TimePoint FromIsoTimeString(const std::string& text);

}  // namespace Norvi
