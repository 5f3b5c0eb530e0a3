/*
 * Moves counted lines to a trash table when they are deleted, lists what lies there by batch, and
 * puts a batch back. Deletion copies the lines with their serial records first and removes the
 * originals afterwards, because the copy reads both from the live tables. Restoring goes row by
 * row: it refills an emptied line or inserts a new one, reattaches the serials, lowers the count
 * for packs counted elsewhere meanwhile, and marks the trash row as restored. Rows whose product
 * and batch were counted again stay in the trash. The entry points resolve their store through
 * resolve_store and keep to that store in their queries.
 */
#include "core/stock/trash.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "core/stock/store_details.h"
#include "core/stock/serials.h"
#include "core/stock/stores.h"
#include "core/util/ids_clock.h"
#include "core/util/json_value.h"

namespace kestov {
namespace {

// The trash copy of the matching counted lines; {} is the caller's condition.
// A line's serial records travel with it as [{serial_number, scanned_at}].
constexpr const char* TRASH_INSERT_HEAD =
    "INSERT INTO stocktake_trash (batch_id, reason, profile_id, entry_id, product_code, product_name, barcode, gtin, "
    "batch_number, expiry_date, system_qty, counted_qty, cost_price, selling_price, is_new_batch, item_type, store_no, "
    "created_at, updated_at, count_seq, first_counted_at, counted_by, serials) "
    "SELECT ?, ?, ?, id, product_code, product_name, barcode, gtin, batch_number, expiry_date, system_qty, counted_qty, "
    "cost_price, selling_price, is_new_batch, item_type, store_no, created_at, updated_at, count_seq, first_counted_at, "
    "counted_by, (SELECT json_group_array(json_object('serial_number', s.serial_number, 'scanned_at', s.scanned_at)) "
    "FROM stocktake_scanned_serials s WHERE s.entry_id = stocktake_entries.id) "
    "FROM stocktake_entries WHERE (";
// The closing bracket keeps an OR inside the caller's condition from getting around the quantity
// test. Lines with a count of zero are left out, so deleting them leaves nothing to restore.
constexpr const char* TRASH_INSERT_TAIL = ") AND counted_qty > 0";

constexpr const char* LINE_EXISTS = "SELECT id FROM stocktake_entries WHERE id = ? AND store_no = ?";
constexpr const char* DELETE_LINE = "DELETE FROM stocktake_entries WHERE id = ? AND store_no = ?";
// The store is bound before the ids, and {ph} is the place of the id list.
constexpr const char* DELETE_LINES_SERIALS =
    "DELETE FROM stocktake_scanned_serials WHERE store_no = ? AND entry_id IN ({ph})";

// Rows already restored drop out, so a batch restored in part is listed with the items and
// quantity that remain. Its position follows its highest trash_id, the same order by which
// NEWEST_TRASH_ROW picks a batch.
constexpr const char* TRASH_BATCHES =
    "SELECT batch_id, reason, MIN(trashed_at) AS trashed_at, COUNT(*) AS items, SUM(counted_qty) AS counted_qty "
    "FROM stocktake_trash WHERE store_no = ? AND restored = 0 GROUP BY batch_id ORDER BY MAX(trash_id) DESC LIMIT 20";
constexpr const char* NEWEST_TRASH_ROW =
    "SELECT batch_id FROM stocktake_trash WHERE store_no = ? AND restored = 0 ORDER BY trash_id DESC LIMIT 1";
constexpr const char* TRASH_ROWS_OF_BATCH =
    "SELECT * FROM stocktake_trash WHERE batch_id = ? AND store_no = ? AND restored = 0 ORDER BY trash_id ASC";
// The unary plus keeps SQLite from using an index on store_no, leaving the product code to drive
// the lookup. COALESCE lets a line with a null batch number match an empty one.
constexpr const char* LINES_OF_PRODUCT_BATCH =
    "SELECT id, counted_qty FROM stocktake_entries "
    "WHERE +store_no = ? AND product_code = ? AND COALESCE(batch_number, '') = ? ORDER BY id ASC";
// Null parameters leave the line's own count_seq and first_counted_at in place, and a counter's
// name already on the line wins over the one from the trash.
constexpr const char* REFILL_LINE =
    "UPDATE stocktake_entries SET counted_qty = ?, count_seq = COALESCE(?, count_seq), "
    "first_counted_at = COALESCE(?, first_counted_at), "
    "counted_by = CASE WHEN COALESCE(counted_by, '') = '' THEN ? ELSE counted_by END, "
    "updated_at = CURRENT_TIMESTAMP WHERE id = ?";
// The old entry id is not reused: the line gets a new one, to which its serials are then attached.
// created_at comes from the trash row, while updated_at is the time of the restore.
constexpr const char* INSERT_RESTORED_LINE =
    "INSERT INTO stocktake_entries (product_code, product_name, barcode, gtin, batch_number, expiry_date, system_qty, "
    "counted_qty, cost_price, selling_price, is_new_batch, item_type, store_no, created_at, updated_at, count_seq, "
    "first_counted_at, counted_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, ?, ?, ?)";
// A serial already recorded on this very line (a refilled line that kept it)
// counts as put back; one recorded on another line of the store does not.
constexpr const char* RESTORE_SERIAL =
    "INSERT INTO stocktake_scanned_serials (serial_number, product_code, batch_number, store_no, scanned_at, entry_id) "
    "VALUES (?, ?, ?, ?, COALESCE(?, CURRENT_TIMESTAMP), ?) "
    "ON CONFLICT(serial_number, product_code, store_no) DO UPDATE SET entry_id = excluded.entry_id "
    "WHERE stocktake_scanned_serials.entry_id = excluded.entry_id";
// The floor of zero covers a line with more recounted serials than packs: a count of 1 lowered by
// 2 ends at 0, not at -1.
constexpr const char* LOWER_RESTORED_COUNT =
    "UPDATE stocktake_entries SET counted_qty = MAX(counted_qty - ?, 0) WHERE id = ?";
// The row stays in the table; the flag is what hides it from the listing and from a second
// restore.
constexpr const char* MARK_RESTORED = "UPDATE stocktake_trash SET restored = 1 WHERE trash_id = ?";
// Touches just a store that is still 'new', so a restore does not move a store out of another
// status.
constexpr const char* STORE_IN_PROGRESS =
    "UPDATE stock_stores SET status = 'in_progress' WHERE store_no = ? AND status = 'new'";

constexpr const char* NO_IDS_MESSAGE = "لم يتم تحديد أي أصناف للحذف";
constexpr const char* NO_TRASH_MESSAGE = "لا توجد بنود جرد محذوفة لهذا الاستور في سلة المحذوفات.";
constexpr const char* NOTHING_TO_RESTORE_MESSAGE = "لا توجد بنود لاسترجاعها.";
constexpr const char* ALL_SKIPPED_MESSAGE =
    "لم يتم استرجاع أي بند: كل البنود المحذوفة في هذه الدفعة أعيد جردها في الاستور وبقيت في سلة المحذوفات.";

// Used once the changes are made, so that the details show the store as it is afterwards. If
// reading them fails, the caller gets that error in place of the answer.
Result<Json> answer_with_details(ApiContext& ctx, Json answer, const std::string& store) {
  auto details = store_details(ctx, store, "");
  if (!details) return std::move(details).take_error();
  answer["store_details"] = std::move(*details);
  return answer;
}

// A refusal is an ordinary answer with success false, not an Err: callers keep Err for database
// failures.
Json refusal(const char* message) {
  Json answer = Json::object();
  answer["success"] = false;
  answer["message"] = message;
  return answer;
}

std::string count_text(int64_t n) { return std::to_string(n); }

// A trash value that is truthy, bound as it is; else null.
SqlValue truthy_or_null(const Json& v) { return value_is_truthy(v) ? json_to_sql_value(v) : SqlValue(SqlNull{}); }

// Puts the serial records of a restored line back. Gives how many of them were
// counted again on another line of the store meanwhile (those packs are not
// counted twice).
Result<int64_t> restore_serials(ApiContext& ctx, const Json& trash_row, int64_t line_id, const std::string& store) {
  // Parsing with exceptions turned off gives a discarded value for malformed or empty text. That
  // is not an array, so such a row counts as having no serials.
  Json serials = Json::parse(field_as_string(trash_row, "serials"), nullptr, false);
  if (!serials.is_array()) return int64_t{0};
  const std::string product = field_as_string(trash_row, "product_code");
  const std::string batch = field_as_string(trash_row, "batch_number");
  int64_t already_counted = 0;
  for (const Json& s : serials) {
    std::string serial = field_as_string(s, "serial_number");
    // An entry without a serial number is passed over and does not lower the line's count.
    if (serial.empty()) continue;
    auto added = sql_execute_changes(ctx.conn, RESTORE_SERIAL,
                                     {serial, product, batch, store, truthy_or_null(field_or_null(s, "scanned_at")), line_id});
    if (!added) return std::move(added).take_error();
    // No changed row means that the conflict clause found the serial on a different line. If
    // serials A, B and C come back and B was scanned on another line meanwhile, the result is 1
    // and the caller takes one pack off the restored line.
    if (*added == 0) ++already_counted;
  }
  return already_counted;
}

}  // namespace

// Copies and does not delete: the caller removes the lines afterwards with the same condition. The
// condition becomes part of the SQL text, so values belong in params, and it must use plain ?
// marks, because a numbered ?1 would refer to the batch id.
Status move_entries_to_trash(ApiContext& ctx, std::string_view batch_id, std::string_view reason,
                             std::string_view condition, std::vector<SqlValue> params) {
  std::string sql = TRASH_INSERT_HEAD;
  sql.append(condition);
  sql.append(TRASH_INSERT_TAIL);
  std::vector<SqlValue> all;
  all.reserve(params.size() + 3);
  // These three come first because their placeholders stand in the SELECT list, ahead of those in
  // the condition.
  all.emplace_back(std::string(batch_id));
  all.emplace_back(std::string(reason));
  all.emplace_back(ctx.profile_id);
  for (auto& p : params) all.push_back(std::move(p));
  auto r = sql_execute(ctx.conn, sql, std::move(all));
  if (!r) return std::move(r).take_error();
  return {};
}

// An id that is not in the resolved store copies and deletes nothing, and the answer is still a
// success. Matching on the store as well as the id matters because an unknown store number
// resolves to another store, whose lines must not be hit by a stray id.
Result<Json> stock_delete_item(ApiContext& ctx, int64_t entry_id, std::string_view store_no) {
  auto store = resolve_store(ctx, store_no);
  if (!store) return std::move(store).take_error();
  auto line = sql_query_one(ctx.conn, LINE_EXISTS, {entry_id, *store});
  if (!line) return std::move(line).take_error();
  if (auto st = move_entries_to_trash(ctx, new_random_id(), TRASH_REASON_LINE, "id = ? AND store_no = ?",
                                      {entry_id, *store});
      !st)
    return std::move(st).take_error();
  // Serials are released after the trash copy, which reads them from the live table, and just for
  // a line that was found in this store.
  if (line->has_value()) {
    if (auto st = release_line_serials(ctx, entry_id, *store); !st) return std::move(st).take_error();
  }
  if (auto r = sql_execute(ctx.conn, DELETE_LINE, {entry_id, *store}); !r) return std::move(r).take_error();
  Json answer = Json::object();
  answer["success"] = true;
  return answer_with_details(ctx, std::move(answer), *store);
}

Result<Json> stock_bulk_delete(ApiContext& ctx, const std::vector<int64_t>& ids, std::string_view store_no) {
  // Tested before resolve_store, which could otherwise create a default store for a request that
  // deletes nothing.
  if (ids.empty()) return refusal(NO_IDS_MESSAGE);
  auto store = resolve_store(ctx, store_no);
  if (!store) return std::move(store).take_error();

  // The order follows the condition: the ids, then the store. For ids 5 and 8 in ST-002 the values
  // are 5, 8, ST-002. The copy to the trash gets its own copy of the list, and the final delete
  // takes the original.
  std::vector<SqlValue> params;
  params.reserve(ids.size() + 1);
  for (int64_t id : ids) params.emplace_back(id);
  params.emplace_back(*store);
  const std::string condition = "id IN (" + sql_placeholders(ids.size()) + ") AND store_no = ?";
  // The trash copy reads the lines' serials, so it comes before they are deleted.
  if (auto st = move_entries_to_trash(ctx, new_random_id(), TRASH_REASON_LINES, condition, params); !st)
    return std::move(st).take_error();
  // Leaves off the store at the end, since the serial delete binds it separately and ahead of the
  // ids.
  std::vector<SqlValue> id_values(params.begin(), params.end() - 1);
  auto serials = sql_query_in_list(ctx.conn, DELETE_LINES_SERIALS, {*store}, id_values, {});
  if (!serials) return std::move(serials).take_error();
  auto r = sql_execute(ctx.conn, "DELETE FROM stocktake_entries WHERE " + condition, std::move(params));
  if (!r) return std::move(r).take_error();

  Json answer = Json::object();
  answer["success"] = true;
  answer["message"] = "تم حذف " + count_text(static_cast<int64_t>(ids.size())) + " صنف بنجاح";
  return answer_with_details(ctx, std::move(answer), *store);
}

// A store without trash gives a success with an empty list, unlike a restore, which refuses.
Result<Json> stock_trash_list(ApiContext& ctx, std::string_view store_no) {
  auto store = resolve_store(ctx, store_no);
  if (!store) return std::move(store).take_error();
  auto rows = sql_query_rows(ctx.conn, TRASH_BATCHES, {*store});
  if (!rows) return std::move(rows).take_error();
  Json answer = Json::object();
  answer["success"] = true;
  answer["store_no"] = *store;
  answer["batches"] = Json(std::move(*rows));
  return answer;
}

Result<Json> stock_trash_restore(ApiContext& ctx, std::string_view store_no, std::string_view batch_id) {
  auto resolved = resolve_store(ctx, store_no);
  if (!resolved) return std::move(resolved).take_error();
  const std::string store = std::move(*resolved);

  std::string batch(batch_id);
  // Without a batch id the most recent deletion in this store is taken, which makes a plain undo
  // possible.
  if (batch.empty()) {
    auto newest = sql_query_one(ctx.conn, NEWEST_TRASH_ROW, {store});
    if (!newest) return std::move(newest).take_error();
    if (!newest->has_value()) return refusal(NO_TRASH_MESSAGE);
    batch = field_as_string(**newest, "batch_id");
  }
  // The store is part of the lookup, so a batch id that belongs to another store, or one fully
  // restored before, ends in the refusal below.
  auto rows = sql_query_rows(ctx.conn, TRASH_ROWS_OF_BATCH, {batch, store});
  if (!rows) return std::move(rows).take_error();
  if (rows->empty()) return refusal(NOTHING_TO_RESTORE_MESSAGE);

  // Lines this restore wrote: a second trash row of the same product and
  // batch is restored beside them, not refused because of them.
  std::unordered_set<int64_t> restored_lines;
  int64_t restored = 0, skipped = 0;
  for (const Json& row : *rows) {
    const std::string product = field_as_string(row, "product_code");
    const std::string batch_number = field_as_string(row, "batch_number");
    auto lines = sql_query_rows(ctx.conn, LINES_OF_PRODUCT_BATCH, {store, product, batch_number});
    if (!lines) return std::move(lines).take_error();
    bool counted_elsewhere = false;
    // Zero stands for no empty line found. Otherwise it becomes the lowest id among the matching
    // lines with a zero count, as the query sorts by id.
    int64_t zero_line = 0;
    for (const Json& line : *lines) {
      int64_t id = field_as_i64(line, "id");
      if (restored_lines.count(id)) continue;
      if (field_as_f64(line, "counted_qty") != 0) counted_elsewhere = true;
      else if (zero_line == 0) zero_line = id;
    }
    // One line with a count other than zero is enough, even beside an empty one: adding the old
    // count would count the same stock twice. The trash row is left unmarked and can be restored
    // later, once that line is gone or back at zero.
    if (counted_elsewhere) {
      ++skipped;
      continue;
    }
    const SqlValue qty = float_to_sql_value(field_as_f64(row, "counted_qty"));
    // A missing or zero value becomes null here, which REFILL_LINE reads as an instruction to keep
    // what the line has.
    const SqlValue count_seq = truthy_or_null(field_or_null(row, "count_seq"));
    const SqlValue first_counted_at = truthy_or_null(field_or_null(row, "first_counted_at"));
    const std::string counted_by = field_as_string(row, "counted_by");
    int64_t line_id = zero_line;
    if (line_id != 0) {
      auto r = sql_execute(ctx.conn, REFILL_LINE, {qty, count_seq, first_counted_at, counted_by, line_id});
      if (!r) return std::move(r).take_error();
    } else {
      // Rows without these values are restored as not being a new batch and as "medicine".
      const Json& is_new = field_or_null(row, "is_new_batch");
      const Json& item_type = field_or_null(row, "item_type");
      auto id = sql_execute(ctx.conn, INSERT_RESTORED_LINE,
                            {product, field_as_string(row, "product_name"), field_as_string(row, "barcode"),
                             field_as_string(row, "gtin"), batch_number, field_as_string(row, "expiry_date"),
                             float_to_sql_value(field_as_f64(row, "system_qty")), qty,
                             float_to_sql_value(field_as_f64(row, "cost_price")),
                             float_to_sql_value(field_as_f64(row, "selling_price")),
                             value_is_truthy(is_new) ? json_to_sql_value(is_new) : SqlValue(int64_t{0}),
                             value_is_truthy(item_type) ? value_as_string(item_type) : std::string("medicine"), store,
                             truthy_or_null(field_or_null(row, "created_at")), count_seq, first_counted_at, counted_by});
      if (!id) return std::move(id).take_error();
      // For an insert the result is the id of the new row, needed to tie the serials to it.
      line_id = *id;
    }
    restored_lines.insert(line_id);
    // Runs after the line exists, because the serial records store its id.
    auto again = restore_serials(ctx, row, line_id, store);
    if (!again) return std::move(again).take_error();
    // A row of 4 packs with one serial recounted elsewhere was written with 4 and is now lowered
    // to 3, so the store's total holds that pack once.
    if (*again > 0) {
      if (auto r = sql_execute(ctx.conn, LOWER_RESTORED_COUNT, {*again, line_id}); !r) return std::move(r).take_error();
    }
    if (auto r = sql_execute(ctx.conn, MARK_RESTORED, {field_as_i64(row, "trash_id")}); !r)
      return std::move(r).take_error();
    ++restored;
  }

  // Reached when the batch had rows and each was skipped. The store's status is left alone and no
  // details are added, since nothing changed.
  if (restored == 0) {
    Json answer = refusal(ALL_SKIPPED_MESSAGE);
    answer["restored_count"] = 0;
    answer["skipped_count"] = skipped;
    return answer;
  }
  if (auto r = sql_execute(ctx.conn, STORE_IN_PROGRESS, {store}); !r) return std::move(r).take_error();
  Json answer = Json::object();
  answer["success"] = true;
  answer["restored_count"] = restored;
  answer["skipped_count"] = skipped;
  std::string message = "تم استرجاع " + count_text(restored) + " بند جرد محذوف بنجاح.";
  // A partial restore is still a success; the message adds how many rows stayed behind.
  if (skipped > 0)
    message += " (" + count_text(skipped) + " بند لم يُسترجع لأنه أعيد جرده بعد الحذف، وبقي في سلة المحذوفات.)";
  answer["message"] = std::move(message);
  return answer_with_details(ctx, std::move(answer), store);
}

}  // namespace kestov
