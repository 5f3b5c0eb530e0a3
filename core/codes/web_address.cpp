/*
 * Splits an http or https address into its path and query by the browsers' rules, and refuses one
 * whose scheme, host or port they would reject. parse_http_address moves one index through the
 * cleaned text: scheme, slashes, authority, path, query; the host is checked but not returned, and
 * a fragment is dropped. The path and query come back still percent-encoded. parse_form_urlencoded
 * is a separate step that splits such a query into decoded names and values. The only shared state
 * is the name converter, built once.
 */
#include "core/codes/web_address.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>

#include "core/util/text.h"

namespace kestov {

namespace {

// Plain ranges, because std::isalpha depends on the locale and is undefined for a negative char.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// ---- Percent-encoding -------------------------------------------------------

// The query set of special addresses: C0 controls, non-ASCII, space " # < > '.
bool in_special_query_set(char32_t c) {
  // % is in neither set, so escapes already in the address pass through and are not encoded twice.
  return c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}

// The path set: the query set (without ') and ? ^ ` { }.
bool in_path_set(char32_t c) {
  return c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
         c == '^' || c == '`' || c == '{' || c == '}';
}

void append_percent_encoded(std::string& out, char32_t c, bool (*in_set)(char32_t)) {
  if (!in_set(c)) {
    // The cast keeps the whole value only because both sets contain everything above 0x7E; a new
    // set must do the same.
    out.push_back(static_cast<char>(c));
    return;
  }
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string bytes;
  append_utf8(bytes, c);
  // Encodes byte by byte: U+00E9 is C3 A9 in UTF-8 and becomes %C3%A9.
  for (unsigned char b : bytes) {
    out.push_back('%');
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 0xF]);
  }
}


// ---- Hosts --------------------------------------------------------------------

bool is_forbidden_domain_char(char32_t c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|': case '%':
    case 0x7F:
      return true;
    default:
      return c < 0x20;
  }
}

// One part of an IPv4 address: decimal, 0x hexadecimal or 0 octal; none when
// the part is empty or holds a digit outside its radix. Values are capped so
// that they cannot overflow; anything above 2^32 is too big in every place.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // A bare "0x" has no digits left at this point and yields 0. 0x10 gives 16, 010 gives 8, and 08
  // gives none because 8 is no octal digit.
  uint64_t v = 0;
  for (char c : s) {
    const int d = hex_digit_value(static_cast<unsigned char>(c));
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    if (v > (uint64_t{1} << 40)) v = uint64_t{1} << 40;
  }
  return v;
}

// Returns at least one part, even for an empty text, so callers may use back() unchecked. Empty
// parts are kept: "1.2." gives "1", "2" and "". The views point into s.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Whether the last label of the host is a number, which makes the host an
// IPv4 address.
bool ends_in_a_number(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  // One trailing dot is allowed, so "1.2.3.4." still counts as an address.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    // Digits alone are enough, even when they are no valid number: "a.08" is sent to valid_ipv4
    // and refused there instead of passing as a name.
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

bool valid_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return false;
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return false;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return false;
  }
  // The last part fills the bytes the others leave. Four parts give a limit of 2^8, two give 2^24,
  // so 1.256 is valid, and a single number may go up to 2^32 - 1.
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  return numbers.back() < limit;
}

