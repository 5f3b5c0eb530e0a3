#include "core/reports/code_resolution.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "core/codes/clean_code.h"
#include "core/db/query.h"
#include "core/util/ids_clock.h"
#include "core/util/json_value.h"

namespace kestov {
namespace {

constexpr const char* kCodesIn = "SELECT code FROM products WHERE code IN ({ph})";
// Past this many candidates it is cheaper to read every product code once
// than to look the candidates up chunk by chunk; the found set is the same.
constexpr std::size_t kReadAllCodesFrom = 4 * IN_LIST_CHUNK;
constexpr const char* kAllCodes = "SELECT code FROM products";
constexpr const char* kCardOfBarcode = "SELECT code FROM products WHERE barcode = ? OR gtin = ? LIMIT 1";
constexpr const char* kExtraBarcode = "SELECT product_code AS code FROM product_barcodes WHERE barcode = ? LIMIT 1";

constexpr std::size_t kPaddedCodeWidth = 10;

bool all_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

using TextSet = std::unordered_set<std::string>;

Result<TextSet> found_codes(Db& db, std::vector<std::string> candidates) {
  TextSet found;
  if (candidates.empty()) return found;
  if (candidates.size() >= kReadAllCodesFrom) {
    TextSet wanted(candidates.begin(), candidates.end());
    auto rows = sql_query_rows(db, kAllCodes);
    if (!rows) return std::move(rows).take_error();
    for (const Json& row : *rows) {
      std::string code = field_as_string(row, "code");
      if (wanted.contains(code)) found.insert(std::move(code));
    }
    return found;
  }
  std::vector<SqlValue> values(std::make_move_iterator(candidates.begin()), std::make_move_iterator(candidates.end()));
  auto rows = sql_query_in_list(db, kCodesIn, {}, std::move(values), {});
  if (!rows) return std::move(rows).take_error();
  for (const Json& row : *rows) found.insert(field_as_string(row, "code"));
  return found;
}

// The product code of a cleaned barcode, "" when no card has it.
Result<std::string> code_of_barcode(Db& db, const std::string& barcode) {
  auto card = sql_query_one(db, kCardOfBarcode, {barcode, barcode});
  if (!card) return std::move(card).take_error();
  if (card->has_value()) return field_as_string(**card, "code");
  auto extra = sql_query_one(db, kExtraBarcode, {barcode});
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

Result<ResolvedCodes> resolve_product_codes(ApiContext& ctx, std::span<const CodeBarcodePair> pairs) {
  std::vector<std::string> candidates;
  {
    TextSet listed;
    auto add = [&](std::string text) {
      if (listed.insert(text).second) candidates.push_back(std::move(text));
    };
    for (const auto& [code, barcode] : pairs) {
      std::string cleaned = clean_code_cell(code);
      if (cleaned.empty()) continue;
      add(cleaned);
      if (all_ascii_digits(cleaned)) {
        add(pad_start(cleaned, kPaddedCodeWidth, U'0'));
        add(strip_leading_zeros(cleaned));
      }
    }
  }
  auto found = found_codes(ctx.conn, std::move(candidates));
  if (!found) return std::move(found).take_error();

  ResolvedCodes resolved;
  // Each cleaned barcode is looked up once per call, however many pairs carry it.
  std::unordered_map<std::string, std::string> by_barcode;
  for (const auto& [code, barcode] : pairs) {
    std::string product;
    const std::string cleaned = clean_code_cell(code);
    if (found->contains(code)) {
      product = code;
    } else if (!cleaned.empty() && found->contains(cleaned)) {
      product = cleaned;
    } else if (all_ascii_digits(cleaned)) {
      if (std::string padded = pad_start(cleaned, kPaddedCodeWidth, U'0'); found->contains(padded)) {
        product = std::move(padded);
      } else if (std::string stripped = strip_leading_zeros(cleaned); found->contains(stripped)) {
        product = std::move(stripped);
      }
    }
    if (product.empty() && !barcode.empty()) {
      if (std::string clean_barcode = clean_code(barcode); !clean_barcode.empty()) {
        auto known = by_barcode.find(clean_barcode);
        if (known == by_barcode.end()) {
          auto looked_up = code_of_barcode(ctx.conn, clean_barcode);
          if (!looked_up) return std::move(looked_up).take_error();
          known = by_barcode.emplace(clean_barcode, std::move(*looked_up)).first;
        }
        product = known->second;
      }
    }
    if (!product.empty()) resolved.insert_or_assign(code_barcode_key(code, barcode), std::move(product));
  }
  return resolved;
}

}  // namespace kestov
