/*
 * Checks the backup lists, the time and size texts and the download copy against real files. The
 * listing tests write files of chosen sizes and modification times into the data, local, extra and
 * host-copy folders, then compare order, kind and duplicates. The download tests point TMPDIR at a
 * folder of their own, where a leftover working file would show. Expected times are built around
 * FIXED_TIME, which reads as 2024-03-05 07:08 in local time.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "server/backup/backup_test_support.h"
#include "server/backup/backups.h"
#include "server/netinfo.h"

namespace kestov {
namespace {

using namespace backup_testing;
namespace fs = std::filesystem;

using Names = std::vector<std::string>;

class BackupLists : public BackupTest {
 protected:
  // Tests that put files here also point LOCALAPPDATA at dir("local"), which makes this one of the
  // backup folders searched.
  fs::path local() const { return dir("local") / "KESTOV_Backups"; }
  fs::path host_copies() const { return dir("app") / "host-copies"; }

  // A file of `size` bytes last written at `mtime`.
  void put(const fs::path& path, std::size_t size, std::time_t mtime) {
    write_file(path, std::string(size, 'x'));
    // The time is set last, because writing the file would move it to the present.
    set_mtime(path, mtime);
  }

  static Names names_of(const std::vector<Json>& entries) {
    Names names;
    for (const Json& e : entries) names.push_back(e["name"].get<std::string>());
    return names;
  }
};

TEST_F(BackupLists, NamesAreNewestFirstAndOnlyCarryThePrefix) {
  EXPECT_TRUE(list_backup_names(data_dir_).empty());  // no backups folder yet
  for (const char* name : {"kestov-20240304-090000.db", "kestov-20240305-090000.db",
                           "kestov-20240301-120000-before-restore.db", "kestov-20240302-000000.tmp",
                           "notes.txt", "Kestov-20250101-000000.db"}) {
    write_file(backups() / name, "x");
  }
  // The order is plain descending text, so the .tmp leftover takes its place by date.
  // "Kestov-20250101-000000.db" is missing because the prefix match is case-sensitive.
  EXPECT_EQ(list_backup_names(data_dir_),
            (Names{"kestov-20240305-090000.db", "kestov-20240304-090000.db", "kestov-20240302-000000.tmp",
                   "kestov-20240301-120000-before-restore.db"}));
}

TEST_F(BackupLists, FilesOfEveryFolderWithTheirKindNewestFirst) {
  ScopedEnv env("LOCALAPPDATA", dir("local").string());
  set_extra_backup_dir(dir("extra"));
  put(backups() / "kestov-a.db", 10, FIXED_TIME - 400);
  // 1572864 bytes are exactly 1.5 MiB, and 100 seconds before 07:08 falls in minute 07:06; both
  // show up in the full entry compared below.
  put(local() / "kestov-b.db", 1572864, FIXED_TIME - 100);
  put(dir("extra") / "Pharmacy.kestov", 104858, FIXED_TIME - 300);
  put(host_copies() / "KESTOV-HOST-20240305-0700.kestov", 0, FIXED_TIME - 200);
  // Never restorable from the list: leftovers, the live database, the staged
  // restore and foreign files.
  for (const char* name : {"kestov-c.tmp", "kestov-d.part", "kestov-e.db-wal", "other.db", "notes.txt"}) {
    // These files are newer than the four valid ones, so any that slipped in would head the list
    // as well as break the count.
    put(backups() / name, 5, FIXED_TIME);
  }
  put(data_dir_ / "restore_pending.db", 5, FIXED_TIME);

  const std::vector<Json> entries = list_backup_files(data_dir_, host_copies());
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].dump(),
            Json({{"path", (local() / "kestov-b.db").string()},
                  {"name", "kestov-b.db"},
                  {"kind", "auto"},
                  {"modified", "2024-03-05 07:06"},
                  {"size_mb", 1.5}})
                .dump());
  EXPECT_EQ(entries[1]["kind"], "host_copy");
  EXPECT_EQ(entries[1]["size_mb"], 0.0);
  EXPECT_EQ(entries[2]["name"], "Pharmacy.kestov");
  EXPECT_EQ(entries[2]["kind"], "extra");
  EXPECT_EQ(entries[2]["size_mb"], 0.1);
  EXPECT_EQ(entries[3]["path"], (backups() / "kestov-a.db").string());
  EXPECT_EQ(entries[3]["kind"], "auto");
}

TEST_F(BackupLists, AFileCopiedToTwoFoldersIsListedOnceUnlessTheSizesDiffer) {
  ScopedEnv env("LOCALAPPDATA", dir("local").string());
  // The local copy is ten seconds newer, yet the one in the data folder is listed: duplicates are
  // dropped in folder order, before sorting by time.
  put(backups() / "kestov-same.db", 100, FIXED_TIME - 10);
  put(local() / "kestov-same.db", 100, FIXED_TIME);
  // Equal names with 100 and 200 bytes count as different files, so both stay and are ordered by
  // time.
  put(backups() / "kestov-differs.db", 100, FIXED_TIME - 20);
  put(local() / "kestov-differs.db", 200, FIXED_TIME - 30);

  const std::vector<Json> entries = list_backup_files(data_dir_, host_copies());
  ASSERT_EQ(names_of(entries), (Names{"kestov-same.db", "kestov-differs.db", "kestov-differs.db"}));
  EXPECT_EQ(entries[0]["path"], (backups() / "kestov-same.db").string());
  EXPECT_EQ(entries[1]["path"], (backups() / "kestov-differs.db").string());
  EXPECT_EQ(entries[2]["path"], (local() / "kestov-differs.db").string());
}

TEST_F(BackupLists, AMissingBackupsFolderStillListsTheOthers) {
  put(host_copies() / "KESTOV-H-1.kestov", 1, FIXED_TIME);
  EXPECT_EQ(names_of(list_backup_files(data_dir_, host_copies())), Names{"KESTOV-H-1.kestov"});
}

TEST_F(BackupLists, OnlyTheFortyNewestAreListedAndEqualTimesKeepTheirOrder) {
  Names newest;
  for (int i = 0; i < 55; ++i) {
    // Names run against the times, so the order seen is the times' order.
    char name[32];
    // File i is named 54 - i but is i seconds younger: kestov-54.db is the oldest and kestov-00.db
    // the newest, so sorting by name would give the reverse order.
    std::snprintf(name, sizeof name, "kestov-%02d.db", 54 - i);
    put(backups() / name, 1, FIXED_TIME + i);
    // Of 55 files the first 15 written are the oldest and drop out, leaving 40; inserting at the
    // front builds the expected list newest first.
    if (i >= 15) newest.insert(newest.begin(), name);
  }
  EXPECT_EQ(names_of(list_backup_files(data_dir_, host_copies())), newest);

  fs::remove_all(backups());
  ScopedEnv env("LOCALAPPDATA", dir("local").string());
  // With all three times equal, the order can come only from the folders: data folder, local
  // folder, then host copies.
  put(backups() / "kestov-1.db", 1, FIXED_TIME);
  put(local() / "kestov-2.db", 1, FIXED_TIME);
  put(host_copies() / "x.kestov", 1, FIXED_TIME);
  EXPECT_EQ(names_of(list_backup_files(data_dir_, host_copies())),
            (Names{"kestov-1.db", "kestov-2.db", "x.kestov"}));
}

TEST(BackupSizes, MebibytesWithOneDecimalHalvesAwayFromZero) {
  struct Case {
    uintmax_t bytes;
    double mb;
  };
  // The rounding boundary is 52428.8 bytes, or 0.05 MiB: 52429 scales to just over 0.5 and rounds
  // up to 0.1, while 52428 stays just under and gives 0.0.
  const Case cases[] = {
      {0, 0.0},
      {1572864, 1.5},
      {104858, 0.1},
      {52429, 0.1},  // just above 0.05 MiB
      {52428, 0.0},  // just below
      {1048576ull * 1024, 1024.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(size_in_mb(c.bytes), c.mb) << c.bytes;
}

TEST_F(BackupLists, ModifiedTextIsLocalTimeOrEmpty) {
  put(dir("f.db"), 1, FIXED_TIME);
  EXPECT_EQ(file_modified_text(dir("f.db")), std::make_pair(std::string("2024-03-05 07:08"), int64_t{FIXED_TIME}));
  {
    // POSIX zone signs count westwards, so "UTC-3" is three hours ahead of UTC and 07:08 becomes
    // 10:08.
    ScopedEnv tz("TZ", "UTC-3");
    EXPECT_EQ(file_modified_text(dir("f.db")).first, "2024-03-05 10:08");
  }
  EXPECT_EQ(file_modified_text(dir("missing.db")), std::make_pair(std::string(), int64_t{0}));
}

TEST_F(BackupLists, DownloadIsAFreshCopyAndLeavesNoWorkingFile) {
  ScopedEnv tmpdir("TMPDIR", dir("tmp").string());
  fs::create_directories(dir("tmp"));
  bool released = false;
  // A shared_ptr made from a null pointer still runs its deleter when the last owner goes, so the
  // flag shows exactly when the slot is released.
  auto file = backup_download_task(db_path_, std::shared_ptr<void>(nullptr, [&](void*) { released = true; }));
  ASSERT_TRUE(file) << file.error();
  // The working file has lost its name while the returned object still holds it open, so the bytes
  // below are read through the descriptor.
  EXPECT_TRUE(names_in(dir("tmp")).empty());

  std::string bytes((*file)->size(), '\0');
  ASSERT_EQ(::pread((*file)->fd(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  write_file(dir("downloaded.kestov"), bytes);
  EXPECT_EQ(product_count(dir("downloaded.kestov")), 3);
  // Reading the bytes does not free the slot; letting go of the file does.
  EXPECT_FALSE(released);
  file->reset();
  EXPECT_TRUE(released);
}

TEST(DownloadSlots, AtMostTwoAtOnce) {
  auto a = take_download_slot();
  auto b = take_download_slot();
  ASSERT_TRUE(a && b);
  // The refused call must take back its own count. If it did not, the count would still be two
  // after `a` is released and the last check would fail.
  EXPECT_FALSE(take_download_slot());
  a.reset();
  EXPECT_TRUE(take_download_slot());
}

TEST_F(BackupLists, DownloadOfAMissingDatabaseIsAnError) {
  ScopedEnv tmpdir("TMPDIR", dir("tmp").string());
  fs::create_directories(dir("tmp"));
  // An empty slot is accepted. A failed copy must report a text and also leave nothing behind in
  // the temporary folder.
  auto bytes = backup_download_task(data_dir_ / "missing.db", nullptr);
  ASSERT_FALSE(bytes);
  EXPECT_FALSE(bytes.error().empty());
  EXPECT_TRUE(names_in(dir("tmp")).empty());
}

TEST_F(BackupLists, ExportNameCarriesTheMachineAndTheMinute) {
  // The fixed minute can match only while wall_clock_now() gives FIXED_TIME during the test.
  EXPECT_EQ(backup_export_file_name(), "KESTOV-" + host_name() + "-20240305-0708.kestov");
}

}  // namespace
}  // namespace kestov
