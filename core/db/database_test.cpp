/*
 * Runs open_db, migrate_schema, DbPool and the schema's triggers against real SQLite files in a
 * temporary folder. The upgrade tests first leave an older file behind, either built by hand or
 * cut down from a current one with user_version set back, then open it again and compare what the
 * migration made of it. The Triggers fixture keeps one migrated connection open for the length of
 * a test, and Backfill builds on it with general stock and stocktake lines. Rows are mostly
 * compared as JSON text, so the column order of a SELECT and the difference between 4 and 4.0 are
 * part of what is checked.
 */
#include "core/db/database.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/db/query.h"
#include "core/db/schema.h"
#include "core/db/test_support.h"

namespace kestov {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Read in binary mode, so two reads compare byte for byte. A file that cannot be opened gives an
// empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True when `text` has the shape of `pattern`, where '#' stands for one ASCII digit.
bool has_shape(const std::string& text, const std::string& pattern) {
  // The equal length is what keeps pattern[i] in range below, and it also refuses text that merely
  // starts with the shape.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // A '#' takes a digit and any other pattern character must match itself: "2026-01" fits
    // "####-##", while "2026-1a" fails at its last character. The range test on '0' to '9' does
    // not depend on the locale.
    if (pattern[i] == '#' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != pattern[i]) return false;
  }
  return true;
}

std::vector<std::string> column_names(Db& db, const std::string& table) {
  std::vector<std::string> names;
  auto rows = sql_query_rows(db, "PRAGMA table_info(" + table + ")");
  EXPECT_TRUE(rows.ok());
  for (auto& r : *rows) names.push_back(r["name"].get<std::string>());
  return names;
}

// The LIKE filter drops the engine's own objects, such as sqlite_sequence and the automatic
// indexes behind UNIQUE columns, so the results hold what the schema creates plus the tables
// behind product_search. They come sorted by name, and the expected lists must be written in that
// order.
std::vector<std::string> names_of(Db& db, const std::string& type) {
  std::vector<std::string> names;
  auto rows = sql_query_rows(db, "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' ORDER BY name",
                             {type});
  EXPECT_TRUE(rows.ok());
  for (auto& r : *rows) names.push_back(r["name"].get<std::string>());
  return names;
}

// Everything the database holds, as text, to compare two states.
std::string dump_all(Db& db) {
  std::string out;
  auto objects = sql_query_rows(db, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
  for (auto& o : *objects) {
    out += o.dump() + "\n";
    // The virtual table and the product_search_ tables that store its index are left out, as are
    // the AUTOINCREMENT counters in sqlite_sequence. Their definitions still enter the dump
    // through the line above; just their rows are not compared.
    if (o["type"] == "table" && !o["sql"].is_null() && o["sql"].get<std::string>().find("VIRTUAL") == std::string::npos &&
        o["name"].get<std::string>().rfind("product_search_", 0) != 0 && o["name"] != "sqlite_sequence") {
      // A table WITHOUT ROWID is read in the order of its key.
      const bool keyed = o["sql"].get<std::string>().find("WITHOUT ROWID") != std::string::npos;
      // Ordering by rowid keeps two dumps of the same rows equal. A WITHOUT ROWID table has no
      // such column and the query would fail on it, so its key order is relied on instead.
      auto rows = sql_query_rows(db, "SELECT * FROM " + o["name"].get<std::string>() + (keyed ? "" : " ORDER BY rowid"));
      for (auto& r : *rows) out += r.dump() + "\n";
    }
  }
  // The version goes in as well, so a migration that changed nothing but user_version would still
  // make two dumps differ.
  out += std::to_string(*sql_query_scalar(db, "PRAGMA user_version"));
  return out;
}

// A missing backups folder, or a plain file of that name, counts as no copies. The directory order
// is unspecified, so a caller may use copies[0] only after checking that there is exactly one.
std::vector<fs::path> backups_in(const fs::path& dir) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir / "backups")) return files;
  for (auto& e : fs::directory_iterator(dir / "backups")) files.push_back(e.path());
  return files;
}

// GoogleTest builds a new fixture object for each test, so no database file carries over from one
// test to the next. Tests that need an older file make it first and then open the same db_path()
// again.
class Database : public ::testing::Test {
 protected:
  std::string db_path() const { return tmp_.file("kestov.db"); }

  // A failed open is recorded without ending the test, and null comes back. A test that goes on to
  // use the connection should therefore assert on the pointer first.
  std::unique_ptr<Db> open() {
    auto r = open_db(db_path());
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(*r) : nullptr;
  }

  // Opens a database an earlier version left: it comes back at SCHEMA_VERSION
  // with one copy of it as it was in the backups folder.
  std::unique_ptr<Db> open_upgraded() {
    auto db = open();
    if (!db) return db;
    EXPECT_EQ(*sql_query_scalar(*db, "PRAGMA user_version"), SCHEMA_VERSION);
    auto copies = backups_in(tmp_.path());
    // Exactly one copy also shows that the first open in the test made none. On a fresh file
    // user_version is 0, below SCHEMA_VERSION, but there is no products table yet, so open_db has
    // nothing to save.
    EXPECT_EQ(copies.size(), 1u);
    for (const auto& c : copies)
      EXPECT_TRUE(c.filename().string().ends_with("-before-upgrade-v" + std::to_string(SCHEMA_VERSION) + ".db")) << c;
    return db;
  }

