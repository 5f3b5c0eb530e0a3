/*
 * Changes stocktake lines by hand: saves the count of a batch, sets a line's quantity, or edits
 * its fields. Each operation first resolves the store, then finds or checks the line within it,
 * writes, and passes the new count on to the serial release. The answer is built last, from data
 * read after the writes, either as the single line or as the details of the whole store. A failing
 * step returns its error at once, so the later steps do not run.
 */
#include "core/stock/line_edits.h"

#include "core/catalog/product_lookup.h"
#include "core/codes/clean_code.h"
#include "core/codes/gs1_dates.h"
#include "core/codes/keyboard_layout.h"
#include "core/stock/store_details.h"
#include "core/stock/serials.h"
#include "core/stock/stores.h"
#include "core/stock/values.h"
#include "core/util/date_text.h"
#include "core/util/json_value.h"
#include "core/util/text.h"

namespace kestov {
namespace {

// The batch has to be bound twice, once for each of its two placeholders.
constexpr const char* GENERAL_ROW_OF_BATCH =
    "SELECT * FROM inventory_records WHERE product_code = ? AND store_no = ? "
    "AND (batch_number = ? OR (batch_number = '' AND ? = '')) LIMIT 1";
// Checks the store along with the id, so an id from another store finds nothing and that store's
// line is not overwritten.
constexpr const char* LINE_OF_STORE = "SELECT id FROM stocktake_entries WHERE id = ? AND store_no = ?";
// The plus sign before store_no keeps SQLite from using an index for that term, leaving the other
// terms to drive the search. When several lines share the batch, the highest id wins.
constexpr const char* NEWEST_LINE_OF_BATCH =
    "SELECT id FROM stocktake_entries WHERE product_code = ? AND +store_no = ? "
    "AND (batch_number = ? OR (batch_number = '' AND ? = '')) ORDER BY id DESC LIMIT 1";
// The count always; batch and expiry when given; system quantity and prices only while 0.
constexpr const char* SAVE_ON_LINE =
    "UPDATE stocktake_entries SET counted_qty = ?, "
    "batch_number = CASE WHEN ? != '' THEN ? ELSE batch_number END, "
    "expiry_date = CASE WHEN ? != '' THEN ? ELSE expiry_date END, "
    "system_qty = CASE WHEN system_qty = 0 THEN ? ELSE system_qty END, "
    "cost_price = CASE WHEN cost_price = 0 THEN ? ELSE cost_price END, "
    "selling_price = CASE WHEN selling_price = 0 THEN ? ELSE selling_price END, "
    "updated_at = CURRENT_TIMESTAMP WHERE id = ?";
constexpr const char* INSERT_LINE =
    "INSERT INTO stocktake_entries (product_code, product_name, barcode, gtin, batch_number, expiry_date, system_qty, "
    "counted_qty, cost_price, selling_price, is_new_batch, item_type, store_no, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'medicine', ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)";
constexpr const char* LINE_BY_ID = "SELECT * FROM stocktake_entries WHERE id = ?";
constexpr const char* LINE_BY_ID_IN_STORE = "SELECT * FROM stocktake_entries WHERE id = ? AND store_no = ?";
// Because the store is part of the condition, a line of another store gives zero changed rows,
// which stock_update_qty reports as a missing line.
constexpr const char* SET_COUNT =
    "UPDATE stocktake_entries SET counted_qty = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND store_no = ?";
constexpr const char* GENERAL_ROW_EXACT =
    "SELECT * FROM inventory_records WHERE product_code = ? AND store_no = ? AND batch_number = ? LIMIT 1";
// Overwrites its columns unconditionally, unlike SAVE_ON_LINE, so the caller must pass the line's
// own values for fields that are not being edited.
constexpr const char* EDIT_LINE =
    "UPDATE stocktake_entries SET counted_qty = ?, batch_number = ?, expiry_date = ?, cost_price = ?, "
    "selling_price = ?, is_new_batch = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND store_no = ?";

constexpr const char* LINE_MISSING_MESSAGE = "الصنف غير موجود بالجرد";
constexpr const char* EDITED_MESSAGE = "تم تعديل بيانات الصنف بنجاح";

// A missing line is a normal answer with success false, not an error Result, so the caller's error
// path is not taken.
Json line_missing() {
  Json answer = Json::object();
  answer["success"] = false;
  answer["message"] = LINE_MISSING_MESSAGE;
  return answer;
}

// Call it only after the writes, since the details are read at this moment. If reading them fails,
// the error replaces the prepared answer even though the writes have been made.
Result<Json> with_details(ApiContext& ctx, Json answer, const std::string& store) {
  auto details = store_details(ctx, store, "");
  if (!details) return std::move(details).take_error();
  answer["store_details"] = std::move(*details);
  return answer;
}

}  // namespace

// Sets the count of a batch on an existing line or adds a line for it. The count replaces the old
// one and is not added to it: a line at 3 saved with 5 ends at 5.
Result<Json> stock_save_batch_qty(ApiContext& ctx, const BatchQtyRequest& req, bool light) {
  auto resolved = resolve_store(ctx, req.store_no);
  if (!resolved) return std::move(resolved).take_error();
  const std::string store = std::move(*resolved);

  auto found = product_by_code(ctx.conn, clean_code_cell(req.product_code));
  if (!found) return std::move(found).take_error();
  // Points into found, which must therefore stay alive and unmoved to the end of the function. A
  // null card is allowed: the name and barcode stay empty and the card adds no price.
  const Json* card = found->has_value() ? &**found : nullptr;
  const std::string name =
      card != nullptr ? truthy_text(field_or_null(*card, "name_en"), field_or_null(*card, "name")) : std::string();

  std::string batch = to_upper_unicode(decode_arabic_keyboard_layout(trim_ws(req.batch_number)));
  // The message below prints "-" for a line without a batch, so the same sign coming in is read as
  // no batch.
  if (batch == "-") batch.clear();
  std::string expiry(trim_ws(req.expiry_date));
  if (expiry == "-") expiry.clear();
  if (!expiry.empty()) {
    auto normalised = normalize_gs1_date(expiry);
    // A date that cannot be normalised is kept as it was typed instead of being lost.
    if (normalised && !normalised->empty()) expiry = *normalised;
  }

  auto general = sql_query_one(ctx.conn, GENERAL_ROW_OF_BATCH, {req.product_code, std::string("GENERAL"), batch, batch});
  if (!general) return std::move(general).take_error();
  const Json* row = general->has_value() ? &**general : nullptr;
  // The requested system quantity stands only when no GENERAL row matches. Likewise a named batch
  // is taken as new until such a row is found.
  double system = req.system_qty;
  int64_t is_new = batch.empty() ? 0 : 1;
  if (row != nullptr) {
    system = field_as_f64(*row, "system_qty");
    // The GENERAL row only fills an expiry that is blank; a date given in the request is kept.
    if (expiry.empty() && value_is_truthy(field_or_null(*row, "expiry_date")))
      expiry = date_without_time(field_as_string(*row, "expiry_date"));
    is_new = 0;
  }
  // Takes the first usable price: the GENERAL row, then the request, then the product card, else
  // 0. With 0 in the row, 12 asked and 15 on the card the result is 12; with 0 asked as well it is
  // 15.
  auto price = [&](const char* key, double asked) {
    if (row != nullptr && value_is_truthy(field_or_null(*row, key))) return field_as_f64(*row, key);
    if (asked != 0) return asked;
    return card != nullptr ? field_as_f64(*card, key) : 0.0;
  };
  const double cost = price("cost_price", req.cost_price);
  const double selling = price("selling_price", req.selling_price);

  // 0 means that no line has been found yet. The named entry is tried first, and if it is absent
  // or not in this store the newest line of the same product and batch is used.
  int64_t line_id = 0;
  if (req.entry_id && *req.entry_id != 0) {
    auto line = sql_query_one(ctx.conn, LINE_OF_STORE, {*req.entry_id, store});
    if (!line) return std::move(line).take_error();
    if (line->has_value()) line_id = f64_to_i64_saturating(field_as_f64(**line, "id"));
  }
  if (line_id == 0) {
    auto line = sql_query_one(ctx.conn, NEWEST_LINE_OF_BATCH, {req.product_code, store, batch, batch});
    if (!line) return std::move(line).take_error();
    if (line->has_value()) line_id = f64_to_i64_saturating(field_as_f64(**line, "id"));
  }
  const SqlValue counted = float_to_sql_value(req.counted_qty);
  if (line_id != 0) {
    auto r = sql_execute(ctx.conn, SAVE_ON_LINE,
                         {counted, batch, batch, expiry, expiry, float_to_sql_value(system), float_to_sql_value(cost),
                          float_to_sql_value(selling), line_id});
    if (!r) return std::move(r).take_error();
    // Runs after the count is stored and receives the new count. An error here ends the call
    // before the store is marked as counting.
    if (auto st = release_serials_of_zeroed_line(ctx, line_id, req.counted_qty, store); !st)
      return std::move(st).take_error();
  } else {
    const std::string barcode = card != nullptr ? field_as_string(*card, "barcode") : std::string();
    // The card's barcode is bound twice, filling both the barcode and the gtin column. is_new is
    // used only here: a save on an existing line leaves its is_new_batch unchanged.
    auto id = sql_execute(ctx.conn, INSERT_LINE,
                          {req.product_code, name, barcode, barcode, batch, expiry, float_to_sql_value(system), counted,
                           float_to_sql_value(cost), float_to_sql_value(selling), is_new, store});
    if (!id) return std::move(id).take_error();
    // For the insert, the value returned by sql_execute serves as the id of the new line, so both
    // branches leave a usable line_id for the answer.
    line_id = *id;
  }
  if (auto st = mark_store_counting(ctx, store); !st) return std::move(st).take_error();

  Json answer = Json::object();
  answer["success"] = true;
  answer["requires_batch_entry"] = false;
  answer["direct_scan"] = true;
  answer["entry_id"] = line_id;
  answer["message"] = "تم حفظ: " + name + " | تشغيلة: " + (batch.empty() ? std::string("-") : batch) +
                      " | الفعلي: " + number_to_text(req.counted_qty);
  if (!light) return with_details(ctx, std::move(answer), store);
  // Read back instead of being built from the request, because SAVE_ON_LINE may have kept the
  // line's earlier batch, expiry, prices or system quantity.
  auto entry = sql_query_one(ctx.conn, LINE_BY_ID, {line_id});
  if (!entry) return std::move(entry).take_error();
  answer["light"] = true;
  answer["store_no"] = store;
  answer["entry"] = entry->has_value() ? std::move(**entry) : Json(nullptr);
  return answer;
}

// Changes only the count and the time of update. The number of changed rows tells whether the line
// exists in the store, so no separate lookup is needed before the write.
Result<Json> stock_update_qty(ApiContext& ctx, int64_t entry_id, double quantity, std::string_view store_no,
                              bool light) {
  auto resolved = resolve_store(ctx, store_no);
  if (!resolved) return std::move(resolved).take_error();
  const std::string store = std::move(*resolved);
  auto changed = sql_execute_changes(ctx.conn, SET_COUNT, {float_to_sql_value(quantity), entry_id, store});
  if (!changed) return std::move(changed).take_error();
  // Returns before the serials are touched, so an id belonging to another store has no effect on
  // them.
  if (*changed == 0) return line_missing();
  if (auto st = release_serials_of_zeroed_line(ctx, entry_id, quantity, store); !st) return std::move(st).take_error();

  Json answer = Json::object();
  answer["success"] = true;
  if (!light) return with_details(ctx, std::move(answer), store);
  auto entry = sql_query_one(ctx.conn, LINE_BY_ID_IN_STORE, {entry_id, store});
  if (!entry) return std::move(entry).take_error();
  answer["light"] = true;
  answer["store_no"] = store;
  answer["entry"] = entry->has_value() ? std::move(**entry) : Json(nullptr);
  return answer;
}

// Merges the update with the stored line and writes the result back. Fields the update does not
// name keep the line's values, though batch and expiry pass through the same clean-up either way.
Result<Json> stock_edit_item(ApiContext& ctx, int64_t entry_id, const Json& updates_value, std::string_view store_no) {
  auto resolved = resolve_store(ctx, store_no);
  if (!resolved) return std::move(resolved).take_error();
  const std::string store = std::move(*resolved);
  auto found = sql_query_one(ctx.conn, LINE_BY_ID_IN_STORE, {entry_id, store});
  if (!found) return std::move(found).take_error();
  if (!found->has_value()) return line_missing();
  // Refers into found, which has to outlive the uses of line below.
  const Json& line = **found;

  // Anything but an object counts as an empty update, so the line is rewritten from its own values
  // and the answer is still a success. The static object gives the reference below something
  // lasting to bind to.
  static const Json NO_UPDATES = Json::object();
  const Json& updates = updates_value.is_object() ? updates_value : NO_UPDATES;
  // The update's value when it names the key (null included), else `own`.
  auto source = [&](const char* key, const Json& own) -> const Json& {
    auto it = updates.find(key);
    return it != updates.end() ? *it : own;
  };
  const double counted = value_as_f64(source("counted_qty", field_or_null(line, "counted_qty")));
  const Json own_batch(field_as_string(line, "batch_number"));
  const std::string batch =
      to_upper_unicode(decode_arabic_keyboard_layout(trim_ws(value_as_string(source("batch_number", own_batch)))));
  const Json own_expiry(field_as_string(line, "expiry_date"));
  // No form is forced on an edited expiry, but a date with a time is its date.
  const std::string expiry = date_without_time(trim_ws(value_as_string(source("expiry_date", own_expiry))));
  const Json own_cost = value_or_zero(field_or_null(line, "cost_price"));
  const double cost = value_as_f64(source("cost_price", own_cost));
  const Json own_selling = value_or_zero(field_or_null(line, "selling_price"));
  const double selling = value_as_f64(source("selling_price", own_selling));

  // Searches with the edited batch, not the stored one, so the new-batch mark follows a change of
  // batch.
  auto general = sql_query_one(ctx.conn, GENERAL_ROW_EXACT,
                               {field_as_string(line, "product_code"), std::string("GENERAL"), batch});
  if (!general) return std::move(general).take_error();
  // Changing the batch to one without a GENERAL row gives 1; clearing it, or choosing one that has
  // such a row, gives 0.
  const int64_t is_new = !general->has_value() && !batch.empty() ? 1 : 0;

  auto r = sql_execute(ctx.conn, EDIT_LINE,
                       {float_to_sql_value(counted), batch, expiry, float_to_sql_value(cost),
                        float_to_sql_value(selling), is_new, entry_id, store});
  if (!r) return std::move(r).take_error();
  if (auto st = release_serials_of_zeroed_line(ctx, entry_id, counted, store); !st) return std::move(st).take_error();
  Json answer = Json::object();
  answer["success"] = true;
  answer["message"] = EDITED_MESSAGE;
  return with_details(ctx, std::move(answer), store);
}

}  // namespace kestov
