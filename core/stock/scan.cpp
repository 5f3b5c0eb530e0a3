/*
 * Counts one scanned or typed code into a store's stocktake. stock_scan settles the store, takes
 * the pack, its card and its general-stock rows from read_scan or from a matching ScanAhead, and
 * refuses codes without a card and serials already recorded. It then either answers with
 * batch_choice, or counts one pack through count_scanned_batch or count_without_batch and closes
 * with finish_count. ScanValues carries what was read and CountedPack the line that was changed.
 * The reading half takes a database and no call context, so it can run ahead of the scan.
 */
#include "core/stock/scan.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/catalog/product_lookup.h"
#include "core/codes/clean_code.h"
#include "core/codes/gs1_dates.h"
#include "core/codes/gtin.h"
#include "core/codes/scan_parser.h"
#include "core/db/change_marks.h"
#include "core/db/sql_text.h"
#include "core/stock/store_details.h"
#include "core/stock/stores.h"
#include "core/stock/values.h"
#include "core/util/date_text.h"
#include "core/util/json_value.h"
#include "core/util/row_ops.h"
#include "core/util/text.h"

namespace kestov {
namespace {

// A serial is a duplicate only together with its product and store; the same serial in another
// store is counted there.
constexpr const char* SERIAL_COUNTED =
    "SELECT id FROM stocktake_scanned_serials WHERE serial_number = ? AND product_code = ? AND store_no = ?";
// The order matters beyond display: count_without_batch fills batches in the order of these rows.
// The store is bound last, after the codes of the list.
constexpr const char* GENERAL_ROWS_BY_CODE =
    "SELECT * FROM inventory_records WHERE product_code IN ({ph}) AND store_no = ? ORDER BY expiry_date ASC, id ASC";
constexpr const char* GENERAL_ROWS_BY_BARCODE =
    "SELECT * FROM inventory_records WHERE barcode IN ({ph}) AND store_no = ? ORDER BY expiry_date ASC, id ASC";
// Lines are looked up by product (idx_stk_code_batch); "+store_no" keeps the
// planner from walking every line of the store through its store index. The
// product's lines in the store, newest first, each with its batch as compared.
constexpr const char* PRODUCT_LINES_IN_STORE =
    "SELECT id, batch_number, counted_qty, system_qty, expiry_date, is_new_batch, counted_by, "
    "UPPER(TRIM(batch_number)) AS batch_key FROM stocktake_entries WHERE product_code = ? AND +store_no = ? "
    "ORDER BY id DESC";
// A line counted at once takes its place in the order of first counts here,
// as the first-count trigger would give it (whose WHEN then holds no more):
// the trigger's own update of the new row would write it twice.
constexpr const char* INSERT_LINE =
    "INSERT INTO stocktake_entries (product_code, product_name, barcode, gtin, batch_number, expiry_date, system_qty, "
    "counted_qty, cost_price, selling_price, is_new_batch, item_type, store_no, created_at, updated_at, count_seq, "
    "first_counted_at, counted_by) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, "
    "CASE WHEN ?8 > 0 THEN (SELECT COALESCE(MAX(count_seq), 0) + 1 FROM stocktake_entries) END, "
    "CASE WHEN ?8 > 0 THEN strftime('%Y-%m-%d %H:%M:%S', 'now', 'localtime') END, ?14)";
// The counter's name (the last parameter, empty for none) on a line that has none yet.
#define KESTOV_COUNTED_BY(n) \
  "counted_by = CASE WHEN ?" #n " <> '' AND " KESTOV_LINE_UNNAMED " THEN ?" #n " ELSE counted_by END"
// The stored system quantity is filled only while it is 0, the expiry only while empty.
constexpr const char* COUNT_ON_LINE =
    "UPDATE stocktake_entries SET counted_qty = ?1, system_qty = CASE WHEN system_qty = 0 THEN ?2 ELSE system_qty END, "
    "expiry_date = CASE WHEN expiry_date = '' THEN ?3 ELSE expiry_date END, updated_at = CURRENT_TIMESTAMP, "
    KESTOV_COUNTED_BY(5) " WHERE id = ?4";
// Takes the code twice, as the card has it and cleaned, so that lines kept under either form are
// offered.
constexpr const char* LINES_OF_PRODUCT =
    "SELECT * FROM stocktake_entries WHERE (product_code = ? OR product_code = ?) AND +store_no = ? ORDER BY id ASC";
// Takes the oldest line of the batch; the batch is bound twice. count_without_batch builds an
// object with these same columns for a line it has just made, so a column added here must be added
// there too.
constexpr const char* EXACT_BATCH_LINE =
    "SELECT id, counted_qty, system_qty, batch_number, expiry_date, cost_price, selling_price, counted_by "
    "FROM stocktake_entries "
    "WHERE product_code = ? AND +store_no = ? AND (batch_number = ? OR (batch_number = '' AND ? = '')) "
    "ORDER BY id ASC LIMIT 1";
// An empty and a NULL batch both mean no batch; of several such lines the newest is taken.
constexpr const char* BATCHLESS_LINE =
    "SELECT * FROM stocktake_entries WHERE product_code = ? AND +store_no = ? "
    "AND (batch_number = '' OR batch_number IS NULL) ORDER BY id DESC LIMIT 1";
// Writes the count the caller worked out and does not add in SQL, so no other write to the line
// may fall between the caller's read and this one. Stock and expiry stay as they are, unlike in
// COUNT_ON_LINE.
constexpr const char* SET_COUNT =
    "UPDATE stocktake_entries SET counted_qty = ?1, updated_at = CURRENT_TIMESTAMP, " KESTOV_COUNTED_BY(3)
    " WHERE id = ?2";
#undef KESTOV_COUNTED_BY
// A record that collides with a unique key is skipped and the scan goes on. The entry_id ties the
// serial to its line, so that setting the line to 0 can release it.
constexpr const char* RECORD_SERIAL =
    "INSERT OR IGNORE INTO stocktake_scanned_serials (serial_number, product_code, batch_number, store_no, scanned_at, "
    "entry_id) VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP, ?)";
constexpr const char* LINE_BY_ID = "SELECT * FROM stocktake_entries WHERE id = ?";

// A general-stock row of a code that has no card: its product code or its
// barcode is the shown code or, for a GTIN, the GTIN's 13-digit barcode.
constexpr const char* IN_GENERAL_STOCK =
    "SELECT COUNT(*) FROM (SELECT 1 FROM inventory_records WHERE store_no = 'GENERAL' "
    "AND (product_code IN (?, ?) OR barcode IN (?, ?)) LIMIT 1)";
constexpr const char* GENERAL_STORE = "GENERAL";
constexpr const char* DEFAULT_ITEM_TYPE = "medicine";
constexpr const char* EMPTY_CODE_MESSAGE = "لم يتم إدخال أو مسح أي كود";

// What the scan tells about the pack, and the card it belongs to.
struct ScanValues {
  // True only when the code parsed as a pack's QR code. It stays false for a plain barcode and for
  // a given product code, and then force_direct alone decides whether stock_scan counts at once.
  bool ok = false;
  // Serial and batch are trimmed and upper-cased. The gtin may hold the cleaned code itself when
  // no GTIN could be drawn from it.
  std::string gtin, serial, batch, expiry;
  // Taken from the card, so empty until one is found.
  std::string code, name, barcode;
  // 0 stands for unknown and may be filled from the general stock.
  double cost = 0, selling = 0;
};

// What the counting tail needs of the line that received the pack.
struct CountedPack {
  int64_t line_id = 0;
  std::string line_batch;  // the line's own batch, recorded with the serial
  // The batch the answer names: the scanned one, or the chosen line's own when the scan had none
  // and the general stock decided.
  std::string shown_batch;
  std::string expiry;
  // The count includes the pack just scanned.
  double system = 0, counted = 0, cost = 0, selling = 0;
  bool is_new = false;
  // The counter's name went in with the count; the line's name before it.
  bool named = false;
  Json counted_by_before = "";
};

// Empty text gives false, so it is never taken for a short product code. Bytes are compared, so
// digits of other scripts do not count.
bool all_ascii_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// Gives batches and serials one form, so that " ab1 " and "AB1" compare equal.
std::string upper_trimmed(std::string_view s) { return to_upper_unicode(trim_ws(s)); }

// Finds the card and fills the pack's fields in scan on the way. The lookups run in a fixed order,
// and the first that finds a card ends the search. A database error ends it too and is passed on,
// so it is never mistaken for a missing card.
Result<std::optional<ProductCard>> recognise(Db& db, std::string_view code, std::string_view given,
                                             ScanValues& scan) {
  // A given product code settles the matter: the scanned text is not parsed, so the pack has no
  // batch or serial, and a given code without a card does not fall back to the scanned one.
  if (!given.empty()) {
    auto card = product_by_code(db, clean_code_cell(given));
    // Cleaning may have changed the code, so the text as given has a second try.
    if (card && !card->has_value()) card = product_by_code(db, given);
    if (card && card->has_value()) {
      const Json& c = **card;
      scan.gtin = truthy_text(field_or_null(c, "gtin"), field_or_null(c, "barcode"));
    }
    return card;
  }
  ParsedScan parsed = parse_scanned_qr(code);
  if (parsed.ok) {
    scan.ok = true;
    scan.gtin = parsed.gtin.value_or("");
    scan.serial = upper_trimmed(parsed.serial.value_or(""));
    scan.batch = upper_trimmed(parsed.batch.value_or(""));
    scan.expiry = parsed.expiry.value_or("");
  }
  // The first source that yields something fills the gtin: the parsed QR code, then extract_gtin,
  // then the whole cleaned code. It can therefore be a text that is no GTIN at all.
  if (scan.gtin.empty()) scan.gtin = extract_gtin(code);
  if (scan.gtin.empty()) scan.gtin = clean_code(code);

  // A short all-digit code is an internal product code; a retail barcode of
  // 13 digits, or anything with letters, is not looked up as one.
  const std::string cell = clean_code_cell(code);
  // The digits are checked on the code as scanned, the length on its cleaned form. A code like
  // 100200, with 6 digits, is tried as a product code before any barcode lookup.
  const bool short_code = all_ascii_digits(code) && !cell.empty() && char_count(cell) <= 8;
  if (short_code) {
    auto card = product_by_code(db, cell);
    if (!card || card->has_value()) return card;
  }
  if (!scan.gtin.empty()) {
    auto card = find_product_by_scan(db, scan.gtin);
    if (!card || card->has_value()) return card;
  }
  // Longer codes and codes with letters are tried as product codes only now, so a card found by
  // its barcode wins over one whose product code happens to be the same text. Short codes have had
  // this lookup above.
  if (!short_code) {
    auto card = product_by_code(db, cell);
    if (!card || card->has_value()) return card;
  }
  // The last try uses the whole cleaned code, which can differ from the GTIN drawn out of it
  // above.
  return find_product_by_scan(db, clean_code(code));
}

// Looks by product code first and by barcode only when that finds no row, so rows of the two
// searches are never mixed.
Result<std::vector<JsonRow>> general_rows_of(Db& db, const ScanValues& scan) {
  std::vector<SqlValue> codes;
  if (!scan.code.empty()) codes.emplace_back(scan.code);
  std::string cleaned = clean_code_cell(scan.code);
  if (!cleaned.empty() && cleaned != scan.code) codes.emplace_back(std::move(cleaned));
  // Counted before the store is added, because n sets the number of places in the IN list while
  // the store fills the parameter after it.
  const std::size_t n = codes.size();
  codes.emplace_back(std::string(GENERAL_STORE));
  auto rows = sql_query_rows(db, sql_expand_in_list(GENERAL_ROWS_BY_CODE, n), std::move(codes));
  // An error leaves here as well; only a successful but empty result goes on to the barcodes.
  if (!rows || !rows->empty()) return rows;

  std::vector<SqlValue> barcodes;
  std::string barcode(trim_ws(scan.barcode));
  std::string gtin(trim_ws(scan.gtin));
  if (!barcode.empty()) barcodes.emplace_back(barcode);
  if (!gtin.empty() && gtin != barcode) barcodes.emplace_back(gtin);
  // Nothing to search by: the empty result of the first query is the answer.
  if (barcodes.empty()) return rows;
  const std::size_t m = barcodes.size();
  barcodes.emplace_back(std::string(GENERAL_STORE));
  return sql_query_rows(db, sql_expand_in_list(GENERAL_ROWS_BY_BARCODE, m), std::move(barcodes));
}

// What a scan reads of the cards and the general stock: the pack and its
// card (found false when no card matches) and the card's general-stock rows.
struct ScanRead {
  ScanValues scan;
  bool found = false;
  std::vector<JsonRow> rows;
};

// Expects both texts trimmed. A code without a card is not an error: found stays false and
// scan.gtin is kept for the message of stock_scan.
Result<ScanRead> read_scan(Db& db, const std::string& code, const std::string& given) {
  ScanRead read;
  ScanValues& scan = read.scan;
  auto found = recognise(db, code, given, scan);
  if (!found) return std::move(found).take_error();
  if (!found->has_value()) return read;
  read.found = true;
  const Json& card = **found;
  scan.code = field_as_string(card, "code");
  scan.name = truthy_text(field_or_null(card, "name_en"), field_or_null(card, "name"));
  scan.selling = value_as_f64(first_truthy(field_or_null(card, "selling_price"),
                                           first_truthy(field_or_null(card, "unit_price"), field_or_null(card, "price"))));
  scan.cost = field_as_f64(card, "cost_price");
  scan.barcode = field_as_string(card, "barcode");

  auto rows = general_rows_of(db, scan);
  if (!rows) return std::move(rows).take_error();
  for (const auto& row : *rows) {
    // Only a price of 0 is filled, by the first row above 0 in expiry order; after that it is no
    // longer 0 and later rows leave it alone. A card cost of 0 with rows of 0, 3 and 5 gives 3.
    if (scan.cost == 0 && field_as_f64(row, "cost_price") > 0) scan.cost = field_as_f64(row, "cost_price");
    if (scan.selling == 0 && field_as_f64(row, "selling_price") > 0) scan.selling = field_as_f64(row, "selling_price");
  }
  read.rows = std::move(*rows);
  return read;
}

// The name the line counted in `store` takes with its count (ApiContext::counted_by):
// only for a light answer, which shows the line as it stood before the name.
// A full answer's store details are read before the dispatcher's stamp names it.
std::string counter_of(const ApiContext& ctx, const std::string& store, bool light) {
  // An empty name makes the update keep the line's counted_by, so the counting code needs no case
  // of its own for it.
  return light && store == ctx.counted_by_store ? ctx.counted_by : std::string();
}

// A new line; the counted one (`counter` given) takes the counter's name with it.
// Its expiry is the date alone when the general stock gave one with a time.
Result<int64_t> insert_line(ApiContext& ctx, const ScanValues& scan, const std::string& store, std::string batch,
                            std::string expiry, double system, double counted, double cost, double selling,
                            int64_t is_new, const std::string& counter = {}) {
  // The values must follow the order of ?1 to ?14. With a count of 0 the SQL leaves count_seq and
  // first_counted_at NULL, so a zero line has no place in the order of first counts yet. Callers
  // use the result as the new line's id.
  return sql_execute(ctx.conn, INSERT_LINE,
                     {scan.code, scan.name, scan.barcode, scan.gtin, std::move(batch), date_without_time(expiry),
                      float_to_sql_value(system), float_to_sql_value(counted), float_to_sql_value(cost),
                      float_to_sql_value(selling), is_new, std::string(DEFAULT_ITEM_TYPE), store, counter});
}

// A general-stock row's price when truthy, else the card's.
double row_price(const Json* row, const char* key, double card_price) {
  // A price of 0 counts as missing, like a missing row: 0 on the row with 25 on the card gives 25.
  if (row != nullptr && value_is_truthy(field_or_null(*row, key))) return field_as_f64(*row, key);
  return card_price;
}

// One more pack on the line of the scanned batch (a new line when the store
// has none), then zero lines for the product's other general-stock batches.
Result<CountedPack> count_scanned_batch(ApiContext& ctx, const ScanValues& scan, const std::string& store,
                                        const std::vector<JsonRow>& rows, const std::string& counter) {
  const std::string b = upper_trimmed(scan.batch);
  // Null when the general stock has no such batch, which is what marks a new line as a new batch.
  const Json* r = find_row_by_batch_number(rows, b);
  auto lines = sql_query_rows(ctx.conn, PRODUCT_LINES_IN_STORE, {scan.code, store});
  if (!lines) return std::move(lines).take_error();
  // The batches that have a line in the store (the zero lines made below join them).
  std::vector<std::string> keys;
  keys.reserve(lines->size() + rows.size());
  const Json* newest = nullptr;
  for (const auto& l : *lines) {
    const Json& key = field_or_null(l, "batch_key");
    // A line with a NULL batch has a NULL key; it can neither receive the pack nor stand for a
    // batch already present.
    if (!key.is_string()) continue;
    keys.push_back(key.get<std::string>());
    // Lines come newest first, so the first match is the newest. The scanned batch is already
    // trimmed and upper-cased, as batch_key is.
    if (newest == nullptr && keys.back() == scan.batch) newest = &l;
  }
  auto has_line = [&](const std::string& key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };

  CountedPack pack;
  pack.shown_batch = scan.batch;
  pack.cost = scan.cost;
  pack.selling = scan.selling;
  if (newest == nullptr) {
    // The expiry read from the pack goes before the one in the general stock; a batch known to
    // neither gets an empty one.
    pack.expiry = !scan.expiry.empty() ? scan.expiry : (r != nullptr ? field_as_string(*r, "expiry_date") : "");
    pack.system = r != nullptr ? field_as_f64(*r, "system_qty") : 0;
    pack.counted = 1;
    pack.is_new = r == nullptr;
    auto id = insert_line(ctx, scan, store, scan.batch, pack.expiry, pack.system, 1, row_price(r, "cost_price", scan.cost),
                          row_price(r, "selling_price", scan.selling), pack.is_new ? 1 : 0, counter);
    if (!id) return std::move(id).take_error();
    pack.line_id = *id;
    pack.line_batch = scan.batch;
    keys.push_back(scan.batch);
  } else {
    const Json& l = *newest;
    pack.line_id = field_as_i64(l, "id");
    pack.line_batch = field_as_string(l, "batch_number");
    pack.counted = field_as_f64(l, "counted_qty") + 1;
    const Json& line_system = field_or_null(l, "system_qty");
    // The line's own stock figure wins unless it is 0: a line at 0 whose batch has 10 in the
    // general stock shows 10. COUNT_ON_LINE follows the same rule, so answer and stored line
    // agree.
    if (value_is_truthy(line_system)) pack.system = value_as_f64(line_system);
    else if (r != nullptr) pack.system = field_as_f64(*r, "system_qty");
    // The line's own expiry comes first, then the pack's, then the general stock's. The update
    // writes it only when the line has none.
    pack.expiry = date_without_time(truthy_text(field_or_null(l, "expiry_date"), Json(scan.expiry),
                                                r != nullptr ? field_or_null(*r, "expiry_date") : Json()));
    pack.is_new = value_is_truthy(field_or_null(l, "is_new_batch"));
    // Kept from the row as read before the update, for the light answer.
    pack.counted_by_before = field_or_null(l, "counted_by");
    auto u = sql_execute(ctx.conn, COUNT_ON_LINE,
                         {float_to_sql_value(pack.counted), float_to_sql_value(pack.system), pack.expiry, pack.line_id,
                          counter});
    if (!u) return std::move(u).take_error();
  }

  // Shows the product's remaining batches as uncounted: with X, Y and Z in the general stock, a
  // first scan of X also makes lines for Y and Z with count 0. These lines get no counter's name,
  // since nobody has counted them.
  for (const auto& row : rows) {
    std::string other = upper_trimmed(field_as_string(row, "batch_number"));
    if (other.empty() || other == b || has_line(other)) continue;
    auto id = insert_line(ctx, scan, store, other, field_as_string(row, "expiry_date"), field_as_f64(row, "system_qty"),
                          0, row_price(&row, "cost_price", scan.cost), row_price(&row, "selling_price", scan.selling), 0);
    if (!id) return std::move(id).take_error();
    // Two general-stock rows of one batch thus make a single line, with the figures of the first.
    keys.push_back(std::move(other));
  }
  return pack;
}

// A pack without a batch: the earliest-expiring general-stock batch whose
// count is below its stock (missing lines made on the way), or the
// product's line without a batch when it has no general stock.
Result<CountedPack> count_without_batch(ApiContext& ctx, const ScanValues& scan, const std::string& store,
                                        const std::vector<JsonRow>& rows, const std::string& counter) {
  CountedPack pack;
  // Without general stock there is no batch to choose from, so packs add up on one line without a
  // batch: a first scan makes it with 1, the next brings it to 2.
  if (rows.empty()) {
    auto line = sql_query_one(ctx.conn, BATCHLESS_LINE, {scan.code, store});
    if (!line) return std::move(line).take_error();
    if (line->has_value()) {
      pack.line_id = field_as_i64(**line, "id");
      pack.line_batch = field_as_string(**line, "batch_number");
      pack.counted = field_as_f64(**line, "counted_qty") + 1;
      pack.counted_by_before = field_or_null(**line, "counted_by");
      auto u = sql_execute(ctx.conn, SET_COUNT, {float_to_sql_value(pack.counted), pack.line_id, counter});
      if (!u) return std::move(u).take_error();
    } else {
      // Not marked as a new batch, since the line names none.
      auto id = insert_line(ctx, scan, store, "", "", 0, 1, scan.cost, scan.selling, 0, counter);
      if (!id) return std::move(id).take_error();
      pack.line_id = *id;
      pack.counted = 1;
    }
    pack.shown_batch = scan.batch;
    pack.expiry = scan.expiry;
    pack.cost = scan.cost;
    pack.selling = scan.selling;
    return pack;
  }

  std::vector<JsonRow> candidates;
  candidates.reserve(rows.size());
  // Each general-stock row gets a candidate, in the order of the rows, so expiry order carries
  // over to the choice below. Missing lines are made with count 0 even when another batch receives
  // the pack.
  for (const auto& row : rows) {
    std::string b = upper_trimmed(field_as_string(row, "batch_number"));
    auto line = sql_query_one(ctx.conn, EXACT_BATCH_LINE, {scan.code, store, b, b});
    if (!line) return std::move(line).take_error();
    if (line->has_value()) {
      candidates.push_back(std::move(**line));
      continue;
    }
    const std::string expiry = date_without_time(field_as_string(row, "expiry_date"));
    const double system = field_as_f64(row, "system_qty");
    const double cost = row_price(&row, "cost_price", scan.cost);
    const double selling = row_price(&row, "selling_price", scan.selling);
    auto id = insert_line(ctx, scan, store, b, expiry, system, 0, cost, selling, 0);
    if (!id) return std::move(id).take_error();
    // Has the shape of a row of EXACT_BATCH_LINE, so the choice below need not tell new lines from
    // old ones.
    Json c = Json::object();
    c["id"] = *id;
    c["counted_qty"] = 0;
    c["system_qty"] = number_json(system);
    c["batch_number"] = b;
    c["expiry_date"] = expiry;
    c["cost_price"] = number_json(cost);
    c["selling_price"] = number_json(selling);
    c["counted_by"] = "";
    candidates.push_back(std::move(c));
  }
  // With stocks of 5 and 10 and counts of 5 and 2, the first batch is full, so the second is
  // chosen and goes to 3.
  const Json* target = find_row_counted_below_system(candidates);
  // When every batch has reached its stock, the surplus pack goes to the last one. The list cannot
  // be empty here, because the case without rows returned above.
  if (target == nullptr) target = &candidates.back();
  pack.line_id = field_as_i64(*target, "id");
  pack.counted = field_as_f64(*target, "counted_qty") + 1;
  pack.line_batch = field_as_string(*target, "batch_number");
  // The scan named no batch, so the answer tells which one was chosen.
  pack.shown_batch = pack.line_batch;
  pack.expiry = date_without_time(field_as_string(*target, "expiry_date"));
  pack.system = field_as_f64(*target, "system_qty");
  pack.cost = row_price(target, "cost_price", scan.cost);
  pack.selling = row_price(target, "selling_price", scan.selling);
  pack.counted_by_before = field_or_null(*target, "counted_by");
  auto u = sql_execute(ctx.conn, SET_COUNT, {float_to_sql_value(pack.counted), pack.line_id, counter});
  if (!u) return std::move(u).take_error();
  return pack;
}

// The choice of batches for a scan that names none: one option per batch
// and expiry of the general stock, then of the store's lines; nothing written.
Result<Json> batch_choice(ApiContext& ctx, const ScanValues& scan, const std::string& store,
                          const std::vector<JsonRow>& rows) {
  // Kept as a list and not a map, so options appear in the order they were met: general stock by
  // expiry, then the store's lines by id.
  std::vector<std::pair<std::string, Json>> options;
  // The pointer it returns holds only until the next option is added, which may move the list.
  auto find = [&](const std::string& key) -> Json* {
    for (auto& [k, option] : options)
      if (k == key) return &option;
    return nullptr;
  };
  // Also hands back the batch and expiry in the form shown. The zero byte keeps the two parts of
  // the key apart: batch A1 with expiry 2 and batch A with expiry 12 would otherwise share one
  // key.
  auto key_of = [](const Json& row, std::string& batch, std::string& expiry) {
    batch = upper_trimmed(field_as_string(row, "batch_number"));
    expiry = date_without_time(trim_ws(field_as_string(row, "expiry_date")));
    std::string key = batch;
    key.push_back('\0');
    key += expiry;
    return key;
  };
  auto new_option = [](const std::string& batch, const std::string& expiry) {
    Json o = Json::object();
    o["batch_number"] = batch.empty() ? "-" : batch;
    o["expiry_date"] = expiry.empty() ? "-" : expiry;
    return o;
  };

  std::string batch, expiry;
  for (const auto& row : rows) {
    std::string key = key_of(row, batch, expiry);
    // Rows of one batch and expiry become one option with their stock added up, 4 and 6 showing as
    // 10. Its prices stay those of the first row.
    if (Json* o = find(key)) {
      (*o)["system_qty"] = number_json(value_as_f64((*o)["system_qty"]) + field_as_f64(row, "system_qty"));
      continue;
    }
    Json o = new_option(batch, expiry);
    o["system_qty"] = number_json(field_as_f64(row, "system_qty"));
    o["counted_qty"] = 0;
    o["cost_price"] = number_json(row_price(&row, "cost_price", scan.cost));
    o["selling_price"] = number_json(row_price(&row, "selling_price", scan.selling));
    o["entry_id"] = nullptr;
    o["is_new_batch"] = 0;
    options.emplace_back(std::move(key), std::move(o));
  }

  auto lines = sql_query_rows(ctx.conn, LINES_OF_PRODUCT, {scan.code, clean_code_cell(scan.code), store});
  if (!lines) return std::move(lines).take_error();
  for (const auto& line : *lines) {
    std::string key = key_of(line, batch, expiry);
    // A line on a known batch brings its count, its id and its non-zero prices; the stock shown
    // remains the sum from the general stock.
    if (Json* o = find(key)) {
      (*o)["counted_qty"] = number_json(field_as_f64(line, "counted_qty"));
      (*o)["entry_id"] = field_or_null(line, "id");
      if (value_is_truthy(field_or_null(line, "cost_price"))) (*o)["cost_price"] = number_json(field_as_f64(line, "cost_price"));
      if (value_is_truthy(field_or_null(line, "selling_price")))
        (*o)["selling_price"] = number_json(field_as_f64(line, "selling_price"));
      continue;
    }
    Json o = new_option(batch, expiry);
    o["system_qty"] = number_json(field_as_f64(line, "system_qty"));
    o["counted_qty"] = number_json(field_as_f64(line, "counted_qty"));
    o["cost_price"] = number_json(row_price(&line, "cost_price", scan.cost));
    o["selling_price"] = number_json(row_price(&line, "selling_price", scan.selling));
    o["entry_id"] = field_or_null(line, "id");
    const Json& is_new = field_or_null(line, "is_new_batch");
    // A line whose batch and expiry the general stock lacks is shown as new even when its own flag
    // is 0, so it is marked for manual entry below.
    o["is_new_batch"] = value_is_truthy(is_new) ? is_new : Json(1);
    options.emplace_back(std::move(key), std::move(o));
  }

  // A batch number made from the current month, offered where none is known.
  const std::string placeholder = std::string("B").append(current_year_month()).append("-01");
  // The dash is what new_option puts for an empty value; the text None is treated the same.
  auto blank = [](const Json& v) {
    std::string t(trim_ws(value_as_string(v)));
    return t.empty() || t == "-" || t == "None";
  };
  Json batches = Json::array();
  for (auto& [key, o] : options) {
    const bool batch_blank = blank(o["batch_number"]);
    const bool expiry_blank = blank(o["expiry_date"]);
    // An option missing both batch and expiry, or one that is new, must be completed by hand. A
    // general-stock batch with an expiry but no batch number is left as it is, with its dash.
    if ((batch_blank && expiry_blank) || value_is_truthy(o["is_new_batch"])) {
      if (batch_blank) o["batch_number"] = placeholder;
      if (expiry_blank) o["expiry_date"] = "";
      o["is_manual_batch"] = 1;
      o["requires_manual_entry"] = true;
    }
    batches.push_back(std::move(o));
  }
  // Neither stock nor lines: one option to be filled in by hand is offered, so the list is never
  // empty.
  if (batches.empty()) {
    Json o = Json::object();
    o["batch_number"] = placeholder;
    o["expiry_date"] = "";
    o["system_qty"] = 0;
    o["counted_qty"] = 0;
    o["cost_price"] = number_json(scan.cost);
    o["selling_price"] = number_json(scan.selling);
    o["entry_id"] = nullptr;
    o["is_new_batch"] = 1;
    o["is_manual_batch"] = 1;
    o["requires_manual_entry"] = true;
    batches.push_back(std::move(o));
  }

  Json product = Json::object();
  product["code"] = scan.code;
  product["name"] = scan.name;
  product["barcode"] = scan.barcode;
  // Falls back to the card's barcode when the scan gave no GTIN.
  product["gtin"] = scan.gtin.empty() ? scan.barcode : scan.gtin;
  product["item_type"] = DEFAULT_ITEM_TYPE;
  product["cost_price"] = number_json(scan.cost);
  product["selling_price"] = number_json(scan.selling);
  Json answer = Json::object();
  answer["success"] = true;
  answer["requires_batch_entry"] = true;
  answer["product"] = std::move(product);
  answer["batches"] = std::move(batches);
  answer["store_no"] = store;
  return answer;
}

std::string dash_if_empty(const std::string& s) { return s.empty() ? "-" : s; }

// The closing steps of every counted pack: the store is being counted, the
// serial is recorded on the line, and the answer.
Result<Json> finish_count(ApiContext& ctx, const ScanValues& scan, const std::string& store, const CountedPack& pack,
                          bool light) {
  if (auto st = mark_store_counting(ctx, store); !st) return std::move(st).take_error();
  if (!scan.serial.empty()) {
    // The serial is filed under the batch of the line that received it, which can differ from the
    // shown one. Without the line's id it could not be released when that line is set to 0.
    auto r = sql_execute(ctx.conn, RECORD_SERIAL, {scan.serial, scan.code, pack.line_batch, store, pack.line_id});
    if (!r) return std::move(r).take_error();
  }
  // The text gives the count as a whole number; the figure itself is in counted_qty.
  std::string message = "تم جرد: " + scan.name + " | باتش: " + dash_if_empty(pack.shown_batch) +
                        " | صلاحية: " + dash_if_empty(pack.expiry) + " | رصيد المخزون: " + number_to_text(pack.system) +
                        " | الفعلي: " + std::to_string(f64_to_i64_saturating(pack.counted)) +
                        " | بيع: " + number_to_text(pack.selling) + " | تكلفة: " + number_to_text(pack.cost);
  if (pack.is_new) message += " (⚠️ باتش جديد)";

  Json answer = Json::object();
  answer["success"] = true;
  answer["requires_batch_entry"] = false;
  answer["direct_scan"] = true;
  answer["entry_id"] = pack.line_id;
  answer["product_code"] = scan.code;
  answer["product_name"] = scan.name;
  answer["batch_number"] = pack.shown_batch;
  answer["expiry_date"] = pack.expiry;
  answer["serial"] = scan.serial;
  answer["system_qty"] = number_json(pack.system);
  answer["counted_qty"] = number_json(pack.counted);
  answer["cost_price"] = number_json(pack.cost);
  answer["selling_price"] = number_json(pack.selling);
  answer["is_new_batch"] = pack.is_new;
  answer["message"] = std::move(message);
  // Stays null for a light answer and when the details go out as text; only the last branch below
  // fills it.
  answer["store_details"] = nullptr;
  if (light) {
    // Read again after the count, so the entry shows the row as stored, including what the SQL
    // itself decided.
    auto entry = sql_query_one(ctx.conn, LINE_BY_ID, {pack.line_id});
    if (!entry) return std::move(entry).take_error();
    // The update may have just written the counter's name, so the earlier one is put back for the
    // answer; the stored row keeps the new name.
    if (entry->has_value() && pack.named) (**entry)["counted_by"] = pack.counted_by_before;
    answer["light"] = true;
    answer["entry"] = entry->has_value() ? std::move(**entry) : Json(nullptr);
    answer["store_no"] = store;
  } else if (ctx.store_details_as_text) {
    // The same value written from the cells, put in place as the answer is sent.
    auto details = store_details_text(ctx, store, "");
    if (!details) return std::move(details).take_error();
    // Kept in the context and not in the answer, whose store_details remains null here.
    ctx.store_details_text = std::move(*details);
  } else {
    auto details = store_details(ctx, store, "");
    if (!details) return std::move(details).take_error();
    answer["store_details"] = std::move(*details);
  }
  return answer;
}

}  // namespace

// A read made before its scan arrives. It holds for the same two texts and for unchanged card
// marks; stock_scan checks both and otherwise reads afresh, so a stale one costs a read and not a
// wrong count.
struct ScanAhead {
  std::string code, given;  // trimmed, as the scan compares them
  CardMarks marks;
  ScanRead read;
};

Result<std::shared_ptr<const ScanAhead>> read_scan_ahead(Db& db, std::string_view code_text,
                                                         std::string_view product_code) {
  auto ahead = std::make_shared<ScanAhead>();
  ahead->code = std::string(trim_ws(code_text));
  // An empty code gives a null pointer and no error; stock_scan takes null as nothing read ahead.
  if (ahead->code.empty()) return std::shared_ptr<const ScanAhead>();
  ahead->given = std::string(trim_ws(product_code));
  // The marks must be taken before the read. A change in between then leaves older marks, and the
  // scan merely reads again; taken afterwards, they would pass old rows off as current.
  auto marks = card_marks(db);
  if (!marks) return std::move(marks).take_error();
  ahead->marks = *marks;
  auto read = read_scan(db, ahead->code, ahead->given);
  if (!read) return std::move(read).take_error();
  ahead->read = std::move(*read);
  return std::shared_ptr<const ScanAhead>(std::move(ahead));
}

Result<Json> stock_scan(ApiContext& ctx, std::string_view code_text, std::string_view store_no, bool force_direct,
                        std::string_view product_code, bool light, const ScanAhead* ahead) {
  const std::string code(trim_ws(code_text));
  // Answered before the store is settled, because resolve_store may create a default store and an
  // empty scan should not.
  if (code.empty()) {
    Json answer = Json::object();
    answer["success"] = false;
    answer["message"] = EMPTY_CODE_MESSAGE;
    return answer;
  }
  auto resolved = resolve_store(ctx, store_no);
  if (!resolved) return std::move(resolved).take_error();
  const std::string store = std::move(*resolved);

  const std::string given(trim_ws(product_code));
  const ScanRead* read = nullptr;
  // Both texts must match: the same code with another given product can lead to another card.
  if (ahead != nullptr && ahead->code == code && ahead->given == given) {
    auto marks = card_marks(ctx.conn);
    if (!marks) return std::move(marks).take_error();
    // read points into the caller's object, which must therefore outlive this call.
    if (*marks == ahead->marks) read = &ahead->read;
  }
  // Declared outside the branch because read and scan refer to it until the end of the scan.
  ScanRead own;
  if (read == nullptr) {
    auto r = read_scan(ctx.conn, code, given);
    if (!r) return std::move(r).take_error();
    own = std::move(*r);
    read = &own;
  }
  const ScanValues& scan = read->scan;
  if (!read->found) {
    const std::string shown = scan.gtin.empty() ? code : scan.gtin;
    // Drops the leading zero of a 14-digit GTIN: 06221234567890 is also sought as 6221234567890,
    // the form a 13-digit barcode has.
    const std::string short_gtin = shown.size() == 14 && shown.front() == '0' ? shown.substr(1) : shown;
    // Only chooses between two messages; the scan is refused either way and nothing is counted.
    auto in_stock = sql_query_scalar(ctx.conn, IN_GENERAL_STOCK, {shown, short_gtin, shown, short_gtin});
    if (!in_stock) return std::move(in_stock).take_error();
    Json answer = Json::object();
    answer["success"] = false;
    // Right after a stock upload the user is told where the card is missing from.
    answer["message"] = *in_stock > 0 ? "الصنف موجود في ملف المخزون العام وليس له بطاقة صنف (الكود: " + shown +
                                            "). استورد بطاقات الأصناف أولاً ثم أعد المسح."
                                      : "الصنف غير مسجل في بطاقات الأصناف (الكود: " + shown + ")";
    answer["is_unregistered"] = true;
    answer["raw"] = code;
    return answer;
  }
  // Checked before any line is touched, so a pack scanned twice changes neither its count nor the
  // store's state.
  if (!scan.serial.empty()) {
    auto seen = sql_query_one(ctx.conn, SERIAL_COUNTED, {scan.serial, scan.code, store});
    if (!seen) return std::move(seen).take_error();
    if (seen->has_value()) {
      Json answer = Json::object();
      answer["success"] = false;
      answer["is_duplicate_serial"] = true;
      answer["message"] = "⚠️ تنبيه: العبوة ذات السيريال (" + scan.serial + ") تم مسحها مسبقاً! تم منع تكرار الحساب.";
      answer["serial"] = scan.serial;
      answer["product_code"] = scan.code;
      answer["product_name"] = scan.name;
      return answer;
    }
  }

  const std::vector<JsonRow>& rows = read->rows;
  // A parsed code is counted at once when it has a batch or a serial; with a GTIN alone it leads
  // to the choice unless forced. A code that did not parse is counted only when forced. A serial
  // without a batch is thus direct and goes to count_without_batch.
  const bool direct = scan.ok ? (!scan.batch.empty() || force_direct || !scan.serial.empty()) : force_direct;
  if (!direct) return batch_choice(ctx, scan, store, rows);
  const std::string counter = counter_of(ctx, store, light);
  auto pack = scan.batch.empty() ? count_without_batch(ctx, scan, store, rows, counter)
                                 : count_scanned_batch(ctx, scan, store, rows, counter);
  if (!pack) return std::move(pack).take_error();
  pack->named = !counter.empty();
  // The name has gone in with the count, so it is taken out of the context. This comes after the
  // error check: a count that failed leaves the name in place.
  if (pack->named) ctx.counted_by.clear();
  return finish_count(ctx, scan, store, *pack, light);
}

}  // namespace kestov