  // A database as an earlier version of the system left it: version 2, two
  // profiles, stores and invoices of both, general stock under ST-001, devices
  // at work, a pending upload, counted lines, and no column added since.
  void make_version2_database() {
    // Opened through Db::open and not open_db, because open_db would migrate the file at once. The
    // connection closes when this helper returns, so the test that follows finds a closed version
    // 2 file.
    auto r = Db::open(db_path(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // An ASSERT in a helper leaves the helper, not the test that called it.
    ASSERT_TRUE(r.ok());
    Db& db = **r;
    // The rows are chosen for the checks after the upgrade. P1 has stock rows with cost 3 and
    // price 4, then cost 0 and price 6; its lines are expected to show cost 3.0 and price 6.0,
    // which neither row holds alone. The three counted lines cover an empty batch, a batch the
    // stock lacks, and a product that is in no catalogue. user_version is set last, after the
    // tables and rows it describes.
    ASSERT_TRUE(db.exec(R"SQL(
      CREATE TABLE products (id INTEGER PRIMARY KEY AUTOINCREMENT, code TEXT NOT NULL UNIQUE, gtin TEXT DEFAULT '',
        barcode TEXT DEFAULT '', name_ar TEXT DEFAULT '', name_en TEXT DEFAULT '', name TEXT NOT NULL, category TEXT DEFAULT '',
        selling_price REAL DEFAULT 0.0, unit_price REAL DEFAULT 0.0, cost_price REAL DEFAULT 0.0, tax_rate REAL DEFAULT 0.0,
        unit TEXT DEFAULT 'علبة', unit_divisions TEXT DEFAULT '', normalized_name TEXT DEFAULT '', normalized_name_ar TEXT DEFAULT '',
        normalized_name_en TEXT DEFAULT '', created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);
      CREATE TABLE profiles (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);
      CREATE TABLE stock_stores (id INTEGER PRIMARY KEY AUTOINCREMENT, store_no TEXT UNIQUE NOT NULL, store_name TEXT NOT NULL,
        branch_name TEXT DEFAULT 'الفرع الرئيسي', status TEXT DEFAULT 'new', created_by TEXT DEFAULT 'المسؤول',
        created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, counted_at TIMESTAMP, profile_id INTEGER NOT NULL DEFAULT 1);
      CREATE TABLE inventory_records (id INTEGER PRIMARY KEY AUTOINCREMENT, product_code TEXT NOT NULL, product_name TEXT,
        barcode TEXT, batch_number TEXT DEFAULT '', expiry_date TEXT DEFAULT '', system_qty REAL DEFAULT 0, cost_price REAL DEFAULT 0,
        selling_price REAL DEFAULT 0, item_type TEXT DEFAULT 'medicine', store_no TEXT DEFAULT 'ST-001', created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);
      CREATE TABLE stocktake_entries (id INTEGER PRIMARY KEY AUTOINCREMENT, product_code TEXT NOT NULL, product_name TEXT,
        barcode TEXT DEFAULT '', gtin TEXT DEFAULT '', batch_number TEXT DEFAULT '', expiry_date TEXT DEFAULT '', system_qty REAL DEFAULT 0,
        counted_qty REAL DEFAULT 0, cost_price REAL DEFAULT 0, selling_price REAL DEFAULT 0, is_new_batch INTEGER DEFAULT 0,
        item_type TEXT DEFAULT 'medicine', store_no TEXT DEFAULT 'ST-001', created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
        updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, count_seq INTEGER, first_counted_at TEXT);
      CREATE TABLE invoices (id INTEGER PRIMARY KEY AUTOINCREMENT, invoice_number TEXT NOT NULL UNIQUE, invoice_date TEXT NOT NULL,
        status TEXT DEFAULT 'draft', profile_id INTEGER NOT NULL DEFAULT 1);
      CREATE TABLE inventory_upload_staging (id INTEGER PRIMARY KEY AUTOINCREMENT, upload_id TEXT NOT NULL, store_no TEXT NOT NULL,
        product_code, product_name, barcode, batch_number, expiry_date, system_qty, cost_price, selling_price, item_type,
        created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);
      CREATE TABLE devices (device_id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '', kind TEXT DEFAULT '', profile_id INTEGER DEFAULT 1,
        assigned_store TEXT DEFAULT '', status TEXT DEFAULT 'waiting', last_store_done TEXT DEFAULT '', stores_done TEXT DEFAULT '',
        assigned_at TEXT, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, last_seen TEXT, ip TEXT DEFAULT '');

      INSERT INTO products (id, code, name, name_en) VALUES (1, 'P1', 'بنادول', 'PANADOL'), (2, 'P2', 'فيتامين', '');
      INSERT INTO profiles (id, name) VALUES (1, 'الأولى'), (2, 'الثانية');
      INSERT INTO stock_stores (store_no, store_name, profile_id) VALUES ('ST-001', 'a', 1), ('ST-002', 'b', 2);
      INSERT INTO invoices (invoice_number, invoice_date, profile_id) VALUES ('INV-1', '2024-01-01', 2);
      INSERT INTO inventory_records (id, product_code, batch_number, expiry_date, system_qty, cost_price, selling_price)
        VALUES (5, 'P1', 'A', '2026-01', 7, 3, 4), (9, 'P1', 'B', '2027-02', 11, 0, 6), (12, 'P2', '', '', 2, 1, 1);
      INSERT INTO inventory_upload_staging (upload_id, store_no) VALUES ('u1', 'GENERAL');
      INSERT INTO devices (device_id, name, profile_id, assigned_store, status) VALUES ('d1', 'phone', 2, 'ST-002', 'working');
      INSERT INTO stocktake_entries (id, product_code, product_name, batch_number, counted_qty, store_no, count_seq)
        VALUES (1, 'P1', 'old', '', 3, 'ST-001', 1), (2, 'P1', 'old', 'X', 1, 'ST-002', 2), (3, 'NOPE', 'kept', '', 1, 'ST-001', 3);
      PRAGMA user_version = 2;
    )SQL").ok());
  }

  // Belongs to the base fixture, so members of derived fixtures, such as the connection in
  // Triggers, are destroyed before it.
  TempDir tmp_;
};

TEST_F(Database, NewDatabaseGetsTheWholeSchema) {
  auto db = open();
  ASSERT_TRUE(db);
  // A file that did not exist has user_version 0, so reaching SCHEMA_VERSION shows that the
  // migration ran during the open.
  EXPECT_EQ(*sql_query_scalar(*db, "PRAGMA user_version"), SCHEMA_VERSION);
  // WAL mode is stored in the database file, and open_db sets it before it migrates.
  EXPECT_EQ(sql_query_one(*db, "PRAGMA journal_mode")->value()["journal_mode"], "wal");

  // The five product_search_ tables are the ones the full-text engine creates for product_search
  // itself. The whole list is compared, so a new table in the schema has to be added here in its
  // sorted place.
  EXPECT_EQ(names_of(*db, "table"),
            (std::vector<std::string>{"audit_logs", "catalog_changes", "change_marks", "device_backup_access", "device_secrets", "devices", "entry_answers", "entry_changes",
                                      "inventory_records", "inventory_upload_staging",
                                      "invoice_lines", "invoices", "meta", "product_aliases", "product_barcodes", "product_search",
                                      "product_search_config", "product_search_content", "product_search_data",
                                      "product_search_docsize", "product_search_idx", "products", "profiles", "returns_log",
                                      "scanned_serials", "stock_stores", "stocktake_entries", "stocktake_scanned_serials",
                                      "stocktake_trash", "sync_events"}));
  // As with the tables, the full set is compared: a trigger that is added, renamed or lost fails
  // here even if no other test fires it.
  EXPECT_EQ(names_of(*db, "trigger"),
            (std::vector<std::string>{"barcodes_ad", "barcodes_ai", "barcodes_mark_del", "barcodes_mark_ins",
                                      "barcodes_mark_upd", "entry_changes_del", "entry_changes_ins",
                                      "entry_changes_trim", "entry_changes_upd", "general_mark_del", "general_mark_ins",
                                      "general_mark_upd", "products_ad", "products_ai", "products_au", "products_mark_del",
                                      "products_mark_ins", "products_mark_upd", "stk_first_count_ins",
                                      "stk_first_count_upd"}));
  auto indexes = names_of(*db, "index");
  // the 27 of the schema, idx_stk_count_seq, idx_stk_store_code_qty, idx_upload_staging_key, idx_stk_serials_entry,
  // idx_entry_answers_ts (the entry answers' primary key is the table itself: WITHOUT ROWID), and the three that
  // find a scanned GTIN in the cards' long fields and long barcode rows
  EXPECT_EQ(indexes.size(), 35u);
  EXPECT_NE(std::find(indexes.begin(), indexes.end(), "idx_products_numcode"), indexes.end());
  EXPECT_NE(std::find(indexes.begin(), indexes.end(), "idx_stk_count_seq"), indexes.end());

  auto stk = column_names(*db, "stocktake_entries");
  ASSERT_EQ(stk.size(), 19u);
  // The size together with the last names catches a column added in the wrong place as well as a
  // missing one. Where just back() is checked, as in the lines below, an extra column at the end
  // is what fails.
  EXPECT_EQ(std::vector<std::string>(stk.end() - 3, stk.end()),
            (std::vector<std::string>{"count_seq", "first_counted_at", "counted_by"}));
  EXPECT_EQ(column_names(*db, "stock_stores").back(), "legacy_profile_id");
  EXPECT_EQ(column_names(*db, "invoices").back(), "device_id");
  EXPECT_EQ(column_names(*db, "returns_log").back(), "device_id");
  auto serials = column_names(*db, "scanned_serials");
  EXPECT_EQ(std::vector<std::string>(serials.end() - 2, serials.end()),
            (std::vector<std::string>{"device_id", "returned_by_device"}));
  EXPECT_EQ(column_names(*db, "devices").back(), "requested_store");
  auto products = column_names(*db, "products");
  ASSERT_EQ(products.size(), 22u);
  EXPECT_EQ(products.back(), "wholesale_price");
  auto trash = column_names(*db, "stocktake_trash");
  ASSERT_EQ(trash.size(), 26u);
  // The trash ends with the same three columns as stocktake_entries, followed by its own serials
  // column.
  EXPECT_EQ(std::vector<std::string>(trash.end() - 4, trash.end()),
            (std::vector<std::string>{"count_seq", "first_counted_at", "counted_by", "serials"}));
  EXPECT_EQ(column_names(*db, "stocktake_scanned_serials").back(), "entry_id");

  auto profiles = sql_query_rows(*db, "SELECT id, name FROM profiles");
  EXPECT_EQ(Json(*profiles).dump(), R"([{"id":1,"name":"صيدلية 1"}])");
  // No copy is made for a new file, since the check for a products table runs before the migration
  // creates one.
  EXPECT_TRUE(backups_in(tmp_.path()).empty());
}

TEST_F(Database, SecondMigrationChangesNothing) {
  auto db = open();
  // A counted line makes the comparison worth more than an empty schema would: the insert also
  // fires the triggers that number the line and log the change, and those rows enter the dump too.
  ASSERT_TRUE(sql_execute(*db, "INSERT INTO stocktake_entries (product_code, counted_qty) VALUES ('A', 2)").ok());
  std::string before = dump_all(*db);
  // Runs the migration directly on a connection that open_db has already migrated; the reopening
  // below then checks the whole open_db path against the same dump.
  ASSERT_TRUE(migrate_schema(*db).ok());
  EXPECT_EQ(dump_all(*db), before);
  // The first connection is closed before the file is opened again, so the second dump is read
  // through a connection of its own.
  db.reset();
  auto again = open();
  EXPECT_EQ(dump_all(*again), before);
  EXPECT_TRUE(backups_in(tmp_.path()).empty());
}

TEST_F(Database, SerialsRecordedWithoutTheirLineAreLinkedOrReleased) {
  auto db = open();
  // Returns the id of the new row, which is what entry_id is later compared with.
  auto line = [&](const char* batch) {
    return *sql_execute(*db, "INSERT INTO stocktake_entries (product_code, batch_number, counted_qty, store_no) VALUES ('P', ?, 1, 'ST-001')",
                        {std::string(batch)});
  };
  // An older line of the same batch, there so that linking S1 to the first match instead of the
  // newest would fail the test.
  line("A");
  auto newest_a = line("A");
  auto b = line("B");
  // The insert leaves out entry_id, which gives the state to be repaired: a serial recorded with
  // product, batch and store but tied to no line.
  auto serial = [&](const char* no, const char* code, const char* batch, const char* store) {
    ASSERT_TRUE(sql_execute(*db, "INSERT INTO stocktake_scanned_serials (serial_number, product_code, batch_number, store_no) VALUES (?, ?, ?, ?)",
                            {std::string(no), std::string(code), std::string(batch), std::string(store)})
                    .ok());
  };
  serial("S1", "P", "a ", "ST-001");  // its batch, written loosely: the newest line of A
  serial("S2", "P", "", "ST-001");    // counted without a batch: the product's newest line
  serial("S3", "Q", "", "ST-001");    // no line of the product is left: released
  serial("S4", "P", "A", "ST-002");   // nor in that store
  // The database is already at SCHEMA_VERSION here, so the linking cannot depend on a version
  // step; it happens whenever the migration runs.
  ASSERT_TRUE(migrate_schema(*db).ok());
  auto rows = sql_query_rows(*db, "SELECT serial_number, entry_id FROM stocktake_scanned_serials ORDER BY serial_number");
  // S3 and S4 must be gone from the table altogether, not left with an empty link. The expected
  // ids come from the inserts above; S2 goes to b because B was the last line added for the
  // product.
  EXPECT_EQ(Json(*rows).dump(), Json::array({{{"serial_number", "S1"}, {"entry_id", newest_a}},
                                              {{"serial_number", "S2"}, {"entry_id", b}}})
                                    .dump());
}

TEST_F(Database, Version2DatabaseIsCopiedThenUpgraded) {
  make_version2_database();
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(*sql_query_scalar(*db, "PRAGMA user_version"), SCHEMA_VERSION);

  auto copies = backups_in(tmp_.path());
  // This has to stop the test when it fails, since copies[0] is read next.
  ASSERT_EQ(copies.size(), 1u);
  // The shape pins the date, the time and the target version. A second copy within the same second
  // would carry a suffix such as "-2" before ".db" and would not fit.
  EXPECT_TRUE(has_shape(copies[0].filename().string(),
                        "kestov-########-######-before-upgrade-v" + std::to_string(SCHEMA_VERSION) + ".db"))
      << copies[0];
  {
    // The copy is opened with Db::open and read-only, so looking at it cannot upgrade it. Version
    // 2 and two profiles in it show that it was taken before the migration touched the data.
    auto copy = Db::open(copies[0].string(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(copy.ok());
    EXPECT_EQ(*sql_query_scalar(**copy, "PRAGMA user_version"), 2);
    EXPECT_EQ(*sql_query_scalar(**copy, "SELECT COUNT(*) FROM profiles"), 2);
  }

  auto q = [&](const char* sql) { return Json(*sql_query_rows(*db, sql)).dump(); };
  // The two profiles become one. The rows of profile 2 move to profile 1, and legacy_profile_id
  // keeps the number they had: ST-002 and INV-1 show 1 now and 2 as their former profile.
  EXPECT_EQ(q("SELECT id, name FROM profiles"), R"([{"id":1,"name":"الأولى"}])");
  EXPECT_EQ(q("SELECT store_no, profile_id, legacy_profile_id FROM stock_stores ORDER BY id"),
            R"([{"store_no":"ST-001","profile_id":1,"legacy_profile_id":1},{"store_no":"ST-002","profile_id":1,"legacy_profile_id":2}])");
  EXPECT_EQ(q("SELECT profile_id, legacy_profile_id FROM invoices"), R"([{"profile_id":1,"legacy_profile_id":2}])");
  // The stock rows were inserted without a store and took the old default ST-001; after the
  // upgrade they are found under GENERAL.
  EXPECT_EQ(q("SELECT DISTINCT store_no FROM inventory_records"), R"([{"store_no":"GENERAL"}])");
  // The device was at work on ST-002 under profile 2. It comes back waiting, with no store
  // assigned.
  EXPECT_EQ(q("SELECT profile_id, assigned_store, status, requested_store FROM devices"),
            R"([{"profile_id":1,"assigned_store":"","status":"waiting","requested_store":""}])");
  // The pending upload is dropped on the way up from version 2, unlike the version 4 upgrade,
  // which keeps its staged rows.
  EXPECT_EQ(*sql_query_scalar(*db, "SELECT COUNT(*) FROM inventory_upload_staging"), 0);
  // Columns added since version 2 are there, so current inserts work.
  EXPECT_TRUE(sql_execute(*db, "INSERT INTO products (code, name, scientific_name, company, wholesale_price) VALUES ('P9', 'n', 's', 'c', 1.5)").ok());

  // Backfilled lines: the counted lines keep their batch and expiry; line 1
  // (batch '') shows the quantity of the product's unbatched stock (none), line
  // 2 (batch X, unknown) is a new batch with no quantity of its own, never
  // another batch's.
  EXPECT_EQ(q("SELECT id, product_name, batch_number, expiry_date, system_qty, cost_price, selling_price, is_new_batch FROM stocktake_entries ORDER BY id"),
            R"([{"id":1,"product_name":"PANADOL","batch_number":"","expiry_date":"","system_qty":0.0,"cost_price":3.0,"selling_price":6.0,"is_new_batch":0},)"
            R"({"id":2,"product_name":"PANADOL","batch_number":"X","expiry_date":"","system_qty":0.0,"cost_price":3.0,"selling_price":6.0,"is_new_batch":1},)"
            R"({"id":3,"product_name":"kept","batch_number":"","expiry_date":"","system_qty":0.0,"cost_price":0.0,"selling_price":0.0,"is_new_batch":0}])");
}

// Version 3 kept no device beside the names of drafts, packages and returns:
// its rows get an empty device, its data stays, and it is copied first.
TEST_F(Database, Version3DatabaseGainsTheReceivingDevices) {
  {
    auto db = open();
    // Turns a current database back into a version 3 one by dropping the columns that version
    // lacked and lowering user_version. The enclosing block closes the connection, so the next
    // open starts from the file alone.
    ASSERT_TRUE(db->exec(R"SQL(
      ALTER TABLE invoices DROP COLUMN device_id;
      ALTER TABLE scanned_serials DROP COLUMN device_id;
      ALTER TABLE scanned_serials DROP COLUMN returned_by_device;
      ALTER TABLE returns_log DROP COLUMN device_id;
      INSERT INTO products (code, name) VALUES ('P1', 'بنادول');
      INSERT INTO invoices (id, invoice_number, invoice_date, user_name) VALUES (7, 'INV-1', '2026-01-01', 'Sara');
      INSERT INTO scanned_serials (invoice_id, invoice_number, product_code, raw_code, raw_gtin_or_barcode,
        batch_number, serial_number, expiry_date, user_name, is_returned, returned_by)
        VALUES (7, 'INV-1', 'P1', 'r', 'g', 'B', 'S1', '2027-01', 'Sara', 1, 'Ali');
      INSERT INTO returns_log (serial_number, product_code, invoice_number, return_reason, returned_by)
        VALUES ('S1', 'P1', 'INV-1', 'x', 'Ali');
      PRAGMA user_version = 3;
    )SQL").ok());
  }
  auto db = open_upgraded();
  ASSERT_TRUE(db);
  auto q = [&](const char* sql) { return Json(*sql_query_rows(*db, sql)).dump(); };
  // The names stay and the new columns hold empty text, not null; the dump would show null for the
  // latter.
  EXPECT_EQ(q("SELECT user_name, device_id FROM invoices"), R"([{"user_name":"Sara","device_id":""}])");
  EXPECT_EQ(q("SELECT user_name, device_id, returned_by, returned_by_device FROM scanned_serials"),
            R"([{"user_name":"Sara","device_id":"","returned_by":"Ali","returned_by_device":""}])");
  EXPECT_EQ(q("SELECT returned_by, device_id FROM returns_log"), R"([{"returned_by":"Ali","device_id":""}])");
  // Version 3 data is not moved again: the profile and store moves are version 2's.
  EXPECT_EQ(q("SELECT legacy_profile_id FROM invoices"), R"([{"legacy_profile_id":null}])");
}

TEST_F(Database, Version4DatabaseGainsTheEntryAnswersAndDatesWithoutTime) {
  {
    auto db = open();
    // The expiry is stored in two spellings, with a dash before the time in the counted line and a
    // space in the stock row. Both must come out as 2028-02-28.
    ASSERT_TRUE(db->exec(R"SQL(
      DROP TABLE entry_answers;
      INSERT INTO products (code, name) VALUES ('P1', 'بنادول');
      INSERT INTO stocktake_entries (product_code, counted_qty, store_no, expiry_date) VALUES ('P1', 4, 'ST-002', '2028-02-28-00:00:00');
      INSERT INTO inventory_records (product_code, expiry_date, store_no) VALUES ('P1', '2028-02-28 00:00:00', 'GENERAL');
      INSERT INTO inventory_upload_staging (upload_id, store_no, expiry_date) VALUES ('u1', 'GENERAL', '2028-02-28 00:00:00');
      PRAGMA user_version = 4;
    )SQL").ok());
  }
  auto db = open_upgraded();
  ASSERT_TRUE(db);
  EXPECT_EQ(column_names(*db, "entry_answers"),
            (std::vector<std::string>{"device_id", "entry_id", "status", "answer", "ts"}));
  // The table is created empty: no answers are made up for lines that were counted before it
  // existed.
  EXPECT_EQ(*sql_query_scalar(*db, "SELECT COUNT(*) FROM entry_answers"), 0);
  // The counts are untouched; expiries saved with a time of day are their date,
  // and the upload's staged rows stay as they came.
  EXPECT_EQ(Json(*sql_query_rows(*db, "SELECT product_code, counted_qty, store_no, expiry_date FROM stocktake_entries")).dump(),
            R"([{"product_code":"P1","counted_qty":4.0,"store_no":"ST-002","expiry_date":"2028-02-28"}])");
  EXPECT_EQ(Json(*sql_query_rows(*db, "SELECT expiry_date FROM inventory_records")).dump(), R"([{"expiry_date":"2028-02-28"}])");
  EXPECT_EQ(Json(*sql_query_rows(*db, "SELECT expiry_date FROM inventory_upload_staging")).dump(),
            R"([{"expiry_date":"2028-02-28 00:00:00"}])");
}

TEST_F(Database, Version5DatabaseFindsCardsByTheirOwnGtinThroughIndexes) {
  {
    auto db = open();
    // Dropping the three indexes and setting the version to 5 gives the older state; the card is
    // inserted without them and must be covered once they are built again.
    ASSERT_TRUE(db->exec(R"SQL(
      DROP INDEX idx_products_long_gtin;
      DROP INDEX idx_products_long_barcode;
      DROP INDEX idx_barcodes_long;
      INSERT INTO products (code, gtin, name) VALUES ('P1', '06221234567890', 'بنادول');
      PRAGMA user_version = 5;
    )SQL").ok());
  }
  auto db = open_upgraded();
  ASSERT_TRUE(db);
  EXPECT_EQ(*sql_query_scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                                   "('idx_products_long_gtin', 'idx_products_long_barcode', 'idx_barcodes_long')"),
            3);
  // INDEXED BY makes SQLite refuse the statement when the named index cannot serve it, so
  // plan.ok() is the real check that the index fits this condition. The result is empty because
  // the card's GTIN has exactly 14 digits, and 14 is not more than 14.
  auto plan = sql_query_rows(*db, "SELECT id FROM products INDEXED BY idx_products_long_gtin WHERE length(gtin) > 14");
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(Json(*plan).dump(), "[]");
}

TEST_F(Database, FailedPreUpgradeCopyLeavesTheFileAsItWas) {
  make_version2_database();
  // A plain file where the backups folder should be: no copy can be made.
  std::ofstream(tmp_.path() / "backups") << "not a folder";
  // The bytes are taken before open_db runs. Switching the file to WAL mode would already change
  // its header, which is why open_db settles the copy before it applies the writer's settings.
  std::string before = read_file(db_path());
  // Called directly, because the fixture's open() would record the expected failure as a failure
  // of the test.
  auto r = open_db(db_path());
  ASSERT_FALSE(r.ok());
  // Looks for one word of the message open_db puts before the engine's error, which tells a failed
  // copy from a failure in a later step.
  EXPECT_NE(r.error().find("ترقيتها"), std::string::npos) << r.error();
  EXPECT_EQ(read_file(db_path()), before);
  // Passes when there is no -wal file or when it is empty. The existence test comes first because
  // file_size throws on a missing file.
  EXPECT_FALSE(fs::exists(db_path() + "-wal") && fs::file_size(db_path() + "-wal") > 0);
}

TEST_F(Database, CurrentDatabaseIsNotCopied) {
  { auto db = open(); ASSERT_TRUE(sql_execute(*db, "INSERT INTO products (code, name) VALUES ('1', 'a')").ok()); }
  // The products table exists by now, so the version is what decides: it equals SCHEMA_VERSION and
  // no copy is made.
  auto db = open();
  EXPECT_TRUE(backups_in(tmp_.path()).empty());
}

TEST_F(Database, NotADatabaseFailsWithoutCopy) {
  // A file of 4096 'x' bytes has no SQLite header. The start check notes the error without
  // stopping the open, and the query for a products table fails too, so no copy is tried; a later
  // step of open_db then returns the engine's message.
  std::ofstream(db_path()) << std::string(4096, 'x');
  auto r = open_db(db_path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "file is not a database");
  EXPECT_TRUE(backups_in(tmp_.path()).empty());
}

TEST_F(Database, ReadersSeeTheDataAndCannotWrite) {
  auto pool = DbPool::open(db_path());
  ASSERT_TRUE(pool.ok()) << pool.error();
  // Written after the readers were opened, so finding the row through them shows that they see
  // later commits of the writer. The connections are used here without taking their mutexes
  // because one thread does all the work.
  ASSERT_TRUE(sql_execute(*(*pool)->writer.db, "INSERT INTO meta (k, v) VALUES ('a', 'b')").ok());
  for (auto& r : (*pool)->readers) {
    EXPECT_EQ(*sql_query_scalar(*r.db, "SELECT COUNT(*) FROM meta"), 1);
    auto w = sql_execute(*r.db, "INSERT INTO meta (k, v) VALUES ('c', 'd')");
    ASSERT_FALSE(w.ok());
    // The refusal comes from the engine, since the readers are opened with SQLITE_OPEN_READONLY.
    EXPECT_EQ(w.error(), "attempt to write a readonly database");
  }
}

// Each test starts on a new, fully migrated database and works through one writable connection, so
// the triggers under test are those that migrate_schema installs.
class Triggers : public Database {
 protected:
  void SetUp() override { db_ = open(); }
  std::string search_text(int64_t id) {
    auto row = sql_query_one(*db_, "SELECT txt FROM product_search WHERE rowid = ?", {id});
    return row->has_value() ? (**row)["txt"].get<std::string>() : "<none>";
  }
  // Counts the cards whose text matches. The double quotes make the term one phrase, so its
  // characters are not read as query operators; the term itself must not contain a double quote.
  // The tests pass pieces from inside words, such as "anado" for Panadol.
  int64_t found(const std::string& term) {
    return *sql_query_scalar(*db_, "SELECT COUNT(*) FROM product_search WHERE product_search MATCH ?", {"\"" + term + "\""});
  }
  // Tests that open the file a second time reset this first. Assigning open() alone would run the
  // migration while the old connection was still open.
  std::unique_ptr<Db> db_;
};

TEST_F(Triggers, SearchIndexFollowsProductsAndBarcodes) {
  // The gtin is NULL on purpose. In SQL, joining text with NULL gives NULL, so the trigger has to
  // turn it into an empty field or the whole search text would be lost.
  auto id = *sql_execute(*db_, "INSERT INTO products (code, gtin, name, name_en) VALUES ('100', NULL, 'بنادول', 'Panadol')");
  EXPECT_EQ(search_text(id), "100 |  |  |  | Panadol | بنادول |  |  |  |  |  |  | ");
  EXPECT_EQ(found("anado"), 1);
  ASSERT_TRUE(sql_execute(*db_, "INSERT INTO product_barcodes (product_code, barcode) VALUES ('100', '6221234')").ok());
  ASSERT_TRUE(sql_execute(*db_, "INSERT INTO product_barcodes (product_code, barcode, barcode_type) VALUES ('100', '999888', 'gtin')").ok());
  EXPECT_EQ(found("1234"), 1);
  // The barcodes form the last field, joined by spaces and whatever their type. Nothing touched
  // the products row here, so the barcode triggers did the indexing.
  EXPECT_TRUE(search_text(id).ends_with(" | 6221234 999888"));
  // The same barcode for the same product is refused, so it cannot enter the search text twice.
  auto dup = sql_execute(*db_, "INSERT INTO product_barcodes (product_code, barcode) VALUES ('100', '6221234')");
  EXPECT_FALSE(dup.ok());
  ASSERT_TRUE(sql_execute(*db_, "DELETE FROM product_barcodes WHERE barcode = '6221234'").ok());
  EXPECT_EQ(found("1234"), 0);
  ASSERT_TRUE(sql_execute(*db_, "DELETE FROM products WHERE id = ?", {id}).ok());
  EXPECT_EQ(search_text(id), "<none>");
  // The connection runs with foreign_keys=OFF, so no cascade can remove the remaining barcode; a
  // trigger has to do it.
  EXPECT_EQ(*sql_query_scalar(*db_, "SELECT COUNT(*) FROM product_barcodes"), 0);
}

TEST_F(Triggers, MissingSearchTriggerIsRestoredAndProductsIndexed) {
  // Without this trigger the next insert leaves a card with no search row, as the 0 below confirms
  // before the repair is tried.
  ASSERT_TRUE(db_->exec("DROP TRIGGER products_ai").ok());
  ASSERT_TRUE(sql_execute(*db_, "INSERT INTO products (code, name) VALUES ('55', 'Brufen')").ok());
  EXPECT_EQ(found("rufe"), 0);
  db_.reset();
  // The version has not changed, so this shows that the repair is not tied to an upgrade. Opening
  // must do two things: index the card that was missed, and put the trigger back, which the
  // Ketofan insert then proves.
  db_ = open();
  EXPECT_EQ(found("rufe"), 1);
  ASSERT_TRUE(sql_execute(*db_, "INSERT INTO products (code, name) VALUES ('56', 'Ketofan')").ok());
  EXPECT_EQ(found("etofa"), 1);
}

TEST_F(Triggers, OnlySearchedColumnsReindexACard) {
  auto id = *sql_execute(*db_, "INSERT INTO products (code, name, name_en) VALUES ('70', 'x', 'Cataflam')");
  sqlite3* h = db_->handle();
  // Rows written by the statement and by the triggers it fires.
  auto writes = [&](const char* sql) {
    // sqlite3_total_changes counts rows changed by triggers as well, where sqlite3_changes would
    // report the statement's own rows alone. The difference around one statement is its full cost
    // in rows.
    int before = sqlite3_total_changes(h);
    EXPECT_TRUE(db_->exec(sql).ok()) << sql;
    return sqlite3_total_changes(h) - before;
  };
  // The card and the catalogue's change mark; no search row.
  EXPECT_EQ(writes("UPDATE products SET selling_price = 12.5, unit = 'شريط', cost_price = 3 WHERE code = '70'"), 2);
  // More than the two rows of the update above, because a change to a searched column has to
  // rewrite the card's search row as well.
  EXPECT_GT(writes("UPDATE products SET name_en = 'Voltaren' WHERE code = '70'"), 2);
  EXPECT_EQ(found("oltare"), 1);
  // The old name must stop matching; a search row added without removing the former one would
  // still find it.
  EXPECT_EQ(found("ataflam"), 0);
  ASSERT_TRUE(db_->exec("INSERT INTO product_barcodes (product_code, barcode) VALUES ('70', '5550001')").ok());
  EXPECT_EQ(found("5550001"), 1);
  ASSERT_TRUE(db_->exec("DELETE FROM product_barcodes WHERE product_code = '70'").ok());
  EXPECT_EQ(found("5550001"), 0);
  EXPECT_EQ(search_text(id), "70 |  |  |  | Voltaren | x |  |  |  |  |  |  | ");
}

TEST_F(Triggers, AHeldCardIsIndexedOnceAfterItsRowsAreWritten) {
  auto other = *sql_execute(*db_, "INSERT INTO products (code, name) VALUES ('OTHER', 'Brufen')");
  // The hold names one product code and is set before the card exists, so even the insert of the
  // card writes no search row. The sequence to follow is hold, write the rows, release, then
  // reindex the card.
  ASSERT_TRUE(sql_execute(*db_, schema::HOLD_SEARCH_INDEX, {std::string("200")}).ok());
  auto id = *sql_execute(*db_, "INSERT INTO products (code, name, name_en) VALUES ('200', 'بنادول', 'Panadol')");
  for (const char* b : {"6221", "6222", "6223"})
    ASSERT_TRUE(sql_execute(*db_, "INSERT INTO product_barcodes (product_code, barcode) VALUES ('200', ?)", {std::string(b)}).ok());
  // A change of name while the card is held, so the single indexing at the end must use the latest
  // values and not those of the insert.
  ASSERT_TRUE(sql_execute(*db_, "UPDATE products SET name_en = 'Panadol Extra' WHERE code = '200'").ok());
  EXPECT_EQ(search_text(id), "<none>");  // held: nothing written yet
  // Another card is indexed as ever while one is held.
  ASSERT_TRUE(sql_execute(*db_, "INSERT INTO product_barcodes (product_code, barcode) VALUES ('OTHER', '7771')").ok());
  EXPECT_TRUE(search_text(other).ends_with(" | 7771"));

  ASSERT_TRUE(sql_execute(*db_, schema::RELEASE_SEARCH_INDEX).ok());
  // Nothing written during the hold was indexed, so the card must be indexed explicitly once the
  // hold is gone, or it stays out of the search.
  ASSERT_TRUE(sql_execute(*db_, schema::REINDEX_CARD, {std::string("200")}).ok());
  const std::string once = search_text(id);
  EXPECT_EQ(once, "200 |  |  |  | Panadol Extra | بنادول |  |  |  |  |  |  | 6221 6222 6223");
  // The text is the one the triggers write row by row.
  ASSERT_TRUE(sql_execute(*db_, "DELETE FROM product_barcodes WHERE barcode = '6223'").ok());
  ASSERT_TRUE(sql_execute(*db_, "INSERT INTO product_barcodes (product_code, barcode) VALUES ('200', '6223')").ok());
  EXPECT_EQ(search_text(id), once);
  // The hold is a row in meta. One left behind would keep its card out of the index after the work
  // was done.
  EXPECT_EQ(*sql_query_scalar(*db_, "SELECT COUNT(*) FROM meta WHERE k = 'search_hold'"), 0);
}

TEST_F(Triggers, OlderSearchTriggersAreReplacedOnOpen) {
  struct Case {
    // A label for the failure messages, so a failing case can be told from the other.
    const char* what;
    const char* name;
    const char* older;    // as an earlier version stored it
    const char* current;  // a piece only the current form holds
  } cases[] = {
      {"an update trigger that fired on every column", "products_au",
       "CREATE TRIGGER products_au AFTER UPDATE ON products BEGIN  DELETE FROM product_search WHERE rowid = OLD.id; END;",
       "AFTER UPDATE OF code, gtin, barcode,"},
      {"a barcode trigger that re-indexed per row even while held", "barcodes_ai",
       "CREATE TRIGGER barcodes_ai AFTER INSERT ON product_barcodes BEGIN"
       "  UPDATE products SET code = code WHERE code = NEW.product_code; END;",
       "search_hold"},
  };
  // sqlite_master keeps the CREATE statement of a trigger, so the text shows which form is
  // installed.
  auto trigger_sql = [&](const char* name) {
    auto row = sql_query_one(*db_, "SELECT sql FROM sqlite_master WHERE name = ?", {std::string(name)});
    return (**row)["sql"].get<std::string>();
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db_->exec((std::string("DROP TRIGGER ") + c.name + ";" + c.older).c_str()).ok()) << c.what;
    // Checks the setup: the older form must lack the piece looked for, or finding it after the
    // reopening would prove nothing.
    EXPECT_EQ(trigger_sql(c.name).find(c.current), std::string::npos) << c.what;
    db_.reset();
    // The trigger exists under its right name, so looking for missing names would not be enough;
    // the migration has to notice that its text differs and replace it.
    db_ = open();
    EXPECT_NE(trigger_sql(c.name).find(c.current), std::string::npos) << c.what;
  }
  // The text alone does not show that the new triggers work, so an insert, an update and a barcode
  // follow to check the results in the index.
  ASSERT_TRUE(sql_execute(*db_, "INSERT INTO products (code, name) VALUES ('71', 'Brufen')").ok());
  ASSERT_TRUE(sql_execute(*db_, "UPDATE products SET name = 'Ketofan' WHERE code = '71'").ok());
  EXPECT_EQ(found("etofa"), 1);
  EXPECT_EQ(found("rufe"), 0);
  ASSERT_TRUE(sql_execute(*db_, "INSERT INTO product_barcodes (product_code, barcode) VALUES ('71', '5550009')").ok());
  EXPECT_EQ(found("5550009"), 1);
}

TEST_F(Triggers, FirstCountNumbersLinesAcrossStores) {
  auto seq = [&](int64_t id) { return sql_query_one(*db_, "SELECT count_seq, first_counted_at FROM stocktake_entries WHERE id = ?", {id})->value(); };
  auto a = *sql_execute(*db_, "INSERT INTO stocktake_entries (product_code, counted_qty, store_no) VALUES ('A', 0, 'ST-001')");
  // A line that exists but has a counted quantity of 0 is not counted yet and gets no number.
  EXPECT_TRUE(seq(a)["count_seq"].is_null());
  auto b = *sql_execute(*db_, "INSERT INTO stocktake_entries (product_code, counted_qty, store_no) VALUES ('B', 1, 'ST-002')");
  EXPECT_EQ(seq(b)["count_seq"], 1);
  EXPECT_TRUE(has_shape(seq(b)["first_counted_at"].get<std::string>(), "####-##-## ##:##:##"));
  ASSERT_TRUE(sql_execute(*db_, "UPDATE stocktake_entries SET counted_qty = 2 WHERE id = ?", {a}).ok());
  // Line a was created first but counted second, so it takes 2 after b took 1 in another store.
  // The number follows the order of first counts, not the row ids, and runs across stores.
  EXPECT_EQ(seq(a)["count_seq"], 2);
  ASSERT_TRUE(sql_execute(*db_, "UPDATE stocktake_entries SET counted_qty = 5 WHERE id = ?", {a}).ok());
  // Setting a counted line back to 0 does not take its number away, and counting a again with 5
  // does not give it a new one.
  ASSERT_TRUE(sql_execute(*db_, "UPDATE stocktake_entries SET counted_qty = 0 WHERE id = ?", {b}).ok());
  EXPECT_EQ(seq(a)["count_seq"], 2);
  EXPECT_EQ(seq(b)["count_seq"], 1);
}

TEST_F(Triggers, NumericCodeIndexCoversShortDigitCodes) {
  auto plan = [&](const std::string& where) {
    auto rows = sql_query_rows(*db_, "EXPLAIN QUERY PLAN SELECT MAX(CAST(code AS INTEGER)) FROM products WHERE " + where);
    std::string all;
    // The detail column of EXPLAIN QUERY PLAN names the index SQLite chose, so searching it for a
    // name tells whether that index is used.
    for (auto& r : *rows) all += r["detail"].get<std::string>();
    return all;
  };
  // GLOB '[0-9]*' tests the first character alone, so a code like "1A" passes it too; the length
  // limit keeps the codes to ten characters.
  EXPECT_NE(plan("code GLOB '[0-9]*' AND length(code) <= 10").find("idx_products_numcode"), std::string::npos);
}

class Backfill : public Triggers {
 protected:
  // The ids are given by the caller, so a test decides which row of a product is the newest. A
  // null batch is stored as SQL NULL, to cover stock rows that have no batch at all.
  void general(const char* code, const char* batch, double qty, int64_t id) {
    ASSERT_TRUE(sql_execute(*db_, "INSERT INTO inventory_records (id, product_code, batch_number, system_qty, store_no) VALUES (?, ?, ?, ?, 'GENERAL')",
                            {id, std::string(code), batch ? SqlValue(std::string(batch)) : SqlValue(SqlNull{}), qty})
                    .ok());
  }
  // Inserts a line without a counted quantity or stock figures, which leaves them for the backfill
  // to fill in. The result is the row id wrapped in Json, to be passed to get().
  Json line(const char* code, const char* batch, const char* store = "ST-001") {
    auto id = *sql_execute(*db_, "INSERT INTO stocktake_entries (product_code, batch_number, store_no) VALUES (?, ?, ?)",
                           {std::string(code), std::string(batch), std::string(store)});
    return Json(id);
  }
  Json get(const Json& id) {
    return sql_query_one(*db_, "SELECT batch_number, system_qty, is_new_batch FROM stocktake_entries WHERE id = ?", {id.get<int64_t>()})->value();
  }
};

TEST_F(Backfill, PicksBatchesAndQuantitiesFromTheGeneralStock) {
  general("P", "A", 3, 5);
  general("P", "B", 4, 9);
  general("Q", "A", 1, 20);
  // Q has an unbatched row between two batches. Its empty line must still take batch Z with 8, not
  // the 6 of the unbatched row; R, whose one row has no batch, is where the 6 is used.
  general("Q", nullptr, 6, 21);
  general("Q", "Z", 8, 22);
  general("R", nullptr, 6, 30);
  // One batch in two spellings: trimmed and upper-cased, "ab1 " and "AB1" are the same, so the
  // line for AB1 must show 2 + 5 = 7.
  general("S", "ab1 ", 2, 40);
  general("S", "AB1", 5, 41);
  auto p_empty = line("P", "");
  auto q_empty = line("Q", "");
  auto r_empty = line("R", "");
  auto p_unknown = line("P", "X");
  auto p_known = line("P", "A");
  auto p_loose = line("P", " a");
  auto s_merged = line("S", "AB1");
  // Has the same product and empty batch as p_empty, so it would turn into batch B with 4 if the
  // backfill went beyond ST-001.
  auto other_store = line("P", "", "ST-002");
  auto none = line("NONE", "K");
  ASSERT_TRUE(backfill_stocktake_entries(*db_, "ST-001").ok());
  // Empty batch: the newest batch, and that batch's quantity.
  EXPECT_EQ(get(p_empty).dump(), R"({"batch_number":"B","system_qty":4.0,"is_new_batch":0})");
  EXPECT_EQ(get(q_empty).dump(), R"({"batch_number":"Z","system_qty":8.0,"is_new_batch":0})");
  // No batch anywhere: the unbatched row's quantity.
  EXPECT_EQ(get(r_empty).dump(), R"({"batch_number":"","system_qty":6.0,"is_new_batch":0})");
  // A batch the general stock lacks shows 0, never another batch's quantity.
  EXPECT_EQ(get(p_unknown).dump(), R"({"batch_number":"X","system_qty":0.0,"is_new_batch":1})");
  EXPECT_EQ(get(p_known).dump(), R"({"batch_number":"A","system_qty":3.0,"is_new_batch":0})");
  // Batches compared trimmed and upper-cased; the line keeps its own text.
  EXPECT_EQ(get(p_loose).dump(), R"({"batch_number":" a","system_qty":3.0,"is_new_batch":0})");
  // Rows of one batch written two ways add up.
  EXPECT_EQ(get(s_merged).dump(), R"({"batch_number":"AB1","system_qty":7.0,"is_new_batch":0})");
  EXPECT_EQ(get(none).dump(), R"({"batch_number":"K","system_qty":0.0,"is_new_batch":1})");
  // Another store is left alone.
  EXPECT_EQ(get(other_store).dump(), R"({"batch_number":"","system_qty":0.0,"is_new_batch":0})");
}

TEST_F(Backfill, WritesOnlyTheLinesWhoseValuesChange) {
  general("P", "A", 3, 5);
  auto filled = line("P", "");
  auto unknown = line("NONE", "");  // nothing to take: stays as it is
  // Runs the backfill and returns the rows it wrote, those written by triggers included. The empty
  // store name is how these calls reach the ST-001 lines without naming their store.
  auto written = [&] {
    const int64_t before = sqlite3_total_changes64(db_->handle());
    EXPECT_TRUE(backfill_stocktake_entries(*db_, "").ok());
    return sqlite3_total_changes64(db_->handle()) - before;
  };
  EXPECT_GT(written(), 0);
  EXPECT_EQ(get(filled).dump(), R"({"batch_number":"A","system_qty":3.0,"is_new_batch":0})");
  // An empty batch is not marked as new even when the product has no stock, whereas a named batch
  // such as K for the same product is.
  EXPECT_EQ(get(unknown).dump(), R"({"batch_number":"","system_qty":0.0,"is_new_batch":0})");
  // Settled again with nothing changed: no line is written, none logged as written.
  EXPECT_EQ(written(), 0);
  // A change of the general stock rewrites the line it reaches, and only it.
  ASSERT_TRUE(db_->exec("UPDATE inventory_records SET system_qty = 9 WHERE id = 5").ok());
  // Taken after the stock was changed and before the backfill, so the difference below counts what
  // the backfill logged and nothing else. One logged change means that the other line was not
  // rewritten.
  const int64_t log_before = *sql_query_scalar(*db_, "SELECT COUNT(*) FROM entry_changes");
  EXPECT_GT(written(), 0);
  EXPECT_EQ(get(filled).dump(), R"({"batch_number":"A","system_qty":9.0,"is_new_batch":0})");
  EXPECT_EQ(*sql_query_scalar(*db_, "SELECT COUNT(*) FROM entry_changes") - log_before, 1);
}

}  // namespace
}  // namespace kestov
