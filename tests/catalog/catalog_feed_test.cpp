// What offline copies fetch, through the real server: the change feed, the
// snapshot with its cache and version, and the offline stock pack.
#include "server/http/compress.h"
#include "tests/support/catalog_host.h"

namespace kestov {
namespace {

using testing_support::CatalogHost;
using testing_support::HttpAsk;

// Fetches what an offline copy needs and compares it with the tables: the paged change feed, the
// full snapshot with its cache, and the stock pack. Feed and snapshot send products as arrays
// whose positions follow this column list, so a[7] in the tests is selling_price and a[13] is
// tax_rate. A client reads the feed by sending back the max_ts of the last page; a clearing of the
// catalogue makes the feed ask for a full reset instead. Snapshot tests also look into the
// server's state, to tell a reused body from a rebuilt one.
const char* COLS =
    R"(["id","code","name_en","name_ar","name","gtin","barcode","selling_price","cost_price","unit_price",)"
    R"("scientific_name","company","category","tax_rate","unit"])";

class CatalogFeed : public CatalogHost {
 protected:
  // Takes the query string with its question mark, or an empty text to leave since_ts out.
  Json changes(const std::string& since) {
    auto r = host_.get("/api/catalog/changes" + since);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  // Change rows written directly: code and time.
  void change_rows(const std::vector<std::pair<std::string, double>>& rows) {
    // One transaction for all the rows, so thousands of inserts need a single commit. No card is
    // created: a code without one appears in the feed as deleted.
    on_writer([&](Db& db) {
      ASSERT_TRUE(db.exec("BEGIN").ok());
      for (const auto& [code, ts] : rows)
        ASSERT_TRUE(sql_execute(db, "INSERT INTO catalog_changes (code, ts) VALUES (?, ?)", {code, ts}).ok());
      ASSERT_TRUE(db.exec("COMMIT").ok());
    });
  }
  // The dump of a double reads back as the same double. The feed returns only rows later than
  // since_ts, so a rounded value could repeat the last row or skip one.
  static std::string since(const Json& ts) { return "?since_ts=" + ts.dump(); }
};

TEST_F(CatalogFeed, EmptyFeedAnswersTheWholeShape) {
  auto r = host_.get("/api/catalog/changes?since_ts=0");
  EXPECT_EQ(r.body, std::string(R"({"success":true,"max_ts":0.0,"more":false,"cols":)") + COLS +
                        R"(,"changed_codes":[],"products":[],"barcodes":[],"deleted":[]})");
  // 1e999 is too large for a double and becomes infinity, which JSON cannot express, so max_ts
  // comes out as null.
  EXPECT_EQ(changes("?since_ts=1e999")["max_ts"], nullptr);
}

TEST_F(CatalogFeed, ChangedCodesOnceWithTheirRowsAndTheDeletedOnes) {
  save(Json{{"code", "A"}, {"name_en", "Alpha"}, {"selling_price", 12}, {"tax_rate", 0.14},
            {"gtin_list", {"06221234567890"}}, {"barcode_list", {"B-1"}}});
  save(Json{{"code", "Z"}, {"name_en", "Zeta"}});
  save(Json{{"code", "A"}, {"name_en", "Alpha 2"}, {"selling_price", 12}, {"tax_rate", 0.14},
            {"gtin_list", {"06221234567890"}}, {"barcode_list", {"B-1"}}});
  host_.post("/api/catalog/delete", Json{{"code", "Z"}});

  Json feed = changes("");
  // Four change rows, two for each code, are reduced to one entry per code.
  EXPECT_EQ(feed["changed_codes"], Json::parse(R"(["A","Z"])"));
  // Z has change rows but no card any more, and that is what puts it here.
  EXPECT_EQ(feed["deleted"], Json::parse(R"(["Z"])"));
  ASSERT_EQ(feed["products"].size(), 1u);
  const Json& a = feed["products"][0];
  EXPECT_EQ(a[1], "A");
  EXPECT_EQ(a[2], "Alpha 2");
  // The feed writes 12.0 where the snapshot writes 12 for a whole price.
  EXPECT_EQ(a[7].dump(), "12.0");  // REAL as stored
  EXPECT_EQ(a[13].dump(), "0.14");
  EXPECT_EQ(feed["barcodes"].size(), 2u);
  EXPECT_EQ(feed["more"], false);
  auto last = rows("SELECT ts FROM catalog_changes ORDER BY seq DESC LIMIT 1");
  EXPECT_EQ(feed["max_ts"], last[0]["ts"]);
  // Asked again from max_ts: nothing new.
  Json again = changes(since(feed["max_ts"]));
  EXPECT_EQ(again["changed_codes"], Json::array());
  // With nothing new the feed hands back the time it was asked with, so the client can go on using
  // it.
  EXPECT_EQ(again["max_ts"], feed["max_ts"]);
  // A bad or negative since_ts starts at the beginning.
  for (const char* s : {"?since_ts=-10", "?since_ts=abc", ""}) EXPECT_EQ(changes(s)["changed_codes"].size(), 2u) << s;
}

TEST_F(CatalogFeed, ExactlyAFullPageSaysMoreAndTheNextPageIsEmpty) {
  std::vector<std::pair<std::string, double>> rows;
  // Times run from 1000.25 to 2999.25, and quarters are exact in binary, so they can be compared
  // exactly. i % 700 leaves 700 different codes, which shows that a page is measured in change
  // rows and not in codes.
  for (int i = 0; i < 2000; ++i) rows.emplace_back("C" + std::to_string(i % 700), 1000.25 + i);
  change_rows(rows);
  Json page = changes("?since_ts=0");
  // True although nothing follows: it says only that the page was full, so a client must accept an
  // empty next page.
  EXPECT_EQ(page["more"], true);
  EXPECT_EQ(page["max_ts"], 2999.25);
  EXPECT_EQ(page["changed_codes"].size(), 700u);
  EXPECT_EQ(page["deleted"].size(), 700u);
  Json next = changes(since(page["max_ts"]));
  EXPECT_EQ(next["more"], false);
  EXPECT_EQ(next["changed_codes"], Json::array());
  EXPECT_EQ(next["max_ts"], 2999.25);
}

TEST_F(CatalogFeed, APageCutInsideOneDeletionTakesTheWholeRun) {
  std::vector<std::pair<std::string, double>> earlier;
  // 1990 rows put the end of a 2000-row page 10 rows into the deletion below. Its 2500 rows share
  // one time, and the next request asks only for later times, so a cut there would lose the other
  // 2490 codes.
  for (int i = 0; i < 1990; ++i) earlier.emplace_back("E" + std::to_string(i), 100.5 + i);
  change_rows(earlier);
  add_cards("D", 0, 2500, "Doomed");
  Json codes = Json::array();
  for (int i = 0; i < 2500; ++i) codes.push_back("D" + std::to_string(i));
  ASSERT_EQ(host_.post("/api/catalog/delete", Json{{"codes", codes}}).json()["deleted_count"], 2500);
  add_cards("L", 0, 1, "Later");
  // A time far beyond that of the deletion, so that L0 is left for the next page.
  change_rows({{"L0", 1e10}});

  Json page = changes("?since_ts=0");
  EXPECT_EQ(page["more"], true);
  // 4490 codes on one page: the limit gives way until the run of equal times is complete.
  EXPECT_EQ(page["changed_codes"].size(), 1990u + 2500u);
  EXPECT_EQ(page["changed_codes"].back(), "D2499");
  EXPECT_EQ(page["deleted"].size(), 1990u + 2500u);
  Json next = changes(since(page["max_ts"]));
  EXPECT_EQ(next["changed_codes"], Json::parse(R"(["L0"])"));
  EXPECT_EQ(next["more"], false);
  // L0 still has its card, so it arrives as a product row and not as deleted.
  EXPECT_EQ(next["products"].size(), 1u);
}

TEST_F(CatalogFeed, ClearedCatalogueInThePageAsksForAFullReset) {
  // Asked from 1, the page contains the * row and becomes a reset whose max_ts is 12.5, the last
  // row and not the clearing itself. Asked from 11.5, the * row is already behind and B comes as
  // usual.
  change_rows({{"A", 10.5}, {"*", 11.5}, {"B", 12.5}});
  EXPECT_EQ(host_.get("/api/catalog/changes?since_ts=1").body, R"({"success":true,"full_reset":true,"max_ts":12.5})");
  EXPECT_EQ(changes("?since_ts=11.5")["changed_codes"], Json::parse(R"(["B"])"));
}

class Snapshot : public CatalogHost {
 protected:
  testing_support::HttpReply fetch(const std::string& path = "/base-catalog.json", bool gzip = false,
                                   const std::string& method = "GET") {
    HttpAsk ask;
    ask.method = method;
    ask.path = path;
    ask.gzip = gzip;
    auto r = host_.request(ask);
    EXPECT_EQ(r.status, 200) << r.body;
    return r;
  }
  // Taken under the lock, since server threads may replace the cache meanwhile. The shared pointer
  // keeps its body alive, so the address of an old body cannot be reused and comparing pointers
  // reliably tells whether the snapshot was rebuilt.
  std::shared_ptr<const std::string> cached_body() {
    std::lock_guard lock(host_.state().snapshot_mu);
    return host_.state().snapshot_cache ? host_.state().snapshot_cache->body : nullptr;
  }
  int64_t generation() { return scalar("SELECT v FROM meta WHERE k = 'snapshot_gen'"); }
};

TEST_F(Snapshot, EmptyCatalogue) {
  auto r = fetch();
  // generated_at is the stored generation, not the time of the request.
  EXPECT_EQ(r.body, R"({"version":1,"base":true,"source":"local","generated_at":)" + std::to_string(generation()) +
                        R"(,"count":0,"cols":)" + COLS + R"(,"products":[],"barcodes":[]})");
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_FALSE(r.header("x-kestov-ver"));
  // The same generation and count as in the snapshot, without its rows.
  EXPECT_EQ(host_.get("/base-catalog.version.json").body,
            R"({"generated_at":)" + std::to_string(generation()) + R"(,"count":0})");
}

TEST_F(Snapshot, RowsAsArraysNewestFirstWithWholeRealsAsIntegers) {
  on_writer([](Db& db) {
    // Written by SQL to get values in as they are: a NULL unit, a negative zero, a price of 1e300,
    // an upper-case GTIN type and a barcode without a type.
    ASSERT_TRUE(db.exec("INSERT INTO products (code, name, name_en, selling_price, tax_rate, cost_price, unit) VALUES "
                        "('P1', 'n1', 'One', 12.0, 0.14, 1e300, NULL), ('P2', 'n2', 'Two \"q\"', 3.5, 0, -0.0, 'x');"
                        "INSERT INTO product_barcodes (product_code, barcode, barcode_type) VALUES "
                        "('P1', 'G1', 'gtin'), ('P1', 'B1', 'barcode'), ('P2', 'G2', 'GTIN'), ('P2', 'N', NULL);")
                    .ok());
  });
  Json snap = Json::parse(fetch().body);
  EXPECT_EQ(snap["count"], 2);
  ASSERT_EQ(snap["products"].size(), 2u);
  const Json& p2 = snap["products"][0];
  const Json& p1 = snap["products"][1];
  EXPECT_EQ(p2[1], "P2");
  EXPECT_EQ(p2[2], "Two \"q\"");
  EXPECT_EQ(p2[7].dump(), "3.5");
  EXPECT_EQ(p2[8].dump(), "0");  // negative zero is whole
  EXPECT_EQ(p1[7].dump(), "12");
  // Whole, but far beyond the range of a 64-bit integer, so it stays a real.
  EXPECT_EQ(p1[8].dump(), "1e+300");
  EXPECT_EQ(p1[13].dump(), "0.14");
  EXPECT_EQ(p1[14], nullptr);
  // The third value is 1 only for the type gtin in lower case; GTIN and NULL both give 0.
  EXPECT_EQ(snap["barcodes"].dump(), R"([["P1","G1",1],["P1","B1",0],["P2","G2",0],["P2","N",0]])");

  // The API path answers the same bytes, whatever the method.
  std::string base = fetch().body;
  EXPECT_EQ(fetch("/api/catalog/snapshot").body, base);
  EXPECT_EQ(fetch("/api/catalog/snapshot", false, "POST").body, base);
  auto zipped = fetch("/base-catalog.json", true);
  EXPECT_EQ(zipped.header("content-encoding"), "gzip");
  // The body arrives here already unpacked, so both ways of sending can be compared directly.
  EXPECT_EQ(zipped.body, base);

  // The column form is asked for by name and cached beside the rows form.
  for (bool gzip : {false, true}) {
    Json columns = Json::parse(fetch("/base-catalog.json?form=columns", gzip).body);
    EXPECT_EQ(columns["version"], 2);
    // Column 1 is the code. Its values are joined into one text by the character 1, in the same
    // newest-first order as the rows.
    EXPECT_EQ(columns["columns"][1]["text"], "P2\x01P1");
    EXPECT_EQ(columns["barcodes"], snap["barcodes"]);
  }
  // Asking for the columns must not displace the cached rows form.
  EXPECT_EQ(*cached_body(), base);
  EXPECT_EQ(fetch("/base-catalog.json?form=rows").body, base);
}

TEST_F(Snapshot, CacheIsRebuiltAfterACatalogueChangeAndOnlyThen) {
  save(Json{{"code", "S1"}, {"name_en", "First"}});
  std::string first = fetch().body;
  auto built = cached_body();
  ASSERT_TRUE(built);
  EXPECT_EQ(*built, first);

  // Reads, a search and an unchanged catalogue reuse the bytes.
  host_.get("/api/catalog/products?query=first");
  EXPECT_EQ(fetch().body, first);
  fetch("/base-catalog.json", true);
  // The same pointer, not just equal text: nothing was built again, not even for the compressed
  // request.
  EXPECT_EQ(cached_body(), built);

  // A save writes a change row: the next request rebuilds.
  save(Json{{"code", "S1"}, {"name_en", "Renamed"}});
  std::string second = fetch().body;
  EXPECT_NE(cached_body(), built);
  EXPECT_NE(second.find("Renamed"), std::string::npos);
  auto rebuilt = cached_body();

  // A card added without a change row still changes the key by the count.
  add_cards("N", 0, 1, "New");
  EXPECT_NE(fetch().body.find("\"N0\""), std::string::npos);
  EXPECT_NE(cached_body(), rebuilt);
  // Read again so that the last check detects a rebuild caused by the generation, and not the one
  // caused by N0.
  rebuilt = cached_body();

  // A new generation rebuilds as well.
  on_writer([](Db& db) { ASSERT_TRUE(db.exec("UPDATE meta SET v = '123' WHERE k = 'snapshot_gen'").ok()); });
  EXPECT_NE(fetch().body.find("\"generated_at\":123,"), std::string::npos);
  EXPECT_NE(cached_body(), rebuilt);
}

TEST_F(Snapshot, RequestsThatMissTogetherGetTheSameSnapshot) {
  add_cards("M", 0, 300, "Many");
  std::vector<std::string> bodies(6);
  std::vector<std::thread> threads;
  // i is captured by value because the loop moves on while the threads run. Each thread writes
  // only its own element of a vector that is already at full size, so no lock is needed. Every
  // other request asks for gzip.
  for (std::size_t i = 0; i < bodies.size(); ++i)
    threads.emplace_back([&, i] { bodies[i] = fetch("/base-catalog.json", i % 2 == 0).body; });
  for (auto& t : threads) t.join();
  for (const auto& b : bodies) EXPECT_EQ(b, bodies[0]);
  EXPECT_EQ(Json::parse(bodies[0])["count"], 300);
}

TEST_F(Snapshot, MissingGenerationAndMissingMeta) {
  add_cards("V", 0, 2, "Version");
  on_writer([](Db& db) { ASSERT_TRUE(db.exec("DELETE FROM meta WHERE k = 'snapshot_gen'").ok()); });
  // The version route takes a missing generation as 0 and still counts the cards.
  EXPECT_EQ(host_.get("/base-catalog.version.json").body, R"({"generated_at":0,"count":2})");
  // A reader cannot store a new generation: the snapshot fails and the cache stays empty.
  auto r = host_.get("/base-catalog.json");
  // Uses host_.get directly, because fetch expects status 200.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["success"], false);
  EXPECT_FALSE(r.json()["message"].get<std::string>().empty());
  EXPECT_FALSE(cached_body());

  on_writer([](Db& db) { ASSERT_TRUE(db.exec("DROP TABLE meta").ok()); });
  auto v = host_.get("/base-catalog.version.json");
  EXPECT_EQ(v.status, 200);
  // With the whole table gone the version route still answers 200, but with an empty object.
  EXPECT_EQ(v.body, "{}");
}

class OfflinePack : public CatalogHost {
 protected:
  // Adds one stock row. A null barcode pointer is stored as SQL NULL and not as an empty text;
  // without a store the row belongs to GENERAL, the stock that the pack returns.
  void stock(const char* code, const char* barcode, const char* expiry, double qty, const char* store = "GENERAL") {
    on_writer([&](Db& db) {
      ASSERT_TRUE(sql_execute(db,
                              "INSERT INTO inventory_records (product_code, barcode, batch_number, expiry_date, "
                              "system_qty, cost_price, selling_price, store_no) VALUES (?, ?, 'B', ?, ?, 1.5, 2, ?)",
                              {std::string(code), barcode ? SqlValue(std::string(barcode)) : SqlValue(SqlNull{}),
                               std::string(expiry), qty, std::string(store)})
                      .ok());
    });
  }
  void store(const char* no) {
    on_writer([&](Db& db) {
      ASSERT_TRUE(sql_execute(db, "INSERT INTO stock_stores (store_no, store_name, profile_id) VALUES (?, 's', 1)",
                              {std::string(no)})
                      .ok());
    });
  }
};

TEST_F(OfflinePack, WithoutStoresTheDefaultStoreIsCreated) {
  auto r = host_.get("/api/stock/offline-pack");
  EXPECT_EQ(r.status, 200);
  Json pack = r.json();
  EXPECT_EQ(pack["success"], true);
  EXPECT_EQ(pack["store_no"], "ST-001");
  EXPECT_EQ(pack["inventory"], Json::array());
  EXPECT_TRUE(pack["generated_at"].is_number_integer());
  // The GET itself stores the default store, so this request writes to the database.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_stores WHERE store_no = 'ST-001'"), 1);
}

TEST_F(OfflinePack, GeneralStockByExpiryThenInsertion) {
  store("ST-001");
  store("ST-002");
  stock("P1", "111", "2026-01-31", 3);
  stock("P2", nullptr, "", 1);
  stock("P3", "333", "2026-01-31", 2);
  stock("P4", "444", "", 9, "ST-001");  // a store's own rows never come in
  // The encoded spaces around the store number are trimmed before it is looked up.
  Json pack = host_.get("/api/stock/offline-pack?store_no=%20ST-001%20").json();
  EXPECT_EQ(pack["store_no"], "ST-001");
  // P2 leads because an empty expiry sorts before any date. P1 and P3 share a date and keep the
  // order in which they were inserted.
  EXPECT_EQ(pack["inventory"].dump(),
            R"([{"product_code":"P2","barcode":null,"batch_number":"B","expiry_date":"","system_qty":1.0,"cost_price":1.5,"selling_price":2.0},)"
            R"({"product_code":"P1","barcode":"111","batch_number":"B","expiry_date":"2026-01-31","system_qty":3.0,"cost_price":1.5,"selling_price":2.0},)"
            R"({"product_code":"P3","barcode":"333","batch_number":"B","expiry_date":"2026-01-31","system_qty":2.0,"cost_price":1.5,"selling_price":2.0}])");
  // A missing, ALL or unknown store number falls back to an existing store, here the one added
  // last, and does not fail.
  for (const char* asked : {"", "?store_no=ALL", "?store_no=ST-999"})
    EXPECT_EQ(host_.get(std::string("/api/stock/offline-pack") + asked).json()["store_no"], "ST-002") << asked;
}

}  // namespace
}  // namespace kestov
