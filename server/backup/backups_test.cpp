/*
 * Runs the backup functions against real SQLite files and folders and judges them by what is left
 * on disk. The creation cases call create_backup, then compare the whole folder listing with the
 * expected names, so a stray working file fails a case as surely as a missing copy. The folders
 * written to depend on LOCALAPPDATA and the extra folder, which belong to the process, so a case
 * sets them before the call. Pruning is checked through create_backup and also directly with
 * prune_backups, and the name patterns it relies on through series_place. The save cases look at
 * the destination and its temporary file after success and failure.
 */
#include "server/backup/backups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/backup/backup_test_support.h"

namespace kestov {
namespace {

using namespace backup_testing;
namespace fs = std::filesystem;

using Names = std::vector<std::string>;

class CreateBackup : public BackupTest {};

TEST_F(CreateBackup, WithoutOtherFoldersOneRunWritesOneFileInBackups) {
  auto made = create_backup(db_path_, data_dir_);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, backups() / stamped());
  EXPECT_EQ(names_in(backups()), Names{stamped()});
  // The test database starts with 3 products, and the later counts build on that: two committed
  // rows make 5, and 3000 added rows make 3003.
  EXPECT_EQ(product_count(*made), 3);
  // Reading the copy leaves no companion files: it is one self-contained file.
  EXPECT_EQ(names_in(backups()), Names{stamped()});
}

TEST_F(CreateBackup, AllThreeFoldersGetTheSameNameAndTheFirstIsReturned) {
  ScopedEnv local("LOCALAPPDATA", dir("local").string());
  set_extra_backup_dir(dir("extra"));
  auto made = create_backup(db_path_, data_dir_);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, backups() / stamped());
  // The returned path names the first folder alone, so a failed write to the second or third would
  // go unseen unless each folder is opened here.
  for (const fs::path& folder : {backups(), dir("local") / "KESTOV_Backups", dir("extra")}) {
    EXPECT_EQ(names_in(folder), Names{stamped()}) << folder;
    EXPECT_EQ(product_count(folder / stamped()), 3) << folder;
  }
}

TEST_F(CreateBackup, AFolderListedTwiceIsWrittenTwiceUnderOneName) {
  // The extra folder is the same path as the first one, so the second write meets the file the
  // first has just made. It has to replace that file; taking a "-2" name would leave two entries
  // in the listing.
  set_extra_backup_dir(backups());
  auto made = create_backup(db_path_, data_dir_);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, backups() / stamped());
  EXPECT_EQ(names_in(backups()), Names{stamped()});
  EXPECT_EQ(product_count(*made), 3);
}

TEST_F(CreateBackup, AFirstFolderThatCannotBeCreatedIsSkipped) {
  // A plain file at the folder's path makes creating the folder fail whatever rights the test runs
  // with, which a change of permissions would not do.
  write_file(backups(), "a file where the folder should be");
  ScopedEnv local("LOCALAPPDATA", dir("local").string());
  auto made = create_backup(db_path_, data_dir_);
  ASSERT_TRUE(made) << made.error();
  // The result is the first folder that received a copy, not the first one listed.
  EXPECT_EQ(*made, dir("local") / "KESTOV_Backups" / stamped());
  EXPECT_EQ(product_count(*made), 3);
}

TEST_F(CreateBackup, NoFolderReceivingACopyIsAnError) {
  // No other folder is set up in this case, so the blocked one is the only place a copy could go.
  write_file(backups(), "a file where the folder should be");
  auto made = create_backup(db_path_, data_dir_);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "تعذر إنشاء النسخة الاحتياطية");
}

TEST_F(CreateBackup, AMissingDatabaseGivesTheLibraryTextAndTouchesNoFolder) {
  auto made = create_backup(data_dir_ / "missing.db", data_dir_);
  ASSERT_FALSE(made);
  // The general text stands for "no folder took a copy". A source that cannot be opened has to
  // report its own reason instead.
  EXPECT_NE(made.error(), "تعذر إنشاء النسخة الاحتياطية");
  EXPECT_FALSE(made.error().empty());
  // The backups folder does not exist, which shows that the source fails before a destination is
  // prepared.
  EXPECT_FALSE(fs::exists(backups()));
}

