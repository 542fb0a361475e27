#pragma once
// Conversions between NT time (100 ns units since 1601-01-01 UTC) and the
// guest's TIME_FIELDS, in the proleptic Gregorian calendar.
#include <cstdint>

namespace kernel {

struct TimeFields {
  int16_t year;
  uint16_t month;  // 1..12
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds;
  uint16_t weekday;  // 0 Sunday .. 6 Saturday
};
static_assert(sizeof(TimeFields) == 16, "guest TIME_FIELDS");

// Fields are not validated: out-of-range values carry into the result, and
// the weekday is not read.
int64_t TimeFieldsToTime(const TimeFields& fields);
// Floor division throughout, so times before 1970 give correct dates.
TimeFields TimeToTimeFields(int64_t time);

}  // namespace kernel
