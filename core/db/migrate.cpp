#include "core/db/migrate.h"

#include <string>
#include <string_view>

#include "core/db/query.h"
#include "core/db/schema.h"
#include "core/util/json_value.h"

namespace kestov {
namespace {

constexpr const char* COUNT_SEARCH_TRIGGER =
    "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name='products_ai'";

constexpr const char* STORED_TRIGGER_SQL = "SELECT sql FROM sqlite_master WHERE type='trigger' AND name = ?";

constexpr const char* NUMBER_EXISTING_COUNTS =
    "UPDATE stocktake_entries SET count_seq = id, first_counted_at = COALESCE(first_counted_at, updated_at) "
    "WHERE counted_qty > 0 AND count_seq IS NULL;";

// Moves every store, invoice, trash batch and device to profile 1 and the
// general stock to GENERAL; the earlier profile stays in legacy_profile_id.
constexpr const char* VERSION3_BATCH = R"SQL(
UPDATE stock_stores SET legacy_profile_id = profile_id WHERE legacy_profile_id IS NULL;
UPDATE invoices SET legacy_profile_id = profile_id WHERE legacy_profile_id IS NULL;
UPDATE stock_stores SET profile_id = 1;
UPDATE invoices SET profile_id = 1;
UPDATE stocktake_trash SET profile_id = 1;
UPDATE devices SET profile_id = 1, assigned_store = '', status = 'waiting';
DELETE FROM profiles WHERE id != 1;
INSERT OR IGNORE INTO profiles (id, name) VALUES (1, 'الصيدلية');
UPDATE inventory_records SET store_no = 'GENERAL';
DELETE FROM inventory_upload_staging;
)SQL";

// Expiries saved with a time of day (spreadsheet cells, and the form the
// batch card once made of them) become their date; the upload's staged rows
// are left as they came.
constexpr const char* DATES_WITHOUT_TIME_BATCH = R"SQL(
UPDATE stocktake_entries SET expiry_date = date_without_time(expiry_date) WHERE expiry_date GLOB '*:*';
UPDATE inventory_records SET expiry_date = date_without_time(expiry_date) WHERE expiry_date GLOB '*:*';
UPDATE stocktake_trash SET expiry_date = date_without_time(expiry_date) WHERE expiry_date GLOB '*:*';
)SQL";

// General-stock rows of the line's product.
#define KESTOV_GENERAL_ROWS \
  "FROM inventory_records i WHERE i.store_no = 'GENERAL' AND i.product_code = stocktake_entries.product_code"

// A line that counts packs keeps its own batch and expiry (a batch-less count
// stays batch-less), so that settling again never moves its packs into
// another batch; only lines counted 0 are given those of the general stock.
#define KESTOV_LINE_COUNTED "COALESCE(stocktake_entries.counted_qty, 0) > 0"

// The batch the line ends with: its own, or for an uncounted line without one
// the batch this same statement gives it (the newest general-stock batch of
// the product).
#define KESTOV_LINE_BATCH                                                                              \
  "(CASE WHEN (stocktake_entries.batch_number IS NULL OR stocktake_entries.batch_number = '') "        \
  "AND NOT " KESTOV_LINE_COUNTED " THEN "                                                              \
  "COALESCE((SELECT i.batch_number " KESTOV_GENERAL_ROWS                                               \
  " AND i.batch_number IS NOT NULL AND i.batch_number != '' ORDER BY i.id DESC LIMIT 1), '') "         \
  "ELSE stocktake_entries.batch_number END)"

// A general-stock row of the line's batch, compared trimmed and upper-cased
// as settling groups batches, so that a line shows the quantity of its own
// batch and never that of another.
#define KESTOV_SAME_BATCH \
  "UPPER(TRIM(COALESCE(i.batch_number, ''))) = UPPER(TRIM(" KESTOV_LINE_BATCH "))"

