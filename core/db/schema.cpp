/*
 * Holds the SQL of the database as text constants and runs none of it; the caller decides when
 * each batch is executed. BASE_BATCH has to come before the trigger and late index batches, since
 * they attach to its tables. LATE_INDEXES_BATCH and the first-count triggers also use count_seq, a
 * column BASE_BATCH does not create, so it has to be added in between. Tables and indexes are left
 * alone when they exist, while triggers are dropped and made again so that a changed body replaces
 * the stored one. The search triggers and the card save share one piece of state, the search_hold
 * row in meta.
 */
#include "core/db/schema.h"

namespace kestov::schema {

// IF NOT EXISTS leaves an existing table as it is, so a column added to this text reaches new
// databases only. The first profile is inserted only into an empty profiles table; its id 1 is the
// default profile_id of stores and invoices. idx_products_numcode takes codes of at most 10
// characters that start with a digit and keys them by their leading number: '007' and '7' both
// give 7, '12AB' gives 12. A query has to repeat both conditions for SQLite to use it. The untyped
// columns of the trash and staging tables keep each value in the type it arrives with.
const char* const BASE_BATCH = R"SQL(
CREATE TABLE IF NOT EXISTS products (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  code TEXT NOT NULL UNIQUE,
  gtin TEXT DEFAULT '',
  barcode TEXT DEFAULT '',
  name_ar TEXT DEFAULT '',
  name_en TEXT DEFAULT '',
  name TEXT NOT NULL,
  category TEXT DEFAULT '',
  selling_price REAL DEFAULT 0.0,
  unit_price REAL DEFAULT 0.0,
  cost_price REAL DEFAULT 0.0,
  tax_rate REAL DEFAULT 0.0,
  unit TEXT DEFAULT 'علبة',
  unit_divisions TEXT DEFAULT '',
  normalized_name TEXT DEFAULT '',
  normalized_name_ar TEXT DEFAULT '',
  normalized_name_en TEXT DEFAULT '',
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  scientific_name TEXT DEFAULT '',
  company TEXT DEFAULT '',
  wholesale_price REAL DEFAULT 0.0
);
CREATE INDEX IF NOT EXISTS idx_products_gtin ON products(gtin);
CREATE INDEX IF NOT EXISTS idx_products_barcode ON products(barcode);
CREATE INDEX IF NOT EXISTS idx_products_name ON products(name);
CREATE INDEX IF NOT EXISTS idx_products_name_en ON products(name_en);
CREATE INDEX IF NOT EXISTS idx_products_name_ar ON products(name_ar);
CREATE INDEX IF NOT EXISTS idx_products_numcode ON products(CAST(code AS INTEGER))
  WHERE code GLOB '[0-9]*' AND length(code) <= 10;

CREATE TABLE IF NOT EXISTS product_barcodes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  product_code TEXT NOT NULL,
  barcode TEXT NOT NULL,
  barcode_type TEXT DEFAULT 'barcode',
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  UNIQUE(product_code, barcode, barcode_type)
);
CREATE INDEX IF NOT EXISTS idx_prod_barcodes_val ON product_barcodes(barcode);
CREATE INDEX IF NOT EXISTS idx_prod_barcodes_code ON product_barcodes(product_code);

