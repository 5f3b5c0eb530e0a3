// The server side of a supplier's invoice file that the browser read: rows
// arrive as JSON in chunks, each chunk one request, and a finish.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/call/context.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// The most packages one row may stand for; a row asking more is skipped and
// reported, since each package is one serial row.
inline constexpr int64_t IMPORT_MAX_PACKAGES_PER_ROW = 9999;
// Characters of the upload id kept in made-up serial numbers.
inline constexpr std::size_t IMPORT_UPLOAD_ID_MAX_CHARS = 32;

enum class ImportField { Qr, Gtin, Code, Name, Batch, Serial, Expiry, Count, SalesPrice, UnitPrice };
inline constexpr std::size_t IMPORT_FIELD_COUNT = 10;

// For each field the header text that holds it, or none: the first alias of
// the field's list that occurs in any lower-cased, trimmed header decides.
using ImportColumnMap = std::array<std::optional<std::string>, IMPORT_FIELD_COUNT>;
ImportColumnMap invoice_import_column_map(const std::vector<Json>& columns);

// An expiry cell as a YYYY-MM-DD date: day-first dates, YYMMDD (day 00 the
// last day of the month); another text unchanged; none for an empty cell.
// A date of a recognised form that does not exist (month 13, 31 June) is
// `invalid`.
struct ImportExpiry {
  std::optional<std::string> date;
  bool invalid = false;
};
ImportExpiry normalize_import_expiry(std::string_view cell);

struct InvoiceImportChunk {
  Json invoice_id;  // read with value_parse_int; none or 0 means the active draft
  std::vector<Json> columns;
  std::vector<Json> rows;
  int64_t idx_offset = 0;
  std::string user_name;
  std::string upload_id;  // names this file in its made-up serials
};

// Turns one chunk into packages of a draft (the active one when the chunk
// names none), creating product cards for rows the catalogue lacks. Answers
// {success: true, invoice_id, imported_count, skipped_count, duplicate_count,
// invalid_expiry_rows, oversized_rows}, or the refusal of a confirmed or
// unknown invoice. The invoice totals are current after every chunk.
Result<Json> commit_invoice_import_rows(ApiContext& ctx, const InvoiceImportChunk& chunk);

// Recomputes the profile's invoice totals and answers the summary with the invoice.
Result<Json> finish_invoice_import(ApiContext& ctx, const Json& invoice_id, int64_t imported_count,
                                   int64_t skipped_count);

}  // namespace kestov
