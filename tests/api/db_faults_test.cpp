// What a count meets when the database fails under a running host, and when
// the page sends a count again: the host answers what the page's outbox can
// act on ("could not be done now" or "refused"), never the engine's text, and
// a count sent twice is counted once.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/db/query.h"
#include "tests/support/host_fixture.h"

namespace kestov {
namespace {

namespace fs = std::filesystem;
using testing_support::HttpAsk;
using testing_support::HttpReply;
using testing_support::TestHost;

constexpr const char* GTIN = "06221234567890";

// A pack's GS1 text: with a serial it is counted once by its serial; without
// one every send counts a pack.
std::string gs1(const std::string& batch, const std::string& serial = "") {
  std::string text = std::string("01") + GTIN + "17271231" + "10" + batch;
  if (!serial.empty()) text += "\x1D" "21" + serial;
  return text;
}

// A host with one card and its general stock, seen through the writer.
class HostWithStock {
 public:
  explicit HostWithStock(fs::path data_dir = {}) : host_(false, std::move(data_dir)) {
    sql("INSERT INTO products (code, name, name_en, gtin, barcode, cost_price, selling_price) "
        "VALUES ('100200', 'بانادول', 'PANADOL', ?, ?, 4, 25)",
        {std::string(GTIN), std::string(GTIN)});
    sql("INSERT INTO inventory_records (product_code, batch_number, expiry_date, system_qty, store_no) VALUES "
        "('100200', 'X', '2027-12-31', 10, 'GENERAL')");
    EXPECT_EQ(host_.post("/api/stock/stores/create", {{"store_name", "الرف الأول"}}).json()["store_no"], "ST-001");
  }
  void sql(const std::string& text, std::vector<SqlValue> params = {}) {
    std::lock_guard l(host_.state().pool->writer.mu);
    auto r = sql_execute(*host_.state().pool->writer.db, text, std::move(params));
    ASSERT_TRUE(r.ok()) << r.error();
  }
  double counted() {
    std::lock_guard l(host_.state().pool->writer.mu);
    auto r = sql_query_scalar(*host_.state().pool->writer.db,
                              "SELECT COALESCE(SUM(counted_qty), 0) FROM stocktake_entries WHERE store_no = 'ST-001'");
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? static_cast<double>(*r) : -1;
  }
  // A scan into ST-001, sent as the phone's outbox sends it when `entry` is given.
  HttpReply scan(const std::string& code, const std::string& entry = "") {
    HttpAsk ask;
    ask.method = "POST";
    ask.path = "/api/stock/scan";
    ask.body = Json{{"code", code}, {"store_no", "ST-001"}, {"light", true}}.dump();
    ask.headers = {"Content-Type: application/json"};
    if (!entry.empty()) ask.headers.push_back("X-Entry-Id: " + entry);
    return host_.request(ask);
  }
  Json health() { return host_.get("/api/health").json(); }

  TestHost host_;
};

class DatabaseFaults : public ::testing::Test {
 protected:
  HostWithStock h_;
};

TEST_F(DatabaseFaults, AMissingTableAnswersUnavailableWithoutTheEngineText) {
  h_.sql("ALTER TABLE stocktake_scanned_serials RENAME TO serials_moved_away");
  HttpReply failed = h_.scan(gs1("X", "S1"), "entry-1");
  EXPECT_EQ(failed.status, 503) << failed.body;
  Json body = failed.json();
  EXPECT_EQ(body["success"], false);
  EXPECT_EQ(body["db_unavailable"], true);
  EXPECT_EQ(body["offline_reconnecting"], true);
  EXPECT_EQ(failed.body.find("no such table"), std::string::npos) << failed.body;
  EXPECT_EQ(failed.body.find("stocktake_scanned_serials"), std::string::npos) << failed.body;
  EXPECT_EQ(h_.counted(), 0);

  // A handler's own refusal is still a 400 with its own text.
  HttpReply refused = h_.host_.post("/api/mobile/scan", Json{{"store_no", "ST-001"}});
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.json()["message"], "لم يتم إرسال أي كود");

