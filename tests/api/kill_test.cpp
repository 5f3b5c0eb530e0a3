// The headless host killed with SIGKILL in the middle of a scan load: after a
// restart, every scan it acknowledged is in the database.
#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/db/database.h"
#include "core/db/query.h"
#include "core/db/test_support.h"
#include "core/util/json.h"

namespace kestov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* GTIN = "06221234567890";
constexpr int PHONES = 8;

// The host as a child process, with its standard error read until it says
// where it serves.
struct Child {
  pid_t pid = -1;
  int port = 0;
  std::string log;
};

Child start_host(const fs::path& dir) {
  Child c;
  int err_pipe[2];
  if (::pipe(err_pipe) != 0) return c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(err_pipe[1], 2);
    ::close(err_pipe[0]);
    ::execl(KESTOV_HOST_BIN, KESTOV_HOST_BIN, "--data-dir", dir.c_str(), "--no-beacon", "--no-backups",
            "--loopback-only", "--http-port", "31840", "--https-port", "31940", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  const std::string mark = "dashboard: http://127.0.0.1:";
  char buf[512];
  while (c.log.find("/host.html") == std::string::npos) {
    const ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    c.log.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err_pipe[0]);
  if (auto at = c.log.find(mark); at != std::string::npos) c.port = std::atoi(c.log.c_str() + at + mark.size());
  return c;
}

size_t keep_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One phone: scans packs of its own over one kept-alive connection until
// `stop` is set (a failed request is tried again with the next pack); every
// serial the host acknowledged is kept, and the last refusal in `refused`.
void phone(int port, int which, const std::atomic<bool>& stop, std::mutex& mu, std::set<std::string>& acked,
           std::string& refused) {
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/stock/scan";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body);
  for (int n = 0; !stop; ++n) {
    const std::string serial = "K" + std::to_string(which) + "-" + std::to_string(n);
    const std::string body = Json{{"code", std::string("01") + GTIN + "17271231" + "10X\x1D" + "21" + serial},
                                  {"store_no", "ST-001"},
                                  {"light", true}}
                                 .dump();
    std::string answer;
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    long status = 0;
    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
      std::lock_guard lock(mu);
      refused = curl_easy_strerror(rc);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    const Json reply = Json::parse(answer, nullptr, false);
    std::lock_guard lock(mu);
    if (status == 200 && reply.is_object() && reply.value("success", false)) {
      acked.insert(serial);
    } else {
      refused = std::to_string(status) + " " + answer;
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

TEST(KilledHost, EveryAcknowledgedScanSurvivesAKillAndARestart) {
  testing_support::TempDir tmp;
  const fs::path dir = tmp.path();
  {
    auto db = open_db((dir / DATABASE_FILE_NAME).string());
    ASSERT_TRUE(db) << db.error();
    for (const char* sql : {"INSERT INTO stock_stores (store_no, store_name, profile_id) VALUES ('ST-001', 'مخزن', 1)",
                            "INSERT INTO products (code, name, gtin, barcode) VALUES ('100200', 'بانادول', "
                            "'06221234567890', '06221234567890')",
                            "INSERT INTO inventory_records (product_code, batch_number, expiry_date, system_qty, "
                            "store_no) VALUES ('100200', 'X', '2027-12-31', 10, 'GENERAL')"}) {
      auto r = (*db)->exec(sql);
      ASSERT_TRUE(r) << r.error();
    }
  }

  Child host = start_host(dir);
  ASSERT_GT(host.port, 0) << host.log;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::set<std::string> acked;
  std::string refused;
  std::vector<std::thread> phones;
  for (int i = 0; i < PHONES; ++i) {
    phones.emplace_back(phone, host.port, i, std::cref(stop), std::ref(mu), std::ref(acked), std::ref(refused));
  }
  // Killed while the load runs: after 400 acknowledged scans, or 5 s after the
  // first one (a slow build on a busy machine), or at the latest after 60 s.
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> first;
  while (std::chrono::steady_clock::now() < start + 60s && (!first || std::chrono::steady_clock::now() < *first + 5s)) {
    {
      std::lock_guard lock(mu);
      if (acked.size() >= 400) break;
      if (!first && !acked.empty()) first = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(::kill(host.pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(host.pid, &status, 0), host.pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  stop = true;
  for (auto& t : phones) t.join();
  ASSERT_GT(acked.size(), 0u) << "last refusal: " << refused << "\n" << host.log;

  // The restarted host opens the file and serves; then it is stopped the usual way.
  Child again = start_host(dir);
  ASSERT_GT(again.port, 0) << again.log;
  EXPECT_NE(again.log.find("database check: ok"), std::string::npos) << again.log;
  ::kill(again.pid, SIGINT);
  ASSERT_EQ(::waitpid(again.pid, &status, 0), again.pid);
  // Its stderr reader is gone by now (start_host stops reading at the banner):
  // the line it writes on stopping must not end it by a signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  auto db = open_db((dir / DATABASE_FILE_NAME).string());
  ASSERT_TRUE(db) << db.error();
  auto rows = sql_query_rows(**db, "SELECT serial_number FROM stocktake_scanned_serials WHERE store_no = 'ST-001'", {});
  ASSERT_TRUE(rows) << rows.error();
  std::set<std::string> stored;
  for (const auto& r : *rows) stored.insert(r["serial_number"].get<std::string>());
  std::printf("killed after %zu acknowledged scans; %zu serials stored\n", acked.size(), stored.size());
  std::vector<std::string> lost;
  for (const auto& s : acked) {
    if (!stored.count(s)) lost.push_back(s);
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << acked.size() << " acknowledged scans lost, first " << lost[0];
  auto counted = sql_query_scalar(**db, "SELECT CAST(SUM(counted_qty) AS INTEGER) FROM stocktake_entries WHERE store_no = 'ST-001'", {});
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ(*counted, static_cast<int64_t>(stored.size())) << "one pack counted per stored serial";
}

}  // namespace
}  // namespace kestov
