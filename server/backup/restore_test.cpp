/*
 * Tests checking a backup file, staging it, swapping it in at a start and archiving the database,
 * against real SQLite files in a test folder. The fixture supplies a data folder whose kestov.db
 * holds 3 products; chosen files get other counts, so a product count tells which database ended
 * up where. Staging and applying share no object, just restore_pending.db on disk, so tests may
 * write that file directly or damage the current database between the two calls. Expected file
 * names contain a time stamp and therefore depend on the test clock.
 */
#include "server/backup/restore.h"

#include <gtest/gtest.h>

#include "server/backup/backup_test_support.h"

namespace kestov {
namespace {

using namespace backup_testing;
namespace fs = std::filesystem;

using Names = std::vector<std::string>;

// Also the answer for a plain text file: SQLite reads the header at the first query, not on
// opening, so such a file passes the open step and fails at the table lookup.
constexpr const char* NOT_OURS = "هذا الملف ليس نسخة احتياطية من برنامج KESTOV";

// A database file holding exactly what `sql` creates.
void make_db(const fs::path& path, const char* sql) {
  // Opened with Db::open because open_db gives a new file the system's own tables and first
  // profile, which would hide the missing tables these cases need.
  auto db = Db::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // A failed ASSERT leaves this helper but not the test that called it; the test goes on and fails
  // later on the file's content.
  ASSERT_TRUE(db) << db.error();
  auto done = (*db)->exec(sql);
  ASSERT_TRUE(done) << done.error();
}

// Changes a database through open_db, so the system's tables are there to fill. The connection
// closes on return, before the caller inspects or replaces the file.
void run_sql(const fs::path& path, const char* sql) {
  auto db = open_db(path.string());
  ASSERT_TRUE(db) << db.error();
  auto done = (*db)->exec(sql);
  ASSERT_TRUE(done) << done.error();
}

// A backup of this system holding `products` products.
fs::path make_backup(const fs::path& path, int products) {
  add_products(path, 100, products);
  return path;
}

class InspectBackupFile : public BackupTest {};

// The files are built so that each one passes every check before the one meant to refuse it. That
// pins the order of the checks as well as their texts.
TEST_F(InspectBackupFile, RefusesWhatIsNotAnIntactDatabaseOfThisSystem) {
  write_file(dir("notes.kestov"), "these are my notes, not a database\n");
  fs::create_directories(dir("folder.kestov"));
  // Setting user_version makes SQLite write the header page; without any write the file would stay
  // at zero bytes instead of being a valid database with no tables.
  make_db(dir("empty.db"), "PRAGMA user_version = 1");
  make_db(dir("other.db"), "CREATE TABLE products(id); CREATE TABLE invoices(id); CREATE TABLE profiles(id)");
  // Has the three tables that mark a file as this system's and lacks just profiles, so it gets
  // past the first table check and reaches the older-program text.
  make_db(dir("old.db"), "CREATE TABLE products(id); CREATE TABLE stock_stores(id); CREATE TABLE invoices(id)");
  // A NOT NULL column holding a NULL: the structure is sound, the check reports it.
  make_db(dir("damaged.db"),
          "CREATE TABLE products(id); CREATE TABLE stock_stores(id); CREATE TABLE invoices(id);"
          "CREATE TABLE profiles(id, name); INSERT INTO profiles VALUES (1, NULL);"
          "PRAGMA writable_schema = ON;"
          "UPDATE sqlite_master SET sql = 'CREATE TABLE profiles(id, name NOT NULL)' WHERE name = 'profiles';");

  struct Case {
    const char* file;
    const char* error;
  };
  const Case cases[] = {
      {"missing.kestov", "الملف غير موجود"},
      {"folder.kestov", "هذا الملف ليس قاعدة بيانات صالحة"},
      {"notes.kestov", NOT_OURS},  // opens; the table queries fail
      {"empty.db", NOT_OURS},
      {"other.db", NOT_OURS},  // no stock_stores
      {"old.db", "هذا ملف من البرنامج القديم: استخدم أداة النقل kestov-migrate بدلاً من الاستعادة"},
      {"damaged.db", "ملف النسخة تالف (NULL value in profiles.name)"},
  };
  // One loop serves all cases, so the file name is added to each failure message to show which
  // case broke.
  for (const Case& c : cases) {
    auto summary = inspect_backup_file(dir(c.file));
    ASSERT_FALSE(summary) << c.file;
    EXPECT_EQ(summary.error(), c.error) << c.file;
  }
  // The inspection must leave a refused file as it was; the text file is compared because any
  // write by the library would show in it.
  EXPECT_EQ(read_file(dir("notes.kestov")), "these are my notes, not a database\n");
}

TEST_F(InspectBackupFile, SummarisesTheContentInOrder) {
  // The four times differ and the audit entry of 2024-05-06 is the latest, after the invoice
  // (April), the counted line (February) and the products (January), so last_change must come from
  // audit_logs. Profile 3 has a blob for a name and must be missing from the list, while profile 1
  // is already there in a new database.
  run_sql(db_path_,
          "UPDATE products SET updated_at = '2024-01-02 03:04:05';"
          "INSERT INTO product_barcodes (product_code, barcode) VALUES ('1', '111'), ('2', '222');"
          "INSERT INTO profiles (id, name) VALUES (2, 'فرع 2'), (3, X'00');"
          "INSERT INTO stock_stores (store_no, store_name) VALUES ('ST-001', 'الرف');"
          "INSERT INTO inventory_records (product_code) VALUES ('1'), ('2');"
          "INSERT INTO stocktake_entries (product_code, updated_at) VALUES ('1', '2024-02-01 00:00:00');"
          "INSERT INTO invoices (invoice_number, invoice_date, created_at) "
          "  VALUES ('INV-1', '2024-04-01', '2024-04-01 00:00:00');"
          "INSERT INTO audit_logs (entity_type, entity_id, action, created_at) "
          "  VALUES ('product', '1', 'update', '2024-05-06 07:08:09');");
  // Set after the SQL, since writing the rows would renew the file's time and "modified" would no
  // longer be 2024-03-05 07:08.
  set_mtime(db_path_, FIXED_TIME);

  auto summary = inspect_backup_file(db_path_);
  ASSERT_TRUE(summary) << summary.error();
  Json expected = {{"products", 3},
                   {"barcodes", 2},
                   {"profiles", {"صيدلية 1", "فرع 2"}},
                   {"stores", 1},
                   {"stock_rows", 2},
                   {"counted_lines", 1},
                   {"invoices", 1},
                   {"last_change", "2024-05-06 07:08:09"},
                   {"modified", "2024-03-05 07:08"},
                   {"size_mb", size_in_mb(fs::file_size(db_path_))}};
  // Comparing the whole text makes a missing or extra field fail too, not just a wrong value.
  EXPECT_EQ(summary->dump(), expected.dump());
}

TEST_F(InspectBackupFile, ANewDatabaseHasNoLastChange) {
  auto fresh = open_db(dir("fresh.db").string());
  ASSERT_TRUE(fresh);
  // Closes the connection before the inspection, so the file is examined as a finished database
  // that nobody holds open.
  fresh->reset();
  auto summary = inspect_backup_file(dir("fresh.db"));
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ((*summary)["last_change"], "");
  EXPECT_EQ((*summary)["products"], 0);
  EXPECT_EQ((*summary)["profiles"], Json({"صيدلية 1"}));
}

class Restore : public BackupTest {
 protected:
  // The name is spelled out instead of taken from RESTORE_PENDING_NAME, so changing the constant
  // fails here. A file staged under the old name would no longer be found by the next start.
  fs::path staged() const { return data_dir_ / "restore_pending.db"; }
  fs::path before_restore() const { return backups() / stamped("-before-restore.db"); }
};

TEST_F(Restore, PrepareStagesACheckedCopyAndLeavesTheLiveDatabase) {
  auto summary = prepare_restore(make_backup(dir("chosen.kestov"), 7), data_dir_);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ((*summary)["products"], 7);
  EXPECT_EQ(product_count(staged()), 7);
  EXPECT_EQ(product_count(db_path_), 3);

  // Preparing again replaces the staged file.
  ASSERT_TRUE(prepare_restore(make_backup(dir("second.kestov"), 2), data_dir_));
  EXPECT_EQ(product_count(staged()), 2);
}

// The refusal must come before the earlier staged file is touched: the 7 products staged first are
// still there after the bad file is turned down.
TEST_F(Restore, PrepareRefusesABadFileAndKeepsTheStagedOne) {
  ASSERT_TRUE(prepare_restore(make_backup(dir("chosen.kestov"), 7), data_dir_));
  write_file(dir("bad.kestov"), "not a database");
  auto summary = prepare_restore(dir("bad.kestov"), data_dir_);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error(), NOT_OURS);
  EXPECT_EQ(product_count(staged()), 7);
}

TEST_F(Restore, PrepareCreatesAMissingDataFolder) {
  // Two levels are missing here, so creating just the last folder would not be enough.
  const fs::path fresh = dir("new-computer") / "data";
  ASSERT_TRUE(prepare_restore(make_backup(dir("chosen.kestov"), 7), fresh));
  EXPECT_EQ(names_in(fresh), Names{"restore_pending.db"});
}

TEST_F(Restore, NothingStagedChangesNothing) {
  auto applied = apply_pending_restore(data_dir_);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_FALSE(applied->applied);
  EXPECT_FALSE(applied->set_aside);
  EXPECT_FALSE(fs::exists(backups()));
  EXPECT_EQ(product_count(db_path_), 3);
}

TEST_F(Restore, StagedFileReplacesTheDatabaseAfterASafetyCopy) {
  // Points the second copy's folder into the test folder, where the test can read it back.
  ScopedEnv local("LOCALAPPDATA", dir("local").string());
  ASSERT_TRUE(prepare_restore(make_backup(dir("chosen.kestov"), 7), data_dir_));
  // Two more products still only in the write-ahead log, as after a crash.
  {
    auto db = open_db(db_path_.string());
    ASSERT_TRUE(db);
    // Closing the last connection normally moves the log into the database and deletes it.
    // Switching that off leaves kestov.db-wal behind with the two new rows.
    sqlite3_db_config((*db)->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_TRUE(sql_execute(**db, "INSERT INTO products (code, name) VALUES ('w1', 'a'), ('w2', 'b')"));
  }
  // Guards the setup: with an empty log, the count of 5 below would not show that the safety copy
  // reads the log.
  ASSERT_GT(fs::file_size(data_dir_ / "kestov.db-wal"), 0u);

  auto applied = apply_pending_restore(data_dir_);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_TRUE(applied->applied);
  // The old -wal and -shm files must be gone as well, because a log left beside the new kestov.db
  // belongs to another database.
  EXPECT_EQ(names_in(data_dir_), (Names{"backups", "kestov.db"}));
  EXPECT_EQ(names_in(backups()), Names{stamped("-before-restore.db")});
  // 3 products in the file plus 2 from the log; a copy of kestov.db alone would give 3.
  EXPECT_EQ(product_count(before_restore()), 5);
  const fs::path second = dir("local") / "KESTOV_Backups" / stamped("-before-restore.db");
  EXPECT_EQ(read_file(second), read_file(before_restore()));
  EXPECT_EQ(product_count(db_path_), 7);
}

// With no kestov.db there is nothing to save, so the start makes no backups folder and the data
// folder ends with a single file.
TEST_F(Restore, OnANewComputerTheStagedFileBecomesTheDatabase) {
  fs::remove(db_path_);
  ASSERT_TRUE(prepare_restore(make_backup(dir("chosen.kestov"), 7), data_dir_));
  auto applied = apply_pending_restore(data_dir_);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_TRUE(applied->applied);
  EXPECT_EQ(names_in(data_dir_), Names{"kestov.db"});
  EXPECT_EQ(product_count(db_path_), 7);
}

// A staged file that can never pass must not stop every start: it is set
// aside under a stamped name and the current database stays.
TEST_F(Restore, AStagedFileThatFailsItsCheckIsSetAsideAndNothingIsRemoved) {
  // Written directly, because prepare_restore would refuse this content and stage nothing.
  write_file(staged(), "not a database");
  auto applied = apply_pending_restore(data_dir_);
  // A rejected file is a successful result with applied false and set_aside filled in; an error
  // here would mean that a step after the check had failed.
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_FALSE(applied->applied);
  const fs::path aside = data_dir_ / (std::string("restore_pending-") + FIXED_STAMP + "-rejected.db");
  EXPECT_EQ(applied->set_aside, aside);
  EXPECT_EQ(applied->reason, NOT_OURS);
  EXPECT_EQ(read_file(aside), "not a database");
  EXPECT_FALSE(fs::exists(staged()));
  EXPECT_EQ(product_count(db_path_), 3);
  // The check runs before the safety copy, so a rejected file does not use up one of the kept
  // copies.
  EXPECT_FALSE(fs::exists(backups()));
  const std::string notice = restore_set_aside_notice(*applied);
  EXPECT_NE(notice.find(NOT_OURS), std::string::npos) << notice;
  EXPECT_NE(notice.find(aside.string()), std::string::npos) << notice;
}

// The library cannot copy a damaged database; its files are saved as they
// stand (with the write-ahead log) and the restore goes on.
TEST_F(Restore, ADamagedCurrentDatabaseIsSavedAsItStandsAndTheRestoreGoesOn) {
  // Staged before the damage is done, so the restore has a sound file to put in place.
  ASSERT_TRUE(prepare_restore(make_backup(dir("chosen.kestov"), 7), data_dir_));
  {
    auto db = open_db(db_path_.string());
    ASSERT_TRUE(db);
    sqlite3_db_config((*db)->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_TRUE(sql_execute(**db, "INSERT INTO products (code, name) VALUES ('w1', 'a')"));
  }
  std::string damaged = read_file(db_path_);
  // Page 2 onwards overwritten: the header still opens, the pages do not.
  for (std::size_t i = 4096; i < damaged.size(); ++i) damaged[i] = static_cast<char>(0x5A);
  write_file(db_path_, damaged);
  // Read now because applying the restore deletes the log; the saved "-wal" file is compared with
  // these bytes afterwards.
  const std::string wal = read_file(data_dir_ / "kestov.db-wal");

  auto applied = apply_pending_restore(data_dir_);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_TRUE(applied->applied);
  EXPECT_EQ(product_count(db_path_), 7);
  EXPECT_EQ(read_file(before_restore()), damaged);
  EXPECT_EQ(read_file(before_restore().string() + "-wal"), wal);
}

TEST_F(Restore, AFailedSafetyCopyRemovesNothing) {
  ASSERT_TRUE(prepare_restore(make_backup(dir("chosen.kestov"), 7), data_dir_));
  // A plain file named backups makes creating the folder fail, which stops the restore before its
  // first removal. Both databases must then be intact: 3 products current, 7 staged.
  write_file(backups(), "a file where the folder should be");
  auto applied = apply_pending_restore(data_dir_);
  ASSERT_FALSE(applied);
  EXPECT_FALSE(applied.error().empty());
  EXPECT_EQ(product_count(db_path_), 3);
  EXPECT_EQ(product_count(staged()), 7);
}

TEST_F(Restore, ASwapInterruptedByAFileInTheWayCompletesAtTheNextStart) {
  ASSERT_TRUE(prepare_restore(make_backup(dir("chosen.kestov"), 7), data_dir_));
  // Readable without its -shm file, so only the removal meets the obstacle.
  run_sql(db_path_, "PRAGMA journal_mode = DELETE");
  fs::remove(data_dir_ / "kestov.db-shm");
  // A folder with a file in it cannot be deleted by a plain remove. Since -shm is last in the
  // removal order, kestov.db is already gone when the error comes.
  write_file(data_dir_ / "kestov.db-shm" / "held", "x");

  auto applied = apply_pending_restore(data_dir_);
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().starts_with("تعذر استبدال قاعدة البيانات (kestov.db-shm): ")) << applied.error();
  EXPECT_FALSE(fs::exists(db_path_));
  // At this point no current database exists, so the old data lives on in the safety copy and the
  // new data in the staged file. Losing either one here would be permanent.
  EXPECT_EQ(product_count(before_restore()), 3);
  EXPECT_EQ(product_count(staged()), 7);

  fs::remove_all(data_dir_ / "kestov.db-shm");
  applied = apply_pending_restore(data_dir_);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_TRUE(applied->applied);
  EXPECT_EQ(product_count(db_path_), 7);
  // The second start finds no kestov.db to save, so the copy from the first start is still the
  // only one and was not replaced by an empty database.
  EXPECT_EQ(names_in(backups()), Names{stamped("-before-restore.db")});
}

TEST_F(Restore, ArchiveSetsTheDatabaseAside) {
  auto archived = archive_database(data_dir_);
  ASSERT_TRUE(archived) << archived.error();
  // Two layers are checked: the Result says that archiving did not fail, the optional inside says
  // that there was a database to save.
  ASSERT_TRUE(archived->has_value());
  EXPECT_EQ(**archived, backups() / stamped("-archived.db"));
  EXPECT_EQ(product_count(**archived), 3);
  EXPECT_EQ(names_in(data_dir_), Names{"backups"});

  // With no database left there is nothing to save and nothing to remove.
  archived = archive_database(data_dir_);
  ASSERT_TRUE(archived) << archived.error();
  EXPECT_FALSE(archived->has_value());
  EXPECT_EQ(names_in(backups()), Names{stamped("-archived.db")});
}

// A file picked to restore is often a database in write-ahead-log mode
// copied off another computer: checking, staging and applying it leave
// nothing beside it nor in the data folder.
TEST_F(Restore, AWriteAheadLogFileLeavesNoCompanionsBehind) {
  fs::create_directories(dir("usb"));
  const fs::path chosen = make_backup(dir("usb") / "pharmacy.db", 4);
  // No log exists before the inspection, so a companion file found afterwards must come from the
  // inspection itself.
  ASSERT_FALSE(fs::exists(chosen.string() + "-wal"));
  ASSERT_TRUE(inspect_backup_file(chosen));
  EXPECT_EQ(names_in(dir("usb")), Names{"pharmacy.db"}) << "inspecting left files beside the chosen one";
  ASSERT_TRUE(prepare_restore(chosen, data_dir_));
  EXPECT_EQ(names_in(dir("usb")), Names{"pharmacy.db"});
  auto applied = apply_pending_restore(data_dir_);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_TRUE(applied->applied);
  for (const char* left : {"restore_pending.db", "restore_pending.db-wal", "restore_pending.db-shm"})
    EXPECT_FALSE(fs::exists(data_dir_ / left)) << left;
  EXPECT_EQ(product_count(db_path_), 4);
}

// Starts that set a bad staged file aside, and safety copies of one kind,
// keep the newest few and never fill the disk.
TEST_F(Restore, RejectedStagedFilesAndSafetyCopiesAreBounded) {
  auto at = [](int second) {
    // Moves the clock by whole seconds because the stamps in the names go down to the second; two
    // files made in the same second would ask for the same name. The offset is captured by value
    // since the clock function is called after this lambda has returned.
    set_clock_for_testing([second] { return std::chrono::system_clock::from_time_t(FIXED_TIME + second); });
  };
  auto named = [](const fs::path& folder, std::string_view prefix, std::string_view suffix) {
    Names found;
    for (const std::string& n : names_in(folder))
      if (n.starts_with(prefix) && n.ends_with(suffix)) found.push_back(n);
    return found;
  };
  // Starts at 07:08:09 to 07:08:14 set aside six files; keeping 3 leaves those of seconds 12, 13
  // and 14.
  for (int i = 0; i < 6; ++i) {
    at(i);
    write_file(staged(), "not a database");
    auto applied = apply_pending_restore(data_dir_);
    ASSERT_TRUE(applied) << applied.error();
    ASSERT_TRUE(applied->set_aside);
  }
  EXPECT_EQ(named(data_dir_, "restore_pending-", "-rejected.db"),
            (Names{"restore_pending-20240305-070812-rejected.db", "restore_pending-20240305-070813-rejected.db",
                   "restore_pending-20240305-070814-rejected.db"}));

  // Made earlier than all the archived copies, so it would be the first to go if both tags shared
  // one limit.
  at(100);
  ASSERT_TRUE(safety_backup(data_dir_, "before-restore"));
  for (int i = 0; i < 12; ++i) {
    at(200 + i);
    ASSERT_TRUE(safety_backup(data_dir_, "archived"));
  }
  // Twelve copies run from 07:11:29 to 07:11:40. With 10 kept, seconds 29 and 30 go and the first
  // name left is 071131.
  const Names archived = named(backups(), "kestov-", "-archived.db");
  ASSERT_EQ(archived.size(), 10u);
  EXPECT_EQ(archived.front(), "kestov-20240305-071131-archived.db") << "the two oldest go";
  EXPECT_EQ(named(backups(), "kestov-", "-before-restore.db").size(), 1u) << "each kind is counted apart";
}

}  // namespace
}  // namespace kestov
