#include "core/codes/gs1_elements.h"

#include <array>
#include <string>

namespace kestov {

namespace {

// The identifiers that may follow the leading 01 in a row. A variable-length
// identifier (10, 21) is bounded when another identifier follows it and open
// when it stands last.
enum class Ai { Batch, ProdDate, Expiry, Serial };

constexpr std::string_view GTIN_FRAGMENT = "^01([0-9]{14})";
constexpr std::string_view DATE_FRAGMENT = "([0-9]{6})";
// 1 to 20 characters, as few as possible: the value ends at the earliest
// point where the rest of the row fits.
constexpr std::string_view BOUNDED_FRAGMENT = "([a-zA-Z0-9_\\-\\.]{1,20}?)";
// Everything up to the end of the text.
constexpr std::string_view OPEN_FRAGMENT = "([a-zA-Z0-9_\\-\\.]+)";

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
constexpr Row ROWS[] = {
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
static_assert(std::size(ROWS) == 26);

Gs1ElementPattern build_row(const Row& row) {
  std::string text(GTIN_FRAGMENT);
  std::vector<std::string_view> fields{"gtin"};
  for (std::size_t i = 0; i < row.count; ++i) {
    const Ai ai = row.ais[i];
    text += ai_digits(ai);
    if (ai == ProdDate || ai == Expiry) {
      text += DATE_FRAGMENT;
    } else {
      text += i + 1 < row.count ? BOUNDED_FRAGMENT : OPEN_FRAGMENT;
    }
    fields.push_back(ai_field(ai));
  }
  // The end of the text itself: PCRE2's "$" would also match before a final
  // line feed.
  text += "\\z";
  return Gs1ElementPattern{Regex(text), std::move(fields)};
}

std::vector<Gs1ElementPattern> build_table() {
  std::vector<Gs1ElementPattern> table;
  table.reserve(std::size(ROWS));
  for (const Row& row : ROWS) table.push_back(build_row(row));
  return table;
}

// The characters of a batch or serial: [a-zA-Z0-9_\-\.].
bool is_value_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' ||
         c == '.';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool digits_at(std::string_view t, std::size_t pos, std::size_t n) {
  if (pos + n > t.size()) return false;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(t[i])) return false;
  }
  return true;
}

// Matches the identifiers of one row from identifier k on, as the row's
// pattern would: a bounded value tries 1 character first, then 2, up to 20,
// and takes the first length for which the rest of the row matches; an open
// value takes the rest of the text.
struct RowMatcher {
  const Row& row;
  std::string_view t;
  std::array<std::string_view, 4> captures{};

  bool match_from(std::size_t k, std::size_t pos) {
    if (k == row.count) return pos == t.size();
    const Ai ai = row.ais[k];
    const std::string_view digits = ai_digits(ai);
    if (pos + 2 > t.size() || t[pos] != digits[0] || t[pos + 1] != digits[1]) return false;
    pos += 2;
    if (ai == ProdDate || ai == Expiry) {
      if (!digits_at(t, pos, 6)) return false;
      captures[k] = t.substr(pos, 6);
      return match_from(k + 1, pos + 6);
    }
    if (k + 1 == row.count) {
      if (pos >= t.size()) return false;
      for (std::size_t i = pos; i < t.size(); ++i) {
        if (!is_value_char(t[i])) return false;
      }
      captures[k] = t.substr(pos);
      return true;
    }
    for (std::size_t len = 1; len <= 20 && pos + len <= t.size(); ++len) {
      if (!is_value_char(t[pos + len - 1])) return false;  // no longer value can pass it
      captures[k] = t.substr(pos, len);
      if (match_from(k + 1, pos + len)) return true;
    }
    return false;
  }
};

}  // namespace

std::optional<Gs1ElementMatch> match_gs1_element_string(std::string_view text) {
  if (text.size() < 16 || text[0] != '0' || text[1] != '1' || !digits_at(text, 2, 14)) return std::nullopt;
  // Every row covers the whole text with characters of its fragments.
  for (char c : text) {
    if (!is_value_char(c)) return std::nullopt;
  }
  for (std::size_t r = 0; r < std::size(ROWS); ++r) {
    RowMatcher m{ROWS[r], text};
    if (!m.match_from(0, 16)) continue;
    Gs1ElementMatch out;
    out.row = r;
    out.values[out.count++] = {"gtin", text.substr(2, 14)};
    for (std::size_t k = 0; k < ROWS[r].count; ++k) out.values[out.count++] = {ai_field(ROWS[r].ais[k]), m.captures[k]};
    return out;
  }
  return std::nullopt;
}

std::span<const Gs1ElementPattern> GS1_ELEMENT_PATTERNS() {
  static const std::vector<Gs1ElementPattern> table = build_table();
  return table;
}

}  // namespace kestov
