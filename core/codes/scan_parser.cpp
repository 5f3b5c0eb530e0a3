#include "core/codes/scan_parser.h"

#include <algorithm>
#include <array>

#include "core/codes/gs1_dates.h"
#include "core/codes/gs1_elements.h"
#include "core/codes/keyboard_layout.h"
#include "core/codes/web_address.h"
#include "core/util/arabic.h"
#include "core/util/json.h"
#include "core/util/json_value.h"
#include "core/util/regex.h"
#include "core/util/text.h"

namespace kestov {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The text with a leading AIM symbology identifier (]d2, ]Q3, ]C1 ...) cut off.
std::string_view without_symbology_identifier(std::string_view s) {
  if (s.size() >= 3 && s[0] == ']' && std::string_view("dqcQDC").find(s[1]) != std::string_view::npos &&
      is_digit(s[2])) {
    return s.substr(3);
  }
  return s;
}

// trim_ws, with a shortcut for the usual text that starts and ends with a
// printable ASCII character and so has nothing to trim.
std::string_view trimmed(std::string_view s) {
  const auto printable = [](char c) { return c > 0x20 && c < 0x7F; };
  if (!s.empty() && printable(s.front()) && printable(s.back())) return s;
  return trim_ws(s);
}

bool has_key_field(const ScanFields& f) {
  const auto filled = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  return filled(f.gtin) || filled(f.batch) || filled(f.serial);
}

// ---- JSON objects -------------------------------------------------------------

// Nesting deeper than this is no scan payload; such values are skipped while
// parsing so that nothing recursive ever walks them.
constexpr int MAX_JSON_SCAN_DEPTH = 8;

struct JsonMemberField {
  std::string_view name;
  std::string_view field;
};

constexpr JsonMemberField JSON_MEMBER_FIELDS[] = {
    {"01", "gtin"},          {"gtin", "gtin"},          {"item", "gtin"},
    {"barcode", "gtin"},     {"10", "batch"},           {"batch", "batch"},
    {"batch_number", "batch"}, {"lot", "batch"},        {"lot_number", "batch"},
    {"21", "serial"},        {"sn", "serial"},          {"serial", "serial"},
    {"serial_number", "serial"}, {"17", "raw_expiry"},  {"exp", "raw_expiry"},
    {"expiry", "raw_expiry"}, {"exp_date", "raw_expiry"}, {"expiry_date", "raw_expiry"},
    {"11", "raw_prod_date"}, {"prod", "raw_prod_date"}, {"mfg", "raw_prod_date"},
    {"prod_date", "raw_prod_date"}, {"mfg_date", "raw_prod_date"},
    {"production_date", "raw_prod_date"},
};

std::optional<std::string_view> json_member_field(std::string_view name) {
  for (const JsonMemberField& m : JSON_MEMBER_FIELDS) {
    if (m.name == name) return m.field;
  }
  return std::nullopt;
}

// Scan payloads written as a JSON object, such as {"gtin": "...", "lot": "..."}.
// The members are read as they stand in the text, repeated names included, so
// that a later member replaces an earlier one of the same field; the parsed
// object would keep a repeated name at its first place with its last value.
void read_json_object(std::string_view text, ScanFields& f) {
  std::vector<std::pair<std::string, Json>> members;
  std::string name;
  const auto collect = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1) {
      using E = Json::parse_event_t;
      if (event == E::key) name = parsed.get<std::string>();
      else if (event == E::value || event == E::object_end || event == E::array_end) members.emplace_back(name, parsed);
    }
    return depth <= MAX_JSON_SCAN_DEPTH;
  };
  const Json doc = Json::parse(text, collect, /*allow_exceptions=*/false);
  if (!doc.is_object()) return;
  for (const auto& [member, value] : members) {
    const std::string key(trim_ws(to_lower_unicode(member)));
    if (auto field = json_member_field(key)) {
      set_qr_field(f, *field, std::string(trim_ws(value_as_string(value))));
    }
  }
}

// ---- AI pairs in parentheses --------------------------------------------------

void read_parenthesised_pairs(std::string_view text, ScanFields& f) {
  static const Regex PAIR("\\(([0-9]{2,4})\\)([^()]+)");
  for (const RegexMatch& m : PAIR.find_all(text)) {
    if (auto field = ai_field_name(m.group(1))) set_qr_field(f, *field, strip_control_chars(m.group(2)));
  }
}

