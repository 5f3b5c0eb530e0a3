/*
 * Checks an invoice's state, refuses what that state does not allow, and then runs its SQL in a
 * fixed order. The draft edits start from invoice_status and go on only for a draft, while
 * confirming and returning use lookups of their own, limited to the caller's profile. Totals are
 * stored on the invoice row, so an edit of lines or packages must end by refreshing them:
 * confirm_invoice trusts the stored package total. Confirming also flags the packages, and
 * return_package finds a serial only by that flag.
 */
#include "core/invoices/edits.h"

#include <string>

#include "core/db/query.h"
#include "core/invoices/records.h"
#include "core/util/json_value.h"
#include "core/util/text.h"

namespace kestov {
namespace {

constexpr const char* DELETE_INVOICE_PACKAGES = "DELETE FROM scanned_serials WHERE invoice_id = ?";
constexpr const char* DELETE_INVOICE_LINES = "DELETE FROM invoice_lines WHERE invoice_id = ?";
// Written directly because an emptied invoice has nothing to add up, so clear_invoice needs no
// recompute.
constexpr const char* ZERO_TOTALS =
    "UPDATE invoices SET total_items = 0, total_packages = 0, total_amount = 0.0 WHERE id = ?";
// Takes line_id before invoice_id, the same order as DELETE_LINE_OF_INVOICE, because one loop
// binds both statements with the same list.
constexpr const char* DELETE_LINE_PACKAGES = "DELETE FROM scanned_serials WHERE line_id = ? AND invoice_id = ?";
constexpr const char* DELETE_LINE_OF_INVOICE = "DELETE FROM invoice_lines WHERE id = ? AND invoice_id = ?";
constexpr const char* PACKAGE_LINE = "SELECT line_id FROM scanned_serials WHERE id = ? AND invoice_id = ?";
// Goes by package id alone, so PACKAGE_LINE must first have shown that the package belongs to the
// invoice.
constexpr const char* DELETE_PACKAGE = "DELETE FROM scanned_serials WHERE id = ?";
constexpr const char* DELETE_LINE = "DELETE FROM invoice_lines WHERE id = ?";
constexpr const char* LINE_OF_INVOICE = "SELECT id FROM invoice_lines WHERE id = ? AND invoice_id = ?";
// Goes by line id alone and relies on LINE_OF_INVOICE having matched the line to its invoice
// beforehand.
constexpr const char* SET_QUANTITY = "UPDATE invoice_lines SET quantity = ? WHERE id = ?";
constexpr const char* STATUS_AND_PACKAGES =
    "SELECT status, total_packages FROM invoices WHERE id = ? AND profile_id = ?";
constexpr const char* CONFIRM = "UPDATE invoices SET status = 'confirmed', confirmed_at = CURRENT_TIMESTAMP WHERE id = ?";
constexpr const char* CONFIRM_PACKAGES = "UPDATE scanned_serials SET is_confirmed = 1 WHERE invoice_id = ?";
// A serial received again after a return has two confirmed copies: the one
// not returned yet is the one to return.
constexpr const char* RETURN_LOOKUP =
    "SELECT id, invoice_number, product_code, is_returned FROM scanned_serials "
    "WHERE serial_number = ? AND is_confirmed = 1 AND invoice_id IN (SELECT id FROM invoices WHERE profile_id = ?)";
// Kept apart from the lookup because the optional invoice filter has to go in before ORDER BY.
// With copy 3 returned and copy 8 not, the 0 flag sorts first and 8 is chosen; with both returned,
// 8 still comes up and is then refused.
constexpr const char* RETURN_LOOKUP_ORDER = " ORDER BY is_returned ASC, id DESC LIMIT 1";
constexpr const char* MARK_RETURNED =
    "UPDATE scanned_serials SET is_returned = 1, return_reason = ?, returned_at = CURRENT_TIMESTAMP, returned_by = ?, "
    "returned_by_device = ? WHERE id = ?";
constexpr const char* LOG_RETURN =
    "INSERT INTO returns_log (serial_id, serial_number, product_code, invoice_number, return_reason, returned_by, "
    "device_id) VALUES (?, ?, ?, ?, ?, ?, ?)";

constexpr const char* CONFIRMED_TEXT = "تم اعتماد الفاتورة ويمكن تصديرها إلى Excel.";

// Refusals are built here too, so they travel as successful Results with success false; callers
// must look at both levels.
Json answer(bool success, std::string_view message) {
  Json a = Json::object();
  a["success"] = success;
  a["message"] = std::string(message);
  return a;
}

// A missing invoice has no status and so counts as not a draft. Callers that want a separate
// message for it must test the status first.
bool is_draft(const std::optional<std::string>& status) { return status && *status == DRAFT_STATUS; }

}  // namespace

Result<int64_t> int_parse_error(const Json& value) {
  // Text such as "0.5" reads as 0 and passes here, leaving the range check to the caller, while
  // "abc" ends in the error.
  if (auto n = value_parse_int(value)) return *n;
  return Error{"invalid literal for int() with base 10: '" + value_as_string(value) + "'"};
}

Result<Json> clear_invoice(ApiContext& ctx, int64_t invoice_id) {
  auto status = invoice_status(ctx, invoice_id);
  if (!status) return std::move(status).take_error();
  if (!*status) return answer(false, "الفاتورة غير موجودة.");
  if (!is_draft(*status)) return answer(false, "لا يمكن تفريغ فاتورة معتمدة.");
  // Packages go before the lines they point to by line_id, and the totals last. The invoice row
  // itself stays, still a draft, and the first failing statement ends the loop.
  for (const char* sql : {DELETE_INVOICE_PACKAGES, DELETE_INVOICE_LINES, ZERO_TOTALS}) {
    auto r = sql_execute(ctx.conn, sql, {invoice_id});
    if (!r) return std::move(r).take_error();
  }
  return answer(true, "تم مسح وتفريغ جميع أصناف الفاتورة بالكامل بنجاح.");
}

Result<Json> delete_invoice_line(ApiContext& ctx, int64_t invoice_id, int64_t line_id) {
  auto status = invoice_status(ctx, invoice_id);
  if (!status) return std::move(status).take_error();
  // A missing invoice gets this same message, since is_draft is false for it as well.
  if (!is_draft(*status)) return answer(false, "لا يمكن حذف سطور من فاتورة معتمدة.");
  // The invoice id in both statements keeps a line id from another invoice from deleting anything
  // there.
  for (const char* sql : {DELETE_LINE_PACKAGES, DELETE_LINE_OF_INVOICE}) {
    auto r = sql_execute(ctx.conn, sql, {line_id, invoice_id});
    if (!r) return std::move(r).take_error();
  }
  if (auto s = recompute_invoice_totals(ctx, invoice_id); !s) return std::move(s).take_error();
  return answer(true, "تم حذف السطر وسيريالاته بنجاح.");
}

Result<Json> delete_invoice_serial(ApiContext& ctx, int64_t invoice_id, int64_t package_id) {
  auto status = invoice_status(ctx, invoice_id);
  if (!status) return std::move(status).take_error();
  if (!is_draft(*status)) return answer(false, "لا يمكن حذف عبوات من فاتورة معتمدة.");
  auto package = sql_query_one(ctx.conn, PACKAGE_LINE, {package_id, invoice_id});
  if (!package) return std::move(package).take_error();
  if (!package->has_value()) return answer(false, "لم يتم العثور على السيريال المحدد.");
  // The line id must be read now: once the package row is gone, nothing else here links the
  // package to its line.
  const int64_t line_id = field_as_i64(**package, "line_id");
  if (auto r = sql_execute(ctx.conn, DELETE_PACKAGE, {package_id}); !r) return std::move(r).take_error();
  // Counts the line again instead of subtracting one, so a quantity set by hand is dropped. Three
  // packages with the quantity edited to 10 become 2 after one deletion.
  auto left = recount_line_quantity(ctx, line_id);
  if (!left) return std::move(left).take_error();
  // A line with nothing left is removed. This has to come before the totals are recomputed, or
  // they would still see the line.
  if (*left < 1) {
    if (auto r = sql_execute(ctx.conn, DELETE_LINE, {line_id}); !r) return std::move(r).take_error();
  }
  if (auto s = recompute_invoice_totals(ctx, invoice_id); !s) return std::move(s).take_error();
  return answer(true, "تم حذف العبوة بنجاح وتحديث الكمية.");
}

Result<Json> update_invoice_line_qty(ApiContext& ctx, int64_t invoice_id, int64_t line_id, const Json& quantity) {
  // The quantity is judged before the database is touched. Text without a number comes back as an
  // error, but a number below 1 is an ordinary refusal.
  auto qty = int_parse_error(quantity);
  if (!qty) return std::move(qty).take_error();
  if (*qty < 1) return answer(false, "يجب أن تكون الكمية أكبر من الصفر (1 على الأقل).");
  auto status = invoice_status(ctx, invoice_id);
  if (!status) return std::move(status).take_error();
  if (!*status) return answer(false, "الفاتورة غير موجودة");
  if (!is_draft(*status)) return answer(false, "الفاتورة معتمدة ولا يمكن تعديل كمياتها");
  // Checked because the update that follows names only the line; without it, a line of another
  // invoice could be changed.
  auto line = sql_query_one(ctx.conn, LINE_OF_INVOICE, {line_id, invoice_id});
  if (!line) return std::move(line).take_error();
  if (!line->has_value()) return answer(false, "سطر البند غير موجود في هذه الفاتورة");
  // Changes the number alone and adds or removes no package rows, so a later package deletion
  // recounts and replaces it.
  if (auto r = sql_execute(ctx.conn, SET_QUANTITY, {*qty, line_id}); !r) return std::move(r).take_error();
  if (auto s = recompute_invoice_totals(ctx, invoice_id); !s) return std::move(s).take_error();
  Json done = answer(true, "تم تعديل الكمية بنجاح إلى " + std::to_string(*qty));
  done["new_quantity"] = *qty;
  return done;
}

Result<Json> confirm_invoice(ApiContext& ctx, int64_t invoice_id) {
  // The profile is part of the condition, so an invoice of another profile looks the same as a
  // missing one.
  auto row = sql_query_one(ctx.conn, STATUS_AND_PACKAGES, {invoice_id, ctx.profile_id});
  if (!row) return std::move(row).take_error();
  if (!row->has_value()) return answer(false, "الفاتورة غير موجودة.");
  // Confirming twice answers success without running the updates, which keeps the first
  // confirmed_at.
  if (value_as_string(field_or_null(**row, "status")) == CONFIRMED_STATUS) return answer(true, CONFIRMED_TEXT);
  // Reads the stored total, not the package rows, so it is right only if earlier edits refreshed
  // the totals.
  if (field_as_f64(**row, "total_packages") <= 0) return answer(false, "لا يمكن اعتماد فاتورة فارغة بدون عبوات ممسوحة.");
  // The second statement is what makes the packages returnable, as RETURN_LOOKUP asks for
  // is_confirmed = 1.
  for (const char* sql : {CONFIRM, CONFIRM_PACKAGES}) {
    auto r = sql_execute(ctx.conn, sql, {invoice_id});
    if (!r) return std::move(r).take_error();
  }
  return answer(true, CONFIRMED_TEXT);
}

Result<Json> return_package(ApiContext& ctx, std::string_view serial_number, std::string_view invoice_number,
                            std::string_view reason, std::string_view user_name) {
  const std::string serial(trim_ws(serial_number));
  if (serial.empty()) return answer(false, "رقم السيريال غير صالح");
  std::string sql = RETURN_LOOKUP;
  std::vector<SqlValue> params{serial, ctx.profile_id};
  // Tested before trimming: an empty number searches across the profile's invoices, but one made
  // of spaces still adds the filter and matches no ordinary invoice number.
  if (!invoice_number.empty()) {
    sql += " AND invoice_number = ?";
    // Must be appended last, since the values bind in the order of the question marks: serial,
    // profile, invoice number.
    params.emplace_back(std::string(trim_ws(invoice_number)));
  }
  sql += RETURN_LOOKUP_ORDER;
  auto row = sql_query_one(ctx.conn, sql, std::move(params));
  if (!row) return std::move(row).take_error();
  if (!row->has_value()) return answer(false, "لم يتم العثور على سيريال معتمد مطابق للبيانات المدخلة.");
  // Refers into row, as id does below, so row has to stay alive and unchanged until the log entry
  // is written.
  const Json& package = **row;
  // Copies not yet returned sort first, so a returned one here means that none is left to return.
  if (value_is_truthy(field_or_null(package, "is_returned"))) return answer(false, "هذا السيريال مسجل كمرتجع بالفعل مسبقاً.");
  const Json& id = field_or_null(package, "id");
  if (auto r = sql_execute(ctx.conn, MARK_RETURNED, {std::string(reason), std::string(user_name), ctx.device_id, json_sql_value(id)});
      !r)
    return std::move(r).take_error();
  // The invoice number comes from the package row, not from the argument, so the log has it even
  // when the caller gave none. The values follow the column order of LOG_RETURN.
  auto logged = sql_execute(ctx.conn, LOG_RETURN,
                            {json_sql_value(id), serial, json_sql_value(field_or_null(package, "product_code")),
                             json_sql_value(field_or_null(package, "invoice_number")), std::string(reason),
                             std::string(user_name), ctx.device_id});
  if (!logged) return std::move(logged).take_error();
  return answer(true, "تم توثيق إرجاع العبوة (السيريال: " + serial + ") بنجاح وحفظ سجل العملية كاملاً.");
}

}  // namespace kestov