  // The outbox kept the count and sends it again once the table is back:
  // the failed first send left nothing behind, so the repeat is counted.
  h_.sql("ALTER TABLE serials_moved_away RENAME TO stocktake_scanned_serials");
  HttpReply replayed = h_.scan(gs1("X", "S1"), "entry-1");
  EXPECT_EQ(replayed.status, 200) << replayed.body;
  EXPECT_EQ(replayed.json()["success"], true);
  EXPECT_EQ(h_.counted(), 1);
}

// A write that got no answer in time is sent again with the same entry id;
// the host had done it already. A plain pack (no serial) counts once all the
// same, and the repeat gets the first answer.
TEST_F(DatabaseFaults, ACountSentAgainWithItsEntryIdIsCountedOnce) {
  HttpReply first = h_.scan(gs1("X"), "phone-7_a1");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(first.json()["success"], true);
  HttpReply again = h_.scan(gs1("X"), "phone-7_a1");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(h_.counted(), 1);
  // The repeat announced nothing: no new data version.
  EXPECT_TRUE(first.header("x-kestov-ver").has_value());
  EXPECT_FALSE(again.header("x-kestov-ver").has_value());

  // Another entry is another pack; a call without an entry id, or with one
  // the host does not take (too long, other characters), counts every time.
  EXPECT_EQ(h_.scan(gs1("X"), "phone-7_a2").status, 200);
  EXPECT_EQ(h_.scan(gs1("X")).status, 200);
  EXPECT_EQ(h_.scan(gs1("X")).status, 200);
  EXPECT_EQ(h_.scan(gs1("X"), std::string(65, 'a')).status, 200);
  EXPECT_EQ(h_.scan(gs1("X"), std::string(65, 'a')).status, 200);
  EXPECT_EQ(h_.scan(gs1("X"), "bad/id").status, 200);
  EXPECT_EQ(h_.scan(gs1("X"), "bad/id").status, 200);
  EXPECT_EQ(h_.counted(), 8);
}

// A filesystem of a few megabytes of the test's own, in a mount namespace of
// the test's own, so nothing outside the test sees it.
class SmallDisk {
 public:
  SmallDisk() {
    dir_ = fs::temp_directory_path() / ("kestov-small-disk-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=16m") != 0) {
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool mounted() const { return mounted_; }
  fs::path data_dir() const { return dir_ / "data"; }
  // Writes a file until the disk has no room left.
  void fill() {
    const int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> block(64 * 1024, 'x');
    for (std::size_t size = block.size(); size > 0; size /= 2) {
      while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    ::close(fd);
  }
  void free_room() { fs::remove(dir_ / "filler"); }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

TEST(FullDisk, AWriteThatFindsNoRoomBlocksWritesUntilACommitSucceeds) {
  SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "no mount namespace of our own here";
  HostWithStock h(disk.data_dir());
  ASSERT_EQ(h.scan(gs1("X")).json()["success"], true);
  EXPECT_EQ(h.health()["write_blocked"], false);

  disk.fill();
  // The next write cannot be saved: the answer says so (never "saved"), and
  // the health answer, which the pages' warning reads, turns.
  HttpReply failed = h.scan(gs1("X"));
  EXPECT_GE(failed.status, 500) << failed.body;
  EXPECT_EQ(failed.json()["success"], false);
  EXPECT_EQ(failed.body.find("database or disk is full"), std::string::npos) << failed.body;
  Json blocked = h.health();
  EXPECT_EQ(blocked["write_blocked"], true) << blocked.dump();
  EXPECT_EQ(blocked["healthy"], false);
  EXPECT_TRUE(blocked["message"].is_string());

  disk.free_room();
  HttpReply saved = h.scan(gs1("X"));
  EXPECT_EQ(saved.status, 200) << saved.body;
  Json clear = h.health();
  EXPECT_EQ(clear["write_blocked"], false) << clear.dump();
  EXPECT_EQ(clear["healthy"], true);
  EXPECT_EQ(h.counted(), 2);
  h.host_.stop();
}

}  // namespace
}  // namespace kestov
