#include "core/codes/gs1_elements.h"

#include <array>
#include <string>

namespace kestov {

namespace {

// The identifiers that may follow the leading 01 in a row. A variable-length
// identifier (10, 21) is bounded when another identifier follows it and open
// when it stands last.
enum class Ai { Batch, ProdDate, Expiry, Serial };

constexpr std::string_view kGtinFragment = "^01([0-9]{14})";
constexpr std::string_view kDateFragment = "([0-9]{6})";
// 1 to 20 characters, as few as possible: the value ends at the earliest
// point where the rest of the row fits.
constexpr std::string_view kBoundedFragment = "([a-zA-Z0-9_\\-\\.]{1,20}?)";
// Everything up to the end of the text.
constexpr std::string_view kOpenFragment = "([a-zA-Z0-9_\\-\\.]+)";

std::string_view ai_digits(Ai ai) {
  switch (ai) {
    case Ai::Batch: return "10";
    case Ai::ProdDate: return "11";
    case Ai::Expiry: return "17";
    case Ai::Serial: return "21";
  }
  return "";
}

std::string_view ai_field(Ai ai) {
  switch (ai) {
    case Ai::Batch: return "batch";
    case Ai::ProdDate: return "raw_prod_date";
    case Ai::Expiry: return "raw_expiry";
    case Ai::Serial: return "serial";
  }
  return "";
}

struct Row {
  std::array<Ai, 4> ais;
  std::size_t count;
};

using enum Ai;

// The accepted orders of identifiers after 01, in the order they are tried:
// all five first, then without serial, without expiry, batch with production
// date only, without production date, batch with expiry only.
constexpr Row kRows[] = {
    {{Batch, ProdDate, Expiry, Serial}, 4},  // 1
    {{Batch, Expiry, ProdDate, Serial}, 4},  // 2
    {{ProdDate, Expiry, Batch, Serial}, 4},  // 3
    {{Expiry, ProdDate, Batch, Serial}, 4},  // 4
    {{Serial, ProdDate, Expiry, Batch}, 4},  // 5
    {{Serial, Expiry, ProdDate, Batch}, 4},  // 6
    {{Serial, Batch, ProdDate, Expiry}, 4},  // 7
    {{Serial, Batch, Expiry, ProdDate}, 4},  // 8
    {{Expiry, ProdDate, Serial, Batch}, 4},  // 9
    {{ProdDate, Expiry, Serial, Batch}, 4},  // 10
    {{Batch, ProdDate, Expiry}, 3},          // 11
    {{Batch, Expiry, ProdDate}, 3},          // 12
    {{ProdDate, Expiry, Batch}, 3},          // 13
    {{Expiry, ProdDate, Batch}, 3},          // 14
    {{Batch, ProdDate, Serial}, 3},          // 15
    {{ProdDate, Batch, Serial}, 3},          // 16
    {{Serial, ProdDate, Batch}, 3},          // 17
    {{Batch, ProdDate}, 2},                  // 18
    {{ProdDate, Batch}, 2},                  // 19
    {{Serial, Expiry, Batch}, 3},            // 20
    {{Expiry, Batch, Serial}, 3},            // 21
    {{Expiry, Serial, Batch}, 3},            // 22
    {{Batch, Expiry, Serial}, 3},            // 23
    {{Serial, Batch, Expiry}, 3},            // 24
    {{Expiry, Batch}, 2},                    // 25
    {{Batch, Expiry}, 2},                    // 26
};
static_assert(std::size(kRows) == 26);

Gs1ElementPattern build_row(const Row& row) {
  std::string text(kGtinFragment);
  std::vector<std::string_view> fields{"gtin"};
  for (std::size_t i = 0; i < row.count; ++i) {
    const Ai ai = row.ais[i];
    text += ai_digits(ai);
    if (ai == ProdDate || ai == Expiry) {
      text += kDateFragment;
    } else {
      text += i + 1 < row.count ? kBoundedFragment : kOpenFragment;
    }
    fields.push_back(ai_field(ai));
  }
  text += "$";
  return Gs1ElementPattern{Regex(text), std::move(fields)};
}

std::vector<Gs1ElementPattern> build_table() {
  std::vector<Gs1ElementPattern> table;
  table.reserve(std::size(kRows));
  for (const Row& row : kRows) table.push_back(build_row(row));
  return table;
}

}  // namespace

std::span<const Gs1ElementPattern> GS1_ELEMENT_PATTERNS() {
  static const std::vector<Gs1ElementPattern> table = build_table();
  return table;
}

}  // namespace kestov
