// What the system recorded on hand before the count: for every catalogue
// product, the quantities of the general stock and of the profile's counting
// stores in inventory_records, store by store and batch by batch. Stock rows
// are attributed to products through resolve_product_codes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/call/context.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// The stock rows of every product code that some row resolved to, grouped
// per product and store. Figures are made from them on demand, so that a
// caller that shows a few products builds JSON only for those.
class PreInventory {
 public:
  // True when the product has a store whose rows add up to more than 0,
  // that is when it has figures.
  bool contains(const std::string& code) const;
  bool empty() const { return listed_count_ == 0; }
  std::size_t listed_count() const { return listed_count_; }
  // The codes with figures, in no particular order.
  std::vector<std::string> listed() const;

  // The PreInventoryFigures {pre_inventory_stores, pre_inventory_total_qty,
  // pre_inventory_batch_count} of a code for which contains() holds; null for
  // any other code. Stores in byte order of their number, GENERAL first among
  // the usual numbers; in each store the rows without an expiry date first,
  // then by expiry text, then as stored.
  Json figures(const std::string& code) const;

 private:
  friend Result<PreInventory> read_pre_inventory(ApiContext& ctx);

  struct Row {
    uint32_t store = 0;  // index into stores_
    int64_t id = 0;
    double qty = 0;
    std::string batch;   // as stored
    std::string expiry;  // as stored
  };
  struct Product {
    std::size_t begin = 0, end = 0;  // its rows in rows_
    bool listed = false;
  };
  std::vector<std::string> stores_;  // store numbers, trimmed
  std::vector<Json> store_names_;    // shown name per store
  std::vector<Row> rows_;            // per product, by store number, expiry text and id
  std::unordered_map<std::string, uint32_t> product_index_;  // code -> index into products_
  std::vector<Product> products_;
  std::size_t listed_count_ = 0;
};

// Reads the general stock and the profile's stores and groups them per
// product. Only reads. Err: the first failing statement's text.
Result<PreInventory> read_pre_inventory(ApiContext& ctx);

// The same figures, kept on the connection between calls: read again only
// when something was committed (by any connection, or written into the file
// by a backup) since they were read, or for another profile. Inside an open
// transaction they are read afresh and not kept. Err: as read_pre_inventory.
Result<std::shared_ptr<const PreInventory>> kept_pre_inventory(ApiContext& ctx);

// The PreInventoryFigures of every product that has a store with a total
// above 0, keyed by product code (no order). Err: as read_pre_inventory.
Result<std::unordered_map<std::string, Json>> pre_inventory_by_store(ApiContext& ctx);

}  // namespace kestov
