#include "core/reports/code_resolution.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "core/codes/clean_code.h"
#include "core/db/query.h"
#include "core/reports/row_reader.h"
#include "core/util/ids_clock.h"
#include "core/util/json_value.h"

namespace kestov {
namespace {

constexpr const char* CODES_IN = "SELECT code FROM products WHERE code IN ({ph})";
// Past this many candidates it is cheaper to read every product code once
// than to look the candidates up chunk by chunk; the answers are the same.
constexpr std::size_t READ_ALL_CODES_FROM = 4 * IN_LIST_CHUNK;
constexpr const char* ALL_CODES = "SELECT code FROM products";
constexpr const char* CARD_OF_BARCODE = "SELECT code FROM products WHERE barcode = ? OR gtin = ? LIMIT 1";
constexpr const char* EXTRA_BARCODE = "SELECT product_code AS code FROM product_barcodes WHERE barcode = ? LIMIT 1";

constexpr std::size_t PADDED_CODE_WIDTH = 10;

bool all_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

using TextSet = std::unordered_set<std::string>;

// The forms of one pair's code that may be product codes: the cleaned code,
// and for digits its ten-character and its zero-stripped forms.
struct CodeForms {
  std::string cleaned, padded, stripped;  // padded and stripped only for digits
  bool digits = false;
};

CodeForms forms_of(std::string_view code) {
  CodeForms f;
  f.cleaned = clean_code_cell(code);
  f.digits = all_ascii_digits(f.cleaned);
  if (f.digits) {
    f.padded = pad_start(f.cleaned, PADDED_CODE_WIDTH, U'0');
    f.stripped = strip_leading_zeros(f.cleaned);
  }
  return f;
}

// Which texts are found product codes: the candidates that `products` holds.
// Either the found set itself (few candidates, looked up), or every product
// code, where a text counts only when it is also a candidate.
class FoundCodes {
 public:
  static Result<FoundCodes> read(Db& db, const std::vector<CodeForms>& forms) {
    FoundCodes found;
    std::size_t count = 0;
    for (const auto& f : forms) count += f.cleaned.empty() ? 0 : (f.digits ? 3 : 1);
    if (count == 0) return found;
    if (count >= READ_ALL_CODES_FROM) {
      found.all_codes_ = true;
      found.codes_.reserve(forms.size());
      auto reader = RowReader::open(db, ALL_CODES);
      if (!reader) return std::move(reader).take_error();
      for (;;) {
        auto row = reader->next();
        if (!row) return std::move(row).take_error();
        if (!*row) break;
        found.codes_.insert(reader->text(0));
      }
      found.forms_ = &forms;
      return found;
    }
    for (const auto& f : forms) found.add_candidates(f);
    std::vector<SqlValue> values(found.candidates_.begin(), found.candidates_.end());
    auto rows = sql_query_in_list(db, CODES_IN, {}, std::move(values), {});
    if (!rows) return std::move(rows).take_error();
    for (const Json& row : *rows) found.codes_.insert(field_as_string(row, "code"));
    return found;
  }

  bool contains(const std::string& text) const {
    if (!codes_.contains(text)) return false;
    if (!all_codes_) return true;
    if (forms_ != nullptr) {  // needed rarely: build the candidates on first use
      for (const auto& f : *forms_) add_candidates(f);
      forms_ = nullptr;
    }
    return candidates_.contains(text);
  }
  // For a candidate of the pair's own forms the candidate test is known to hold.
  bool contains_candidate(const std::string& text) const { return codes_.contains(text); }

 private:
  void add_candidates(const CodeForms& f) const {
    if (f.cleaned.empty()) return;
    candidates_.insert(f.cleaned);
    if (f.digits) {
      candidates_.insert(f.padded);
      candidates_.insert(f.stripped);
    }
  }
  bool all_codes_ = false;
  TextSet codes_;
  mutable TextSet candidates_;
  mutable const std::vector<CodeForms>* forms_ = nullptr;  // candidates not yet collected
};

// The product code of a cleaned barcode, "" when no card has it.
Result<std::string> code_of_barcode(Db& db, const std::string& barcode) {
  auto card = sql_query_one(db, CARD_OF_BARCODE, {barcode, barcode});
  if (!card) return std::move(card).take_error();
  if (card->has_value()) return field_as_string(**card, "code");
  auto extra = sql_query_one(db, EXTRA_BARCODE, {barcode});
  if (!extra) return std::move(extra).take_error();
  if (extra->has_value()) return field_as_string(**extra, "code");
  return std::string();
}

}  // namespace

std::string code_barcode_key(std::string_view code, std::string_view barcode) {
  std::string key;
  key.reserve(code.size() + 1 + barcode.size());
  key.append(code);
  key.push_back('\0');
  key.append(barcode);
  return key;
}

Result<std::vector<std::string>> resolve_product_code_list(ApiContext& ctx, std::span<const CodeBarcodePair> pairs) {
  std::vector<CodeForms> forms;
  forms.reserve(pairs.size());
  for (const auto& pair : pairs) forms.push_back(forms_of(pair.first));
  auto found = FoundCodes::read(ctx.conn, forms);
  if (!found) return std::move(found).take_error();

  std::vector<std::string> resolved(pairs.size());
  // Each cleaned barcode is looked up once per call, however many pairs carry it.
  std::unordered_map<std::string, std::string> by_barcode;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [code, barcode] = pairs[i];
    const CodeForms& f = forms[i];
    std::string& product = resolved[i];
    // The code as given counts only as one of the candidates; it is one of its
    // own pair's when cleaning leaves it as it is.
    const bool own_candidate = !code.empty() && code == f.cleaned;
    if (own_candidate ? found->contains_candidate(code) : found->contains(code)) {
      product = code;
    } else if (!f.cleaned.empty() && found->contains_candidate(f.cleaned)) {
      product = f.cleaned;
    } else if (f.digits && found->contains_candidate(f.padded)) {
      product = f.padded;
    } else if (f.digits && found->contains_candidate(f.stripped)) {
      product = f.stripped;
    }
    if (!product.empty() || barcode.empty()) continue;
    std::string clean_barcode = clean_code(barcode);
    if (clean_barcode.empty()) continue;
    auto known = by_barcode.find(clean_barcode);
    if (known == by_barcode.end()) {
      auto looked_up = code_of_barcode(ctx.conn, clean_barcode);
      if (!looked_up) return std::move(looked_up).take_error();
      known = by_barcode.emplace(std::move(clean_barcode), std::move(*looked_up)).first;
    }
    product = known->second;
  }
  return resolved;
}

Result<ResolvedCodes> resolve_product_codes(ApiContext& ctx, std::span<const CodeBarcodePair> pairs) {
  auto list = resolve_product_code_list(ctx, pairs);
  if (!list) return std::move(list).take_error();
  ResolvedCodes resolved;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (!(*list)[i].empty()) {
      resolved.insert_or_assign(code_barcode_key(pairs[i].first, pairs[i].second), std::move((*list)[i]));
    }
  }
  return resolved;
}

}  // namespace kestov
