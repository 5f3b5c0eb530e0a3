/*
 * Turns free invoice text into JSON items, one line at a time. invoice_text_parse cuts the text at
 * line feeds and hands each piece to parse_line, which answers null for a line that is no product;
 * nulls are dropped. parse_line works in a fixed order: it takes out the date, splits the rest
 * into words, finds the name run, and then sorts the words outside that run by their form and by
 * whether they stand before or after the name. Nothing is shared between lines, so one line's
 * reading does not affect another's.
 */
#include "core/invoices/text_parser.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "core/codes/invoice_patterns.h"
#include "core/stock/values.h"
#include "core/util/arabic.h"
#include "core/util/json_value.h"
#include "core/util/text.h"

namespace kestov {
namespace {

// A lower-cased line starting with one of these is a heading, page or total.
constexpr std::array<std::string_view, 11> SKIP_PREFIXES = {
    "total", "subtotal", "vat", "invoice", "page", "description", "batch no", "qty", "الإجمالي", "المجموع", "ضريبة"};
constexpr int LINE_MIN_LETTERS = 3;
constexpr int NAME_WORD_MIN_LETTERS = 2;
constexpr std::size_t BATCH_MAX_BYTES = 15;
constexpr int64_t QUANTITY_BOUND = 10000;  // quantities lie strictly between 0 and this

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Counts ASCII letters, so a line or word written wholly in Arabic counts as 0.
int letters_in(std::string_view s) {
  return static_cast<int>(std::count_if(s.begin(), s.end(), is_ascii_letter));
}
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit); }

bool is_name_word(std::string_view w) {
  return letters_in(w) >= NAME_WORD_MIN_LETTERS && std::none_of(w.begin(), w.end(), is_ascii_digit);
}

// The any_of test demands a digit, which also rules out an empty word; "b12-34" passes, "b12/34"
// does not.
bool is_batch_word(std::string_view w) {
  return w.size() <= BATCH_MAX_BYTES && std::any_of(w.begin(), w.end(), is_ascii_digit) &&
         std::all_of(w.begin(), w.end(), [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-'; });
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

Json parse_line(std::string_view raw_line) {
  std::string line(raw_line);
  std::replace(line.begin(), line.end(), '\t', ' ');
  line = std::string(trim_ws(line));
  // "12 AB 500" stops here with two letters. The null Json tells invoice_text_parse to drop the
  // line.
  if (line.empty() || letters_in(line) < LINE_MIN_LETTERS) return nullptr;
  const std::string lower = to_lower_unicode(line);
  // This compares line beginnings, not whole words: "totally 12 items" is skipped through "total",
  // while "Net total 5" goes on.
  for (std::string_view p : SKIP_PREFIXES)
    if (lower.starts_with(p)) return nullptr;

  std::string expiry;
  if (auto date = LINE_DATE_PATTERN().find(line)) {
    expiry = std::string(date->text());
    // The date leaves the line before it is split, so its digits cannot be read again as a price
    // or quantity. The space put in its place keeps the words on either side apart.
    line = line.substr(0, date->start()) + " " + line.substr(date->end());
  }

  std::vector<std::string> words;
  for (std::string& part : split_whitespace_owned(line)) {
    std::string w = trim_list_separators(part);
    if (!w.empty()) words.push_back(std::move(w));
  }

  // The longest run of name words (strength words may continue a run).
  std::size_t best_start = 0, best_len = 0, run_start = 0, run_len = 0;
  bool open = false;
  const auto close = [&] {
    // The strict comparison lets the earlier of two equally long runs win.
    if (open && run_len > best_len) best_start = run_start, best_len = run_len;
    open = false;
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (is_name_word(words[i])) {
      if (!open) open = true, run_start = i, run_len = 0;
      ++run_len;
    } else if (open && STRENGTH_TOKEN_PATTERN().is_match(words[i])) {
      ++run_len;
    } else {
      close();
    }
  }
  // A run that reaches the last word has no later word to end it, so it is closed here.
  close();
  if (best_len == 0) return nullptr;
  const std::size_t name_end = best_start + best_len;

  std::string name;
  for (std::size_t i = best_start; i < name_end; ++i) {
    if (!name.empty()) name += ' ';
    name += words[i];
  }
  std::string code, gtin, batch;
  std::vector<double> decimals, wholes;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i >= best_start && i < name_end) continue;
    const std::string& w = words[i];
    const bool before = i < best_start;
    const std::size_t n = w.size();
    // The order of these tests decides the reading. Eight digits fit both GTIN and code: the first
    // such word becomes the GTIN, and a second one before the name becomes the code.
    if (all_digits(w) && (n == 8 || n == 12 || n == 13 || n == 14) && gtin.empty()) {
      gtin = w;
    } else if (all_digits(w) && n >= 5 && n <= 8 && before && code.empty()) {
      code = w;
    } else if (AMOUNT_TOKEN_PATTERN().is_match(w)) {
      std::string digits;
      for (char c : w)
        if (c != ',') digits += c;
      const double value = text_to_f64(digits);
      // A number with a point is a price candidate wherever it stands; a whole number counts only
      // after the name.
      if (w.find('.') != std::string::npos) decimals.push_back(value);
      else if (!before) wholes.push_back(value);
    } else if (!before && batch.empty() && is_batch_word(w)) {
      batch = ascii_upper(w);
    }
  }
  double qty = 0;
  int quantities = 0;  // whole numbers that could be the quantity
  for (double v : wholes)
    if (v > 0 && v < QUANTITY_BOUND && quantities++ == 0) qty = v;
  Json item = Json::object();
  item["code"] = code;
  item["gtin"] = gtin;
  item["name"] = name;
  item["batch"] = batch;
  item["expiry"] = expiry;
  item["qty"] = number_json(qty);
  item["bonus"] = 0;
  item["unit_price"] = number_json(decimals.empty() ? 0.0 : decimals.front());
  item["sales_price"] = 0;
  // The first is taken, but the line itself does not tell which it is.
  if (quantities > 1) item[UNCERTAIN_KEY] = true;
  return item;
}

}  // namespace

std::vector<Json> invoice_text_parse(std::string_view text) {
  std::vector<Json> items;
  std::size_t start = 0;
  // The bound is inclusive, so text that ends in a line feed gives one last empty line, which
  // parse_line rejects.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
    Json item = parse_line(line);
    if (!item.is_null()) items.push_back(std::move(item));
    start = end + 1;
  }
  return items;
}

Json invoice_ai_extract(std::string_view text, std::string_view mode, int64_t elapsed_ms) {
  Json answer = Json::object();
  // Success is reported even when no line gave an item.
  answer["success"] = true;
  answer["mode"] = std::string(mode);
  answer["ms"] = elapsed_ms;
  answer["items"] = invoice_text_parse(text);
  answer["rotated"] = false;
  answer["raw"] = std::string(chars_prefix(text, EXTRACT_RAW_CHARS));
  return answer;
}

}  // namespace kestov
