#include "core/codes/gs1_dates.h"

#include <gtest/gtest.h>

#include "core/util/ids_clock.h"

namespace kestov {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

TEST(NormalizeGs1Date, ReadsEveryDateForm) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      // Nothing left after cleaning.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"--", std::nullopt},
      {"//", std::nullopt},
      {"\x1D\x1C", std::nullopt},
      // Already in the stored forms; not checked.
      {"2026-12-31", "2026-12-31"},
      {"2026/12/31", "2026-12-31"},
      {"2026.12.31", "2026-12-31"},
      {" 2026 \\ 12 . 31 ", "2026-12-31"},
      {"2026-13-45", "2026-13-45"},
      {"2026.12", "2026-12"},
      // A spreadsheet's date with a time of day is the date.
      {"2028-02-28 00:00:00", "2028-02-28"},
      {"2028-02-28T00:00:00.000Z", "2028-02-28"},
      {"28/02/2028 13:05", "2028-02-28"},
      {"2028-02-28-00:00:00", "2028-02-28"},
      // Day-month-year; month first only when the second number cannot be a month.
      {"31/12/2026", "2026-12-31"},
      {"12/31/2026", "2026-12-31"},
      {"12/12/2026", "2026-12-12"},
      {"13/13/2026", "2026-13-13"},
      {"5.3.2026", "2026-03-05"},
      {"5-3-26", "2026-03-05"},
      {"3/25/99", "2099-03-25"},  // two-digit years are 20xx here
      // Month-year.
      {"12/2026", "2026-12"},
      {"12-26", "2026-12"},
      {"1/26", "2026-01"},
      // Four digits: month-year or year-month.
      {"0526", "2026-05"},
      {"2605", "2026-05"},
      {"1240", "2040-12"},
      {"4012", "2040-12"},
      {"1399", "1399"},
      {"0026", "0026"},
      {"1223", "1223"},
      // Six digits: 20YYMM, MM2026..MM2030, then YYMMDD.
      {"261231", "2026-12-31"},
      {"260200", "2026-02-28"},
      {"240200", "2024-02-29"},
      {"000200", "2000-02-29"},   // 2000 is a leap year
      {"260231", "2026-02-28"},
      {"260431", "2026-04-30"},
      {"700101", "1970-01-01"},
      {"691231", "2069-12-31"},
      {"991231", "1999-12-31"},
      {"202612", "2026-12"},
      {"200512", "2005-12"},
      {"200515", "2020-05-15"},
      {"122026", "2026-12"},
      {"132030", "2030-13"},      // the month is not checked in this form
      {"122025", "122025"},
      {"261300", "261300"},
      // Seven digits DMMYYYY, eight digits YYYYMMDD or DDMMYYYY.
      {"5122026", "2026-12-05"},
      {"5132026", "5132026"},
      {"20261231", "2026-12-31"},
      {"31122026", "2026-12-31"},
      {"20261331", "1331-26-20"},  // not YYYYMMDD, so read as DDMMYYYY, unchecked
      // Other texts come back cleaned.
      {"EXP 12/26", "2026-12"},
      {"abc", "abc"},
      {"2026-5", "2026-5"},
      {" a / b ", "a-b"},
      {"12345", "12345"},
      {"1234567890", "1234567890"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_gs1_date(c.in), c.out) << c.in;
}

TEST(DaysInMonth, FollowsTheGregorianCalendar) {
  struct Case {
    int32_t year;
    uint32_t month;
    uint32_t days;
  } cases[] = {
      {2026, 1, 31}, {2026, 2, 28}, {2024, 2, 29}, {2100, 2, 28}, {2000, 2, 29}, {1900, 2, 28},
      {2026, 4, 30}, {2026, 6, 30}, {2026, 9, 30}, {2026, 11, 30}, {2026, 12, 31}, {2026, 7, 31},
      {2026, 0, 31}, {2026, 13, 31}, {-4, 2, 29},
  };
  for (const Case& c : cases) EXPECT_EQ(days_in_month(c.year, c.month), c.days) << c.year << "-" << c.month;
}

class DateStamps : public ::testing::Test {
 protected:
  void TearDown() override { reset_clock_for_testing(); }
  void SetClock(std::chrono::system_clock::time_point t) {
    set_clock_for_testing([t] { return t; });
  }
};

TEST_F(DateStamps, TodayIsTakenAtUtcPlusThree) {
  struct Case {
    std::chrono::system_clock::time_point at;
    const char* compact;
    const char* iso;
  } cases[] = {
      {sys_days{std::chrono::May / 31 / 2026} + 20h + 59min + 59s, "20260531", "2026-05-31"},
      {sys_days{std::chrono::May / 31 / 2026} + 21h + 30min, "20260601", "2026-06-01"},
      {sys_days{std::chrono::December / 31 / 2025} + 21h, "20260101", "2026-01-01"},
      {sys_days{std::chrono::February / 28 / 2024} + 22h, "20240229", "2024-02-29"},
  };
  for (const Case& c : cases) {
    SetClock(c.at);
    const TodayDateStrings today = today_date_strings();
    EXPECT_EQ(today.compact, c.compact);
    EXPECT_EQ(today.iso, c.iso);
  }
}

TEST_F(DateStamps, CurrentYearMonthIsTwoDigitYearAndMonth) {
  // Mid-month, so that no time zone can move it to another month.
  SetClock(sys_days{std::chrono::May / 15 / 2026} + 12h);
  EXPECT_EQ(current_year_month(), "2605");
  SetClock(sys_days{std::chrono::January / 15 / 2031} + 12h);
  EXPECT_EQ(current_year_month(), "3101");
}

}  // namespace
}  // namespace kestov
