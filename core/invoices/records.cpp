/*
 * Numbers, creates, reads and totals invoices. active_invoice looks for the newest draft and loads
 * it, or goes through make_draft, which takes a number from next_invoice_number, inserts the row
 * and reads it back with invoice_details. Quantities flow upward: recount_line_quantity derives a
 * line from its package rows, and recompute_invoice_totals derives the invoice from its lines.
 * After package rows change, the recount therefore has to come before the totals.
 */
#include "core/invoices/records.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <vector>

#include "core/codes/gs1_dates.h"
#include "core/db/query.h"
#include "core/util/json_value.h"
#include "core/util/text.h"

namespace kestov {
namespace {

// The highest id wins, not the highest number, so this gives a starting point for the sequence and
// no proof that the following number is free.
constexpr const char* LATEST_NUMBER_OF_DAY =
    "SELECT invoice_number FROM invoices WHERE invoice_number LIKE ? ORDER BY id DESC LIMIT 1";
constexpr const char* NUMBER_TAKEN = "SELECT 1 AS x FROM invoices WHERE invoice_number = ?";
constexpr const char* INSERT_DRAFT_WITH_NOTES =
    "INSERT INTO invoices (invoice_number, invoice_date, status, notes, user_name, device_id, profile_id) "
    "VALUES (?, ?, 'draft', ?, ?, ?, ?)";
// Leaves the notes column out, so it takes the table's default instead of a bound value.
constexpr const char* INSERT_DRAFT =
    "INSERT INTO invoices (invoice_number, invoice_date, status, user_name, device_id, profile_id) "
    "VALUES (?, ?, 'draft', ?, ?, ?)";
constexpr const char* NEWEST_DRAFT =
    "SELECT id FROM invoices WHERE status = 'draft' AND profile_id = ? ORDER BY id DESC LIMIT 1";
constexpr const char* STATUS = "SELECT status FROM invoices WHERE id = ? AND profile_id = ?";
// The invoice as the pages have always been given it: the device columns stay
// in the file.
#define KESTOV_INVOICE_COLUMNS                                                                      \
  "SELECT id, invoice_number, invoice_date, status, total_items, total_packages, total_amount, "    \
  "user_name, notes, created_at, confirmed_at, profile_id, legacy_profile_id FROM invoices "
// Adjacent string literals join at compile time, so the list and the single invoice share one set
// of columns.
constexpr const char* LIST = KESTOV_INVOICE_COLUMNS "WHERE profile_id = ? ORDER BY id DESC LIMIT ? OFFSET ?";
constexpr const char* INVOICE_ROW = KESTOV_INVOICE_COLUMNS "WHERE id = ? AND profile_id = ?";
#undef KESTOV_INVOICE_COLUMNS
// The left join keeps a line whose product code is not in the catalogue. COALESCE passes over NULL
// but not over an empty catalogue name, which is why shape_line tests the two product_name_
// columns again before it lets them replace the line's own names.
constexpr const char* LINES =
    "SELECT l.*, COALESCE(p.gtin, '') as gtin, COALESCE(p.barcode, '') as barcode, "
    "COALESCE(p.name_en, l.name_en, '') as product_name_en, COALESCE(p.name_ar, l.name_ar, '') as product_name_ar "
    "FROM invoice_lines l LEFT JOIN products p ON l.product_code = p.code WHERE l.invoice_id = ? ORDER BY l.id ASC";
// {ph} marks the place of the line ids, so one statement can fetch the packages of many lines.
constexpr const char* PACKAGES_OF_LINES =
    "SELECT id, line_id, serial_number, scanned_at, user_name, is_confirmed, is_returned, return_reason "
    "FROM scanned_serials WHERE line_id IN ({ph}) ORDER BY id ASC";
// The numbered parameter ?1 is bound once and used in all four places. Lines of 2 at 5.0 and 3 at
// 10.0 give total_items 2, total_packages 5 and total_amount 40. COALESCE turns the sum over no
// lines into 0 where it would be NULL.
constexpr const char* TOTALS =
    "UPDATE invoices SET "
    "total_items = (SELECT COUNT(*) FROM invoice_lines WHERE invoice_id = ?1), "
    "total_packages = (SELECT COALESCE(SUM(quantity), 0) FROM invoice_lines WHERE invoice_id = ?1), "
    "total_amount = (SELECT COALESCE(SUM(quantity * sales_price), 0) FROM invoice_lines WHERE invoice_id = ?1) "
    "WHERE id = ?1";
constexpr const char* TOTALS_OF_PROFILE =
    "UPDATE invoices SET "
    "total_items = (SELECT COUNT(*) FROM invoice_lines WHERE invoice_id = ?1), "
    "total_packages = (SELECT COALESCE(SUM(quantity), 0) FROM invoice_lines WHERE invoice_id = ?1), "
    "total_amount = (SELECT COALESCE(SUM(quantity * sales_price), 0.0) FROM invoice_lines WHERE invoice_id = ?1) "
    "WHERE id = ?1 AND profile_id = ?2";
// Products and barcodes are counted over the whole catalogue, invoices and serials for one
// profile. active_serials counts package rows, not their quantities.
constexpr const char* STATS =
    "SELECT (SELECT COUNT(*) FROM products) AS products_count, "
    "(SELECT COUNT(*) FROM product_barcodes) AS barcodes_count, "
    "(SELECT COUNT(*) FROM invoices WHERE status = 'confirmed' AND profile_id = ?1) AS invoices_count, "
    "(SELECT COUNT(*) FROM scanned_serials WHERE is_confirmed = 1 AND is_returned = 0 "
    "AND invoice_id IN (SELECT id FROM invoices WHERE profile_id = ?1)) AS active_serials";
// Package rows stand for their own quantity: a typed line of 10 is one row.
constexpr const char* LINE_PACKAGES =
    "SELECT COALESCE(SUM(quantity), 0) AS c FROM scanned_serials WHERE line_id = ? AND is_returned = 0";
constexpr const char* SET_LINE_QUANTITY = "UPDATE invoice_lines SET quantity = ? WHERE id = ?";

// The sequence after the last "-" of a number, when it is all digits.
int64_t sequence_after(std::string_view number) {
  // When the last dash is also the first, the number has just two parts and the sequence starts at
  // 1.
  const std::size_t dash = number.rfind('-');
  // More than two parts: at least two dashes.
  if (dash == std::string_view::npos || number.find('-') == dash) return 1;
  std::string_view last = number.substr(dash + 1);
  // The empty check is needed because all_of holds for an empty range; the digit check keeps out a
  // minus sign, which from_chars would accept.
  if (last.empty() || !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return 1;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(last.data(), last.data() + last.size(), v);
  // Digits too long for int64 fail in from_chars, and INT64_MAX is turned away so that v + 1
  // cannot overflow. "INV-YYYYMMDD-0042" passes and gives 43. Falling back to 1 is enough, since
  // next_invoice_number steps over numbers already taken.
  if (ec != std::errc() || p != last.data() + last.size() || v == INT64_MAX) return 1;
  return v + 1;
}

// Pads to at least four digits and cuts nothing: 7 becomes "0007", 12345 stays "12345".
std::string padded(int64_t n) {
  std::string s = std::to_string(n);
  if (s.size() < 4) s.insert(0, 4 - s.size(), '0');
  return s;
}

// Missing notes and empty notes differ: without a value the insert omits the column, with one it
// writes the text, even "". The answer is read back from the database, so it also shows columns
// the insert did not set.
Result<Json> make_draft(ApiContext& ctx, const std::optional<std::string_view>& notes, std::string_view user_name) {
  auto number = next_invoice_number(ctx);
  if (!number) return std::move(number).take_error();
  const std::string date = today_date_strings().iso;
  Result<int64_t> id = notes ? sql_execute(ctx.conn, INSERT_DRAFT_WITH_NOTES,
                                           {*number, date, std::string(*notes), std::string(user_name),
                                                             ctx.device_id, ctx.profile_id})
                             : sql_execute(ctx.conn, INSERT_DRAFT,
                                           {*number, date, std::string(user_name), ctx.device_id, ctx.profile_id});
  if (!id) return std::move(id).take_error();
  return invoice_details(ctx, *id);
}

// The display rules of one line: catalogue names win, a line without any
// English name shows its product name, batches in upper case.
void shape_line(Json& line) {
  const Json& en = field_or_null(line, "product_name_en");
  const Json& ar = field_or_null(line, "product_name_ar");
  if (value_is_truthy(en)) line["name_en"] = en;
  if (value_is_truthy(ar)) line["name_ar"] = ar;
  // Has to follow the catalogue names above, because it tests name_en after they may have filled
  // it.
  if (!value_is_truthy(field_or_null(line, "name_en")) && value_is_truthy(field_or_null(line, "product_name")))
    line["name_en"] = line["product_name"];
  // Changes the answer, not the stored row; a falsy batch is left as it is.
  if (value_is_truthy(field_or_null(line, "batch_number")))
    line["batch_number"] = to_upper_unicode(trim_ws(value_as_string(line["batch_number"])));
}

}  // namespace

// Takes the sequence after the latest number of the day, then probes upward until a number has no
// invoice. If the latest ends in 0007 and 0008 is taken, the answer ends in 0009.
Result<std::string> next_invoice_number(ApiContext& ctx) {
  const std::string prefix = "INV-" + today_date_strings().compact + "-";
  auto latest = sql_query_one(ctx.conn, LATEST_NUMBER_OF_DAY, {prefix + "%"});
  if (!latest) return std::move(latest).take_error();
  // The first invoice of a day finds no earlier number and starts at 1.
  int64_t seq = latest->has_value() ? sequence_after(field_as_string(**latest, "invoice_number")) : 1;
  for (;; ++seq) {
    std::string candidate = prefix + padded(seq);
    auto taken = sql_query_one(ctx.conn, NUMBER_TAKEN, {candidate});
    if (!taken) return std::move(taken).take_error();
    if (!taken->has_value()) return candidate;
  }
}

Result<Json> create_invoice(ApiContext& ctx, std::string_view notes, std::string_view user_name) {
  // The view becomes an optional that holds a value, so the notes are written even when empty.
  return make_draft(ctx, notes, user_name);
}

Result<std::optional<int64_t>> newest_draft_id(ApiContext& ctx) {
  auto draft = sql_query_one(ctx.conn, NEWEST_DRAFT, {ctx.profile_id});
  if (!draft) return std::move(draft).take_error();
  if (!draft->has_value()) return std::optional<int64_t>();
  return std::optional<int64_t>(field_as_i64(**draft, "id"));
}

Result<Json> active_invoice(ApiContext& ctx, std::string_view user_name) {
  auto draft = newest_draft_id(ctx);
  if (!draft) return std::move(draft).take_error();
  if (draft->has_value()) return invoice_details(ctx, **draft);
  // nullopt selects the insert that leaves the notes to the table.
  return make_draft(ctx, std::nullopt, user_name);
}

Result<int64_t> active_invoice_id(ApiContext& ctx, std::string_view user_name) {
  auto invoice = active_invoice(ctx, user_name);
  if (!invoice) return std::move(invoice).take_error();
  // The id passes through a double, which holds whole numbers exactly up to 2^53.
  return f64_to_i64_saturating(value_as_f64(field_or_null(*invoice, "id")));
}

Result<std::optional<std::string>> invoice_status(ApiContext& ctx, int64_t invoice_id) {
  auto row = sql_query_one(ctx.conn, STATUS, {invoice_id, ctx.profile_id});
  if (!row) return std::move(row).take_error();
  if (!row->has_value()) return std::optional<std::string>();
  return std::optional<std::string>(value_as_string(field_or_null(**row, "status")));
}

Result<Json> list_invoices(ApiContext& ctx, int64_t limit, int64_t offset) {
  // A limit of 5000 becomes 1000 and -1 becomes 0. The lower bound matters because some SQL
  // engines read a negative LIMIT as no limit.
  limit = std::clamp<int64_t>(limit, 0, INVOICE_LIST_MAX_LIMIT);
  offset = std::max<int64_t>(offset, 0);
  auto rows = sql_query_rows(ctx.conn, LIST, {ctx.profile_id, limit, offset});
  if (!rows) return std::move(rows).take_error();
  return Json(std::move(*rows));
}

// Works in three queries: the invoice, its lines, then the packages of all those lines together.
// The packages are grouped by line id in memory, which spares a query for each line.
Result<Json> invoice_details(ApiContext& ctx, int64_t invoice_id) {
  auto invoice = sql_query_one(ctx.conn, INVOICE_ROW, {invoice_id, ctx.profile_id});
  if (!invoice) return std::move(invoice).take_error();
  // This is the profile check for the whole answer: the queries for lines and packages do not
  // filter by profile, so they must not run before it.
  if (!invoice->has_value()) return Json::object();
  Json answer = std::move(**invoice);

  auto lines = sql_query_rows(ctx.conn, LINES, {invoice_id});
  if (!lines) return std::move(lines).take_error();
  std::vector<SqlValue> ids;
  ids.reserve(lines->size());
  for (const Json& l : *lines) ids.emplace_back(field_as_i64(l, "id"));
  auto packages = sql_query_in_list(ctx.conn, PACKAGES_OF_LINES, {}, std::move(ids), {});
  if (!packages) return std::move(packages).take_error();

  std::unordered_map<int64_t, Json> by_line;
  for (Json& p : *packages) {
    // Read before the loop below, which moves values out of the row.
    const int64_t line_id = field_as_i64(p, "line_id");
    // The last key, return_reason, takes the place of line_id.
    Json package = Json::object();
    // return_reason is copied when line_id comes up and skipped at its own turn, so the package
    // carries it once and line_id not at all.
    for (auto& [k, v] : p.items()) {
      if (k == "line_id") package["return_reason"] = field_or_null(p, "return_reason");
      else if (k != "return_reason") package[k] = std::move(v);
    }
    // try_emplace keeps an array that is already there, so the packages of a line gather in the
    // order the query gave them.
    auto [it, fresh] = by_line.try_emplace(line_id, Json::array());
    it->second.push_back(std::move(package));
  }
  Json out = Json::array();
  for (Json& line : *lines) {
    shape_line(line);
    auto it = by_line.find(field_as_i64(line, "id"));
    // A line without packages gets an empty array, so readers find the serials key on it too.
    line["serials"] = it == by_line.end() ? Json::array() : std::move(it->second);
    out.push_back(std::move(line));
  }
  answer["lines"] = std::move(out);
  return answer;
}

Result<Json> dashboard_stats(ApiContext& ctx) {
  auto row = sql_query_one(ctx.conn, STATS, {ctx.profile_id});
  if (!row) return std::move(row).take_error();
  return row->has_value() ? std::move(**row) : Json::object();
}

// Reads the lines as they stand, so call it after the last change to them. Without a profile id
// the caller must know that the invoice is the right one; with one, an invoice of another profile
// is left unchanged and the status is still Ok.
Status recompute_invoice_totals(ApiContext& ctx, int64_t invoice_id, std::optional<int64_t> profile_id) {
  auto r = profile_id ? sql_execute(ctx.conn, TOTALS_OF_PROFILE, {invoice_id, *profile_id})
                      : sql_execute(ctx.conn, TOTALS, {invoice_id});
  if (!r) return std::move(r).take_error();
  return Status::Ok();
}

// Package rows of 1, 1 and 10 with one of the single ones returned give 11; a line with nothing
// left gets 0 and stays. The invoice totals are not updated here, so recompute_invoice_totals has
// to follow.
Result<int64_t> recount_line_quantity(ApiContext& ctx, int64_t line_id) {
  auto count = sql_query_scalar(ctx.conn, LINE_PACKAGES, {line_id});
  if (!count) return std::move(count).take_error();
  auto set = sql_execute(ctx.conn, SET_LINE_QUANTITY, {*count, line_id});
  if (!set) return std::move(set).take_error();
  return *count;
}

}  // namespace kestov
