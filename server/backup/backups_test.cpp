#include "server/backup/backups.h"

#include <gtest/gtest.h>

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
  for (const fs::path& folder : {backups(), dir("local") / "KESTOV_Backups", dir("extra")}) {
    EXPECT_EQ(names_in(folder), Names{stamped()}) << folder;
    EXPECT_EQ(product_count(folder / stamped()), 3) << folder;
  }
}

TEST_F(CreateBackup, AFolderListedTwiceIsWrittenTwiceUnderOneName) {
  set_extra_backup_dir(backups());
  auto made = create_backup(db_path_, data_dir_);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, backups() / stamped());
  EXPECT_EQ(names_in(backups()), Names{stamped()});
  EXPECT_EQ(product_count(*made), 3);
}

TEST_F(CreateBackup, AFirstFolderThatCannotBeCreatedIsSkipped) {
  write_file(backups(), "a file where the folder should be");
  ScopedEnv local("LOCALAPPDATA", dir("local").string());
  auto made = create_backup(db_path_, data_dir_);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, dir("local") / "KESTOV_Backups" / stamped());
  EXPECT_EQ(product_count(*made), 3);
}

TEST_F(CreateBackup, NoFolderReceivingACopyIsAnError) {
  write_file(backups(), "a file where the folder should be");
  auto made = create_backup(db_path_, data_dir_);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "تعذر إنشاء النسخة الاحتياطية");
}

TEST_F(CreateBackup, AMissingDatabaseGivesTheLibraryTextAndTouchesNoFolder) {
  auto made = create_backup(data_dir_ / "missing.db", data_dir_);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error(), "تعذر إنشاء النسخة الاحتياطية");
  EXPECT_FALSE(made.error().empty());
  EXPECT_FALSE(fs::exists(backups()));
}

TEST_F(CreateBackup, EmptyExtraFolderClearsIt) {
  set_extra_backup_dir(dir("extra"));
  set_extra_backup_dir(fs::path());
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
  auto writer = open_db(db_path_.string());
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(sql_execute(**writer, "INSERT INTO products (code, name) VALUES ('w1', 'a'), ('w2', 'b')"));
  ASSERT_TRUE((*writer)->exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(sql_execute(**writer, "INSERT INTO products (code, name) VALUES ('w3', 'c')"));

  auto made = create_backup(db_path_, data_dir_);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE((*writer)->exec("COMMIT"));
  EXPECT_EQ(product_count(*made), 5);
}

// Seeds `count` files with the prefix, oldest first, their endings varied so
// that pruning is seen to ignore them.
Names seed_backups(const fs::path& dir, int count) {
  static const char* const kEndings[] = {"-archived.db", "-before-restore.db", ".tmp", ".db"};
  Names names;
  for (int i = 0; i < count; ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "20230101-%06d", i);
    names.push_back(std::string("kestov-") + stamp + kEndings[i % 4]);
    write_file(dir / names.back(), "old");
  }
  return names;
}

TEST_F(CreateBackup, PrunesTheFolderToTheNewestSixty) {
  struct Case {
    int seeded;
    int deleted;  // the oldest ones
  };
  const Case cases[] = {
      {59, 0},   // the new copy makes 60: nothing goes
      {60, 1},   // a 61st: the smallest name goes, whatever its ending
      {75, 16},  // cut to the 60 greatest names in one run
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seeded);
    fs::remove_all(backups());
    Names seeded = seed_backups(backups(), c.seeded);
    write_file(backups() / "notes.txt", "mine");
    write_file(backups() / "KESTOV-upper.kestov", "not the prefix");

    ASSERT_TRUE(create_backup(db_path_, data_dir_));

    Names expected(seeded.begin() + c.deleted, seeded.end());
    expected.push_back("KESTOV-upper.kestov");
    expected.push_back(stamped());
    expected.push_back("notes.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(backups()), expected);
  }
}

TEST_F(CreateBackup, AFolderWhoseCopyFailedIsNotPruned) {
  Names seeded = seed_backups(backups(), 65);
  // The copy's own name is taken by a folder, so the copy there fails.
  write_file(backups() / stamped() / "inside", "x");
  ScopedEnv local("LOCALAPPDATA", dir("local").string());

  auto made = create_backup(db_path_, data_dir_);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, dir("local") / "KESTOV_Backups" / stamped());
  Names expected = seeded;
  expected.push_back(stamped());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(backups()), expected);
  EXPECT_EQ(names_in(backups() / stamped()), Names{"inside"});
}

TEST(PruneBackups, CountsButKeepsFoldersAndStopsQuietlyOnAMissingFolder) {
  testing_support::TempDir tmp;
  fs::create_directories(tmp.path() / "kestov-0-folder");
  write_file(tmp.path() / "kestov-1.db", "x");
  write_file(tmp.path() / "kestov-2.db", "x");
  prune_backups(tmp.path(), "kestov-", 1);
  EXPECT_EQ(names_in(tmp.path()), (Names{"kestov-0-folder", "kestov-2.db"}));
  prune_backups(tmp.path() / "missing", "kestov-", 0);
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

TEST_F(SaveBackupCopy, AFailedRenameKeepsTheCopyUnderTheTemporaryName) {
  struct Case {
    const char* dest;
    const char* tmp;
  };
  const Case cases[] = {{"X.kestov", "X.tmp"}, {"X.db", "X.tmp"}, {"X", "X.tmp"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    const fs::path folder = dir(std::string("rename-") + c.dest);
    // A folder with something in it can be neither deleted nor replaced.
    write_file(folder / c.dest / "inside", "x");
    auto saved = save_backup_copy(db_path_, folder / c.dest);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("تعذر حفظ النسخة: ")) << saved.error();
    EXPECT_GT(saved.error().size(), std::string("تعذر حفظ النسخة: ").size());
    EXPECT_EQ(product_count(folder / c.tmp), 3);
  }
}

TEST_F(SaveBackupCopy, AMissingDatabaseGivesTheLibraryTextAndLeavesTheDestination) {
  const fs::path dest = dir("D") / "X.kestov";
  write_file(dest, "an older copy");
  auto saved = save_backup_copy(data_dir_ / "missing.db", dest);
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().starts_with("تعذر حفظ النسخة"));
  EXPECT_EQ(read_file(dest), "an older copy");
  EXPECT_EQ(names_in(dir("D")), Names{"X.kestov"});
}

TEST_F(CreateBackup, TheBackupThreadMakesACopyAtOnce) {
  spawn_backup_thread(db_path_, data_dir_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(names_in(backups()) == Names{stamped()} && product_count(backups() / stamped()) == 3)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no backup from the thread";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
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
