// What one device on the pharmacy's network can cost the host, for real: a
// peer in a network namespace of the test's own sends long matches, the
// largest bodies and oversized chunks and codes, while the main device keeps
// reading. Each refusal answers its status and leaves the data as it was;
// the short reads stay fast meanwhile and the memory a large body took is
// given back.
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/db/query.h"
#include "core/imports/catalog_import.h"
#include "tests/support/host_fixture.h"
#include "tests/support/netns.h"

// This test measures the process's memory: blocks freed here and in the host
// are not held back past a few megabytes for the sanitizer's check of use
// after free, or what the host gives back would stay resident in its keeping.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace kestov {
namespace {

using Answer = testing_support::FollowerNamespace::Answer;
using Clock = std::chrono::steady_clock;

// A figure of this process from /proc/self/status, in bytes ("VmRSS", "VmHWM").
std::size_t status_bytes(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1)) * 1024;
  }
  return 0;
}

// Starts the peak of resident memory again from what is resident now.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The answers of the peer's posts, and the slowest of the main device's reads meanwhile.
struct LoadResult {
  std::vector<Answer> answers;
  double slowest_read_s = 0;
  int reads = 0;
};

class PeerLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    peer_ = std::make_unique<testing_support::FollowerNamespace>();
    if (!peer_->ready()) GTEST_SKIP() << "network namespaces are not available here";
    host_ = std::make_unique<testing_support::TestHost>(false, std::filesystem::path(), /*loopback_only=*/false);
    auto made = host_->post("/api/stock/stores/create", Json{{"store_name", "الرف"}});
    ASSERT_EQ(made.status, 200) << made.body;
    store_no_ = made.json().value("store_no", "");
  }

  void TearDown() override {
    host_.reset();
    peer_.reset();
  }

  // A POST from the peer with the body's text as sent.
  Answer PeerPost(const std::string& path, std::string body) {
    return peer_->CallWithText(host_->http_port(), "POST", path, std::move(body), "", "");
  }

  // What a refused or read-only request must not change.
  std::string Fingerprint() {
    auto db = Db::open(host_->state().db_path.string(), SQLITE_OPEN_READONLY);
    EXPECT_TRUE(db.ok());
    std::string out;
    for (const char* table : {"products", "product_barcodes", "catalog_changes", "stocktake_entries", "sync_events"}) {
      auto n = sql_query_scalar(**db, std::string("SELECT COUNT(*) FROM ") + table);
      out += std::string(table) + "=" + (n.ok() ? std::to_string(*n) : n.error()) + " ";
    }
    return out + "version=" + std::to_string(host_->state().version.load());
  }

  // Sends each of `bodies` as a POST to `path` from the peer, all at once,
  // while the main device asks for health and the store's details.
  LoadResult PostAllWhileReading(const std::string& path, std::vector<std::string> bodies) {
    LoadResult result;
    const std::size_t count = bodies.size();
    result.answers.resize(count);
    std::atomic<std::size_t> done = 0;
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < count; ++i) {
      senders.emplace_back([&, i, body = std::move(bodies[i])]() mutable {
        result.answers[i] = PeerPost(path, std::move(body));
        ++done;
      });
    }
    const std::string details = "/api/stock/store/details?store_no=" + store_no_;
    while (done < count || result.reads < 10) {
      for (const std::string& read : {std::string("/api/health"), details}) {
        const auto start = Clock::now();
        EXPECT_EQ(host_->get(read).status, 200) << read;
        result.slowest_read_s =
            std::max(result.slowest_read_s, std::chrono::duration<double>(Clock::now() - start).count());
        ++result.reads;
      }
    }
    for (auto& t : senders) t.join();
    return result;
  }

  std::unique_ptr<testing_support::FollowerNamespace> peer_;
  std::unique_ptr<testing_support::TestHost> host_;
  std::string store_no_;
};