TEST_F(CreateBackup, EmptyExtraFolderClearsIt) {
  set_extra_backup_dir(dir("extra"));
  set_extra_backup_dir(fs::path());
  // An empty path is stored as no folder at all; kept as a path, it would add an empty entry to
  // the list below.
  EXPECT_EQ(extra_backup_dir(), std::nullopt);
  ScopedEnv local("LOCALAPPDATA", dir("local").string());
  EXPECT_EQ(backup_dirs(data_dir_), (std::vector<fs::path>{backups(), dir("local") / "KESTOV_Backups"}));
  ASSERT_TRUE(create_backup(db_path_, data_dir_));
  EXPECT_FALSE(fs::exists(dir("extra")));
}

// The server keeps writing while a copy is made: committed changes still in the
// write-ahead log are copied, an open write transaction neither blocks the copy
// nor is blocked by it.
TEST_F(CreateBackup, CopiesCommittedDataWhileAWriterIsBusy) {
  // This connection stays open through the copy. SQLite moves the log into the main file when the
  // last connection closes, and then the case would no longer test rows held in the log.
  auto writer = open_db(db_path_.string());
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(sql_execute(**writer, "INSERT INTO products (code, name) VALUES ('w1', 'a'), ('w2', 'b')"));
  // BEGIN IMMEDIATE takes the write lock at once, so w3 is written but not committed while the
  // copy runs.
  ASSERT_TRUE((*writer)->exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(sql_execute(**writer, "INSERT INTO products (code, name) VALUES ('w3', 'c')"));

  auto made = create_backup(db_path_, data_dir_);
  ASSERT_TRUE(made) << made.error();
  // A COMMIT that succeeds shows the copy left no lock behind that blocks the writer.
  EXPECT_TRUE((*writer)->exec("COMMIT"));
  // 3 products from the start plus w1 and w2 make 5. The count reads the copy, which was made
  // before w3 was committed.
  EXPECT_EQ(product_count(*made), 5);
}

// Seeds `count` automatic backups, oldest first, stamped on 2023-01-01.
// `count` automatic backups of `day`, each holding `bytes`.
Names seed_backups(const fs::path& dir, int count, const std::string& bytes, const char* day = "20230101") {
  // The index fills the time part with six digits, so the order of the names is the order of age
  // and callers can drop the oldest from the front. Index 60 gives 20230101-000060, which is no
  // real time of day; the case with 75 files needs such names to count as backups too.
  Names names;
  for (int i = 0; i < count; ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%s-%06d", day, i);
    names.push_back(std::string("kestov-") + stamp + ".db");
    write_file(dir / names.back(), bytes);
  }
  return names;
}

// Files that share the folder and the prefix but are no automatic backup:
// pruning neither counts nor touches them.
const Names NOT_AUTOMATIC = {
    "kestov-2023-inventory.xlsx",              // a user's file
    "kestov-20220101-000000-archived.db",      // safety copies
    "kestov-20220101-000000-before-restore.db",
    "kestov-20220101-000000-before-upgrade-v3.db",
    "kestov-20220101-000000.tmp",              // a copy not yet whole
    "kestov-20220101-000000-x.db",
    "notes.txt",
};

TEST_F(CreateBackup, PrunesOnlyAutomaticBackupsToTheNewestSixty) {
  struct Case {
    int seeded;
    int deleted;  // the oldest ones
  };
  const Case cases[] = {
      {59, 0},   // the new copy makes 60: nothing goes
      {60, 1},   // a 61st: the earliest stamp goes
      {75, 16},  // cut to 60 in one run
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seeded);
    // The cases share one fixture, so each starts by clearing what the one before it left.
    fs::remove_all(backups());
    // The seeds hold a whole database because a damaged file takes no place among the 60, and the
    // counts would then be wrong.
    Names seeded = seed_backups(backups(), c.seeded, WholeCopy());
    for (const std::string& name : NOT_AUTOMATIC) write_file(backups() / name, "mine");

    auto made = create_backup(db_path_, data_dir_);
    ASSERT_TRUE(made) << made.error();

    // With 75 seeded, the first 16 are dropped and 59 stay; the new copy brings them to 60. The
    // files that are no automatic backup are expected on top of that number.
    Names expected(seeded.begin() + c.deleted, seeded.end());
    expected.insert(expected.end(), NOT_AUTOMATIC.begin(), NOT_AUTOMATIC.end());
    expected.push_back(stamped());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(backups()), expected);
  }
}

