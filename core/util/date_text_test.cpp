#include "core/util/date_text.h"

#include <gtest/gtest.h>

namespace kestov {
namespace {

TEST(DateWithoutTime, ADateWithATimeIsTheDate) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2028-02-28 00:00:00", "2028-02-28"},        // a spreadsheet cell as the upload stores it
      {"2028-02-28T00:00:00.000Z", "2028-02-28"},   // ISO with fraction and zone
      {"2028-02-28T13:45", "2028-02-28"},           // without seconds
      {"2028-02-28 13:45:10+03:00", "2028-02-28"},  // with an offset
      {"  2028-02-28   08:00:00  ", "2028-02-28"},  // blanks around and between
      {"2028-02-28-00:00:00", "2028-02-28"},        // the joined form an earlier rule saved
      {"28/02/2028 12:00 PM", "28/02/2028"},        // day first, the date's own form kept
      {"2028/2/8 0:00", "2028/2/8"},
      {"2028-02-28", "2028-02-28"},                 // a date alone is left as it is
      {"2028-02", "2028-02"},
      {"1399", "1399"},
      {"", ""},
      {"12:30", "12:30"},                           // a time alone is no date
      {"2028-02-28 25", "2028-02-28 25"},           // no time of day after the date
      {"LOT 2028-02-28 00:00", "LOT 2028-02-28 00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(date_without_time(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kestov