// Every SET expression reads the line as it was before the update. Where the
// general stock offers several rows, the newest (largest id) is taken; the
// system quantity is the sum over the rows of the line's batch, else 0.
// The values the lines end with, each computed from the line as it was.
#define KESTOV_BACKFILL_VALUES                                                                                       \
  "SELECT id AS line_id, "                                                                                           \
  "COALESCE((SELECT CASE WHEN p.name_en IS NOT NULL AND p.name_en != '' THEN p.name_en ELSE p.name END "            \
  "  FROM products p WHERE p.code = stocktake_entries.product_code LIMIT 1), product_name) AS new_name, "            \
  "CASE WHEN (batch_number IS NULL OR batch_number = '') AND NOT " KESTOV_LINE_COUNTED                             \
  " THEN COALESCE((SELECT i.batch_number "                                                                           \
  KESTOV_GENERAL_ROWS " AND i.batch_number IS NOT NULL AND i.batch_number != '' ORDER BY i.id DESC LIMIT 1), batch_number) " \
  "  ELSE batch_number END AS new_batch, "                                                                           \
  "CASE WHEN (expiry_date IS NULL OR expiry_date = '') AND NOT " KESTOV_LINE_COUNTED                               \
  " THEN COALESCE((SELECT i.expiry_date "                                                                            \
  KESTOV_GENERAL_ROWS " AND i.expiry_date IS NOT NULL AND i.expiry_date != '' ORDER BY i.id DESC LIMIT 1), expiry_date) " \
  "  ELSE expiry_date END AS new_expiry, "                                                                           \
  "CASE WHEN cost_price IS NULL OR cost_price = 0 THEN COALESCE((SELECT i.cost_price "                              \
  KESTOV_GENERAL_ROWS " AND i.cost_price > 0 ORDER BY i.id DESC LIMIT 1), cost_price) ELSE cost_price END AS new_cost, " \
  "CASE WHEN selling_price IS NULL OR selling_price = 0 THEN COALESCE((SELECT i.selling_price "                     \
  KESTOV_GENERAL_ROWS " AND i.selling_price > 0 ORDER BY i.id DESC LIMIT 1), selling_price) ELSE selling_price END " \
  "AS new_selling, "                                                                                                 \
  "COALESCE((SELECT SUM(i.system_qty) " KESTOV_GENERAL_ROWS " AND " KESTOV_SAME_BATCH "), 0) AS new_system, "        \
  "CASE "                                                                                                            \
  "  WHEN EXISTS (SELECT 1 " KESTOV_GENERAL_ROWS " AND " KESTOV_SAME_BATCH ") THEN 0"                                \
  "  WHEN " KESTOV_LINE_BATCH " != '' THEN 1 ELSE 0 END AS new_is_new "                                              \
  "FROM stocktake_entries WHERE ?1 = '' OR store_no = ?1"

// Only the lines whose values change are written: a settle over every store
// would otherwise rewrite each line, and log each one as written, though most
// stay as they are. A value of another type than the stored one counts as a
// change, after the integer-to-real step of the REAL columns.
#define KESTOV_CHANGED(column, value) "(" column " IS NOT " value " OR typeof(" column ") != typeof(" value "))"
#define KESTOV_CHANGED_REAL(column, value) \
  KESTOV_CHANGED(column, "(CASE WHEN typeof(" value ") = 'integer' THEN CAST(" value " AS REAL) ELSE " value " END)")
constexpr const char* BACKFILL =
    "UPDATE stocktake_entries SET product_name = new_name, batch_number = new_batch, expiry_date = new_expiry, "
    "cost_price = new_cost, selling_price = new_selling, system_qty = new_system, is_new_batch = new_is_new "
    "FROM (" KESTOV_BACKFILL_VALUES ") "
    "WHERE stocktake_entries.id = line_id AND (" KESTOV_CHANGED("product_name", "new_name")
    " OR " KESTOV_CHANGED("batch_number", "new_batch") " OR " KESTOV_CHANGED("expiry_date", "new_expiry")
    " OR " KESTOV_CHANGED_REAL("cost_price", "new_cost") " OR " KESTOV_CHANGED_REAL("selling_price", "new_selling")
    " OR " KESTOV_CHANGED_REAL("system_qty", "new_system") " OR " KESTOV_CHANGED("is_new_batch", "new_is_new") ")";

#undef KESTOV_CHANGED_REAL
#undef KESTOV_CHANGED
#undef KESTOV_BACKFILL_VALUES

#undef KESTOV_SAME_BATCH
#undef KESTOV_LINE_BATCH
#undef KESTOV_LINE_COUNTED
#undef KESTOV_GENERAL_ROWS

constexpr const char* SERIAL_ENTRY_INDEX =
    "CREATE INDEX IF NOT EXISTS idx_stk_serials_entry ON stocktake_scanned_serials(entry_id);";

