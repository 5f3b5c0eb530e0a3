// Test fixture of the invoice services: a migrated database in a temporary
// folder, the context of profile 1, and builders in the words of receiving.
#pragma once

#include "core/invoices/records.h"
#include "core/stock/stock_test_support.h"

namespace kestov::testing_support {

class InvoiceTest : public StockTest {
 protected:
  // A draft of the profile; its id.
  int64_t NewDraft(int64_t profile = 1) {
    ApiContext other{db(), profile, ""};
    auto invoice = create_invoice(other, "", "tester");
    EXPECT_TRUE(invoice.ok()) << invoice.error();
    return invoice.ok() ? field_as_i64(*invoice, "id") : 0;
  }
  void Confirm(int64_t invoice_id) {
    exec("UPDATE invoices SET status = 'confirmed' WHERE id = ?", {invoice_id});
    exec("UPDATE scanned_serials SET is_confirmed = 1 WHERE invoice_id = ?", {invoice_id});
  }
  Json Details(int64_t invoice_id) {
    auto d = invoice_details(ctx(), invoice_id);
    EXPECT_TRUE(d.ok()) << d.error();
    return d.ok() ? *d : Json();
  }
};

}  // namespace kestov::testing_support
