/*
 * Converts between calendar fields and a signed count of 100 ns ticks. Both directions pass
 * through a day number counted from 1970-01-01, which the civil helpers map to and from year,
 * month and day; the public functions shift it to the 1601 epoch and handle the time of day.
 */
#include "kernel/time_fields.h"

namespace kernel {
namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kTicksPerDay = 86'400 * kTicksPerSecond;
constexpr int64_t kDaysFrom1601To1970 = 134'774;

// C++ division truncates toward zero, so one is taken off when a remainder exists and the signs
// differ: -1 / 12 gives 0, this gives -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days from 1970-01-01 to a civil date; works for any year (the era
// arithmetic of the proleptic Gregorian calendar, 400-year cycles).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years run from March here, putting the leap day last: January 2000 counts in year 1999.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2);
}

}  // namespace

int64_t TimeFieldsToTime(const TimeFields& f) {
  // A month outside 1..12 carries into the year, as days and hours carry.
  const int64_t month0 = int64_t(f.month) - 1;
  // Month 0 gives month0 -1, so December of the year before; month 13 gives January of the next.
  const int64_t year = f.year + FloorDiv(month0, 12);
  const int64_t month = month0 - FloorDiv(month0, 12) * 12 + 1;
  const int64_t days = DaysFromCivil(year, month, 1) + (int64_t(f.day) - 1) + kDaysFrom1601To1970;
  const int64_t seconds = days * 86400 + int64_t(f.hour) * 3600 + int64_t(f.minute) * 60 + f.second;
  return seconds * kTicksPerSecond + int64_t(f.milliseconds) * 10'000;
}

TimeFields TimeToTimeFields(int64_t time) {
  const int64_t days = FloorDiv(time, kTicksPerDay);
  const int64_t in_day = time - days * kTicksPerDay;
  const int64_t unix_days = days - kDaysFrom1601To1970;
  int64_t y, m, d;
  CivilFromDays(unix_days, y, m, d);
  const int64_t seconds = in_day / kTicksPerSecond;
  TimeFields f;
  f.year = int16_t(y);
  f.month = uint16_t(m);
  f.day = uint16_t(d);
  f.hour = uint16_t(seconds / 3600);
  f.minute = uint16_t(seconds / 60 % 60);
  f.second = uint16_t(seconds % 60);
  f.milliseconds = uint16_t(in_day % kTicksPerSecond / 10'000);
  // Day 0 was a Thursday, hence 4; the second % 7 keeps earlier days from going negative.
  f.weekday = uint16_t(((unix_days + 4) % 7 + 7) % 7);
  return f;
}

}  // namespace kernel
