/*
 * Builds the values of an invoice line from a product's JSON and writes lines and package rows
 * through the request's connection. A caller reads the invoice with invoice_head, makes a
 * LineProduct, hands it to add_to_line, and puts the line id it answers into the PackageRow for
 * insert_package. That order matters because the package row refers to its line. Invoice totals
 * are not touched here, so the caller has to recompute them after the writes.
 */
#include "core/invoices/packages.h"

#include "core/db/query.h"
#include "core/util/json_value.h"
#include "core/util/text.h"

namespace kestov {
namespace {

// The profile id is part of the condition, so an invoice of another profile reads as no row, the
// same as an unknown id.
constexpr const char* HEAD = "SELECT invoice_number, status FROM invoices WHERE id = ? AND profile_id = ?";
// All four values must match, so the same product with another batch or expiry gets a line of its
// own. Callers must bring batch and expiry into one form first, or equal packages split over
// several lines.
constexpr const char* FIND_LINE =
    "SELECT id, quantity FROM invoice_lines WHERE invoice_id = ? AND product_code = ? AND batch_number = ? "
    "AND expiry_date = ? LIMIT 1";
constexpr const char* INSERT_LINE =
    "INSERT INTO invoice_lines (invoice_id, invoice_number, product_code, product_name, name_ar, name_en, "
    "batch_number, expiry_date, quantity, sales_price, unit_price, tax_rate, unit) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* SET_QUANTITY = "UPDATE invoice_lines SET quantity = ? WHERE id = ?";
// The thirteen placeholders are bound by position in insert_package; the two closing zeros are
// is_confirmed and is_returned.
constexpr const char* INSERT_PACKAGE =
    "INSERT INTO scanned_serials (invoice_id, invoice_number, line_id, product_code, raw_code, raw_gtin_or_barcode, "
    "batch_number, serial_number, expiry_date, unit, quantity, user_name, device_id, is_confirmed, is_returned) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0)";

std::string sv(std::string_view s) { return std::string(s); }

}  // namespace

std::string product_unit(const Json& product) {
  const Json& unit = field_or_null(product, "unit");
  if (!value_is_truthy(unit)) return "علبة";
  return std::string(trim_ws(value_as_string(unit)));
}

LineProduct line_product(const Json& product, NameOrder order) {
  LineProduct p;
  p.code = field_as_string(product, "code");
  p.name_ar = field_as_string(product, "name_ar");
  p.name_en = field_as_string(product, "name_en");
  const Json& name = field_or_null(product, "name");
  const Json& ar = field_or_null(product, "name_ar");
  const Json& en = field_or_null(product, "name_en");
  // With name "A", name_ar "B" and a falsy name_en, NameFirst and EnglishFirst both give "A",
  // while EnglishArabicFirst gives "B".
  const Json& first = order == NameOrder::NameFirst     ? first_truthy(name, first_truthy(ar, en))
                      : order == NameOrder::EnglishFirst ? first_truthy(en, first_truthy(name, ar))
                                                         : first_truthy(en, first_truthy(ar, name));
  p.product_name = value_as_string(first);
  // When no candidate is truthy, the text of whatever came back is dropped, so that the fallback
  // built from the code takes over.
  if (!value_is_truthy(first)) p.product_name.clear();
  if (p.product_name.empty()) p.product_name = "صنف " + p.code;
  p.sales_price = field_as_f64(product, "selling_price");
  const Json& unit_price = field_or_null(product, "unit_price");
  p.unit_price = value_as_f64(value_is_truthy(unit_price) ? unit_price : field_or_null(product, "cost_price"));
  p.tax_rate = field_as_f64(product, "tax_rate");
  p.unit = product_unit(product);
  return p;
}

Result<std::optional<InvoiceHead>> invoice_head(ApiContext& ctx, int64_t invoice_id) {
  auto row = sql_query_one(ctx.conn, HEAD, {invoice_id, ctx.profile_id});
  // Two layers: a failed query is an error, while an empty optional inside a good result means no
  // such invoice.
  if (!row) return std::move(row).take_error();
  if (!row->has_value()) return std::optional<InvoiceHead>();
  return std::optional<InvoiceHead>(InvoiceHead{field_as_string(**row, "invoice_number"),
                                                value_as_string(field_or_null(**row, "status"))});
}

Result<LineAddition> add_to_line(ApiContext& ctx, int64_t invoice_id, std::string_view invoice_number,
                                 const LineProduct& product, std::string_view batch, std::string_view expiry,
                                 int64_t quantity) {
  auto line = sql_query_one(ctx.conn, FIND_LINE, {invoice_id, product.code, sv(batch), sv(expiry)});
  if (!line) return std::move(line).take_error();
  if (!line->has_value()) {
    auto id = sql_execute(ctx.conn, INSERT_LINE,
                          {invoice_id, sv(invoice_number), product.code, product.product_name, product.name_ar,
                           product.name_en, sv(batch), sv(expiry), quantity, float_to_sql_value(product.sales_price),
                           float_to_sql_value(product.unit_price), float_to_sql_value(product.tax_rate), product.unit});
    if (!id) return std::move(id).take_error();
    // The value sql_execute answers for the insert serves as the id of the new line.
    return LineAddition{*id, quantity};
  }
  const int64_t id = field_as_i64(**line, "id");
  int64_t total = 0;
  // The sum is formed here, not in SQL, so that an overflow is caught before the update and the
  // stored quantity stays as it was. A line of 12 with 3 added is set to 15.
  if (__builtin_add_overflow(field_as_i64(**line, "quantity"), quantity, &total))
    return Error{"الكمية أكبر من أن يحملها سطر الفاتورة."};
  if (auto r = sql_execute(ctx.conn, SET_QUANTITY, {total, id}); !r) return std::move(r).take_error();
  return LineAddition{id, total};
}

// Leaves the line's quantity alone: add_to_line must already have counted the same quantity. The
// device id comes from the context, not from the row.
Status insert_package(ApiContext& ctx, const PackageRow& row) {
  auto r = sql_execute(ctx.conn, INSERT_PACKAGE,
                       {row.invoice_id, sv(row.invoice_number), row.line_id, sv(row.product_code), sv(row.raw_code),
                        sv(row.gtin_or_barcode), sv(row.batch), sv(row.serial), sv(row.expiry), sv(row.unit),
                        row.quantity, sv(row.user_name), ctx.device_id});
  if (!r) return std::move(r).take_error();
  return Status::Ok();
}

}  // namespace kestov