// ---- Digital Link addresses ---------------------------------------------------

void read_digital_link(std::string_view text, ScanFields& f) {
  const std::optional<WebAddressParts> address = parse_http_address(text);
  if (!address) return;
  // Identifier and value pairs from the start of the path; a pair whose first
  // segment is no identifier is skipped whole, so the pairing never shifts.
  std::vector<std::string_view> segments;
  const std::string_view path = address->path;
  for (std::size_t start = 0; start < path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  for (std::size_t i = 0; i + 1 < segments.size(); i += 2) {
    if (auto field = ai_field_name(trim_ws(segments[i]))) {
      set_qr_field(f, *field, std::string(trim_ws(segments[i + 1])));
    }
  }
  // Query values come after the path and so replace path values.
  if (address->query) {
    for (auto& [name, value] : parse_form_urlencoded(*address->query)) {
      if (auto field = ai_field_name(trim_ws(name))) set_qr_field(f, *field, std::move(value));
    }
  }
}

// ---- Labelled texts -------------------------------------------------------------

struct Keyword {
  std::string_view field;
  const char* pattern;
};

constexpr Keyword KEYWORDS[] = {
    {"gtin", "(?i)(?:gtin|barcode|الباركود|كود الصنف|01)[\\s:=]+([^\\s,;\\r\\n]+)"},
    {"batch", "(?i)(?:batch|lot|التشغيلة|الدفعة|الباتش|10)[\\s:=]+([^\\s,;\\r\\n]+)"},
    {"serial", "(?i)(?:serial|sn|السيريال|الرقم التسلسلي|21)[\\s:=]+([^\\s,;\\r\\n]+)"},
    {"raw_expiry", "(?i)(?:exp|expiry|صلاحية|تاريخ الانتهاء|الانتهاء|17)[\\s:=]+([^\\s,;\\r\\n]+)"},
    {"raw_prod_date", "(?i)(?:mfg|prod|production|انتاج|تاريخ الانتاج|11)[\\s:=]+([^\\s,;\\r\\n]+)"},
};

const std::array<Regex, 5>& keyword_patterns() {
  static const std::array<Regex, 5> patterns = {Regex(KEYWORDS[0].pattern), Regex(KEYWORDS[1].pattern),
                                                 Regex(KEYWORDS[2].pattern), Regex(KEYWORDS[3].pattern),
                                                 Regex(KEYWORDS[4].pattern)};
  return patterns;
}

// Every keyword needs white space, ":" or "=" after it; a text without any
// of them cannot hold a label.
bool may_hold_labels(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      if (b == ':' || b == '=' || b == ' ' || (b >= 0x09 && b <= 0x0D)) return true;
      ++pos;
      continue;
    }
    const char32_t c = next_code_point(text, pos);
    if (c == ':' || c == '=' || is_white_space(c)) return true;
  }
  return false;
}

