// Test helpers of the backup tests: a host data folder with a real database,
// a fixed local time, and environment variables set for one test.
#pragma once

#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/db/database.h"
#include "core/db/query.h"
#include "core/db/test_support.h"
#include "core/util/ids_clock.h"
#include "server/backup/backups.h"

namespace kestov::backup_testing {

namespace fs = std::filesystem;

// Sets (or unsets, with nullopt) an environment variable and puts the old value
// back at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
    ::tzset();
  }
  const char* name_;
  std::optional<std::string> old_;
};

// 2024-03-05 07:08:09 UTC.
inline constexpr std::time_t FIXED_TIME = 1709622489;
inline constexpr const char* FIXED_STAMP = "20240305-070809";

inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void set_mtime(const fs::path& path, std::time_t t) {
  struct timeval times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

// Adds `count` products with codes starting at `first` to the database at `path`.
inline void add_products(const fs::path& path, int first, int count) {
  auto db = open_db(path.string());
  ASSERT_TRUE(db) << db.error();
  for (int i = first; i < first + count; ++i) {
    auto done = sql_execute(**db, "INSERT INTO products (code, name) VALUES (?1, ?2)",
                            {std::to_string(i), "دواء " + std::to_string(i)});
    ASSERT_TRUE(done) << done.error();
  }
}

// The number of products in the database file at `path`, read-only; -1 when it
// cannot be read.
inline int64_t product_count(const fs::path& path) {
  auto db = open_database_read_only(path);
  if (!db) return -1;
  auto n = sql_query_scalar(**db, "SELECT COUNT(*) FROM products");
  return n ? *n : -1;
}

// A temporary host: a data folder holding kestov.db with the full schema and a
// few products, LOCALAPPDATA unset, no extra backup folder, the clock fixed at
// FIXED_TIME and local time being UTC.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock_for_testing([] { return std::chrono::system_clock::from_time_t(FIXED_TIME); });
    set_extra_backup_dir(std::nullopt);
    data_dir_ = tmp_.path() / "data";
    db_path_ = data_dir_ / "kestov.db";
    fs::create_directories(data_dir_);
    add_products(db_path_, 1, 3);
  }
  void TearDown() override {
    set_extra_backup_dir(std::nullopt);
    reset_clock_for_testing();
  }

  // The bytes of a whole backup of the test's database.
  std::string WholeCopy() {
    const fs::path copy = dir("whole") / "copy.db";
    EXPECT_TRUE(save_backup_copy(db_path_, copy));
    return read_file(copy);
  }

  // A folder under the test's temporary folder (not created).
  fs::path dir(const std::string& name) const { return tmp_.path() / name; }
  fs::path backups() const { return data_dir_ / "backups"; }
  static std::string stamped(const std::string& suffix = ".db") {
    return std::string("kestov-") + FIXED_STAMP + suffix;
  }

  testing_support::TempDir tmp_;
  ScopedEnv tz_{"TZ", "UTC"};
  ScopedEnv local_app_data_{"LOCALAPPDATA", std::nullopt};
  fs::path data_dir_;
  fs::path db_path_;
};

}  // namespace kestov::backup_testing
