/*
 * Converts between tick counts and ISO 8601 text by integer calendar arithmetic, without a time
 * zone or the C library's calendar. Writing splits the seconds into a day number and a second of
 * the day, then turns the day into a date. Reading moves one index through the text field by
 * field, checks the ranges and joins the fields the other way round.
 */
#include "base/time.h"

#include <cstdio>
#include <stdexcept>

#include "base/text.h"

namespace Norvi {
namespace {

// Rounds toward negative infinity where C++ division rounds toward zero. FloorDiv(-1, 86400) is
// -1, which puts the last second of 1969 on the day before 1970 instead of on day 0. b must not be
// zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back
// (Howard Hinnant's civil-date algorithms).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count toward the year before, so a leap day is the last day of the
  // counted year and shifts no later month.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 here. The -3 is added to an unsigned m and wraps, which still gives the right
  // small number. (153 * 1 + 2) / 5 = 31 is the number of days before April.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 y is 1969, era 4 and doe 135080; 4 * 146097 + 135080 = 719468, so the result is
  // 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take the leap days out before dividing by 365. On an era's last day, 146096 -
  // 100 + 4 - 1 = 145999 gives year 399; without them it would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// m must be 1 to 12, as it indexes the table; FromIsoTimeString checks the month before it calls
// this.
unsigned DaysInMonth(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Reads an unsigned decimal field of at least one digit at text[i].
int64_t ReadNumber(const std::string& text, size_t& i, size_t maxDigits) {
  size_t start = i;
  int64_t value = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) &&
         i - start < maxDigits) {
    value = value * 10 + (text[i] - '0');
    ++i;
  }
  if (i == start) throw std::invalid_argument("not a date and time: " + text);
  return value;
}

void Expect(const std::string& text, size_t& i, char c) {
  if (i >= text.size() || text[i] != c)
    throw std::invalid_argument("not a date and time: " + text);
  ++i;
}

}  // namespace

TimePoint Now() { return std::chrono::time_point_cast<Ticks>(std::chrono::system_clock::now()); }

double ToUnixSeconds(TimePoint time) {
  return static_cast<double>(time.time_since_epoch().count()) / 10000000.0;
}

std::u16string ToIsoTimeString(TimePoint time) {
  // Truncation toward zero, held in 64 bits so that times after 2038 are right.
  const int64_t seconds = time.time_since_epoch().count() / 10000000;
  // With -1 seconds, days is -1 and secondOfDay 86399, which prints as 1969-12-31T23:59:59.
  const int64_t days = FloorDiv(seconds, 86400);
  const int64_t secondOfDay = seconds - days * 86400;
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);
  char buffer[64];
  snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
           static_cast<long long>(year), month, day, static_cast<long long>(secondOfDay / 3600),
           static_cast<long long>(secondOfDay / 60 % 60), static_cast<long long>(secondOfDay % 60));
  return Utf8ToUtf16(buffer);
}

TimePoint FromIsoTimeString(const std::string& text) {
  size_t i = 0;
  const int64_t year = ReadNumber(text, i, 4);
  Expect(text, i, '-');
  const int64_t month = ReadNumber(text, i, 2);
  Expect(text, i, '-');
  const int64_t day = ReadNumber(text, i, 2);
  if (year < 1400 || year > 9999) throw std::out_of_range("year out of range: " + text);
  if (month < 1 || month > 12) throw std::out_of_range("month out of range: " + text);
  if (day < 1 || day > DaysInMonth(year, static_cast<unsigned>(month)))
    throw std::out_of_range("day out of range: " + text);
  int64_t hours = 0, minutes = 0, seconds = 0;
  if (i < text.size()) {
    Expect(text, i, 'T');
    hours = ReadNumber(text, i, 2);
    Expect(text, i, ':');
    minutes = ReadNumber(text, i, 2);
    Expect(text, i, ':');
    seconds = ReadNumber(text, i, 2);
    if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
      ++i;
      // The call still demands a digit, so a text ending in "10." is refused.
      ReadNumber(text, i, std::string::npos);  // the fraction is dropped
    }
    // The index must have reached the end, which also refuses a trailing "Z" or UTC offset.
    if (i != text.size() || hours > 23 || minutes > 59 || seconds > 59)
      throw std::invalid_argument("not a date and time: " + text);
  }
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const int64_t total = ((days * 24 + hours) * 60 + minutes) * 60 + seconds;
  // The limit of year 9999 keeps this product near 2.5e18, within 64 bits.
  return TimePoint(Ticks(total * 10000000));
}

}  // namespace Norvi
