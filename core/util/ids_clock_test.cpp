/*
 * Checks the clock readers, random ids, rounding and text helpers against worked values. The
 * FixedClock tests replace the process-wide clock with one that reads a fixture member, move it
 * through SetUnixNanos and give the system clock back in TearDown. Rounding is tested twice: on
 * chosen ties and near-ties, then bit for bit against a second computation over a large generated
 * set.
 */
#include "core/util/ids_clock.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <limits>
#include <set>
#include <thread>
#include <vector>

namespace kestov {
namespace {

using std::chrono::system_clock;

// Runs each test against a fixed wall clock that the test can move.
class FixedClock : public testing::Test {
 protected:
  void SetUp() override {
    // Reads now_ at each call, so SetUnixNanos moves the clock without installing it again. The
    // lambda points into the fixture and must be removed before the fixture is destroyed.
    set_clock_for_testing([this] { return now_; });
  }
  void TearDown() override { reset_clock_for_testing(); }

  void SetUnixNanos(int64_t ns) { now_ = system_clock::time_point(std::chrono::nanoseconds(ns)); }

  system_clock::time_point now_{};
};

TEST_F(FixedClock, UnixMillisAndSecondsReadTheClock) {
  SetUnixNanos(1'700'000'000'123'456'789);
  // The 456,789 ns past the millisecond are dropped here, while the seconds keep them as far as a
  // double can.
  EXPECT_EQ(now_unix_ms(), 1'700'000'000'123);
  EXPECT_DOUBLE_EQ(now_unix_secs(), 1'700'000'000.123456789);
}

TEST_F(FixedClock, AClockBefore1970GivesZero) {
  SetUnixNanos(-5'000'000'000);
  EXPECT_EQ(now_unix_ms(), 0);
  EXPECT_EQ(now_unix_secs(), 0);
  const std::string id = new_random_id();
  // One digit, the dash and six random digits: a count of zero is still written as "0".
  ASSERT_EQ(id.size(), 8u);
  EXPECT_EQ(id.substr(0, 2), "0-");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
}

TEST_F(FixedClock, FileTimestampIsAtUtcPlusThree) {
  struct Case {
    int64_t unix_secs;
    const char* expected;
  } cases[] = {
      {0, "19700101_0300"},
      {1'700'000'000, "20231115_0113"},   // 2023-11-14 22:13:20 UTC
      {1'706'740'200, "20240201_0130"},   // 22:30 UTC on 31 January: the next day, hour 01
      {1'709'155'800, "20240229_0030"},   // 21:30 UTC on 28 February of a leap year
      {1'704'058'200, "20240101_0030"},   // 21:30 UTC on New Year's Eve
      {1'700'039'739, "20231115_1215"},   // 09:15:39 UTC: minutes truncated
  };
  for (const Case& c : cases) {
    // The product must fit int64_t: 1.7e9 seconds become 1.7e18, below the limit of about 9.2e18.
    SetUnixNanos(c.unix_secs * 1'000'000'000);
    EXPECT_EQ(file_timestamp(), c.expected) << c.unix_secs;
  }
}

TEST_F(FixedClock, NewRandomIdStartsWithTheMillisInBase36) {
  SetUnixNanos(1'700'000'000'123'000'000);  // 1700000000123 ms = "loyw3v5n" in base 36
  const std::string id = new_random_id();
  ASSERT_EQ(id.size(), 15u);
  EXPECT_EQ(id.substr(0, 9), "loyw3v5n-");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 9), std::string::npos);

  // 35 is the last value with a single base-36 digit; 36 carries into a second one.
  SetUnixNanos(35'000'000);  // 35 ms
  EXPECT_EQ(new_random_id().substr(0, 2), "z-");
  SetUnixNanos(36'000'000);
  EXPECT_EQ(new_random_id().substr(0, 3), "10-");
}

TEST(RandomHex, GivesLowercaseDigitsOfTheRequestedLength) {
  EXPECT_EQ(random_hex(0), "");
  // 600 digits take 300 bytes, more than the generator's 256-byte block, so a refill falls inside
  // one call. A length of 1 uses only half a byte.
  for (std::size_t n : {1u, 6u, 8u, 16u, 600u}) {
    const std::string h = random_hex(n);
    EXPECT_EQ(h.size(), n);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
}

TEST(RandomHex, EveryDigitAppearsAndIdsDoNotRepeat) {
  std::set<char> digits;
  for (char c : random_hex(4000)) digits.insert(c);
  EXPECT_EQ(digits.size(), 16u);

  // Threads draw from their own generators; none of them may repeat another's ids.
  std::vector<std::vector<std::string>> per_thread(4);
  std::vector<std::thread> threads;
  // per_thread already has its final size, so the captured references stay valid. Each thread
  // writes only its own vector, and the lists are read after the joins.
  for (auto& out : per_thread) {
    threads.emplace_back([&out] {
      for (int i = 0; i < 500; ++i) out.push_back(random_hex(16));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& ids : per_thread) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), 2000u);
}

TEST(RoundHalfEven, DecidesTiesOnTheExactDecimalValue) {
  struct Case {
    double x;
    int decimals;
    double expected;
  } cases[] = {
      {2.675, 2, 2.67},      // the float lies below the midpoint
      {0.125, 2, 0.12},      // exact tie, even digit stays
      {0.375, 2, 0.38},      // exact tie, odd digit goes up
      {12.345, 2, 12.35},    // the float lies above the midpoint
      {1.005, 2, 1.0},
      {2.5, 0, 2},
      {3.5, 0, 4},
      {0.5, 0, 0},
      {1.5, 0, 2},
      {-2.5, 0, -2},
      {-3.5, 0, -4},
      {-1.25, 1, -1.2},
      {1.35, 1, 1.4},
      {0.00005, 4, 0.0001},
      {0.00015, 4, 0.0001},  // 0.00015 lies just below the midpoint
      {9.995, 2, 9.99},
      {0.045, 2, 0.04},      // just below
      {1234.5678, 2, 1234.57},
      {0.0625, 3, 0.062},    // exact tie
      {0.1875, 3, 0.188},    // exact tie, odd
      {99.5, 0, 100},
      {1e20 + 0.5, 2, 1e20}, // the fraction is already lost in the float
      {7, 4, 7},
  };
  // The comparison is exact: the result must be the very double the expected literal stands for.
  // For 0.375 at two decimals that means 37.5 units, a tie whose odd 37 goes up to 38.
  for (const Case& c : cases) {
    EXPECT_EQ(round_half_even(c.x, c.decimals), c.expected) << c.x << " to " << c.decimals;
  }
}

TEST(RoundHalfEven, NegativeValuesRoundingToZeroKeepTheSign) {
  const double r = round_half_even(-0.001, 2);
  // Negative zero also equals 0, so the sign needs its own check.
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(std::signbit(r));
  EXPECT_TRUE(std::signbit(round_half_even(-0.5, 0)));
}

TEST(RoundHalfEven, NonFiniteValuesComeBackUnchanged) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(std::isnan(round_half_even(std::nan(""), 2)));
  EXPECT_EQ(round_half_even(inf, 2), inf);
  EXPECT_EQ(round_half_even(-inf, 4), -inf);
  // The largest finite double has 309 digits before the point, the longest text the rounding has
  // to hold.
  EXPECT_EQ(round_half_even(1.7976931348623157e308, 2), 1.7976931348623157e308);
}

// The rounding as it was first written: through the float's exact decimal
// text, 25 digits past the rounding place, and back. Every value must round
// to the same double whichever way is taken.
double round_through_text(double x, int decimals) {
  if (!std::isfinite(x)) return x;
  const int n = decimals < 0 ? 0 : decimals;
  const double a = std::fabs(x);
  auto fixed = [](double v, int d) {
    std::vector<char> buf(static_cast<std::size_t>(d) + 320);
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, d);
    return std::string(buf.data(), r.ptr);
  };
  auto parse = [](std::string_view t) {
    double v = 0;
    std::from_chars(t.data(), t.data() + t.size(), v);
    return v;
  };
  const std::string wide = fixed(a, n + 25);
  // Index of the first digit past the rounding place. For 0.125 at two decimals it is 4, where the
  // '5' followed by zeros makes a tie; t is then "0.12", and its even 2 stays.
  const std::size_t f = wide.find('.') + 1 + static_cast<std::size_t>(n);
  bool tie = wide[f] == '5';
  for (std::size_t i = f + 1; tie && i < wide.size(); ++i) tie = wide[i] == '0';
  double g = 0;
  if (tie) {
    std::string_view t(wide.data(), f);
    // With no decimals t ends in the point, as in "2." for 2.5; the parity test below needs the
    // digit before it.
    if (t.back() == '.') t.remove_suffix(1);
    g = parse(t);
    // The sum of two doubles can miss the wanted decimal by a last bit, so it is printed to d
    // decimals and read back.
    if ((t.back() - '0') % 2 == 1) g = parse(fixed(g + std::pow(10.0, -n), n));
  } else {
    g = parse(fixed(a, n));
  }
  return x < 0 ? -g : g;
}

TEST(RoundHalfEven, EveryValueRoundsAsThroughItsExactDecimalText) {
  // 1e15 + 0.375 takes both ways: with no decimals it stays under the 2^50 units of the
  // whole-number way, with one it passes them and goes through the text.
  std::vector<double> values = {0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1e-300, 0.005, 0.015, 0.025,
                                0.125, 0.375, 2.675, 1.005, 1e15 + 0.375, 4503599627370495.5, 4503599627370497.0,
                                9007199254740993.0, 1.2676506002282294e30, 1e300};
  std::mt19937_64 rng(20261216);
  // Amounts as they come: cents, quantities times prices, and any bit pattern
  // of every magnitude.
  for (int i = 0; i < 20000; ++i) {
    const double cents = static_cast<double>(rng() % 100000000) / 100.0;
    values.push_back(cents);
    values.push_back(cents * (static_cast<double>(rng() % 1000) / 8.0));
    values.push_back(-cents / 3.0);
    const int scale = static_cast<int>(rng() % 60) - 30;
    // The shift leaves 53 bits, which a double holds exactly; scale then spreads the values over
    // many magnitudes.
    values.push_back(std::ldexp(static_cast<double>(rng() >> 11), scale - 53) * std::pow(10.0, scale / 3));
  }
  // Exact ties at each place, and the doubles on either side of each.
  for (int i = 0; i < 4000; ++i) {
    const int place = static_cast<int>(rng() % 6);
    // Half a unit of the last place: a draw of 12 at place 2 gives 12.5 / 100 = 0.125.
    const double tie = (static_cast<double>(rng() % 2000000) + 0.5) / std::pow(10.0, place);
    values.push_back(tie);
    values.push_back(std::nextafter(tie, 0.0));
    values.push_back(std::nextafter(tie, 1e300));
    // An odd number over 2^s, for s from 1, has exactly s decimals ending in 5, so it is a true
    // tie at s - 1 decimals: 5 / 8 = 0.625 ties at two.
    values.push_back(std::ldexp(static_cast<double>(rng() % 100000) * 2 + 1, -static_cast<int>(rng() % 12)));
  }
  int checked = 0;
  for (double x : values) {
    // -1 counts as 0, and 9 and 12 lie past the eight decimals of the whole-number way.
    for (int decimals : {-1, 0, 1, 2, 3, 4, 6, 8, 9, 12}) {
      const double now = round_half_even(x, decimals), before = round_through_text(x, decimals);
      // Comparing bits tells -0.0 from 0.0, which == does not.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(now), std::bit_cast<std::uint64_t>(before))
          << std::hexfloat << x << " to " << decimals << ": " << now << " against " << before;
      ++checked;
    }
  }
  EXPECT_GT(checked, 100000);
}

TEST(PadStart, WidensByCharactersNeverShortens) {
  struct Case {
    const char* text;
    std::size_t width;
    char32_t pad;
    const char* expected;
  } cases[] = {
      {"12345", 14, U'0', "00000000012345"},
      {"12345678901234", 14, U'0', "12345678901234"},
      {"123456789012345", 14, U'0', "123456789012345"},
      {"", 3, U'0', "000"},
      {"\u0634\u0631", 4, U'0', "00\u0634\u0631"},  // Arabic letters count one each
      {"7", 3, U'\u0660', "\u0660\u06607"},
      {"abc", 0, U'0', "abc"},
  };
  // Width counts characters: the two Arabic letters take four bytes, so counting bytes would add
  // no padding at width 4.
  for (const Case& c : cases) {
    EXPECT_EQ(pad_start(c.text, c.width, c.pad), c.expected) << c.text;
  }
}

TEST(StripLeadingZeros, LeavesAtLeastOneZero) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"000123", "123"}, {"0a", "a"}, {"000", "0"}, {"", "0"}, {"120", "120"}, {" 01", " 01"},
  };
  // Only '0' is stripped, so the blank in " 01" ends the search at once.
  for (const Case& c : cases) {
    EXPECT_EQ(strip_leading_zeros(c.text), c.expected) << c.text;
  }
}

TEST(WallClock, ResetRestoresTheSystemClock) {
  set_clock_for_testing([] { return system_clock::time_point{}; });
  // EXPECT carries on after a failure, so the reset below still runs; an ASSERT would return with
  // the fixed clock installed.
  EXPECT_EQ(now_unix_ms(), 0);
  reset_clock_for_testing();
  EXPECT_GT(now_unix_ms(), 1'600'000'000'000);
}

}  // namespace
}  // namespace kestov