// The IPv6 address between the brackets, checked by the browsers' rules.
bool valid_ipv6(std::u32string_view in) {
  std::array<uint32_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reading past the end gives a value no code point has, so looking ahead needs no bounds check.
  const auto at = [&](std::size_t i) -> char32_t { return i < in.size() ? in[i] : char32_t(-1); };
  constexpr char32_t END_OF_INPUT = char32_t(-1);
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    // The double colon stands for at least one zero piece, so it uses up a place itself.
    compress = ++piece;
  }
  while (at(p) != END_OF_INPUT) {
    if (piece == 8) return false;
    if (at(p) == ':') {
      // The single colon after a piece is consumed further down, so a colon met here is the second
      // of a pair, and only one such pair is allowed.
      if (compress) return false;
      ++p;
      compress = ++piece;
      continue;
    }
    uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != END_OF_INPUT && hex_digit_value(at(p)) >= 0) {
      value = value * 16 + static_cast<uint32_t>(hex_digit_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return false;
      // The digits were read as hexadecimal; step back to read them again as decimal. The dotted
      // part fills two pieces, so at most six may come before it.
      p -= length;
      if (piece > 6) return false;
      int numbers_seen = 0;
      while (at(p) != END_OF_INPUT) {
        std::optional<uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return false;
          }
        }
        if (at(p) == END_OF_INPUT || at(p) < '0' || at(p) > '9') return false;
        while (at(p) != END_OF_INPUT && at(p) >= '0' && at(p) <= '9') {
          const uint32_t n = static_cast<uint32_t>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = n;
          } else if (*ipv4_piece == 0) {
            return false;
          } else {
            ipv4_piece = *ipv4_piece * 10 + n;
          }
          if (*ipv4_piece > 255) return false;
          ++p;
        }
        address[piece] = address[piece] * 0x100 + *ipv4_piece;
        ++numbers_seen;
        // Two decimal numbers share one 16-bit piece: 1.2 becomes 0x0102.
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      return numbers_seen == 4 && (compress || piece == 8);
    }
    if (at(p) == ':') {
      ++p;
      // Refuses a single colon at the end, as in "1:"; in "1::" another colon follows and is
      // handled by the next round.
      if (at(p) == END_OF_INPUT) return false;
    } else if (at(p) != END_OF_INPUT) {
      return false;
    }
    address[piece] = value;
    ++piece;
  }
  return compress || piece == 8;
}

// The shared internationalised-name converter: browsers' settings (no STD3
// rules, no hyphen or length checks, bidi and joiner checks on, non-
// transitional). ICU's converter is immutable and thread-safe once built.
const UIDNA* idna() {
  // Built on first use under the language's thread-safe static initialisation and kept for the
  // life of the program. If opening fails the null is kept too, and names that need the converter
  // are refused.
  static const UIDNA* converter = [] {
    UErrorCode err = U_ZERO_ERROR;
    const uint32_t options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                             UIDNA_NONTRANSITIONAL_TO_UNICODE;
    UIDNA* u = uidna_openUTS46(options, &err);
    return U_SUCCESS(err) ? u : nullptr;
  }();
  return converter;
}

// Errors that browsers do not check for (hyphen placement, label lengths).
constexpr uint32_t IGNORED_IDNA_ERRORS = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                        UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                        UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

bool has_ace_label(std::string_view domain) {
  for (std::string_view label : split_dots(domain)) {
    if (label.size() >= 4 && ascii_iequals(label.substr(0, 4), "xn--")) return true;
  }
  return false;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  // Plain ASCII names need only lower-casing. A label starting with xn-- still goes to the
  // converter, since its encoded part may be invalid.
  if (ascii && !has_ace_label(domain)) {
    std::string out = domain;
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  const UIDNA* u = idna();
  if (u == nullptr) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(u, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow n is the length needed, so the second attempt has room enough.
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err)) return std::nullopt;
    // The converter reports faults in the name through info.errors, not err, so both have to be
    // checked.
    if ((info.errors & ~IGNORED_IDNA_ERRORS) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

// Whether the host part of an authority is one a browser accepts.
bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    return valid_ipv6(utf8_decode(host.substr(1, host.size() - 2)));
  }
  // Decoding comes before the character check, so an escaped slash is refused as well; % is itself
  // forbidden, so "%2541", which decodes to "%41", fails.
  const std::optional<std::string> ascii = domain_to_ascii(utf8_lossy(percent_decode(host)));
  if (!ascii || ascii->empty()) return false;
  for (std::size_t pos = 0; pos < ascii->size();) {
    if (is_forbidden_domain_char(next_code_point(*ascii, pos))) return false;
  }
  // Tested on the converted name, because conversion can turn full-width digits into ASCII ones.
  if (ends_in_a_number(*ascii)) return valid_ipv4(*ascii);
  return true;
}