// Serials recorded before they carried their line: the newest line of the
// product in the store with the same batch, else the newest line of the
// product. Serials of a product that has no line left in the store count no
// pack any more and would only block the pack from being counted again.
constexpr const char* LINK_LEGACY_SERIALS = R"SQL(
UPDATE stocktake_scanned_serials SET entry_id = COALESCE(
  (SELECT MAX(e.id) FROM stocktake_entries e
    WHERE e.store_no = stocktake_scanned_serials.store_no AND e.product_code = stocktake_scanned_serials.product_code
      AND UPPER(TRIM(COALESCE(e.batch_number, ''))) = UPPER(TRIM(COALESCE(stocktake_scanned_serials.batch_number, '')))),
  (SELECT MAX(e.id) FROM stocktake_entries e
    WHERE e.store_no = stocktake_scanned_serials.store_no AND e.product_code = stocktake_scanned_serials.product_code))
WHERE entry_id IS NULL;
DELETE FROM stocktake_scanned_serials WHERE entry_id IS NULL;
)SQL";

struct AddedColumn {
  const char* table;
  const char* column;
  const char* type;
};

// Columns appended to tables made by earlier versions, in the order they were added.
constexpr AddedColumn PRODUCT_COLUMNS[] = {
    {"products", "scientific_name", "TEXT DEFAULT ''"},
    {"products", "company", "TEXT DEFAULT ''"},
    {"products", "wholesale_price", "REAL DEFAULT 0.0"},
};
constexpr AddedColumn STOCKTAKE_COLUMNS[] = {
    {"stocktake_entries", "count_seq", "INTEGER"},
    {"stocktake_entries", "first_counted_at", "TEXT"},
    {"stocktake_entries", "counted_by", "TEXT DEFAULT ''"},
};
constexpr AddedColumn LEGACY_PROFILE_COLUMNS[] = {
    {"stock_stores", "legacy_profile_id", "INTEGER"},
    {"invoices", "legacy_profile_id", "INTEGER"},
};
constexpr AddedColumn DEVICE_COLUMNS[] = {
    {"devices", "requested_store", "TEXT DEFAULT ''"},
};
// What a restore needs to bring a trashed line back whole: its first-count
// stamps, the device that counted it, and its serial records (a JSON array of
// {serial_number, scanned_at}).
constexpr AddedColumn TRASH_COLUMNS[] = {
    {"stocktake_trash", "count_seq", "INTEGER"},
    {"stocktake_trash", "first_counted_at", "TEXT"},
    {"stocktake_trash", "counted_by", "TEXT"},
    {"stocktake_trash", "serials", "TEXT"},
};
// The line a serial was counted on, so that deleting a line releases exactly its packs.
constexpr AddedColumn SERIAL_COLUMNS[] = {
    {"stocktake_scanned_serials", "entry_id", "INTEGER"},
};
// Version 4: the device that made a draft, received a package or returned one,
// beside the user name its caller typed; '' on rows written before.
constexpr AddedColumn RECEIVING_DEVICE_COLUMNS[] = {
    {"invoices", "device_id", "TEXT DEFAULT ''"},
    {"scanned_serials", "device_id", "TEXT DEFAULT ''"},
    {"scanned_serials", "returned_by_device", "TEXT DEFAULT ''"},
    {"returns_log", "device_id", "TEXT DEFAULT ''"},
};

template <std::size_t N>
Status add_missing_columns(Db& db, const AddedColumn (&cols)[N]) {
  for (const auto& c : cols) {
    if (column_exists(db, c.table, c.column)) continue;
    std::string sql = std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column + " " + c.type + ";";
    if (auto st = db.exec(sql.c_str()); !st) return st;
  }
  return {};
}

// Rolls back unless committed; the whole migration runs inside one.
class MigrationTransaction {
 public:
  explicit MigrationTransaction(Db& db) : db_(db) {}
  ~MigrationTransaction() {
    if (open_) (void)db_.exec("ROLLBACK");
  }
  Status begin() {
    auto st = db_.exec("BEGIN IMMEDIATE");
    open_ = st.ok();
    return st;
  }
  Status commit() {
    auto st = db_.exec("COMMIT");
    if (st) open_ = false;
    return st;
  }

 private:
  Db& db_;
  bool open_ = false;
};

// True when every trigger of the search-index batch is stored as the batch
// writes it. Databases of earlier versions hold older forms: an update
// trigger that fired on every column, barcode triggers that re-indexed a
// card once per barcode row.
Result<bool> search_triggers_current(Db& db) {
  const std::string_view batch = schema::SEARCH_TRIGGERS_BATCH;
  constexpr std::string_view CREATE = "CREATE TRIGGER ", END = "END;";
  for (std::size_t at = batch.find(CREATE); at != std::string_view::npos; at = batch.find(CREATE, at)) {
    const std::size_t end = batch.find(END, at);
    if (end == std::string_view::npos) break;
    const std::string_view statement = batch.substr(at, end + END.size() - 1 - at);  // SQLite keeps no ';'
    const std::string_view rest = statement.substr(CREATE.size());
    const std::string name(rest.substr(0, rest.find(' ')));
    auto stored = sql_query_one(db, STORED_TRIGGER_SQL, {name});
    if (!stored) return std::move(stored).take_error();
    if (!stored->has_value() || value_as_string(field_or_null(**stored, "sql")) != statement) return false;
    at = end;
  }
  return true;
}

}  // namespace

