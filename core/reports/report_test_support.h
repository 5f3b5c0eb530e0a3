// The fixture of the report tests: the shared database fixture with builders
// for product cards, general-stock rows, counted lines and staged upload rows,
// each a few named fields over the table defaults.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/util/json.h"
#include "tests/support/db_fixture.h"

namespace kestov::testing_support {

// AddProduct binds each field, so one left out is stored as an empty string or 0, not as NULL or
// the column's own default.
struct ProductSpec {
  std::string code;
  std::string name = "Card";
  std::string name_en = "";
  std::string name_ar = "";
  std::string barcode = "";
  std::string gtin = "";
  double cost_price = 0;
  double selling_price = 0;
  double unit_price = 0;
  std::string category = "";
};

// Leaving store_no alone puts the row in the general stock that GeneralRows counts; naming another
// store keeps it out of that count.
struct StockSpec {
  std::string product_code;
  std::string batch_number = "";
  double system_qty = 0;
  std::string barcode = "";
  std::string expiry_date = "";
  double cost_price = 0;
  double selling_price = 0;
  std::string product_name = "";
  std::string item_type = "medicine";
  std::string store_no = "GENERAL";
};

// The system_qty here is the line's own copy. AddEntry writes it as given and does not compare it
// with a stock row added through AddStock, so a test may make the two differ.
struct EntrySpec {
  std::string store_no;
  std::string product_code;
  std::string batch_number = "";
  double counted_qty = 0;
  double system_qty = 0;
  std::string gtin = "";
  std::string barcode = "";
  std::string product_name = "";
  double cost_price = 0;
  double selling_price = 0;
};

class ReportDb : public DbTest {
 protected:
  // ASSERT_TRUE needs a void function and returns only from Exec itself. After a failed statement
  // the test is marked failed, yet the calling test body runs on.
  void Exec(const std::string& sql, std::vector<SqlValue> params = {}) {
    auto r = sql_execute(db(), sql, std::move(params));
    ASSERT_TRUE(r.ok()) << r.error() << " in " << sql;
  }
  // Uses EXPECT because a function with a result cannot use ASSERT. The -1 returned on error
  // cannot be mistaken for a row count.
  int64_t Scalar(const std::string& sql, std::vector<SqlValue> params = {}) {
    auto r = sql_query_scalar(db(), sql, std::move(params));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : -1;
  }
  // An error is recorded as a test failure and gives an empty list, so check the size before
  // indexing into the result.
  std::vector<JsonRow> Rows(const std::string& sql, std::vector<SqlValue> params = {}) {
    auto r = sql_query_rows(db(), sql, std::move(params));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::vector<JsonRow>{};
  }

  // The placeholders are positional: the values must stay in the order of the column list, and a
  // new column needs a name, a question mark and a value.
  void AddProduct(const ProductSpec& p) {
    Exec("INSERT INTO products (code, name, name_en, name_ar, barcode, gtin, cost_price, selling_price, unit_price, "
         "category) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
         {p.code, p.name, p.name_en, p.name_ar, p.barcode, p.gtin, p.cost_price, p.selling_price, p.unit_price,
          p.category});
  }
  // Adds a row beside the card and leaves the card's own barcode and gtin columns unchanged.
  void AddExtraBarcode(const std::string& code, const std::string& barcode, const std::string& type = "barcode") {
    Exec("INSERT INTO product_barcodes (product_code, barcode, barcode_type) VALUES (?, ?, ?)", {code, barcode, type});
  }
  // The bound values follow the column list, not the order of StockSpec's fields; product_name,
  // for one, comes second here.
  void AddStock(const StockSpec& s) {
    Exec("INSERT INTO inventory_records (product_code, product_name, barcode, batch_number, expiry_date, system_qty, "
         "cost_price, selling_price, item_type, store_no) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
         {s.product_code, s.product_name, s.barcode, s.batch_number, s.expiry_date, s.system_qty, s.cost_price,
          s.selling_price, s.item_type, s.store_no});
  }
  void AddEntry(const EntrySpec& e) {
    Exec("INSERT INTO stocktake_entries (store_no, product_code, product_name, batch_number, counted_qty, system_qty, "
         "gtin, barcode, cost_price, selling_price) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
         {e.store_no, e.product_code, e.product_name, e.batch_number, e.counted_qty, e.system_qty, e.gtin, e.barcode,
          e.cost_price, e.selling_price});
  }
  int64_t GeneralRows() { return Scalar("SELECT COUNT(*) FROM inventory_records WHERE store_no = 'GENERAL'"); }
  int64_t StagedRows(const std::string& upload_id) {
    return Scalar("SELECT COUNT(*) FROM inventory_upload_staging WHERE upload_id = ?", {upload_id});
  }
};

}  // namespace kestov::testing_support
