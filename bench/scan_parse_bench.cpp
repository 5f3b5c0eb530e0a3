// Scan parsing figures: parses per second on one core of a mixed corpus of
// what scanners and cameras send (DataMatrix element strings with and without
// separators, Digital Link addresses, plain EAN-13, text typed under the
// Arabic keyboard layout), overall and per kind. The goal is 500,000 per
// second overall.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/codes/scan_parser.h"

using namespace kestov;

namespace {

constexpr double GOAL_PER_SECOND = 500'000;
// Time spent on each measurement.
constexpr double SECONDS_PER_RUN = 1.5;
// Distinct texts of each kind, so that no cache sees one text only.
constexpr int VARIANTS = 200;

std::string digits(unsigned v, int width) {
  std::string s(static_cast<std::size_t>(width), '0');
  for (int i = width - 1; i >= 0 && v > 0; --i, v /= 10) s[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
  return s;
}

// An Arabic-Indic digit string of the same digits.
std::string arabic_indic(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += "\xD9";
    out += static_cast<char>(0xA0 + (c - '0'));
  }
  return out;
}

// The parts written one after the other (operator+ on literals trips a false
// -Wrestrict warning of g++ 12 at -O2).
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

struct Kind {
  const char* name;
  std::vector<std::string> texts;
  bool expect_ok;
};

std::vector<Kind> build_corpus() {
  std::vector<Kind> kinds = {
      {"element string with GS", {}, true},
      {"element string without GS", {}, true},
      {"digital link", {}, true},
      {"plain EAN-13", {}, false},
      {"arabic keyboard layout", {}, true},
  };
  for (int i = 0; i < VARIANTS; ++i) {
    const unsigned u = static_cast<unsigned>(i);
    const std::string gtin = join({"0622", digits(u * 7919u, 10)});
    const std::string batch = join({"B", digits(u, 4), "X"});
    const std::string serial = join({"S", digits(u * 31u, 8)});
    kinds[0].texts.push_back(join({"]d201", gtin, "17261231", "10", batch, "\x1D", "21", serial}));
    kinds[1].texts.push_back(join({"01", gtin, "172612311124010110", batch}));
    kinds[2].texts.push_back(join({"https://id.gs1.org/01/", gtin, "/10/", batch, "?21=", serial, "&17=261231"}));
    kinds[3].texts.push_back(join({"622", digits(u * 104729u, 10)}));
    // The batch typed under the Arabic layout: letters from the shared keys.
    kinds[4].texts.push_back(join({arabic_indic(join({"01", gtin, "17261231"})), "\xD9\xA1\xD9\xA0\xD8\xA1\xD8\xA8",
                                   arabic_indic(digits(u, 3))}));
  }
  return kinds;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Parses the texts round after round for about SECONDS_PER_RUN; parses per second.
double parses_per_second(const std::vector<const std::string*>& texts) {
  std::size_t parses = 0;
  std::size_t ok = 0;
  const auto t0 = std::chrono::steady_clock::now();
  double elapsed = 0;
  do {
    for (const std::string* t : texts) ok += parse_scanned_qr(*t).ok ? 1 : 0;
    parses += texts.size();
    elapsed = seconds_since(t0);
  } while (elapsed < SECONDS_PER_RUN);
  if (ok > parses) std::abort();  // keeps the results alive
  return static_cast<double>(parses) / elapsed;
}

}  // namespace

int main() {
  const std::vector<Kind> kinds = build_corpus();

  // Each kind must read as intended, or the figures would measure the wrong path.
  for (const Kind& k : kinds) {
    for (const std::string& t : k.texts) {
      if (parse_scanned_qr(t).ok != k.expect_ok) {
        std::fprintf(stderr, "%s: unexpected result for %s\n", k.name, t.c_str());
        return 1;
      }
    }
  }

  std::vector<const std::string*> mixed;
  for (int i = 0; i < VARIANTS; ++i) {
    for (const Kind& k : kinds) mixed.push_back(&k.texts[static_cast<std::size_t>(i)]);
  }

  for (const Kind& k : kinds) {
    std::vector<const std::string*> texts;
    for (const std::string& t : k.texts) texts.push_back(&t);
    std::printf("  %-28s %12.0f parses/s\n", k.name, parses_per_second(texts));
  }
  const double overall = parses_per_second(mixed);
  std::printf("  %-28s %12.0f parses/s (goal %.0f)\n", "mixed corpus", overall, GOAL_PER_SECOND);
  if (overall < GOAL_PER_SECOND) std::printf("  below the goal\n");
  return 0;
}
