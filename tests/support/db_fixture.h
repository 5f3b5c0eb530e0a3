// The ground of every database test: a migrated database in a temporary
// folder, the context of profile 1, and the builder of counting stores that
// every folder's fixture shares. The folders' fixtures (counting, reports,
// devices, receiving) derive from it and add builders in their own words.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/call/context.h"
#include "core/db/database.h"
#include "core/db/query.h"
#include "core/db/test_support.h"

namespace kestov::testing_support {

// One counting store; the fields not named keep these values.
struct StoreSpec {
  std::string store_no;
  std::string name = "مخزن";
  int64_t profile = 1;
  std::string status = "new";
};

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = open_db(tmp_.file("kestov.db"));
    ASSERT_TRUE(r.ok()) << r.error();
    db_ = std::move(*r);
    ctx_ = std::make_unique<ApiContext>(ApiContext{*db_, 1, ""});
  }

  Db& db() { return *db_; }
  ApiContext& ctx() { return *ctx_; }

  // AddStore({.store_no = "ST-009", .profile = 2}), or AddStore("ST-001").
  void AddStore(const StoreSpec& s) {
    auto r = sql_execute(*db_, "INSERT INTO stock_stores (store_no, store_name, status, profile_id) VALUES (?, ?, ?, ?)",
                         {s.store_no, s.name, s.status, s.profile});
    ASSERT_TRUE(r.ok()) << r.error() << " adding store " << s.store_no;
  }
  void AddStore(const char* store_no) { AddStore(StoreSpec{store_no}); }

  TempDir tmp_;
  std::unique_ptr<Db> db_;
  std::unique_ptr<ApiContext> ctx_;
};

}  // namespace kestov::testing_support
