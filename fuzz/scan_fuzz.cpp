// Fuzz target of the scan-code readers: any bytes a scanner, a camera or a
// user may send. Besides the sanitizers' findings it stops on a broken
// promise of the readers' contracts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/codes/gs1_elements.h"
#include "core/codes/gtin.h"
#include "core/codes/keyboard_layout.h"
#include "core/codes/scan_parser.h"

namespace {

using namespace kestov;

// Aborting is how a broken promise reaches the fuzzer: it counts as a crash, and the input that
// caused it is reported.
[[noreturn]] void broken(const char* promise) {
  std::fprintf(stderr, "broken promise: %s\n", promise);
  std::abort();
}

void check(bool holds, const char* promise) {
  if (!holds) broken(promise);
}

bool no_control_chars(const std::optional<std::string>& v) {
  if (!v) return true;
  // Read as unsigned, since a signed char would make UTF-8 bytes of 0x80 and above negative and so
  // below 0x20.
  for (unsigned char c : *v) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool filled(const std::optional<std::string>& v) { return v && !v->empty(); }

// Holds a parsed scan against the rules that tie its status to its fields. An EMPTY scan ends
// early; the others are judged by whether the gtin and at least one of batch and serial are
// filled.
void check_scan(const ParsedScan& s) {
  check(s.ok == (s.status == SCAN_OK), "ok exactly for OK");
  if (s.status == SCAN_EMPTY) {
    check(s.message == SCAN_EMPTY_MESSAGE && s.raw.empty() && !s.gtin && !s.batch && !s.serial && !s.raw_expiry &&
              !s.raw_prod_date,
          "an EMPTY scan holds nothing");
    return;
  }
  check(no_control_chars(s.gtin) && no_control_chars(s.batch) && no_control_chars(s.serial),
        "gtin, batch and serial hold no control characters");
  check(!s.expiry || filled(s.raw_expiry), "expiry only from a raw expiry");
  check(!s.prod_date || filled(s.raw_prod_date), "prod_date only from a raw production date");
  const bool batch_or_serial = filled(s.batch) || filled(s.serial);
  // The gtin is not looked at here, so a scan that lacks it as well still belongs to this status
  // and not to MISSING_GTIN.
  if (s.status == SCAN_MISSING_BATCH_OR_SERIAL) {
    check(!batch_or_serial && s.message == SCAN_MISSING_BATCH_OR_SERIAL_MESSAGE, "MISSING_BATCH_OR_SERIAL");
  } else if (s.status == SCAN_OK) {
    check(batch_or_serial && filled(s.gtin) && s.message == SCAN_OK_MESSAGE, "OK");
  } else if (s.status == SCAN_MISSING_GTIN) {
    check(batch_or_serial && !filled(s.gtin) && s.message == SCAN_MISSING_GTIN_MESSAGE, "MISSING_GTIN");
  } else {
    broken("one of the four status words");
  }
}

void check_gtin(const std::string& g) {
  // The empty text passes both checks.
  check(g.size() <= 14, "a GTIN has at most 14 digits");
  for (char c : g) check(c >= '0' && c <= '9', "a GTIN holds only ASCII digits");
}

void check_decoded(std::string_view in, const std::string& out) {
  check(in.empty() == out.empty(), "only the empty text decodes to the empty text");
  // A text handed back unchanged is accepted as it is, even with keys of the layout left in it.
  if (out == in) return;
  // A decoded text holds no non-ASCII key of the layout any more.
  const CharMap& map = KEYBOARD_LAYOUT_MAP();
  for (std::size_t pos = 0; pos < out.size();) {
    const char32_t c = next_code_point(out, pos);
    check(c < 0x80 || !map.contains(c), "every key decoded");
  }
}

// The direct reading of element strings gives what the compiled table gives.
void check_element_table(std::string_view text) {
  // The table is tried row by row and the first row that matches decides; the direct reading must
  // name that row, or none when no row matches.
  const std::optional<Gs1ElementMatch> direct = match_gs1_element_string(text);
  const auto table = GS1_ELEMENT_PATTERNS();
  for (std::size_t r = 0; r < table.size(); ++r) {
    const std::optional<RegexMatch> m = table[r].pattern.find(text);
    if (!m) continue;
    check(direct && direct->row == r && direct->count == table[r].fields.size(), "the same first row");
    for (std::size_t k = 0; k < direct->count; ++k) {
      // Group 0 is the whole match, so field k is compared with group k + 1; the count check above
      // keeps k inside the row's fields.
      check(direct->values[k].first == table[r].fields[k] && direct->values[k].second == m->group(k + 1),
            "the same captures");
    }
    return;
  }
  check(!direct, "no row by either reading");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bytes need not be valid UTF-8 or end in NUL, so the view takes its length from size.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_scan(parse_scanned_qr(text));
  check_gtin(extract_gtin(text));
  check_decoded(text, decode_arabic_keyboard_layout(text));
  check_element_table(text);
  return 0;
}
