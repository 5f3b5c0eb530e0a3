// A real host with a catalogue: cards written straight into the database (for
// bulk set-ups) or saved through the API, and reads of the tables behind it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/db/query.h"
#include "tests/support/host_fixture.h"

namespace kestov::testing_support {

class CatalogHost : public ::testing::Test {
 protected:
  // Runs `fn` on the writer, as a request would, under its lock.
  template <class Fn>
  auto on_writer(Fn&& fn) {
    std::lock_guard lock(host_.state().pool->writer.mu);
    return fn(*host_.state().pool->writer.db);
  }

  // Cards "{prefix}{i}" for i in [from, to), all named `name_en`, in one transaction.
  void add_cards(const std::string& prefix, int from, int to, const std::string& name_en) {
    on_writer([&](Db& db) {
      ASSERT_TRUE(db.exec("BEGIN").ok());
      for (int i = from; i < to; ++i) {
        auto r = sql_execute(db, "INSERT INTO products (code, name, name_en) VALUES (?, ?, ?)",
                             {prefix + std::to_string(i), name_en, name_en});
        ASSERT_TRUE(r.ok()) << r.error();
      }
      ASSERT_TRUE(db.exec("COMMIT").ok());
    });
  }

  // Saves a card through the API; returns the answer.
  Json save(const Json& card) {
    auto r = host_.post("/api/catalog/save", card);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }

  std::vector<JsonRow> rows(const std::string& sql, std::vector<SqlValue> params = {}) {
    return on_writer([&](Db& db) {
      auto r = sql_query_rows(db, sql, std::move(params));
      EXPECT_TRUE(r.ok()) << r.error();
      return r.ok() ? *r : std::vector<JsonRow>{};
    });
  }

  int64_t scalar(const std::string& sql, std::vector<SqlValue> params = {}) {
    return on_writer([&](Db& db) {
      auto r = sql_query_scalar(db, sql, std::move(params));
      EXPECT_TRUE(r.ok()) << r.error();
      return r.ok() ? *r : -1;
    });
  }

  // The text percent-encoded for a query string.
  static std::string q(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  }

  TestHost host_;
};

}  // namespace kestov::testing_support
