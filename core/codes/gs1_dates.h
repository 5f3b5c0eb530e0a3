// Expiry and production dates as the database stores them, and the two date
// stamps of counting and invoicing.
//
// All functions are safe to call from any number of threads; the patterns of
// normalize_gs1_date are compiled once, on first use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestov {

// A date text in the form the database stores: "YYYY-MM-DD" when a day is
// known, "YYYY-MM" when only month and year are. Reads GS1 YYMMDD (00-69 are
// 20xx, 70-99 are 19xx; day 00 or a day past the month's end is the last
// day), day-month-year and month-year with four- or two-digit years (read
// month first when the first number cannot be a day-month pair otherwise),
// and digit runs of 4, 6, 7 and 8 digits. A date followed by a time of day
// is read as the date (date_without_time). Runs of white space, U+001C..U+001F,
// ".", "/" and "\" count as one "-". Absent for a text that is empty after
// that cleaning; the cleaned text itself when no form applies.
std::optional<std::string> normalize_gs1_date(std::string_view text);

// The last day (28..31) of that month in the proleptic Gregorian calendar;
// 31 for a month outside 1..12.
uint32_t days_in_month(int32_t year, uint32_t month);

// "%y%m" of today in the host's local time zone: May 2026 gives "2605".
std::string current_year_month();

// Today's date at the fixed offset UTC+03:00, in two forms.
struct TodayDateStrings {
  std::string compact;  // "%Y%m%d", e.g. "20260531"
  std::string iso;      // "%Y-%m-%d", e.g. "2026-05-31"
};

// Today's date at UTC+03:00 (no daylight saving, whatever the host's zone):
// from 21:00 UTC on it is already the next day.
TodayDateStrings today_date_strings();

// The same for a given instant; today_date_strings reads the wall clock.
TodayDateStrings date_strings_at_utc_plus_3(std::chrono::system_clock::time_point when);

}  // namespace kestov