bool column_exists(Db& db, std::string_view table, std::string_view column) {
  std::string sql = "PRAGMA table_info(" + std::string(table) + ")";
  auto rows = sql_query_rows(db, sql);
  if (!rows) return false;
  for (const auto& row : *rows) {
    auto it = row.find("name");
    if (it != row.end() && it->is_string() && it->get_ref<const std::string&>() == column) return true;
  }
  return false;
}

Status backfill_stocktake_entries(Db& db, std::string_view store_no) {
  auto r = sql_execute(db, BACKFILL, {std::string(store_no)});
  if (!r) return std::move(r).take_error();
  return {};
}

Status migrate_schema(Db& db) {
  // All of it in one transaction: a new database is made with one flush to
  // the disk instead of one per statement (a busy disk held a first start for
  // many seconds), and a migration cut short leaves the file as it was.
  MigrationTransaction tx(db);
  if (auto st = tx.begin(); !st) return st;
  auto version = sql_query_scalar(db, "PRAGMA user_version");
  if (!version) return std::move(version).take_error();
  const int64_t v = *version;

  if (auto st = db.exec(schema::BASE_BATCH); !st) return st;
  if (auto st = add_missing_columns(db, PRODUCT_COLUMNS); !st) return st;

  auto triggers = sql_query_scalar(db, COUNT_SEARCH_TRIGGER);
  if (!triggers) return std::move(triggers).take_error();
  if (*triggers == 0) {
    if (auto st = db.exec(schema::SEARCH_TRIGGERS_BATCH); !st) return st;
    // Products stored while the triggers were missing would stay unsearchable
    // until their next edit; index them now.
    if (auto st = db.exec(schema::INDEX_UNSEARCHED_PRODUCTS); !st) return st;
  } else {
    // The search rows stay right either way; older triggers only did more work.
    auto current = search_triggers_current(db);
    if (!current) return std::move(current).take_error();
    if (!*current) {
      if (auto st = db.exec(schema::SEARCH_TRIGGERS_BATCH); !st) return st;
    }
  }

  if (auto st = db.exec(schema::DEVICES_BATCH); !st) return st;
  if (auto st = add_missing_columns(db, STOCKTAKE_COLUMNS); !st) return st;
  if (auto st = db.exec(schema::LATE_INDEXES_BATCH); !st) return st;
  if (v < 2) {
    if (auto st = db.exec(NUMBER_EXISTING_COUNTS); !st) return st;
  }
  if (auto st = db.exec(schema::FIRST_COUNT_TRIGGERS_BATCH); !st) return st;
  if (auto st = db.exec(schema::CHANGE_MARKS_BATCH); !st) return st;
  if (auto st = add_missing_columns(db, LEGACY_PROFILE_COLUMNS); !st) return st;
  if (auto st = add_missing_columns(db, DEVICE_COLUMNS); !st) return st;
  if (auto st = add_missing_columns(db, TRASH_COLUMNS); !st) return st;
  if (auto st = add_missing_columns(db, SERIAL_COLUMNS); !st) return st;
  if (auto st = db.exec(SERIAL_ENTRY_INDEX); !st) return st;
  if (auto st = db.exec(LINK_LEGACY_SERIALS); !st) return st;
  if (auto st = add_missing_columns(db, RECEIVING_DEVICE_COLUMNS); !st) return st;
  if (auto st = db.exec(schema::ENTRY_ANSWERS_BATCH); !st) return st;
  if (auto st = db.exec(schema::SCAN_INDEXES_BATCH); !st) return st;

  if (v >= SCHEMA_VERSION) return tx.commit();

  if (v <= 2) {
    if (auto st = db.exec(VERSION3_BATCH); !st) return st;
    if (auto st = backfill_stocktake_entries(db, ""); !st) return st;
  }
  if (v <= 4) {
    if (auto st = db.exec(DATES_WITHOUT_TIME_BATCH); !st) return st;
  }
  std::string stamp = "PRAGMA user_version = " + std::to_string(SCHEMA_VERSION);
  if (auto st = db.exec(stamp.c_str()); !st) return st;
  return tx.commit();
}

}  // namespace kestov