CREATE TABLE IF NOT EXISTS profiles (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
INSERT INTO profiles (id, name) SELECT 1, 'صيدلية 1' WHERE NOT EXISTS (SELECT 1 FROM profiles);

CREATE TABLE IF NOT EXISTS stock_stores (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  store_no TEXT UNIQUE NOT NULL,
  store_name TEXT NOT NULL,
  branch_name TEXT DEFAULT 'الفرع الرئيسي',
  status TEXT DEFAULT 'new',
  created_by TEXT DEFAULT 'المسؤول',
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  counted_at TIMESTAMP,
  profile_id INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_stores_profile ON stock_stores(profile_id);

CREATE TABLE IF NOT EXISTS inventory_records (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  product_code TEXT NOT NULL,
  product_name TEXT,
  barcode TEXT,
  batch_number TEXT DEFAULT '',
  expiry_date TEXT DEFAULT '',
  system_qty REAL DEFAULT 0,
  cost_price REAL DEFAULT 0,
  selling_price REAL DEFAULT 0,
  item_type TEXT DEFAULT 'medicine',
  store_no TEXT DEFAULT 'ST-001',
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_inv_code_batch ON inventory_records(product_code, batch_number);
CREATE INDEX IF NOT EXISTS idx_inv_store ON inventory_records(store_no);
CREATE INDEX IF NOT EXISTS idx_inv_barcode ON inventory_records(barcode);
CREATE INDEX IF NOT EXISTS idx_inv_store_code ON inventory_records(store_no, product_code);
CREATE INDEX IF NOT EXISTS idx_inv_store_barcode ON inventory_records(store_no, barcode);

CREATE TABLE IF NOT EXISTS stocktake_entries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  product_code TEXT NOT NULL,
  product_name TEXT,
  barcode TEXT DEFAULT '',
  gtin TEXT DEFAULT '',
  batch_number TEXT DEFAULT '',
  expiry_date TEXT DEFAULT '',
  system_qty REAL DEFAULT 0,
  counted_qty REAL DEFAULT 0,
  cost_price REAL DEFAULT 0,
  selling_price REAL DEFAULT 0,
  is_new_batch INTEGER DEFAULT 0,
  item_type TEXT DEFAULT 'medicine',
  store_no TEXT DEFAULT 'ST-001',
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_stk_code_batch ON stocktake_entries(product_code, batch_number, store_no);
CREATE INDEX IF NOT EXISTS idx_stk_store ON stocktake_entries(store_no);

CREATE TABLE IF NOT EXISTS stocktake_scanned_serials (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  serial_number TEXT NOT NULL,
  product_code TEXT NOT NULL,
  batch_number TEXT DEFAULT '',
  store_no TEXT DEFAULT 'ST-001',
  scanned_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  UNIQUE(serial_number, product_code, store_no)
);
CREATE INDEX IF NOT EXISTS idx_stk_serials_store ON stocktake_scanned_serials(store_no);

CREATE TABLE IF NOT EXISTS stocktake_trash (
  trash_id INTEGER PRIMARY KEY AUTOINCREMENT,
  batch_id TEXT NOT NULL,
  reason TEXT,
  profile_id INTEGER,
  trashed_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  restored INTEGER DEFAULT 0,
  entry_id, product_code, product_name, barcode, gtin, batch_number, expiry_date,
  system_qty, counted_qty, cost_price, selling_price, is_new_batch, item_type,
  store_no, created_at, updated_at
);
CREATE INDEX IF NOT EXISTS idx_trash_batch ON stocktake_trash(batch_id);
CREATE INDEX IF NOT EXISTS idx_trash_store ON stocktake_trash(store_no, trashed_at);

CREATE TABLE IF NOT EXISTS inventory_upload_staging (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  upload_id TEXT NOT NULL,
  store_no TEXT NOT NULL,
  product_code, product_name, barcode, batch_number, expiry_date,
  system_qty, cost_price, selling_price, item_type,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_upload_staging ON inventory_upload_staging(upload_id);

CREATE TABLE IF NOT EXISTS sync_events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL,
  type TEXT NOT NULL,
  payload TEXT DEFAULT '{}',
  ts REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sync_ts ON sync_events(ts);

CREATE TABLE IF NOT EXISTS meta (k TEXT PRIMARY KEY, v TEXT);

CREATE TABLE IF NOT EXISTS invoices (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  invoice_number TEXT NOT NULL UNIQUE,
  invoice_date TEXT NOT NULL,
  status TEXT DEFAULT 'draft',
  total_items INTEGER DEFAULT 0,
  total_packages INTEGER DEFAULT 0,
  total_amount REAL DEFAULT 0.0,
  user_name TEXT DEFAULT 'المسؤول',
  notes TEXT DEFAULT '',
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  confirmed_at TIMESTAMP,
  profile_id INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_invoices_profile ON invoices(profile_id, status);

CREATE TABLE IF NOT EXISTS invoice_lines (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  invoice_id INTEGER NOT NULL,
  invoice_number TEXT NOT NULL,
  product_code TEXT NOT NULL,
  product_name TEXT DEFAULT '',
  name_ar TEXT DEFAULT '',
  name_en TEXT DEFAULT '',
  batch_number TEXT NOT NULL,
  expiry_date TEXT NOT NULL,
  quantity INTEGER DEFAULT 0,
  sales_price REAL DEFAULT 0.0,
  unit_price REAL DEFAULT 0.0,
  tax_rate REAL DEFAULT 0.0,
  unit TEXT DEFAULT '',
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  UNIQUE(invoice_id, product_code, batch_number, expiry_date)
);
CREATE INDEX IF NOT EXISTS idx_lines_invoice ON invoice_lines(invoice_id);

CREATE TABLE IF NOT EXISTS scanned_serials (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  invoice_id INTEGER NOT NULL,
  invoice_number TEXT NOT NULL,
  line_id INTEGER,
  product_code TEXT NOT NULL,
  raw_code TEXT NOT NULL,
  raw_gtin_or_barcode TEXT NOT NULL,
  batch_number TEXT NOT NULL,
  serial_number TEXT NOT NULL,
  expiry_date TEXT NOT NULL,
  unit TEXT DEFAULT '',
  quantity INTEGER DEFAULT 1,
  user_name TEXT DEFAULT 'المسؤول',
  scanned_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  is_confirmed INTEGER DEFAULT 0,
  is_returned INTEGER DEFAULT 0,
  return_reason TEXT DEFAULT '',
  returned_at TIMESTAMP,
  returned_by TEXT DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_serials_invoice ON scanned_serials(invoice_id);
CREATE INDEX IF NOT EXISTS idx_serials_line ON scanned_serials(line_id);
CREATE INDEX IF NOT EXISTS idx_serials_sn ON scanned_serials(serial_number);

CREATE TABLE IF NOT EXISTS returns_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  serial_id INTEGER,
  serial_number TEXT NOT NULL,
  product_code TEXT NOT NULL,
  invoice_number TEXT NOT NULL,
  return_reason TEXT NOT NULL,
  returned_by TEXT DEFAULT 'المسؤول',
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS product_aliases (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  invoice_name TEXT NOT NULL UNIQUE,
  product_code TEXT NOT NULL,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS audit_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  action TEXT NOT NULL,
  old_values TEXT DEFAULT '',
  new_values TEXT DEFAULT '',
  details TEXT DEFAULT '',
  user_name TEXT DEFAULT 'المسؤول',
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS catalog_changes (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  code TEXT NOT NULL,
  ts REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_catalog_changes_ts ON catalog_changes(ts);

CREATE VIRTUAL TABLE IF NOT EXISTS product_search USING fts5(txt, tokenize = 'trigram');
)SQL";

// All three tables are keyed by device_id, so each holds at most one row per device: a computer
// that moves from 'asking' to 'approved' changes its row instead of gaining a second one. No
// foreign key ties them together, so deleting a row of devices leaves its secret and its backup
// access in place unless they are deleted too. A device inserted without further values starts as
// 'waiting', in profile 1 and with no store assigned. The lines starting with two dashes are SQL
// comments, which SQLite skips when the batch runs.
const char* const DEVICES_BATCH = R"SQL(
CREATE TABLE IF NOT EXISTS devices (
  device_id TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  kind TEXT DEFAULT '',
  profile_id INTEGER DEFAULT 1,
  assigned_store TEXT DEFAULT '',
  status TEXT DEFAULT 'waiting',
  last_store_done TEXT DEFAULT '',
  stores_done TEXT DEFAULT '',
  assigned_at TEXT,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  last_seen TEXT,
  ip TEXT DEFAULT ''
);
-- The SHA-256 of each device's secret, kept apart so that no device row ever
-- carries it.
CREATE TABLE IF NOT EXISTS device_secrets (
  device_id TEXT PRIMARY KEY,
  secret_hash TEXT NOT NULL
);
-- The computers that asked the main device for backup rights ('asking', with
-- the code both screens show) or were given them ('approved').
CREATE TABLE IF NOT EXISTS device_backup_access (
  device_id TEXT PRIMARY KEY,
  state TEXT NOT NULL,
  code TEXT NOT NULL,
  asked_at TEXT
);
)SQL";

// The search text of the product with rowid `id_expr`: its columns and its extra
// barcodes, joined by " | ", read from the stored row.
#define KESTOV_SEARCH_TEXT(id_expr)                                                      \
  "(SELECT p.code || ' | ' || COALESCE(p.gtin, '') || ' | ' || COALESCE(p.barcode, '')"   \
  " || ' | ' || COALESCE(p.name_ar, '') || ' | ' || COALESCE(p.name_en, '')"              \
  " || ' | ' || COALESCE(p.name, '') || ' | ' || COALESCE(p.normalized_name, '')"         \
  " || ' | ' || COALESCE(p.normalized_name_ar, '') || ' | ' || COALESCE(p.normalized_name_en, '')" \
  " || ' | ' || COALESCE(p.scientific_name, '') || ' | ' || COALESCE(p.company, '')"      \
  " || ' | ' || COALESCE(p.category, '')"                                                 \
  " || ' | ' || COALESCE((SELECT group_concat(b.barcode, ' ') FROM product_barcodes b"    \
  " WHERE b.product_code = p.code), '')"                                                  \
  " FROM products p WHERE p.id = " id_expr ")"

// The columns whose text goes into the search row (the extra barcodes come
// from their own table).
#define KESTOV_SEARCHED_COLUMNS                                                              \
  "code, gtin, barcode, name_ar, name_en, name, normalized_name, normalized_name_ar, "       \
  "normalized_name_en, scientific_name, company, category"

// True unless the card save holds the index of the card with code `code_expr`
// while it rewrites the card and its barcode rows (see HOLD_SEARCH_INDEX).
#define KESTOV_NOT_HELD(code_expr) \
  " WHEN " code_expr " IS NOT (SELECT v FROM meta WHERE k = 'search_hold')"

// A search row has the rowid of its product, which is how the triggers find it. A new barcode
// fires barcodes_ai, whose no-op update of the code fires products_au, which deletes and rewrites
// the search row; UPDATE OF fires on the assignment even when the value stays the same. Without a
// search_hold row the subquery gives NULL, and a code IS NOT NULL, so the trigger runs; with <>
// the comparison would be NULL and it never would. products_ad has no hold check, and the barcode
// deletions it causes find no card left to re-index.
const char* const SEARCH_TRIGGERS_BATCH =
    "DROP TRIGGER IF EXISTS products_ai;\n"
    "DROP TRIGGER IF EXISTS products_au;\n"
    "DROP TRIGGER IF EXISTS products_ad;\n"
    "DROP TRIGGER IF EXISTS barcodes_ai;\n"
    "DROP TRIGGER IF EXISTS barcodes_ad;\n"
    "CREATE TRIGGER products_ai AFTER INSERT ON products" KESTOV_NOT_HELD("NEW.code") " BEGIN\n"
    "  INSERT INTO product_search (rowid, txt) VALUES (NEW.id, " KESTOV_SEARCH_TEXT("NEW.id") ");\n"
    "END;\n"
    // Only a change of a searched column re-indexes the card: a price or unit
    // update leaves the search row as it is. The barcode triggers below reach
    // this one through their no-op update of the code.
    "CREATE TRIGGER products_au AFTER UPDATE OF " KESTOV_SEARCHED_COLUMNS " ON products"
    KESTOV_NOT_HELD("NEW.code") " BEGIN\n"
    "  DELETE FROM product_search WHERE rowid = OLD.id;\n"
    "  INSERT INTO product_search (rowid, txt) VALUES (NEW.id, " KESTOV_SEARCH_TEXT("NEW.id") ");\n"
    "END;\n"
    "CREATE TRIGGER products_ad AFTER DELETE ON products BEGIN\n"
    "  DELETE FROM product_search WHERE rowid = OLD.id;\n"
    "  DELETE FROM product_barcodes WHERE product_code = OLD.code;\n"
    "END;\n"
    "CREATE TRIGGER barcodes_ai AFTER INSERT ON product_barcodes" KESTOV_NOT_HELD("NEW.product_code") " BEGIN\n"
    "  UPDATE products SET code = code WHERE code = NEW.product_code;\n"
    "END;\n"
    "CREATE TRIGGER barcodes_ad AFTER DELETE ON product_barcodes" KESTOV_NOT_HELD("OLD.product_code") " BEGIN\n"
    "  UPDATE products SET code = code WHERE code = OLD.product_code;\n"
    "END;\n";

// A card save writes its row and then one row per barcode; indexed per row,
// a card of n barcodes would be tokenized n times with up to n barcodes each.
const char* const HOLD_SEARCH_INDEX = "INSERT OR REPLACE INTO meta (k, v) VALUES ('search_hold', ?)";
// The order is hold, write the card and its barcodes, release, then REINDEX_CARD. Run before the
// release, the re-index would do nothing, because products_au skips the held code, and the search
// row would keep its old text. A new card with 5 barcodes would be indexed 6 times without the
// hold, once for the card and once per barcode; with it, once. There is a single search_hold key,
// so a second hold replaces the first. A hold left behind keeps that card out of step; within one
// transaction, a rollback removes the hold together with the card's changes.
const char* const RELEASE_SEARCH_INDEX = "DELETE FROM meta WHERE k = 'search_hold'";
// Indexes the card once, through products_au.
const char* const REINDEX_CARD = "UPDATE products SET code = code WHERE code = ?";

#undef KESTOV_NOT_HELD

// Adds missing rows only: with products 1, 2 and 3 and search rows 1 and 3, it writes row 2, and a
// second run writes nothing. A search row with outdated text is not refreshed, since only its
// rowid is looked at. NOT IN works here because a rowid is never NULL; one NULL in the list would
// keep every product out. In the search text each column that may be NULL is wrapped in COALESCE,
// as a single NULL operand would turn the whole joined text into NULL. The same holds for
// group_concat, which gives NULL for a card without extra barcodes.
const char* const INDEX_UNSEARCHED_PRODUCTS =
    "INSERT INTO product_search (rowid, txt) SELECT q.id, " KESTOV_SEARCH_TEXT("q.id")
    " FROM products q WHERE q.id NOT IN (SELECT rowid FROM product_search) ORDER BY q.id;";

#undef KESTOV_SEARCH_TEXT
#undef KESTOV_SEARCHED_COLUMNS

// A line gets its number the first time its counted quantity is above zero, and keeps it through
// later recounts, even back to zero, because count_seq is then no longer NULL. Numbers run over
// the whole table, not per store: after a highest number of 7 the next line gets 8, and the very
// first gets 1 through COALESCE. A row inserted with its own count_seq keeps it. The inner update
// does not assign counted_qty, so it does not fire stk_first_count_upd again, but it does fire
// entry_changes_upd, which logs the line once more. first_counted_at is local time, unlike the
// CURRENT_TIMESTAMP defaults, which are UTC.
const char* const FIRST_COUNT_TRIGGERS_BATCH = R"SQL(
DROP TRIGGER IF EXISTS stk_first_count_upd;
DROP TRIGGER IF EXISTS stk_first_count_ins;
CREATE TRIGGER stk_first_count_upd AFTER UPDATE OF counted_qty ON stocktake_entries
WHEN NEW.counted_qty > 0 AND NEW.count_seq IS NULL
BEGIN
  UPDATE stocktake_entries
     SET count_seq = (SELECT COALESCE(MAX(count_seq), 0) + 1 FROM stocktake_entries),
         first_counted_at = strftime('%Y-%m-%d %H:%M:%S', 'now', 'localtime')
   WHERE id = NEW.id;
END;
CREATE TRIGGER stk_first_count_ins AFTER INSERT ON stocktake_entries
WHEN NEW.counted_qty > 0 AND NEW.count_seq IS NULL
BEGIN
  UPDATE stocktake_entries
     SET count_seq = (SELECT COALESCE(MAX(count_seq), 0) + 1 FROM stocktake_entries),
         first_counted_at = strftime('%Y-%m-%d %H:%M:%S', 'now', 'localtime')
   WHERE id = NEW.id;
END;
)SQL";

// One counter per table whose figures are kept for every connection across
// commits (change_marks.h), moved on by each row written in the same
// transaction, and the log of the counted lines written: the id of each line
// inserted, updated or deleted, numbered in commit order and never renumbered
// (AUTOINCREMENT), the last 100,000 kept. The triggers are made again on every start.
const char* const CHANGE_MARKS_BATCH = R"SQL(
CREATE TABLE IF NOT EXISTS change_marks (id INTEGER PRIMARY KEY, what TEXT NOT NULL, n INTEGER NOT NULL DEFAULT 0);
INSERT OR IGNORE INTO change_marks (id, what) VALUES (1, 'products'), (2, 'general stock'), (3, 'barcodes');
DROP TRIGGER IF EXISTS products_mark_ins;
DROP TRIGGER IF EXISTS products_mark_upd;
DROP TRIGGER IF EXISTS products_mark_del;
DROP TRIGGER IF EXISTS general_mark_ins;
DROP TRIGGER IF EXISTS general_mark_upd;
DROP TRIGGER IF EXISTS general_mark_del;
DROP TRIGGER IF EXISTS barcodes_mark_ins;
DROP TRIGGER IF EXISTS barcodes_mark_upd;
DROP TRIGGER IF EXISTS barcodes_mark_del;
CREATE TRIGGER products_mark_ins AFTER INSERT ON products BEGIN
  UPDATE change_marks SET n = n + 1 WHERE id = 1;
END;
CREATE TRIGGER products_mark_upd AFTER UPDATE ON products BEGIN
  UPDATE change_marks SET n = n + 1 WHERE id = 1;
END;
CREATE TRIGGER products_mark_del AFTER DELETE ON products BEGIN
  UPDATE change_marks SET n = n + 1 WHERE id = 1;
END;
CREATE TRIGGER general_mark_ins AFTER INSERT ON inventory_records WHEN NEW.store_no = 'GENERAL' BEGIN
  UPDATE change_marks SET n = n + 1 WHERE id = 2;
END;
CREATE TRIGGER general_mark_upd AFTER UPDATE ON inventory_records
WHEN OLD.store_no = 'GENERAL' OR NEW.store_no = 'GENERAL' BEGIN
  UPDATE change_marks SET n = n + 1 WHERE id = 2;
END;
CREATE TRIGGER general_mark_del AFTER DELETE ON inventory_records WHEN OLD.store_no = 'GENERAL' BEGIN
  UPDATE change_marks SET n = n + 1 WHERE id = 2;
END;
CREATE TRIGGER barcodes_mark_ins AFTER INSERT ON product_barcodes BEGIN
  UPDATE change_marks SET n = n + 1 WHERE id = 3;
END;
CREATE TRIGGER barcodes_mark_upd AFTER UPDATE ON product_barcodes BEGIN
  UPDATE change_marks SET n = n + 1 WHERE id = 3;
END;
CREATE TRIGGER barcodes_mark_del AFTER DELETE ON product_barcodes BEGIN
  UPDATE change_marks SET n = n + 1 WHERE id = 3;
END;
CREATE TABLE IF NOT EXISTS entry_changes (seq INTEGER PRIMARY KEY AUTOINCREMENT, entry_id INTEGER NOT NULL);
DROP TRIGGER IF EXISTS entry_changes_ins;
DROP TRIGGER IF EXISTS entry_changes_upd;
DROP TRIGGER IF EXISTS entry_changes_del;
DROP TRIGGER IF EXISTS entry_changes_trim;
CREATE TRIGGER entry_changes_ins AFTER INSERT ON stocktake_entries BEGIN
  INSERT INTO entry_changes (entry_id) VALUES (NEW.id);
END;
CREATE TRIGGER entry_changes_upd AFTER UPDATE ON stocktake_entries BEGIN
  INSERT INTO entry_changes (entry_id) VALUES (OLD.id);
  INSERT INTO entry_changes (entry_id) SELECT NEW.id WHERE NEW.id IS NOT OLD.id;
END;
CREATE TRIGGER entry_changes_del AFTER DELETE ON stocktake_entries BEGIN
  INSERT INTO entry_changes (entry_id) VALUES (OLD.id);
END;
CREATE TRIGGER entry_changes_trim AFTER INSERT ON entry_changes BEGIN
  DELETE FROM entry_changes WHERE seq = NEW.seq - 100000;
END;
)SQL";

// The next first count reads MAX(count_seq) over the whole table; the index keeps that O(log n).
// The upload finish folds an upload per product and batch key and replaces the
// general-stock rows of those keys: the key index gives the groups in order
// without a sort, and one lookup per general-stock row instead of a scan of the upload.
const char* const LATE_INDEXES_BATCH =
    "CREATE INDEX IF NOT EXISTS idx_stk_count_seq ON stocktake_entries(count_seq);\n"
    // The counted products of a store (the store totals) read from the index alone.
    "CREATE INDEX IF NOT EXISTS idx_stk_store_code_qty ON stocktake_entries(store_no, product_code, counted_qty);\n"
    "CREATE INDEX IF NOT EXISTS idx_upload_staging_key ON inventory_upload_staging"
    "(upload_id, product_code, UPPER(TRIM(COALESCE(batch_number, ''))));";

// A scanned GTIN of 14 digits is found among the cards through these and the
// indexes of products.gtin and products.barcode: a field that holds the GTIN
// either is it or is longer than 14 characters, and the longer fields (several
// codes, GS1 element strings) are few.
const char* const SCAN_INDEXES_BATCH =
    "CREATE INDEX IF NOT EXISTS idx_products_long_gtin ON products(id) WHERE length(gtin) > 14;\n"
    "CREATE INDEX IF NOT EXISTS idx_products_long_barcode ON products(id) WHERE length(barcode) > 14;\n"
    "CREATE INDEX IF NOT EXISTS idx_barcodes_long ON product_barcodes(product_code) WHERE length(barcode) > 14;";

// The key is the pair, so two devices may use the same entry id: ('d1', 'e1') and ('d2', 'e1') are
// separate rows, while a second plain insert of ('d1', 'e1') fails. entry_id is the text id sent
// by the device, not the integer id of a counted line that entry_changes.entry_id holds. WITHOUT
// ROWID stores the row in the tree of its primary key, so finding an answer takes one lookup
// instead of one in an index and another in the table. The index on ts lets rows be picked by age
// without reading the whole table; no trigger here removes old answers.
const char* const ENTRY_ANSWERS_BATCH = R"SQL(
CREATE TABLE IF NOT EXISTS entry_answers (
  device_id TEXT NOT NULL,
  entry_id TEXT NOT NULL,
  status INTEGER NOT NULL,
  answer TEXT NOT NULL,
  ts REAL NOT NULL,
  PRIMARY KEY (device_id, entry_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_entry_answers_ts ON entry_answers(ts);
)SQL";

}  // namespace kestov::schema