// Whether host[:port] (after any user info) is one a browser accepts.
bool valid_host_and_port(std::string_view host_port) {
  bool in_brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    const char c = host_port[i];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    // Colons inside brackets belong to the IPv6 address: "[::1]:80" is cut before 80.
    if (c == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host = host_port.substr(0, colon);
  if (!valid_host(host)) return false;
  if (colon == std::string_view::npos) return true;
  uint32_t port = 0;
  // An empty port, as in "x.org:", is accepted. Checking the limit at every digit also keeps the
  // sum from overflowing.
  for (char c : host_port.substr(colon + 1)) {
    if (!is_ascii_digit(c)) return false;
    port = port * 10 + static_cast<uint32_t>(c - '0');
    if (port > 65535) return false;
  }
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// The browsers' preparation of an address: C0 controls and spaces cut at both
// ends, tabs and line breaks removed everywhere.
std::string prepare_input(std::string_view text) {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= 0x20) --last;
  std::string out;
  out.reserve(last - first);
  for (char c : text.substr(first, last - first)) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<WebAddressParts> parse_http_address(std::string_view text) {
  const std::string input = utf8_lossy(prepare_input(text));
  const std::string_view s(input);

  // The scheme: http or https in any letter case, then ":".
  std::size_t i = 0;
  if (s.empty() || !is_ascii_alpha(s[0])) return std::nullopt;
  while (i < s.size() && (is_ascii_alpha(s[i]) || is_ascii_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  const std::string_view scheme = s.substr(0, i);
  if (!ascii_iequals(scheme, "http") && !ascii_iequals(scheme, "https")) return std::nullopt;
  ++i;

  // Any number of slashes and backslashes, then the authority.
  while (i < s.size() && (s[i] == '/' || s[i] == '\\')) ++i;
  // No slash at all is accepted too, so "http:x.org" has the host x.org.
  const std::size_t authority_start = i;
  while (i < s.size() && s[i] != '/' && s[i] != '\\' && s[i] != '?' && s[i] != '#') ++i;
  const std::string_view authority = s.substr(authority_start, i - authority_start);
  const std::size_t at = authority.rfind('@');
  const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!valid_host_and_port(host_port)) return std::nullopt;

  // The path, segment by segment.
  std::vector<std::string> segments;
  const auto path_end = [&](std::size_t k) { return k >= s.size() || s[k] == '?' || s[k] == '#'; };
  if (i < s.size() && (s[i] == '/' || s[i] == '\\')) ++i;
  while (true) {
    std::string buffer;
    while (!path_end(i) && s[i] != '/' && s[i] != '\\') {
      const unsigned char b = static_cast<unsigned char>(s[i]);
      if (b < 0x80 && !in_path_set(b)) {
        buffer.push_back(static_cast<char>(b));
        ++i;
      } else {
        // next_code_point moves i past the whole sequence, so a multi-byte character is encoded as
        // one.
        append_percent_encoded(buffer, next_code_point(s, i), in_path_set);
      }
    }
    const bool more = !path_end(i);  // ended at a slash
    if (is_double_dot(buffer)) {
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment, which keeps the closing slash: "/a/b/.."
      // becomes "/a/". At the root ".." removes nothing.
      if (!more) segments.emplace_back();
    } else if (is_single_dot(buffer)) {
      if (!more) segments.emplace_back();
    } else {
      segments.push_back(std::move(buffer));
    }
    if (!more) break;
    ++i;
  }
  WebAddressParts parts;
  for (const std::string& segment : segments) {
    parts.path.push_back('/');
    parts.path += segment;
  }
  if (parts.path.empty()) parts.path.push_back('/');

  if (i < s.size() && s[i] == '?') {
    ++i;
    std::string query;
    while (i < s.size() && s[i] != '#') {
      const unsigned char b = static_cast<unsigned char>(s[i]);
      if (b < 0x80 && !in_special_query_set(b)) {
        query.push_back(static_cast<char>(b));
        ++i;
      } else {
        append_percent_encoded(query, next_code_point(s, i), in_special_query_set);
      }
    }
    // Assigned only when a ? is present, even if nothing follows it.
    parts.query = std::move(query);
  }
  return parts;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // The test is <= so that an empty rest is still visited and skipped; the last part sets start to
  // size + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    const std::string_view part = text.substr(start, amp - start);
    start = amp + 1;
    if (part.empty()) continue;
    // Only the first = splits, so "a=b=c" gives a and "b=c"; without one the whole part is the
    // name and the value is empty.
    const std::size_t eq = part.find('=');
    std::string name(part.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    // Plus signs are replaced before decoding, so an escaped one survives: "S%2B1+2" becomes "S+1
    // 2".
    for (char& c : name) c = c == '+' ? ' ' : c;
    for (char& c : value) c = c == '+' ? ' ' : c;
    pairs.emplace_back(utf8_lossy(percent_decode(name)), utf8_lossy(percent_decode(value)));
  }
  return pairs;
}

}  // namespace kestov
