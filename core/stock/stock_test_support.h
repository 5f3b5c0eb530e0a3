// Test fixture of the counting services: the shared database fixture with
// builders in the words of a stocktake.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/api/records.h"
#include "core/util/json_value.h"
#include "tests/support/db_fixture.h"

namespace kestov::testing_support {

// The GS1 element string of one pack: GTIN, expiry (YYMMDD), batch, then the
// serial after a group separator.
inline std::string gs1(const std::string& gtin14, const std::string& batch, const std::string& serial,
                       const std::string& expiry = "271231") {
  // GTIN and expiry have fixed lengths, 14 and 6 digits, and need no separator; the batch varies,
  // so \x1D must end it. "21" stays a separate literal because a hex escape takes in every hex
  // digit after it, so "\x1D21" would not be the separator followed by 21.
  return "01" + gtin14 + "17" + expiry + "10" + batch + "\x1D" + "21" + serial;
}

class StockTest : public DbTest {
 protected:
  // ASSERT leaves only this helper: after a failed statement the calling test still runs on.
  void exec(const std::string& sql, std::vector<SqlValue> params = {}) {
    auto r = sql_execute(*db_, sql, std::move(params));
    ASSERT_TRUE(r.ok()) << r.error() << " in " << sql;
  }
  // Returns the new row's id, or 0 on failure. It uses EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  int64_t insert(const std::string& sql, std::vector<SqlValue> params = {}) {
    auto r = sql_execute(*db_, sql, std::move(params));
    EXPECT_TRUE(r.ok()) << r.error() << " in " << sql;
    return r.ok() ? *r : 0;
  }
  Json rows(const std::string& sql, std::vector<SqlValue> params = {}) {
    auto r = sql_query_rows(*db_, sql, std::move(params));
    EXPECT_TRUE(r.ok()) << r.error() << " in " << sql;
    return r.ok() ? Json(std::move(*r)) : Json::array();
  }
  // Null means either that no row matched or that the query failed; only the failure is reported.
  Json row(const std::string& sql, std::vector<SqlValue> params = {}) {
    auto r = sql_query_one(*db_, sql, std::move(params));
    EXPECT_TRUE(r.ok()) << r.error() << " in " << sql;
    return r.ok() && r->has_value() ? std::move(**r) : Json(nullptr);
  }
  // A failure gives -1, which a COUNT cannot return.
  int64_t scalar(const std::string& sql, std::vector<SqlValue> params = {}) {
    auto r = sql_query_scalar(*db_, sql, std::move(params));
    EXPECT_TRUE(r.ok()) << r.error() << " in " << sql;
    return r.ok() ? *r : -1;
  }

  // The gtin fills both the gtin and the barcode column.
  void AddProduct(const std::string& code, const std::string& name, const std::string& gtin = "",
                  double cost = 0, double selling = 0, const std::string& name_en = "") {
    exec("INSERT INTO products (code, name, name_en, gtin, barcode, cost_price, selling_price) VALUES (?, ?, ?, ?, ?, ?, ?)",
         {code, name, name_en, gtin, gtin, cost, selling});
  }
  // Batch and expiry are stored as given, so a test can write " ab1 " to check trimming and case.
  int64_t AddStock(const std::string& code, const std::string& batch, const std::string& expiry, double qty,
                   double cost = 0, double selling = 0) {
    return insert(
        "INSERT INTO inventory_records (product_code, batch_number, expiry_date, system_qty, cost_price, selling_price, "
        "store_no) VALUES (?, ?, ?, ?, ?, ?, 'GENERAL')",
        {code, batch, expiry, qty, cost, selling});
  }
  // Returns the line's id. The expiry is not set, and the name is made from the code: P becomes
  // n-P.
  int64_t AddLine(const std::string& store, const std::string& code, const std::string& batch, double counted,
                  double system = 0) {
    return insert(
        "INSERT INTO stocktake_entries (product_code, product_name, batch_number, counted_qty, system_qty, store_no) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {code, "n-" + code, batch, counted, system, store});
  }
  double Counted(int64_t line_id) {
    return field_as_f64(row("SELECT counted_qty FROM stocktake_entries WHERE id = ?", {line_id}), "counted_qty");
  }
};

}  // namespace kestov::testing_support