// A clock that was once ahead left copies stamped years later: they take no
// place among the 60 and are never deleted, but set aside, and the host says
// so; run after run, the 60 real copies stay.
TEST_F(CreateBackup, CopiesStampedAheadOfTheClockAreSetAsideNotCountedNorDeleted) {
  // Were the 59 copies from 2099 counted, they and the one within a day would fill all 60 places,
  // and the real copies, even the one just made, would be pushed out.
  const Names real = seed_backups(backups(), 60, WholeCopy());
  const Names ahead = seed_backups(backups(), 59, WholeCopy(), "20990101");
  // A day of room: a clock set back an hour leaves the last hour's copies.
  const Names within_a_day = seed_backups(backups(), 1, WholeCopy(), "20240306");
  for (int run = 0; run < 3; ++run) {
    auto made = create_backup(db_path_, data_dir_);
    ASSERT_TRUE(made) << made.error();
    // Opening the new copy after the call shows that the pruning in the same run did not remove
    // it.
    EXPECT_EQ(product_count(*made), 3);
  }
  Names kept = names_in(backups());
  // names_in lists folders as well as files, so the set-aside folder is taken out before the
  // copies are counted.
  kept.erase(std::remove(kept.begin(), kept.end(), DATED_AHEAD_FOLDER), kept.end());
  EXPECT_EQ(kept.size(), BACKUP_KEEP) << "the real copies were pushed out";
  EXPECT_NE(std::find(kept.begin(), kept.end(), within_a_day[0]), kept.end());
  EXPECT_NE(std::find(kept.begin(), kept.end(), stamped()), kept.end());
  // All 59 names are found here after three runs: they were moved, none was deleted, and later
  // runs left them alone.
  EXPECT_EQ(names_in(backups() / DATED_AHEAD_FOLDER), ahead);
  const std::string notice = dated_ahead_notice();
  EXPECT_NE(notice.find("59"), std::string::npos) << notice;
  EXPECT_NE(notice.find((backups() / DATED_AHEAD_FOLDER).string()), std::string::npos) << notice;
}

// A file named like a backup but cut short or overwritten can never be
// restored: it takes no place among the 60.
TEST_F(CreateBackup, DamagedFilesWithABackupsNameTakeNoPlaceAmongTheKept) {
  const std::string whole = WholeCopy();
  const Names good = seed_backups(backups(), 60, whole, "20230101");
  struct Damaged {
    const char* name;
    std::string bytes;
  };
  // These stamps are a year later than those of the good copies, so each one that counted would
  // push a good copy out.
  const Damaged damaged[] = {
      {"kestov-20240101-000001.db", "not a database"},
      {"kestov-20240101-000002.db", whole.substr(0, whole.size() / 2)},  // cut short
      {"kestov-20240101-000003.db", std::string(whole.size(), '\0')},     // zeroed
      {"kestov-20240101-000004.db", ""},
  };
  for (const Damaged& d : damaged) write_file(backups() / d.name, d.bytes);
  auto made = create_backup(db_path_, data_dir_);
  ASSERT_TRUE(made) << made.error();
  // 60 good copies and the new one make 61, so only the oldest good one goes. None of the four
  // damaged names is expected to remain in the folder.
  Names expected(good.begin() + 1, good.end());
  expected.push_back(stamped());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(backups()), expected);
}

