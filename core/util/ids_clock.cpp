#include "core/util/ids_clock.h"

#include <ctime>

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#pragma comment(lib, "bcrypt")
#else
#include <sys/random.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/util/text.h"

namespace kestov {

namespace {

using TimePoint = std::chrono::system_clock::time_point;
using ClockFn = std::function<TimePoint()>;

// The test clock, when one is set. Production never sets it, so the readers
// pay one relaxed atomic load.
std::atomic<bool> g_test_clock_set{false};
std::mutex g_test_clock_mu;
std::shared_ptr<const ClockFn> g_test_clock;

// Whole seconds and nanoseconds since 1970; false for a clock before 1970.
bool since_epoch(TimePoint tp, int64_t& secs, int64_t& nanos) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  if (ns < 0) return false;
  secs = ns / 1'000'000'000;
  nanos = ns % 1'000'000'000;
  return true;
}

double unix_ms_float(TimePoint tp) {
  int64_t s = 0;
  int64_t ns = 0;
  if (!since_epoch(tp, s, ns)) return 0;
  return (static_cast<double>(s) + static_cast<double>(ns) / 1e9) * 1000.0;
}

// Fills buf from the operating system's strong generator. Without one there
// is no safe way to go on making ids, so a failure ends the process.
void os_random_bytes(unsigned char* buf, std::size_t len) {
#if defined(_WIN32)
  while (len > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(len, 1u << 20));
    if (BCryptGenRandom(nullptr, buf, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
      std::fputs("BCryptGenRandom failed\n", stderr);
      std::abort();
    }
    buf += chunk;
    len -= chunk;
  }
#else
  while (len > 0) {
    const ssize_t got = getrandom(buf, len, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::perror("getrandom");
      std::abort();
    }
    buf += got;
    len -= static_cast<std::size_t>(got);
  }
#endif
}

// Random bytes for this thread, refilled from the OS in blocks so that a short
// id does not cost a system call.
class ThreadRandom {
 public:
  unsigned char next_byte() {
    if (pos_ == sizeof(buf_)) {
      os_random_bytes(buf_, sizeof(buf_));
      pos_ = 0;
    }
    return buf_[pos_++];
  }

 private:
  unsigned char buf_[256];
  std::size_t pos_ = sizeof(buf_);
};

thread_local ThreadRandom t_random;

double parse_double(std::string_view text) {
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// x in fixed notation with `decimals` decimals, correctly rounded.
std::string fixed_text(double x, int decimals) {
  // Up to 309 integer digits, the point, the decimals and a sign.
  std::vector<char> buf(static_cast<std::size_t>(decimals) + 320);
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, decimals);
  return std::string(buf.data(), r.ptr);
}

}  // namespace

TimePoint wall_clock_now() {
  if (g_test_clock_set.load(std::memory_order_acquire)) {
    std::shared_ptr<const ClockFn> clock;
    {
      std::lock_guard<std::mutex> lock(g_test_clock_mu);
      clock = g_test_clock;
    }
    if (clock) return (*clock)();
  }
  return std::chrono::system_clock::now();
}

void set_clock_for_testing(std::function<TimePoint()> clock) {
  std::lock_guard<std::mutex> lock(g_test_clock_mu);
  g_test_clock = std::make_shared<const ClockFn>(std::move(clock));
  g_test_clock_set.store(true, std::memory_order_release);
}

void reset_clock_for_testing() {
  std::lock_guard<std::mutex> lock(g_test_clock_mu);
  g_test_clock.reset();
  g_test_clock_set.store(false, std::memory_order_release);
}

int64_t now_unix_ms() {
  const double ms = unix_ms_float(wall_clock_now());
  if (ms >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(ms);
}

double now_unix_secs() {
  int64_t s = 0;
  int64_t ns = 0;
  if (!since_epoch(wall_clock_now(), s, ns)) return 0;
  return static_cast<double>(s) + static_cast<double>(ns) / 1e9;
}

std::string file_timestamp() {
  using namespace std::chrono;
  // Export file names always use UTC+03:00, whatever the machine's zone.
  const auto local = floor<minutes>(wall_clock_now() + hours(3));
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<minutes> hm{local - day};
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%04d%02u%02u_%02d%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hm.hours().count()), static_cast<int>(hm.minutes().count()));
  return buf;
}

std::string random_hex(std::size_t n) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(n);
  // Each byte holds two independent uniform nibbles (256 = 16 * 16), so no
  // value is ever rejected and there is no modulo bias.
  while (out.size() < n) {
    const unsigned char b = t_random.next_byte();
    out.push_back(DIGITS[b >> 4]);
    if (out.size() < n) out.push_back(DIGITS[b & 0x0F]);
  }
  return out;
}

