// Ids, clocks and rounding shared by the handlers: random ids for events and
// trash batches, the current time in the units the data model stores, the
// time stamp of export file names, banker's rounding of money and quantities,
// and two routines for product codes.
//
// All functions are safe to call from any thread at once. random_hex uses a
// generator private to each thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kestov {

// The wall clock every reader below uses: the system clock, unless a test
// replaced it.
std::chrono::system_clock::time_point wall_clock_now();

// Test hook: makes every clock reader of this file use `clock` until
// reset_clock_for_testing. Not meant for production code.
void set_clock_for_testing(std::function<std::chrono::system_clock::time_point()> clock);
void reset_clock_for_testing();

// Milliseconds since 1970-01-01 UTC (truncated, saturating); 0 for a clock before 1970.
int64_t now_unix_ms();
// Seconds since 1970-01-01 UTC with fraction; 0 for a clock before 1970.
double now_unix_secs();
// "%Y%m%d_%H%M" of the current time at the fixed offset UTC+03:00 (13 characters).
std::string file_timestamp();

// The current local time (the machine's zone) formatted with strftime's `format`.
std::string local_time_text(const char* format);

// n random lowercase hexadecimal digits from a strong per-thread generator.
std::string random_hex(std::size_t n);
// "{ms in base 36}-{random_hex(6)}"; later ids sort after earlier ones by length, then text.
std::string new_random_id();

// x rounded to `decimals` decimals, exact ties (on the exact decimal value of
// the float) to the even digit. NaN and infinities come back unchanged; a
// negative x that rounds to zero gives negative zero.
double round_half_even(double x, int decimals);

// (width - count) copies of pad before the text when it has fewer than width
// characters; otherwise the text unchanged.
std::string pad_start(std::string_view text, std::size_t width, char32_t pad);
// The text without its leading '0's; "0" when nothing is left.
std::string strip_leading_zeros(std::string_view text);

}  // namespace kestov