// Arabic-Indic and Extended Arabic-Indic digits as ASCII digits.
std::string fold_arabic_digits(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_code_point(text, pos);
    if (c >= 0x0660 && c <= 0x0669) {
      out.push_back(static_cast<char>('0' + (c - 0x0660)));
    } else if (c >= 0x06F0 && c <= 0x06F9) {
      out.push_back(static_cast<char>('0' + (c - 0x06F0)));
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

// `working` is the decoded text; `as_received` the same before the keyboard
// decoding, which turns Arabic labels into Latin letters. A label is looked
// for in the decoded text first; only when none is found there is the text as
// received read, which is where an Arabic label such as "الباتش:" stands.
void read_labels(std::string_view working, std::string_view as_received, ScanFields& f) {
  const bool decoded = working != as_received;
  if (!may_hold_labels(working) && !(decoded && may_hold_labels(as_received))) return;
  const std::array<Regex, 5>& patterns = keyword_patterns();
  for (std::size_t k = 0; k < patterns.size(); ++k) {
    if (auto m = patterns[k].find(working)) {
      set_qr_field(f, KEYWORDS[k].field, strip_control_chars(m->group(1)));
    } else if (decoded) {
      if (auto r = patterns[k].find(as_received)) {
        set_qr_field(f, KEYWORDS[k].field, strip_control_chars(fold_arabic_digits(r->group(1))));
      }
    }
  }
}

// ---- Element strings without separators ---------------------------------------

// True when a row of the element-string table matched; its groups are then stored.
bool read_unseparated_element_string(std::string_view text, ScanFields& f) {
  const std::optional<Gs1ElementMatch> m = match_gs1_element_string(text);
  if (!m) return false;
  for (std::size_t k = 0; k < m->count; ++k) set_qr_field(f, m->values[k].first, std::string(m->values[k].second));
  return true;
}

// ---- Element strings split at group separators ----------------------------------

bool digits_at(std::string_view s, std::size_t from, std::size_t count) {
  for (std::size_t k = from; k < from + count; ++k) {
    if (!is_digit(s[k])) return false;
  }
  return true;
}

// Slides over one segment until it meets a known identifier with its value.
// Works on bytes: identifiers and fixed-length values are ASCII, and no byte
// of a longer UTF-8 sequence is ASCII, so bytes and characters agree.
void read_segment(std::string_view seg, ScanFields& f) {
  const std::size_t n = seg.size();
  std::size_t i = 0;
  while (i + 1 < n) {
    const char a = seg[i];
    const char b = seg[i + 1];
    if (a == '0' && b == '1' && i + 16 <= n && digits_at(seg, i + 2, 14)) {
      set_qr_field(f, "gtin", std::string(seg.substr(i + 2, 14)));
      i += 16;
      continue;
    }
    if (a == '1' && (b == '7' || b == '1') && i + 8 <= n && digits_at(seg, i + 2, 6)) {
      set_qr_field(f, b == '7' ? "raw_expiry" : "raw_prod_date", std::string(seg.substr(i + 2, 6)));
      i += 8;
      continue;
    }
    if ((a == '1' && b == '0') || (a == '2' && b == '1')) {
      std::string_view value = seg.substr(i + 2);
      value = value.substr(0, value.find(' '));
      set_qr_field(f, a == '1' ? "batch" : "serial", strip_control_chars(value));
      return;  // a variable-length value runs to the end of the segment
    }
    ++i;
  }
}

void read_separated_element_string(std::string_view text, ScanFields& f) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t gs = text.find(GROUP_SEPARATOR, start);
    if (gs == std::string_view::npos) gs = text.size();
    if (gs > start) read_segment(text.substr(start, gs - start), f);
    start = gs + 1;
  }
}

// Whether a group-separator marker can start somewhere in the text.
bool may_hold_markers(std::string_view text) {
  for (char c : text) {
    if (c == '<' || c == '[' || c == '{' || c == '^') return true;
  }
  return false;
}

ParsedScan empty_scan() {
  ParsedScan scan;
  scan.status = SCAN_EMPTY;
  scan.message = SCAN_EMPTY_MESSAGE;
  return scan;
}

std::string upper_case(std::string_view s) {
  if (!is_ascii(s)) return to_upper_unicode(s);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::optional<std::string_view> ai_field_name(std::string_view ai) {
  if (ai == "01") return "gtin";
  if (ai == "10") return "batch";
  if (ai == "21") return "serial";
  if (ai == "17") return "raw_expiry";
  if (ai == "11") return "raw_prod_date";
  return std::nullopt;
}

std::string normalize_gs_separators(std::string_view text) {
  std::string out(text);
  static constexpr std::string_view GS("\x1D", 1);
  // Each marker is searched for only when its opening character is there.
  if (out.find('<') != std::string::npos) {
    static const Regex ANGLE("(?i)<\\s*GS\\s*>");
    out = ANGLE.replace_all(out, GS);
  }
  if (out.find('[') != std::string::npos) {
    static const Regex SQUARE("(?i)\\[\\s*GS\\s*\\]");
    out = SQUARE.replace_all(out, GS);
  }
  if (out.find('{') != std::string::npos) {
    static const Regex CURLY("(?i)\\{\\s*GS\\s*\\}");
    out = CURLY.replace_all(out, GS);
  }
  if (out.find("^]") == std::string::npos) return out;
  std::string joined;
  joined.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '^' && i + 1 < out.size() && out[i + 1] == ']') {
      joined.push_back(GROUP_SEPARATOR);
      ++i;
    } else {
      joined.push_back(out[i]);
    }
  }
  return joined;
}