// The bytes of a small whole database file.
std::string tiny_database(const fs::path& path) {
  {
    // The inner scope closes the connection before the file is read, so the bytes returned are
    // those of a finished database.
    auto db = Db::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(db) << db.error();
    // EXPECT_TRUE does not end the function, so the check keeps a failed open from being
    // dereferenced.
    if (db) EXPECT_TRUE((*db)->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
  }
  return read_file(path);
}

TEST(PruneBackups, OrdersByTheStampAndCounterInTheName) {
  testing_support::TempDir tmp;
  // The source file stays in the pruned folder. Its name does not fit the pattern, so it has to
  // survive too.
  const std::string bytes = tiny_database(tmp.path() / "tiny.sqlite");
  // Byte order would put -10 before -2.
  for (const char* name : {"kestov-20240101-000000-10.db", "kestov-20240101-000000-2.db",
                           "kestov-20240101-000000.db", "kestov-20240102-000000.db"}) {
    write_file(tmp.path() / name, bytes);
  }
  fs::create_directories(tmp.path() / "kestov-20200101-000000.db");  // a folder is not a backup
  // From old to new the order is 20240101-000000, its -2, its -10, then 20240102-000000. Keeping 2
  // leaves the last two. The final argument names the copy just made.
  prune_backups(tmp.path(), BackupSeries::Automatic, 2, tmp.path() / "kestov-20240102-000000.db");
  EXPECT_EQ(names_in(tmp.path()), (Names{"kestov-20200101-000000.db", "kestov-20240101-000000-10.db",
                                         "kestov-20240102-000000.db", "tiny.sqlite"}));
  // A folder that does not exist is passed over quietly, even when nothing is to be kept.
  prune_backups(tmp.path() / "missing", BackupSeries::Automatic, 0, {});
}

TEST(BackupNames, SeriesPatterns) {
  struct Case {
    const char* name;
    BackupSeries series;
    std::optional<SeriesPlace> place;
  };
  // A name without a counter has place 1, so a written "-1" is not accepted and the second copy of
  // a second is "-2". A name of one series gives no place in the other, which keeps pruning of one
  // from deleting files of the other.
  const Case cases[] = {
      {"kestov-20240305-070809.db", BackupSeries::Automatic, SeriesPlace{"20240305-070809", 1}},
      {"kestov-20240305-070809-3.db", BackupSeries::Automatic, SeriesPlace{"20240305-070809", 3}},
      {"kestov-20240305-070809-1.db", BackupSeries::Automatic, std::nullopt},
      {"kestov-20240305-070809-archived.db", BackupSeries::Automatic, std::nullopt},
      {"kestov-2024030-5070809.db", BackupSeries::Automatic, std::nullopt},
      {"kestov-20240305-070809.db.tmp", BackupSeries::Automatic, std::nullopt},
      {"kestov-host-20240305-070809-PC-1.db", BackupSeries::Automatic, std::nullopt},
      {"kestov-host-20240305-070809-PC-1.db", BackupSeries::HostCopy, SeriesPlace{"20240305-070809", 1}},
      {"kestov-host-20240305-070809-PC-1.part", BackupSeries::HostCopy, std::nullopt},
      {"kestov-host-20240305-070809.db", BackupSeries::HostCopy, std::nullopt},
      {"kestov-20240305-070809.db", BackupSeries::HostCopy, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(series_place(c.name, c.series), c.place) << c.name;
}

// Runs in the same second get names of their own, and neither removes the
// other's copy.
TEST_F(CreateBackup, TwoCreatesAtOnceMakeTwoIntactCopies) {
  // Each thread assigns a result of its own, and both are read only after the joins, so they need
  // no lock.
  Result<fs::path> a = Error{""}, b = Error{""};
  std::thread first([&] { a = create_backup(db_path_, data_dir_); });
  std::thread second([&] { b = create_backup(db_path_, data_dir_); });
  first.join();
  second.join();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(*a, *b);
  // '-' sorts before '.', so the "-2" name comes first. Which thread gets which name is not fixed,
  // so the case asks only that they differ.
  EXPECT_EQ(names_in(backups()), (Names{stamped("-2.db"), stamped()}));
  EXPECT_EQ(product_count(*a), 3);
  EXPECT_EQ(product_count(*b), 3);
}

// A writer commits every 5 ms during the copy: the copy finishes, is intact,
// and holds a state at least as new as the moment it was asked for.
TEST_F(CreateBackup, ACopyUnderSteadyWritesCompletesIntact) {
  add_products(db_path_, 1000, 3000);  // enough pages for the copy to take a while
  std::atomic<bool> done{false};
  std::atomic<int> committed{0};
  std::thread writer([&] {
    auto db = open_db(db_path_.string());
    ASSERT_TRUE(db) << db.error();
    for (int i = 0; !done; ++i) {
      ASSERT_TRUE(sql_execute(**db, "INSERT INTO products (code, name) VALUES (?1, 'w')", {"w" + std::to_string(i)}));
      ++committed;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  while (committed < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // At least five commits have happened by now, so the writer is known to be running. The counter
  // rises after the insert has succeeded, so every row counted here is already in the database
  // when the copy is asked for.
  const int before = committed;
  auto made = create_backup(db_path_, data_dir_);
  const int after = committed;
  // The writer is stopped and joined before the first ASSERT on the result: leaving the test with
  // a joinable thread would end the whole program.
  done = true;
  writer.join();
  ASSERT_TRUE(made) << made.error();
  auto copy = open_database_read_only(*made);
  ASSERT_TRUE(copy);
  auto checked = quick_check(**copy);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(*checked, "ok");
  // 3 first products and 3000 added ones are taken off, leaving the writer's rows. With `before`
  // at 5, the copy has to hold at least 3008 products.
  const int64_t copied = product_count(*made) - 3003;
  EXPECT_GE(copied, before);
  EXPECT_LE(copied, after);
}

TEST_F(CreateBackup, ADamagedDatabaseMakesNoBackup) {
  std::string bytes = read_file(db_path_);
  ASSERT_GT(bytes.size(), 8192u);
  // The first 4096 bytes, with the file's header, stay as they were, so the file still looks like
  // a database and the damage lies further in. The size check above makes sure there is something
  // there to overwrite.
  for (std::size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0x5A);
  // The log and its index go too, since SQLite could read good pages from the log in place of the
  // damaged ones.
  fs::remove(data_dir_ / "kestov.db-wal");
  fs::remove(data_dir_ / "kestov.db-shm");
  write_file(db_path_, bytes);
  auto made = create_backup(db_path_, data_dir_);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "تعذر إنشاء النسخة الاحتياطية");
  // Neither a finished copy nor a working file may stay behind.
  EXPECT_EQ(names_in(backups()), Names{});
}

TEST_F(CreateBackup, CopiesAreReadableByTheirOwnerOnly) {
  ScopedEnv local("LOCALAPPDATA", dir("local").string());
  auto made = create_backup(db_path_, data_dir_);
  ASSERT_TRUE(made) << made.error();
  for (const fs::path& folder : {backups(), dir("local") / "KESTOV_Backups"}) {
    // The mask leaves out the set-id and sticky bits, so only the access rights are compared: 0700
    // for the folder, 0600 for the copy.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
    EXPECT_EQ(fs::status(folder / stamped()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << folder;
  }
}

class SaveBackupCopy : public BackupTest {};

TEST_F(SaveBackupCopy, ReplacesTheFileAndLeavesNoTemporaryFile) {
  const fs::path dest = dir("D") / "X.kestov";
  write_file(dest, "an older copy");
  ASSERT_TRUE(save_backup_copy(db_path_, dest));
  EXPECT_EQ(product_count(dest), 3);
  EXPECT_EQ(names_in(dir("D")), Names{"X.kestov"});
}

TEST_F(SaveBackupCopy, CreatesMissingFolders) {
  const fs::path dest = dir("a") / "b" / "copy.kestov";
  ASSERT_TRUE(save_backup_copy(db_path_, dest));
  EXPECT_EQ(product_count(dest), 3);
}

TEST_F(SaveBackupCopy, AFailedRenameLeavesTheDestinationAndNoTemporaryFile) {
  struct Case {
    const char* dest;
    const char* tmp;
  };
  const Case cases[] = {{"X.kestov", "X.tmp"}, {"X.db", "X.tmp"}, {"X", "X.tmp"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    // All three destinations share the temporary name X.tmp, so each gets a folder of its own.
    const fs::path folder = dir(std::string("rename-") + c.dest);
    // A folder with something in it can be neither deleted nor replaced.
    write_file(folder / c.dest / "inside", "x");
    auto saved = save_backup_copy(db_path_, folder / c.dest);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("تعذر حفظ النسخة: ")) << saved.error();
    // The fixed prefix has to be followed by a reason, not stand alone.
    EXPECT_GT(saved.error().size(), std::string("تعذر حفظ النسخة: ").size());
    // Confirms that the name looked for in the next check is the one the save works with;
    // otherwise its absence would prove nothing.
    EXPECT_EQ(temporary_name(folder / c.dest), folder / c.tmp);
    EXPECT_FALSE(fs::exists(folder / c.tmp));
    EXPECT_EQ(names_in(folder / c.dest), Names{"inside"});
  }
}

TEST_F(SaveBackupCopy, AMissingDatabaseGivesTheLibraryTextAndLeavesTheDestination) {
  const fs::path dest = dir("D") / "X.kestov";
  write_file(dest, "an older copy");
  auto saved = save_backup_copy(data_dir_ / "missing.db", dest);
  ASSERT_FALSE(saved);
  // The prefix belongs to failures at the destination; a source that cannot be opened is reported
  // without it.
  EXPECT_FALSE(saved.error().starts_with("تعذر حفظ النسخة"));
  EXPECT_EQ(read_file(dest), "an older copy");
  EXPECT_EQ(names_in(dir("D")), Names{"X.kestov"});
}

TEST_F(CreateBackup, TheBackupThreadMakesACopyAtOnceAndStopsWhenAsked) {
  auto schedule = spawn_backup_thread(db_path_, data_dir_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The file's name is not enough to go by, so the copy is also opened and its products counted
  // before the wait ends.
  while (!(names_in(backups()) == Names{stamped()} && product_count(backups() / stamped()) == 3)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no backup from the thread";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The hour's pause ends at once when the schedule is stopped.
  schedule->stop();
  // The limit is 20 seconds from the start, so a stop() that sat out the hour would end far beyond
  // it.
  EXPECT_LT(std::chrono::steady_clock::now(), deadline);
}

TEST(BackupFolders, LocalAppDataNeedsAValidNonEmptyValue) {
  struct Case {
    std::optional<std::string> value;
    bool listed;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {"/users/x/AppData/Local", true},
      {"/users/\xff/AppData", false},  // not UTF-8
  };
  // The extra folder is a setting of the process, and one left by an earlier test would add an
  // entry to each list.
  set_extra_backup_dir(std::nullopt);
  for (const Case& c : cases) {
    ScopedEnv local("LOCALAPPDATA", c.value);
    std::vector<fs::path> expected{fs::path("/d") / "backups"};
    if (c.listed) expected.push_back(fs::path(*c.value) / "KESTOV_Backups");
    EXPECT_EQ(backup_dirs("/d"), expected) << c.value.value_or("(unset)");
  }
}

TEST(BackupFolders, HostCopiesLiveUnderTheAppDataFolder) {
  EXPECT_EQ(host_copies_dir("/app/KESTOV"), fs::path("/app/KESTOV/host-copies"));
}

}  // namespace
}  // namespace kestov
