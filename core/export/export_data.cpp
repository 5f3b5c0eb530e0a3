/*
 * Gathers the data for a spreadsheet export as JSON: the rows or report, a suggested file name and
 * the settings to pass along; no workbook is written here. export_data normalises the parameters
 * and the sheet title once, then hands them to the builder for the requested kind. Database
 * failures travel as errors, while an unknown kind or a missing invoice is a normal answer with
 * success false. Catalogue and invoice exports without an id can fall back to the profile's draft
 * invoice.
 */
#include "core/export/export_data.h"

#include <algorithm>

#include "core/catalog/product_lookup.h"
#include "core/db/query.h"
#include "core/export/invoice_rows.h"
#include "core/invoices/records.h"
#include "core/stock/store_details.h"
#include "core/reports/uncounted_report.h"
#include "core/util/arabic.h"
#include "core/util/ids_clock.h"
#include "core/util/json_value.h"
#include "core/util/orders.h"
#include "core/util/rows.h"
#include "core/util/text.h"

namespace kestov {
namespace {

constexpr const char* COUNT_PRODUCTS = "SELECT COUNT(*) AS c FROM products";
// The cast sorts codes by number, so "9" comes before "10". Codes with equal numbers, such as
// "007" and "7", fall back to text order, which keeps successive pages consistent.
constexpr const char* SELECT_CATALOG_PAGE =
    "SELECT * FROM products ORDER BY CAST(code AS INTEGER) ASC, code ASC LIMIT ? OFFSET ?";
constexpr const char* SELECT_PRODUCTS_BY_CODE = "SELECT * FROM products WHERE code IN ({ph})";
// The inner select ties the invoice to the profile, so another profile's invoice id yields no
// products. DISTINCT is needed because a product can stand on several lines.
constexpr const char* SELECT_INVOICE_PRODUCTS =
    "SELECT DISTINCT p.* FROM products p JOIN invoice_lines l ON l.product_code = p.code "
    "WHERE l.invoice_id = ? AND l.invoice_id IN (SELECT id FROM invoices WHERE profile_id = ?) "
    "ORDER BY CAST(p.code AS INTEGER) ASC, p.code ASC";

constexpr const char* DEFAULT_STORE = "ST-001";
// Most catalogue rows in one answer; the browser pages through the rest.
constexpr int64_t CATALOG_PAGE = 3000;
constexpr const char* NO_INVOICE = "الفاتورة غير موجودة";

Json failure(const char* detail) {
  Json a = Json::object();
  a["success"] = false;
  a["detail"] = detail;
  return a;
}

// Trimmed after sanitizing, because replacing characters can leave blanks at the ends. The result
// can be empty, so callers that need a name must check.
std::string safe_file_name(std::string_view text) { return std::string(trim_ws(sanitize_file_name(text))); }

Json string_array(const std::vector<std::string>& texts) {
  Json a = Json::array();
  for (const auto& t : texts) a.push_back(t);
  return a;
}

std::string store_number(const Json& params) {
  std::string store(trim_ws(value_as_string(field_or_null(params, "store_no"))));
  return store.empty() ? DEFAULT_STORE : store;
}

// A text list parameter: an array item by item, anything else split at commas.
std::vector<std::string> list_param(const Json& v, bool trim_items) {
  // trim_items matters only for arrays; a comma-separated text is trimmed and loses its empty
  // pieces either way.
  if (v.is_array()) {
    std::span<const Json> items(v.get_ref<const Json::array_t&>());
    return trim_items ? trimmed_nonempty_texts(items) : values_as_strings(items);
  }
  return split_trim_nonempty(value_as_string(v), ',');
}

void page_rows(std::vector<Json>& rows, int64_t offset, int64_t limit) {
  // The clamp turns a negative offset into 0 and one past the end into an empty page, so erase
  // never leaves the vector. With 5 rows, offset 3 leaves 2.
  const std::size_t skip = static_cast<std::size_t>(std::clamp<int64_t>(offset, 0, static_cast<int64_t>(rows.size())));
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(skip));
  const std::size_t keep = static_cast<std::size_t>(std::max<int64_t>(limit, 0));
  // Only ever shrinks: resizing to a larger limit would pad the page with null rows.
  if (rows.size() > keep) rows.resize(keep);
}

Result<Json> export_catalog(ApiContext& ctx, const Json& params) {
  std::string scope = to_lower_unicode(trim_ws(value_as_string(field_or_null(params, "scope"))));
  if (scope.empty()) scope = "all";
  const std::vector<std::string> codes = list_param(field_or_null(params, "codes"), true);
  int64_t invoice_id =
      value_parse_int(first_truthy(field_or_null(params, "invoice_id"), field_or_null(params, "id"))).value_or(0);
  if (scope == "invoice" && invoice_id == 0) {
    // The newest draft, made when the profile has none.
    auto draft = active_invoice_id(ctx, DEFAULT_USER_NAME);
    if (!draft) return std::move(draft).take_error();
    invoice_id = *draft;
  }
  const int64_t offset = value_parse_int(field_or_null(params, "offset")).value_or(0);
  int64_t limit = value_parse_int(field_or_null(params, "limit")).value_or(0);
  // A negative or huge limit is one page too, so no answer grows past it.
  if (limit <= 0 || limit >= CATALOG_PAGE) limit = CATALOG_PAGE;

  std::vector<Json> rows;
  int64_t total = 0;
  // Codes win over the invoice whatever the scope says. Both selections are fetched whole and cut
  // to a page in memory; everything else, including scope "selected" without codes, pages through
  // the whole catalogue in SQL.
  if (!codes.empty() || (scope == "invoice" && invoice_id >= 1)) {
    auto found = !codes.empty()
                     ? sql_query_in_list(ctx.conn, SELECT_PRODUCTS_BY_CODE, {},
                                         std::vector<SqlValue>(codes.begin(), codes.end()), {})
                     : sql_query_rows(ctx.conn, SELECT_INVOICE_PRODUCTS, {invoice_id, ctx.profile_id});
    if (!found) return std::move(found).take_error();
    rows = std::move(*found);
    // The query by codes has no ORDER BY, and the sort must come before the page is cut. The
    // invoice query is already ordered.
    if (!codes.empty()) stable_sort_rows_by_code(rows);
    // Counted before cutting, since the browser needs the full number to know whether more pages
    // follow.
    total = static_cast<int64_t>(rows.size());
    page_rows(rows, offset, limit);
  } else {
    auto count = sql_query_scalar(ctx.conn, COUNT_PRODUCTS);
    if (!count) return std::move(count).take_error();
    total = *count;
    auto page = sql_query_rows(ctx.conn, SELECT_CATALOG_PAGE, {limit, offset});
    if (!page) return std::move(page).take_error();
    rows = std::move(*page);
  }
  // Runs after paging, so barcodes are looked up only for the rows being returned.
  if (auto st = barcodes_for_products(ctx.conn, rows); !st) return std::move(st).take_error();

  std::string file_name;
  if (scope == "invoice" && invoice_id >= 1) {
    file_name = "Products_Invoice_" + std::to_string(invoice_id) + "_" + file_timestamp() + ".xlsx";
  } else if (scope == "selected" && !codes.empty()) {
    // The number in the name is how many codes were asked for, not how many products were found.
    file_name = "Products_Selected_" + std::to_string(codes.size()) + "_" + file_timestamp() + ".xlsx";
  } else {
    file_name = "Products_Catalog_" + file_timestamp() + ".xlsx";
  }
  Json answer = Json::object();
  answer["success"] = true;
  answer["kind"] = "catalog";
  answer["file_name"] = std::move(file_name);
  answer["fields"] = string_array(list_param(field_or_null(params, "fields"), false));
  Json list = Json::array();
  for (Json& r : rows) list.push_back(std::move(r));
  answer["rows"] = std::move(list);
  answer["total"] = total;
  answer["offset"] = offset;
  // The limit actually applied, not the one asked for: a request for 10000 reports 3000, the step
  // to the next offset.
  answer["limit"] = limit;
  return answer;
}

Result<Json> export_invoice(ApiContext& ctx, std::string_view kind, const Json& params, const std::string& sheet) {
  int64_t id = value_parse_int(first_truthy(field_or_null(params, "id"), field_or_null(params, "invoice_id"))).value_or(0);
  // Only 0 selects the draft; a negative id goes on to the lookup as it is.
  if (id == 0) {
    auto draft = active_invoice_id(ctx, DEFAULT_USER_NAME);
    if (!draft) return std::move(draft).take_error();
    id = *draft;
  }
  auto details = invoice_details(ctx, id);
  if (!details) return std::move(details).take_error();
  if (!details->is_object() || details->empty()) return failure(NO_INVOICE);

  const char* title = kind == "invoice_stock" ? "StockCount" : kind == "invoice_custom" ? "Invoice_Custom" : "Invoice";
  std::string file_name;
  // The sheet title names the file only if something is left of it after sanitizing; otherwise the
  // name is built from kind, number and date. Neither form has a timestamp, so repeated exports of
  // one invoice suggest the same name.
  if (std::string safe = safe_file_name(sheet); !sheet.empty() && !safe.empty()) {
    file_name = safe + ".xlsx";
  } else {
    std::string number = value_as_string(field_or_null(*details, "invoice_number"));
    std::string date = value_as_string(field_or_null(*details, "invoice_date"));
    file_name = std::string(title) + "_" + (number.empty() ? "INV" : number) + "_" + (date.empty() ? "2026-10-29" : date) +
                ".xlsx";
  }
  auto rows = export_invoice_lines(ctx.conn, *details);
  if (!rows) return std::move(rows).take_error();

  const Json& columns = field_or_null(params, "columns");
  Json answer = Json::object();
  answer["success"] = true;
  answer["kind"] = std::string(kind);
  answer["sheet_title"] = sheet;
  answer["location_val"] = std::string(trim_ws(value_as_string(field_or_null(params, "location_val"))));
  // Missing columns become an empty array; any other value is passed through unchanged.
  answer["columns"] = columns.is_null() ? Json::array() : columns;
  answer["file_name"] = std::move(file_name);
  Json list = Json::array();
  for (Json& r : *rows) list.push_back(std::move(r));
  answer["rows"] = std::move(list);
  return answer;
}

Result<Json> export_stocktake(ApiContext& ctx, const Json& params, const std::string& sheet) {
  const std::string store = store_number(params);
  auto details = store_details(ctx, store, "");
  if (!details) return std::move(details).take_error();
  Json answer = Json::object();
  answer["success"] = true;
  answer["kind"] = "stocktake";
  answer["sheet_title"] = sheet;
  answer["location_val"] = std::string(trim_ws(value_as_string(field_or_null(params, "location_val"))));
  answer["store_no"] = store;
  // Without a sheet title the store number takes its place in the file name, while sheet_title
  // stays empty in the answer.
  answer["file_name"] = "Stocktake_" + safe_file_name(sheet.empty() ? store : sheet) + "_" + file_timestamp() + ".xlsx";
  answer["details"] = std::move(*details);
  return answer;
}

Result<Json> export_uncounted(ApiContext& ctx, const Json& params, const std::string& sheet) {
  const std::string store = store_number(params);
  auto report = uncounted_items_report(ctx, store, "");
  if (!report) return std::move(report).take_error();
  // This fallback serves the file name only; the answer still carries the sheet title as given,
  // even when empty.
  const std::string title = sheet.empty() ? "NOT_FOUND_" + store : sheet;
  Json answer = Json::object();
  answer["success"] = true;
  answer["kind"] = "uncounted";
  answer["sheet_title"] = sheet;
  answer["store_no"] = store;
  answer["file_name"] = "EstimatedNotFound_" + safe_file_name(title) + "_" + file_timestamp() + ".xlsx";
  answer["data"] = std::move(*report);
  return answer;
}

}  // namespace

Result<Json> export_data(ApiContext& ctx, std::string_view kind, const Json& params_in) {
  // Static because params may refer to it for the whole call. Parameters that aren't an object are
  // treated as if none were sent.
  static const Json NO_PARAMS = Json::object();
  const Json& params = params_in.is_object() ? params_in : NO_PARAMS;
  // Trimmed here once, so the builders can treat a blank title as empty.
  const std::string sheet(
      trim_ws(value_as_string(first_truthy(field_or_null(params, "sheet_name"), field_or_null(params, "title")))));
  if (kind == "catalog") return export_catalog(ctx, params);
  if (kind == "invoice" || kind == "invoice_stock" || kind == "invoice_custom") {
    return export_invoice(ctx, kind, params, sheet);
  }
  if (kind == "stocktake") return export_stocktake(ctx, params, sheet);
  if (kind == "uncounted") return export_uncounted(ctx, params, sheet);
  return failure("نوع تصدير غير معروف");
}

}  // namespace kestov