TEST_F(PeerLoad, LongNameMatchesLeaveTheShortReadsFastAndChangeNothing) {
  // Cards for the names to be searched among.
  // "Zentrol aa 500mg 20 tabs", "Zentrol ab ...": one word tells each card apart.
  auto card_name = [](int i) {
    return "Zentrol " + std::string{static_cast<char>('a' + i / 26), static_cast<char>('a' + i % 26)} + " 500mg 20 tabs";
  };
  Json items = Json::array();
  for (int i = 0; i < 300; ++i) items.push_back({{"code", std::to_string(500000 + i)}, {"name_en", card_name(i)}});
  ASSERT_EQ(host_->post("/api/catalog/import/commit", Json{{"items", items}}).status, 200);
  const std::string before = Fingerprint();

  // Names of digits alone: each took its reader for many seconds.
  Json names = Json::array();
  for (int i = 0; i < 40; ++i) names.push_back({{"name", std::string(16'000, static_cast<char>('0' + i % 10))}});
  names.push_back({{"name", card_name(7)}});
  const std::string body = Json{{"items", names}}.dump();
  const auto start = Clock::now();
  LoadResult load = PostAllWhileReading("/api/invoice/ai/match", std::vector<std::string>(4, body));
  const double total_s = std::chrono::duration<double>(Clock::now() - start).count();
  for (const Answer& a : load.answers) {
    ASSERT_EQ(a.status, 200) << a.body.dump().substr(0, 200);
    ASSERT_EQ(a.body["items"].size(), names.size());
    EXPECT_EQ(a.body["items"].back()["match"]["code"], "500007");
  }
  // Generous bounds: the faults they catch took minutes and a minute.
  EXPECT_LT(total_s, 60.0);
  EXPECT_LT(load.slowest_read_s, 1.0) << load.reads << " reads";
  EXPECT_EQ(Fingerprint(), before);
}

TEST_F(PeerLoad, FourLargestPictureBodiesAtOnceStayBoundedAndGiveTheirMemoryBack) {
  const std::size_t limit = 24 * 1024 * 1024 - 64;
  // A million empty arrays: the whole tree of it took almost a gigabyte.
  std::string arrays = "[";
  while (arrays.size() < limit) arrays += "[],";
  arrays.back() = ']';
  std::string nested = "{\"text\":\"\",\"junk\":" + arrays + "}";
  std::string picture = "{\"image\":\"data:image/png;base64,";
  picture.append(limit - picture.size(), 'A');
  picture += "\"}";
  struct Row {
    std::string body;
    unsigned status;
    bool success_false;  // the answer is a refusal in words
  };
  const std::vector<Row> rows = {
      {arrays, 400, true},   // not an object
      {arrays, 400, true},
      {nested, 200, true},   // nothing to read: the array inside is never built
      {picture, 200, true},  // not a picture
  };
  std::vector<std::string> bodies;
  for (const Row& r : rows) bodies.push_back(r.body);
  arrays.clear(), arrays.shrink_to_fit(), nested.clear(), nested.shrink_to_fit(), picture.clear(), picture.shrink_to_fit();
  const std::string before = Fingerprint();

  const std::size_t resident_before = status_bytes("VmRSS");
  reset_peak_memory();
  LoadResult load = PostAllWhileReading("/api/invoice/ai/extract", std::move(bodies));
  const std::size_t peak = status_bytes("VmHWM");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(load.answers[i].status, rows[i].status) << i;
    EXPECT_EQ(load.answers[i].body.value("success", true), !rows[i].success_false) << i;
  }
  EXPECT_EQ(Fingerprint(), before);
  EXPECT_LT(load.slowest_read_s, 1.0);
  // The bodies themselves are 100 MB here and as much again in the host;
  // building them whole took gigabytes.
  constexpr std::size_t MB = 1024 * 1024;
  EXPECT_LT(peak - std::min(peak, resident_before), 700 * MB) << "peak " << peak / MB << " MB";
  // Given back: within ten seconds the host holds little more than before.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::size_t resident = status_bytes("VmRSS");
  while (resident > resident_before + 150 * MB && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    resident = status_bytes("VmRSS");
  }
  EXPECT_LT(resident, resident_before + 150 * MB)
      << "before " << resident_before / MB << " MB, after " << resident / MB << " MB";
}

// Requests a peer may send that are refused at once, with nothing written.
TEST_F(PeerLoad, OversizedChunksAndCodesAreRefusedAtOnceWithNothingWritten) {
  auto commit_of = [](std::size_t n) {
    Json items = Json::array();
    for (std::size_t i = 0; i < n; ++i) items.push_back({{"code", std::to_string(900000 + i)}, {"name_en", "Card"}});
    return Json{{"items", items}}.dump();
  };
  struct Row {
    const char* what;
    std::string path;
    std::string body;
    unsigned status;
    const char* message_part;
  };
  const Row rows[] = {
      {"a commit of 40,000 items", "/api/catalog/import/commit", commit_of(40'000), 413, "2000"},
      {"one item over the commit's cap", "/api/catalog/import/commit",
       commit_of(CATALOG_IMPORT_COMMIT_MAX_ITEMS + 1), 413, "2000"},
      {"a scanned code of 60,000 zeros", "/api/stock/scan",
       Json{{"store_no", store_no_}, {"code", std::string(60'000, '0')}}.dump(), 400, "4096"},
  };
  for (const Row& r : rows) {
    const std::string before = Fingerprint();
    const auto start = Clock::now();
    Answer a = PeerPost(r.path, r.body);
    const double took_s = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(a.status, r.status) << r.what;
    EXPECT_EQ(a.body.value("success", true), false) << r.what;
    EXPECT_NE(a.body.value("message", std::string()).find(r.message_part), std::string::npos)
        << r.what << ": " << a.body.dump();
    EXPECT_LT(took_s, 2.0) << r.what;  // the code was worked on for 17 s before it was refused
    EXPECT_EQ(Fingerprint(), before) << r.what;
  }
  // A chunk at the cap is taken.
  Answer at_cap = PeerPost("/api/catalog/import/commit", commit_of(CATALOG_IMPORT_COMMIT_MAX_ITEMS));
  EXPECT_EQ(at_cap.status, 200) << at_cap.body.dump().substr(0, 200);
  EXPECT_EQ(at_cap.body.value("new_count", 0), static_cast<int>(CATALOG_IMPORT_COMMIT_MAX_ITEMS));
}

}  // namespace
}  // namespace kestov
