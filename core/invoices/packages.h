// What scanning, typed lines and the spreadsheet import share when packages
// reach a draft: the values a line takes from its product, the line of a
// product, batch and expiry, and the package row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/call/context.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// The unit a new line shows: "علبة" when the product's unit is falsy, else
// the unit trimmed (a unit of blanks stays empty).
std::string product_unit(const Json& product);

// The values a new line takes from its product.
struct LineProduct {
  std::string code;
  std::string name_ar;
  std::string name_en;
  std::string product_name;  // the first truthy name, else "صنف <code>"
  double sales_price = 0;
  double unit_price = 0;  // unit_price when truthy, else cost_price
  double tax_rate = 0;
  std::string unit;
};

// Which names a line's product name is taken from first: scans (name, Arabic,
// English), typed lines (English, name, Arabic), imports (English, Arabic, name).
enum class NameOrder { NameFirst, EnglishFirst, EnglishArabicFirst };
LineProduct line_product(const Json& product, NameOrder order);

// The invoice number and status of the profile's invoice; none without one.
struct InvoiceHead {
  std::string number;
  std::string status;
};
Result<std::optional<InvoiceHead>> invoice_head(ApiContext& ctx, int64_t invoice_id);

// Adds `quantity` packages to the line of (invoice, product, batch, expiry),
// opening it when there is none; a line that exists keeps its names and
// prices. Answers the line id and its new quantity. An error text for a
// database failure or a quantity the line cannot hold.
struct LineAddition {
  int64_t line_id = 0;
  int64_t quantity = 0;
};
Result<LineAddition> add_to_line(ApiContext& ctx, int64_t invoice_id, std::string_view invoice_number,
                                 const LineProduct& product, std::string_view batch, std::string_view expiry,
                                 int64_t quantity);

// One package row of a line; not confirmed, not returned.
struct PackageRow {
  int64_t invoice_id = 0;
  std::string_view invoice_number;
  int64_t line_id = 0;
  std::string_view product_code;
  std::string_view raw_code;
  std::string_view gtin_or_barcode;
  std::string_view batch;
  std::string_view serial;
  std::string_view expiry;
  std::string_view unit;
  int64_t quantity = 1;
  std::string_view user_name;
};
Status insert_package(ApiContext& ctx, const PackageRow& row);

}  // namespace kestov
