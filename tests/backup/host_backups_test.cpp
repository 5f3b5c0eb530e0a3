// The host's start-up around its data folder and backups, through the real
// server: one host per folder, a lost or damaged database, a bad staged
// restore, and a shutdown in the middle of the start-up backup.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/db/database.h"
#include "core/db/query.h"
#include "server/backup/backups.h"
#include "tests/support/host_fixture.h"

namespace kestov {
namespace {

namespace fs = std::filesystem;
using testing_support::TestHost;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

int64_t products_in(const fs::path& db) {
  auto conn = open_database_read_only(db);
  if (!conn) return -1;
  auto n = sql_query_scalar(**conn, "SELECT COUNT(*) FROM products");
  return n ? *n : -1;
}

// A data folder that has lived: a host ran in it, saved `products` products
// and made one backup; the host is stopped and its log folded into the file.
class HostFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kestov-backup-host-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    TestHost host(false, dir_);
    {
      std::lock_guard lock(host.state().pool->writer.mu);
      Db& db = *host.state().pool->writer.db;
      ASSERT_TRUE(db.exec("BEGIN"));
      for (int i = 0; i < products_; ++i) {
        ASSERT_TRUE(sql_execute(db, "INSERT INTO products (code, name) VALUES (?1, ?2)",
                                {"P" + std::to_string(i), std::string(200, 'n') + std::to_string(i)}));
      }
      ASSERT_TRUE(db.exec("COMMIT"));
    }
    auto made = host.post("/api/backup/create", Json::object());
    ASSERT_EQ(made.status, 200) << made.body;
    backup_ = dir_ / "backups" / made.json()["file"].get<std::string>();
    host.stop();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The start's error text, or "" when the host started (it is stopped again).
  std::string start_error() {
    try {
      TestHost host(false, dir_);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  fs::path db() const { return dir_ / "kestov.db"; }

  fs::path dir_;
  fs::path backup_;
  int products_ = 3000;
};

TEST_F(HostFolder, ASecondHostOnTheSameFolderIsRefused) {
  TestHost first(false, dir_);
  const std::string refused = start_error();
  EXPECT_TRUE(refused.starts_with("مجلد البيانات مستخدم الآن")) << refused;
  first.stop();
  EXPECT_EQ(first.get("/api/health").status, 0);  // stopped
}

// A folder with a host id, a CA and backups but no usable kestov.db does not
// start over empty: the start names the newest backup and how to restore it,
// and following that advice brings the data back.
TEST_F(HostFolder, ALostOrEmptiedDatabaseIsRefusedAndNamesTheNewestBackup) {
  struct Case {
    const char* what;
    void (*lose)(const fs::path& db);
  };
  const Case cases[] = {
      {"missing", [](const fs::path& db) { fs::remove(db); }},
      {"emptied", [](const fs::path& db) { fs::resize_file(db, 0); }},
  };
  const std::string saved = read_file(db());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(db(), saved);
    c.lose(db());
    const std::string refused = start_error();
    EXPECT_NE(refused.find(backup_.string()), std::string::npos) << refused;
    EXPECT_NE(refused.find((dir_ / "restore_pending.db").string()), std::string::npos) << refused;
    EXPECT_FALSE(fs::exists(db()) && fs::file_size(db()) > 0);
  }
  fs::copy_file(backup_, dir_ / "restore_pending.db");
  TestHost restored(false, dir_);
  EXPECT_EQ(products_in(db()), products_);
}

TEST_F(HostFolder, AJunkStagedRestoreIsSetAsideAndTheHostStarts) {
  write_file(dir_ / "restore_pending.db", "half a download");
  TestHost host(false, dir_);
  const Json info = host.get("/api/network-info").json();
  ASSERT_TRUE(info["restore_notice"].is_string()) << info.dump();
  EXPECT_FALSE(fs::exists(dir_ / "restore_pending.db"));
  bool found = false;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("restore_pending-") && name.ends_with("-rejected.db")) {
      found = true;
      EXPECT_NE(info["restore_notice"].get<std::string>().find(name), std::string::npos);
      EXPECT_EQ(read_file(entry.path()), "half a download");
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(host.get("/api/health").json()["database_check"], "ok");
  host.stop();
  EXPECT_EQ(products_in(db()), products_);
}

// Damage in a page of the product table is found at start: the host still
// starts (so what is left can be saved), says so in its health answer, and
// does not count a copy of the damaged file as a backup.
TEST_F(HostFolder, ADamagedPageIsReportedAndMakesNoBackup) {
  int64_t page = 0, page_size = 0;
  {
    auto conn = open_database_read_only(db());
    ASSERT_TRUE(conn);
    auto size = sql_query_scalar(**conn, "PRAGMA page_size");
    auto leaf = sql_query_scalar(**conn,
                                 "SELECT pageno FROM dbstat WHERE name = 'products' AND pagetype = 'leaf' "
                                 "ORDER BY pageno LIMIT 1 OFFSET 10");
    ASSERT_TRUE(size && leaf);
    page_size = *size;
    page = *leaf;
  }
  ASSERT_GT(page, 1);
  std::string bytes = read_file(db());
  for (int64_t i = 0; i < page_size; ++i) bytes[static_cast<std::size_t>((page - 1) * page_size + i)] = 0x5A;
  write_file(db(), bytes);

  TestHost host(false, dir_);
  const Json health = host.get("/api/health").json();
  EXPECT_EQ(health["healthy"], false) << health.dump();
  ASSERT_TRUE(health["database_check"].is_string());
  EXPECT_NE(health["database_check"], "ok");
  // Another device than the set-up's create, so the create limit does not answer.
  auto made = host.post("/api/backup/create", Json::object(), {"X-Device-Id: damage-test"});
  EXPECT_EQ(made.status, 500) << made.body;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "backups")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{backup_.filename().string()});
}

// SIGINT while the start-up backup runs: the host waits for the copy, exits,
// and leaves either no new file or a whole, intact backup; never a file that
// opens as an empty database.
TEST_F(HostFolder, AnInterruptDuringTheStartUpBackupLeavesNoFalseBackup) {
  fs::remove(backup_);
  int err_pipe[2];
  ASSERT_EQ(::pipe(err_pipe), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(err_pipe[1], 2);
    ::close(err_pipe[0]);
    ::execl(KESTOV_HOST_BIN, KESTOV_HOST_BIN, "--data-dir", dir_.c_str(), "--no-beacon", "--loopback-only",
            "--http-port", "31800", "--https-port", "31900", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  // The schedule starts its first copy as the host comes up.
  std::string log;
  char buf[512];
  while (log.find("dashboard:") == std::string::npos) {
    const ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    log.append(buf, static_cast<std::size_t>(n));
  }
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(err_pipe[0]);
  ASSERT_TRUE(WIFEXITED(status)) << log;
  EXPECT_EQ(WEXITSTATUS(status), 0) << log;
  EXPECT_NE(log.find("database check: ok"), std::string::npos) << log;

  for (const auto& e : fs::directory_iterator(dir_ / "backups")) {
    const std::string name = e.path().filename().string();
    ASSERT_TRUE(series_place(name, BackupSeries::Automatic)) << name;
    EXPECT_EQ(products_in(e.path()), products_) << name;
  }
  EXPECT_EQ(start_error(), "");
}

}  // namespace
}  // namespace kestov