std::string new_random_id() {
  const double ms = unix_ms_float(wall_clock_now());
  uint64_t m = 0;
  if (ms >= 18446744073709551616.0) {
    m = std::numeric_limits<uint64_t>::max();
  } else if (ms > 0) {
    m = static_cast<uint64_t>(ms);
  }
  static constexpr char BASE36[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string id;
  do {
    id.push_back(BASE36[m % 36]);
    m /= 36;
  } while (m > 0);
  std::reverse(id.begin(), id.end());
  id += '-';
  id += random_hex(6);
  return id;
}

namespace {

// Powers of ten a rounding place may have for the exact rounding below.
constexpr double EXACT_TENS[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
constexpr int EXACT_DECIMALS = 8;
// Rounded values past this many units of the last place go the long way: up
// to here a double holds the decimal's neighbours finely enough that the two
// ways cannot part.
constexpr std::uint64_t EXACT_UNITS = std::uint64_t{1} << 50;

// |x| rounded to n <= EXACT_DECIMALS decimals from its exact binary value,
// in whole units of the last place (ties to the even unit); none when the
// units reach EXACT_UNITS.
std::optional<std::uint64_t> exact_rounded_units(double a, int n) {
  int exp = 0;
  const double f = std::frexp(a, &exp);
  // a = m * 2^-k with m a whole number below 2^53.
  const auto m = static_cast<std::uint64_t>(std::ldexp(f, 53));
  const int k = 53 - exp;
  unsigned __int128 scaled = static_cast<unsigned __int128>(m);
  for (int i = 0; i < n; ++i) scaled *= 10;
  // A whole a from 2^52 up is past EXACT_UNITS in any case.
  if (k <= 0) return std::nullopt;
  std::uint64_t units = 0;
  if (k < 128) {
    const unsigned __int128 one = 1;
    unsigned __int128 whole = scaled >> k;
    const unsigned __int128 rest = scaled & ((one << k) - 1);
    const unsigned __int128 half = one << (k - 1);
    if (rest > half || (rest == half && (whole & 1) != 0)) whole += 1;
    if (whole >= EXACT_UNITS) return std::nullopt;
    units = static_cast<std::uint64_t>(whole);
  }  // else a is far below half a unit: it rounds to none
  return units;
}

}  // namespace

double round_half_even(double x, int decimals) {
  if (!std::isfinite(x)) return x;
  const int n = decimals < 0 ? 0 : decimals;
  const double a = std::fabs(x);
  // The usual amount: its rounded decimal found in whole numbers, and the
  // nearest double to it made by one correctly rounded division, as the text
  // below would be read back.
  if (n <= EXACT_DECIMALS) {
    if (auto units = exact_rounded_units(a, n)) {
      const double g = static_cast<double>(*units) / EXACT_TENS[n];
      return x < 0 ? -g : g;
    }
  }
  // 25 digits past the rounding place are enough to tell an exact tie of the
  // float's exact decimal value from a value just above or below it.
  const std::string wide = fixed_text(a, n + 25);
  const std::size_t point = wide.find('.');
  const std::size_t f = point + 1 + static_cast<std::size_t>(n);
  bool tie = wide[f] == '5';
  for (std::size_t i = f + 1; tie && i < wide.size(); ++i) tie = wide[i] == '0';

  double g = 0;
  if (tie) {
    std::string_view t(wide.data(), f);
    if (t.back() == '.') t.remove_suffix(1);
    g = parse_double(t);
    const int last = t.back() - '0';
    if (last % 2 == 1) g = parse_double(fixed_text(g + std::pow(10.0, -n), n));
  } else {
    g = parse_double(fixed_text(a, n));
  }
  return x < 0 ? -g : g;
}

std::string pad_start(std::string_view text, std::size_t width, char32_t pad) {
  const std::size_t count = char_count(text);
  std::string out;
  if (count < width) {
    std::string one;
    append_utf8(one, pad);
    out.reserve(one.size() * (width - count) + text.size());
    for (std::size_t i = count; i < width; ++i) out += one;
  }
  out += text;
  return out;
}

std::string strip_leading_zeros(std::string_view text) {
  const std::size_t first = text.find_first_not_of('0');
  if (first == std::string_view::npos) return "0";
  return std::string(text.substr(first));
}

std::string local_time_text(const char* format) {
  std::time_t t = std::chrono::system_clock::to_time_t(wall_clock_now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace kestov