std::string strip_control_chars(std::string_view text) {
  const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
  if (std::none_of(text.begin(), text.end(), control)) return std::string(trimmed(text));
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7F) out.push_back(c);
  }
  return std::string(trimmed(out));
}

ParsedScan qr_parse_status(ScanFields fields) {
  ParsedScan scan;
  if (fields.gtin && !fields.gtin->empty()) fields.gtin = strip_control_chars(*fields.gtin);
  for (std::optional<std::string>* v : {&fields.batch, &fields.serial}) {
    if (*v && !(*v)->empty()) *v = upper_case(strip_control_chars(**v));
  }
  if (fields.raw_expiry && !fields.raw_expiry->empty()) fields.expiry = normalize_gs1_date(*fields.raw_expiry);
  if (fields.raw_prod_date && !fields.raw_prod_date->empty()) {
    fields.prod_date = normalize_gs1_date(*fields.raw_prod_date);
  }

  const auto filled = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  if (!filled(fields.batch) && !filled(fields.serial)) {
    scan.status = SCAN_MISSING_BATCH_OR_SERIAL;
    scan.message = SCAN_MISSING_BATCH_OR_SERIAL_MESSAGE;
  } else if (filled(fields.gtin)) {
    scan.status = SCAN_OK;
    scan.message = SCAN_OK_MESSAGE;
    scan.ok = true;
  } else {
    scan.status = SCAN_MISSING_GTIN;
    scan.message = SCAN_MISSING_GTIN_MESSAGE;
  }
  scan.raw = std::move(fields.raw);
  scan.gtin = std::move(fields.gtin);
  scan.batch = std::move(fields.batch);
  scan.serial = std::move(fields.serial);
  scan.raw_expiry = std::move(fields.raw_expiry);
  scan.expiry = std::move(fields.expiry);
  scan.raw_prod_date = std::move(fields.raw_prod_date);
  scan.prod_date = std::move(fields.prod_date);
  return scan;
}

ParsedScan parse_scanned_qr(std::string_view text) {
  // Invalid UTF-8 bytes are read as U+FFFD, so that every later step (the
  // patterns above all) can read the text.
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = utf8_lossy(text);
    text = repaired;
  }
  const std::string_view input = trimmed(text);
  if (input.empty()) return empty_scan();

  // The working texts below view into `raw`; it moves into the fields only
  // when the parse finishes.
  std::string raw = decode_arabic_keyboard_layout(input);
  ScanFields f;
  const auto finish = [&] {
    f.raw = std::move(raw);
    return qr_parse_status(std::move(f));
  };

  // A JSON object is read as it was received: the keyboard decoding would
  // turn its curly brackets into letters, and separator markers turned into
  // control characters would make its strings invalid.
  const std::string_view json_candidate = without_symbology_identifier(input);
  if (json_candidate.starts_with('{') && json_candidate.ends_with('}')) {
    read_json_object(json_candidate, f);
    if (has_key_field(f)) return finish();
  }

  // Separator markers become GS before the keyboard decoding, so that the
  // decoding can never turn a marker's brackets and letters into part of a
  // batch or serial.
  std::string marked_text;
  std::string decoded_marked;
  std::string_view marked = input;
  std::string_view decoded = raw;
  if (may_hold_markers(input)) {
    marked_text = normalize_gs_separators(input);
    if (marked_text != input) {
      marked = marked_text;
      decoded_marked = decode_arabic_keyboard_layout(marked);
      decoded = decoded_marked;
    }
  }
  const std::string_view working = without_symbology_identifier(decoded);
  const std::string_view as_received = without_symbology_identifier(marked);

  if (working.find('(') != std::string_view::npos && working.find(')') != std::string_view::npos) {
    read_parenthesised_pairs(working, f);
    if (has_key_field(f)) return finish();
  }

  if (working.starts_with("http://") || working.starts_with("https://")) {
    read_digital_link(working, f);
    if (has_key_field(f)) return finish();
  }

  read_labels(working, as_received, f);
  if (has_key_field(f)) return finish();

  if (read_unseparated_element_string(working, f)) return finish();

  read_separated_element_string(working, f);
  return finish();
}

}  // namespace kestov
