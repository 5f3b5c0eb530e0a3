// A date text that came with a time of day: spreadsheet cells and exports of
// other programs give "2028-02-28 00:00:00", "2028-02-28T00:00:00.000Z" or
// "28/02/2028 00:00". Wherever such a text is read, compared, edited or shown
// it stands for its date, and what is written from it is the date alone.
//
// Safe to call from any number of threads.
#pragma once

#include <string>
#include <string_view>

namespace kestov {

// The date of a date followed by a time of day, trimmed: the date is
// YYYY-M-D, YYYY/M/D or D-M-Y (separators "-", "/" or "."; a year of two or
// four digits), the time H:MM with optional seconds, a fraction and a zone
// ("Z", "+03:00", "+0300", "AM"/"PM"), and between them blanks, a "T" or a
// single "-" (the form an earlier rule made by joining the two). Any other
// text comes back unchanged. So "2028-02-28 00:00:00" gives "2028-02-28",
// and "2028-02", "1399" or "" are left as they are.
std::string date_without_time(std::string_view text);

}  // namespace kestov
