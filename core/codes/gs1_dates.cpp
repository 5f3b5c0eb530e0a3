#include "core/codes/gs1_dates.h"

#include <array>
#include <ctime>
#include <initializer_list>

#include "core/util/date_text.h"
#include "core/util/ids_clock.h"
#include "core/util/text.h"

namespace kestov {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// The value of a run of at most a few ASCII digits.
int number_of(std::string_view digits) {
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

std::string two_digits(int v) {
  std::string s(2, '0');
  s[0] = static_cast<char>('0' + (v / 10) % 10);
  s[1] = static_cast<char>('0' + v % 10);
  return s;
}

// The parts written one after the other. (Joining with operator+ on a
// literal trips a false -Wrestrict warning of g++ 12 at -O2.)
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

// A one- or two-digit month or day written with two digits.
std::string pad2(std::string_view digits) { return digits.size() == 1 ? join({"0", digits}) : std::string(digits); }

// Separators that count as one "-": white space, U+001C..U+001F, ".", "/", "\".
bool is_date_separator(char32_t c) {
  return c == '.' || c == '/' || c == '\\' || (c >= 0x1C && c <= 0x1F) || is_white_space(c);
}

// Trimmed; every run of separators made one "-"; "-" cut at both ends.
std::string clean_date_text(std::string_view text) {
  const std::string_view t = trim_ws(text);
  std::string out;
  out.reserve(t.size());
  bool in_run = false;
  for (std::size_t pos = 0; pos < t.size();) {
    const char32_t c = next_code_point(t, pos);
    if (is_date_separator(c)) {
      if (!in_run) out.push_back('-');
      in_run = true;
      continue;
    }
    in_run = false;
    append_utf8(out, c);  // an invalid byte comes back as U+FFFD
  }
  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "";
  const std::size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

// Up to three runs of digits between single hyphens.
struct DigitParts {
  std::array<std::string_view, 3> part{};
  std::size_t count = 0;  // 0 when the text is not of that shape
};

// The parts of the cleaned text between hyphens, when the text holds only
// digits and single hyphens, at most three parts.
DigitParts digit_parts(std::string_view cleaned) {
  DigitParts p;
  std::size_t start = 0;
  while (p.count < 3) {
    const std::size_t dash = cleaned.find('-', start);
    const std::string_view part =
        dash == std::string_view::npos ? cleaned.substr(start) : cleaned.substr(start, dash - start);
    if (part.empty() || !all_digits(part)) return {};
    p.part[p.count++] = part;
    if (dash == std::string_view::npos) return p;
    start = dash + 1;
  }
  return {};  // more than three parts: no separated form
}

// Day and month from a day-month pair: month first only when the second
// number cannot be a month and the first can.
std::pair<std::string_view, std::string_view> day_and_month(std::string_view a, std::string_view b) {
  if (number_of(b) >= 13 && number_of(a) <= 12) return {b, a};
  return {a, b};
}

// The forms of a text of hyphen-separated digit parts, or none.
std::optional<std::string> separated_form(std::string_view cleaned) {
  const DigitParts parts = digit_parts(cleaned);
  const auto& p = parts.part;
  if (parts.count == 3) {
    if (p[0].size() == 4 && p[1].size() == 2 && p[2].size() == 2) return std::string(cleaned);
    if (p[0].size() <= 2 && p[1].size() <= 2 && (p[2].size() == 4 || p[2].size() == 2)) {
      const auto [day, month] = day_and_month(p[0], p[1]);
      const std::string year = p[2].size() == 4 ? std::string(p[2]) : join({"20", p[2]});
      return join({year, "-", pad2(month), "-", pad2(day)});
    }
  } else if (parts.count == 2) {
    if (p[0].size() == 4 && p[1].size() == 2) return std::string(cleaned);
    if (p[0].size() <= 2 && p[1].size() == 4) return join({p[1], "-", pad2(p[0])});
    if (p[0].size() <= 2 && p[1].size() == 2) return join({"20", p[1], "-", pad2(p[0])});
  }
  return std::nullopt;
}

// The forms of a run of digits by their count, or none.
std::optional<std::string> digit_run_form(const std::string& d) {
  const auto sub = [&](std::size_t from, std::size_t to) { return std::string_view(d).substr(from, to - from); };
  switch (d.size()) {
    case 4: {
      const int a = number_of(sub(0, 2));
      const int b = number_of(sub(2, 4));
      if (a == 0) return std::nullopt;
      if (a <= 12 && b >= 24 && b <= 40) return join({"20", sub(2, 4), "-", sub(0, 2)});
      if (a >= 24 && a <= 40 && b >= 1 && b <= 12) return join({"20", sub(0, 2), "-", sub(2, 4)});
      return std::nullopt;
    }
    case 6: {
      const int tail_month = number_of(sub(4, 6));
      if (d.starts_with("20") && tail_month >= 1 && tail_month <= 12) {
        return join({sub(0, 4), "-", sub(4, 6)});
      }
      const std::string_view tail_year = sub(2, 6);
      if (tail_year == "2026" || tail_year == "2027" || tail_year == "2028" || tail_year == "2029" ||
          tail_year == "2030") {
        return join({tail_year, "-", sub(0, 2)});
      }
      // GS1 YYMMDD.
      const int yy = number_of(sub(0, 2));
      const int year = yy < 70 ? 2000 + yy : 1900 + yy;
      const int month = number_of(sub(2, 4));
      if (month < 1 || month > 12) return std::nullopt;
      const int last = static_cast<int>(days_in_month(year, static_cast<uint32_t>(month)));
      int day = number_of(sub(4, 6));
      if (day < 1 || day > last) day = last;  // day 00 is the month's last day
      return join({std::to_string(year), "-", two_digits(month), "-", two_digits(day)});
    }
    case 7:  // DMMYYYY
      if (number_of(sub(1, 3)) <= 12) {
        return join({sub(3, 7), "-", sub(1, 3), "-0", sub(0, 1)});
      }
      return std::nullopt;
    case 8:
      if (d.starts_with("20") && number_of(sub(4, 6)) <= 12 && number_of(sub(6, 8)) <= 31) {
        return join({sub(0, 4), "-", sub(4, 6), "-", sub(6, 8)});
      }
      return join({sub(4, 8), "-", sub(2, 4), "-", sub(0, 2)});
    default:
      return std::nullopt;
  }
}

// Year and month of a day number since 1970-01-01 (civil calendar).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

std::string four_digit_year(int64_t y) {
  std::string s = std::to_string(y < 0 ? -y : y);
  if (s.size() < 4) s.insert(0, 4 - s.size(), '0');
  return y < 0 ? join({"-", s}) : s;
}

}  // namespace

uint32_t days_in_month(int32_t year, uint32_t month) {
  switch (month) {
    case 1: case 3: case 5: case 7: case 8: case 10: case 12:
      return 31;
    case 4: case 6: case 9: case 11:
      return 30;
    case 2: {
      const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
      return leap ? 29 : 28;
    }
    default:
      return 31;
  }
}

std::optional<std::string> normalize_gs1_date(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string cleaned = clean_date_text(date_without_time(text));
  if (cleaned.empty()) return std::nullopt;
  if (auto form = separated_form(cleaned)) return form;
  if (auto form = digit_run_form(digits_only(cleaned))) return form;
  return cleaned;
}

std::string current_year_month() {
  const std::time_t now = std::chrono::system_clock::to_time_t(wall_clock_now());
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  return two_digits((local.tm_year + 1900) % 100) + two_digits(local.tm_mon + 1);
}

TodayDateStrings date_strings_at_utc_plus_3(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // A fixed offset: the pharmacies keep Arabia Standard Time all year.
  constexpr seconds OFFSET{10'800};
  const auto day = floor<days>(when + OFFSET);
  int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  civil_from_days(day.time_since_epoch().count(), y, m, d);
  const std::string year = four_digit_year(y);
  const std::string mm = two_digits(static_cast<int>(m));
  const std::string dd = two_digits(static_cast<int>(d));
  return {join({year, mm, dd}), join({year, "-", mm, "-", dd})};
}

TodayDateStrings today_date_strings() { return date_strings_at_utc_plus_3(wall_clock_now()); }

}  // namespace kestov
